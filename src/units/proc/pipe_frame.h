// The framed block of the pipes between the cash-desk library and kiv_vm, and a decoder
// that finds whole, valid blocks in a stream of bytes however they were split.
//
// Block: 0x17, the data length n as an unsigned 16-bit number in host byte order, n data
// bytes (not escaped: 0x17 may occur in them), 0x17.
//
// The decoder keeps the bytes it was given until they form a block or are known not to. A
// block is valid only when the byte after its n data bytes is 0x17; a start byte whose block
// is not valid is dropped and the bytes after it are searched again, so the decoder finds
// its way back into the stream after any damage and passes nothing damaged on. One decoder
// serves one reader thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr unsigned char kPipeFrameMark = 0x17;
constexpr size_t kPipeFrameOverhead = 4;          // start byte, length, end byte
constexpr size_t kPipeFrameMaxData = 0xFFFF;

// Writes the three bytes before a block's data of length len (<= kPipeFrameMaxData).
void PipeFrameHead(uint16_t len, unsigned char head[3]);

class PipeFrameDecoder {
 public:
  enum class Status {
    kNeedMore,   // no whole block buffered: empty, or a block has begun (Started())
    kBlock,      // a valid block was copied out and consumed
    kSkipped,    // bytes were dropped: garbage before a start byte, or a start byte whose
                 // block was not valid (the rest is searched again)
    kTooLarge,   // a valid block longer than the caller's room was dropped whole
  };

  PipeFrameDecoder();
  PipeFrameDecoder(const PipeFrameDecoder&) = delete;
  PipeFrameDecoder& operator=(const PipeFrameDecoder&) = delete;

  // Room for incoming bytes; never less than one whole block while Started() or empty.
  unsigned char* WritePtr();
  size_t WriteSpace();
  // Takes n bytes written at WritePtr() (n <= WriteSpace()).
  void Commit(size_t n);
  // Copies in as much of data as there is room for; returns the count taken.
  size_t Append(const void* data, size_t n);

  // Looks at the buffered bytes. With kBlock, *len is the block's data length and its data is
  // in out[0..*len); cap is the room at out (a block needs cap >= its length).
  Status Take(void* out, size_t cap, size_t* len);
  // True when the buffer begins with a start byte: a block is under way.
  bool Started() const { return begin_ != end_ && buf_[begin_] == kPipeFrameMark; }
  // Gives up the block under way (it will never complete): drops its start byte.
  void DropStart();
  // Hands out up to cap raw buffered bytes, for reads that bypass the framing.
  size_t TakeRaw(void* out, size_t cap);
  size_t Buffered() const { return end_ - begin_; }

  // Largest possible block plus room to read ahead.
  static constexpr size_t kCapacity = 2 * (kPipeFrameMaxData + kPipeFrameOverhead);

 private:
  std::unique_ptr<unsigned char[]> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};
