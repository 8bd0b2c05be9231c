// PipeData: an in-process buffer of blocks that one thread writes and another reads.
//
// Blocks follow each other from position 0: a 16-bit length in host byte order, then that
// many bytes. The buffer holds kSize bytes of blocks between rewinds; it rewinds (both
// positions back to 0) when a write finds every block read. Lengths and room are sizes, so
// a block may take the whole buffer (kBlockMax bytes) and a reader may offer any room.
//
// Readiness: ReadyFd() is a descriptor that polls readable exactly while a block waits, so a
// reader can wait for blocks together with its other descriptors instead of polling.
//
// Thread-safe: every call holds the buffer's own mutex, so one writer and one reader thread
// (or more) can share it.
#pragma once

#include <cstddef>
#include <mutex>

class PipeData {
 public:
  static constexpr int kSize = 49156;
  // The longest block: one that fills the buffer alone.
  static constexpr size_t kBlockMax = kSize - 2;

  PipeData();
  ~PipeData();
  PipeData(const PipeData&) = delete;
  PipeData& operator=(const PipeData&) = delete;

  // Appends one block of Len bytes (0 allowed). Returns Len; -1 (nothing written) when
  // sData is nullptr with Len > 0, or the block does not fit before the next rewind.
  int WriteBlock(const char* sData, size_t Len);
  // Copies the next block into rData (Size bytes of room). Returns its length; 0 when no
  // block waits; -1 when the block is longer than Size: it is dropped (a truncated block is
  // never handed out, and leaving it would stop the buffer for good).
  int ReadBlock(char* rData, size_t Size);

  // Readable while at least one block waits; -1 when no such descriptor could be made (a
  // reader then has to poll). Owned by the buffer; valid for its whole life.
  int ReadyFd() const { return iReadyFd; }

 private:
  // Brings the descriptor's state in line with the positions (lock held).
  void SignalReady(bool fWaiting);

  std::mutex oLock;
  int PosR = 0;
  int PosW = 0;
  int iReadyFd = -1;
  bool fSignalled = false;
  char Data[kSize];
};
