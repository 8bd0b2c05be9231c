// UnnamedPipes: the pipe pair between the cash-desk library and the kiv_vm process it starts.
//
// The creating process (Open) reads from pipe B and writes to pipe A; the child reads from A
// and writes to B. The child learns its two descriptors from the handle text
// "<its write end>#<its read end>" ("-" for none) on its command line (Export, Import). All
// four ends are non-blocking. What crosses the pipes are framed blocks (pipe_frame.h).
//
// Faults on the pipes end cleanly:
//  - A block is written whole or not at all, and with one write: it starts only once the pipe
//    has room for all of it (a block of PIPE_BUF bytes or less: as the kernel writes it; a
//    larger one: once the pages that the blocks still unread may take leave enough free, by
//    the account of PipeRoom), so a writer ended between two writes never leaves half a block
//    behind, and a block unread ahead of it does not hold it back while there is room. The
//    first larger block gives the pipe room for several of the largest blocks
//    (kRoomyPipeBlocks). That room is waited for up to the block time-out; a block that
//    cannot start in that time is not written. Only where the pipe cannot hold the block at
//    all does it go in pieces, each waited for (POLLOUT); it is cut short only if the reader
//    stops reading in the middle of it for the whole time-out, and a reader drops such a
//    block.
//  - The reader passes on only whole, valid blocks: garbage, blocks without their end byte,
//    blocks cut short and blocks longer than the caller's buffer are dropped, and it finds
//    the next block after them.
//  - End of file (every write end of the peer closed, e.g. the peer died) ends every wait at
//    once: ReadBlock returns 0 and AtEof() becomes true. Writing to a pipe whose reader is
//    gone fails (0) without raising SIGPIPE.
//  - Once a block has begun, the rest is awaited at most the block time-out.
//
// Ownership: the object owns the descriptors it created (Open) and closes them in Close and
// the destructor; imported descriptors belong to the process and are only forgotten.
// Threads: one object is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "units/proc/pipe_frame.h"
#include "units/proc/pipe_room.h"

class UnnamedPipes {
 public:
  // Block types: bit 0 selects the framing, bit 1 giving up at once when no block starts
  // (framed reads only).
  enum tBType { eBTnone = 0, eBTver0 = 1, eBTcanb = 2, eBTv0cb = 3 };

  static constexpr unsigned kDefaultBlockTimeoutMs = 30000;
  // How many of the largest blocks the pipe has room for once it carries large ones (the
  // kernel rounds the size up to a power of two pages: 512 KiB with 4 KiB pages).
  static constexpr size_t kRoomyPipeBlocks = 4;

  UnnamedPipes() = default;
  ~UnnamedPipes() { Close(); }
  UnnamedPipes(const UnnamedPipes&) = delete;
  UnnamedPipes& operator=(const UnnamedPipes&) = delete;

  // Close, then creates both pipes, non-blocking. The ends the child is to use stay
  // inheritable; this process's own ends are close-on-exec, so no started program holds
  // them. true on success; false (and nothing open) on failure.
  bool Open();
  // The handle text for the child, "<child write end>#<child read end>", or "-" when either
  // end is absent. The text stays valid until the next Export or the object's end.
  const char* Export();
  // Takes over this process's ends from a handle text made by Export in the parent.
  // nullptr, a text beginning with "-" or a malformed text (anything but two decimal numbers
  // joined by "#"): false, and nothing changes except that the object no longer counts as
  // imported. Otherwise Close, then the first number becomes the write end and the second
  // the read end; true. The descriptors themselves are not checked.
  bool Import(const char* pccIn);
  // Closes the child's ends in this (the creating) process, once the child has started, so
  // that this side sees end of file when the child ends.
  void CloseExt();
  // True when both local ends are set.
  bool IsReady() const { return miHLoc[0] >= 0 && miHLoc[1] >= 0; }
  // True once a read met end of file: the peer will never write again.
  bool AtEof() const { return fEof; }
  // Bytes the peer has written that no read has handed out yet: those read ahead (a block
  // begun, or bytes not yet looked at) and those the pipe still holds. 0 without a read end.
  size_t Unread() const;
  // Closes this process's write end only (forgotten when imported): the peer's reads meet
  // end of file, while what it still writes can be read here.
  void CloseWrite();

  // One read (bytes already buffered by ReadBlock first) or one write; the count moved, 0
  // when the end is absent, nothing waits or an error occurred.
  int Read(void* pvBuf, int iLen);
  int Write(const void* pvBuf, int iLen);
  // For a framed type puts the start and end bytes (0x17, 0x17) into pcSys[0..1]: true;
  // else false.
  static bool GetSysC(tBType oBT, char* pcSys);

  // Framed types: one block's data into pvIn (room iLen); returns its length, or 0 when no
  // block came. eBTv0cb returns 0 at once when no block has begun (and after dropping bad
  // bytes); eBTver0 waits for a block until one comes, end of file, or the start wait (set
  // by SetTimeouts; none by default) passes. Either waits at most the block time-out for
  // the rest of a begun block. A zero-length block also gives 0.
  // eBTnone/eBTcanb: raw bytes until exactly iLen are stored, end of file or the start wait
  // passes; returns the count stored.
  int ReadBlock(void* pvIn, int iLen, tBType oBT);
  // Framed types: iLen bytes (0..65535) as one block; raw types: the bytes as they are.
  // Returns iLen when everything went out; 0 when nothing or not all of it could be written
  // within the block time-out, the local write end is absent or iLen is out of range.
  int WriteBlock(const void* pvOut, int iLen, tBType oBT);

  // The block time-out (default 30000 ms; 0 means the default) bounds a write's wait for
  // room and a read's wait for the rest of a begun block. The start wait (default 0: none)
  // bounds eBTver0 and raw reads waiting for their first byte.
  void SetTimeouts(unsigned iBlockMs, unsigned iStartMs) {
    iBlockTimeoutMs = iBlockMs != 0 ? iBlockMs : kDefaultBlockTimeoutMs;
    iStartWaitMs = iStartMs;
  }

  // Drops the buffered bytes; closes the local ends unless they were imported (then they
  // are only forgotten); closes the child's ends; clears the import flag. Returns true.
  bool Close();

 private:
  // Reads what the pipe holds into the decoder: > 0 bytes read, 0 nothing waiting,
  // -1 end of file or error.
  int Fill();
  // Waits until the read end is readable or ms pass (-1: no limit); readable, the next read
  // goes ahead without another wait.
  void WaitReadable(int ms);
  int ReadRaw(unsigned char* out, int len);
  int ReadFramed(void* out, int len, bool give_up);
  // Waits, until llDeadline (MonotonicMs), until a write of lLen bytes goes into the pipe
  // whole; false when the time ran out first (nothing written then).
  bool AwaitRoomForWhole(size_t lLen, int64_t llDeadline);
  // Enlarges the pipe of the write end (see kRoomyPipeBlocks; at least lPages pages) and
  // notes its size in iWriteCapacity.
  void MakeRoomFor(size_t lPages);

  bool fImported = false;
  std::string oExpH;
  int miHLoc[2] = {-1, -1};  // [0] read end, [1] write end
  int miHExt[2] = {-1, -1};  // the child's: [0] its read end, [1] its write end
  std::unique_ptr<PipeFrameDecoder> chBuff;  // read-ahead of the local read end
  bool fEof = false;
  bool fDrained = false;  // the last read found the pipe empty: wait before reading again
  unsigned iBlockTimeoutMs = kDefaultBlockTimeoutMs;
  unsigned iStartWaitMs = 0;
  int iWriteCapacity = 0;  // the write end's pipe size once asked; -1: not a pipe
  PipeRoom oRoom;          // what was written through the write end and may wait unread
};
