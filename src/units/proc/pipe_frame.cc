#include "units/proc/pipe_frame.h"

#include <cstring>

void PipeFrameHead(uint16_t len, unsigned char head[3]) {
  head[0] = kPipeFrameMark;
  std::memcpy(head + 1, &len, sizeof(len));  // host byte order, as both ends run here
}

PipeFrameDecoder::PipeFrameDecoder() : buf_(new unsigned char[kCapacity]) {}

unsigned char* PipeFrameDecoder::WritePtr() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (kCapacity - end_ < kPipeFrameMaxData + kPipeFrameOverhead) {
    // Less than a block's room left: move what is kept to the front. What is kept is always
    // less than one block, so this frees at least one block's room.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return buf_.get() + end_;
}

size_t PipeFrameDecoder::WriteSpace() {
  WritePtr();
  return kCapacity - end_;
}

void PipeFrameDecoder::Commit(size_t n) {
  size_t room = kCapacity - end_;
  end_ += n < room ? n : room;
}

size_t PipeFrameDecoder::Append(const void* data, size_t n) {
  size_t room = WriteSpace();
  size_t take = n < room ? n : room;
  std::memcpy(WritePtr(), data, take);
  Commit(take);
  return take;
}

PipeFrameDecoder::Status PipeFrameDecoder::Take(void* out, size_t cap, size_t* len) {
  if (begin_ == end_) return Status::kNeedMore;
  const unsigned char* at = buf_.get() + begin_;
  const size_t avail = end_ - begin_;
  if (at[0] != kPipeFrameMark) {
    const void* mark = std::memchr(at, kPipeFrameMark, avail);
    begin_ = mark == nullptr ? end_ : static_cast<size_t>(static_cast<const unsigned char*>(mark) - buf_.get());
    return Status::kSkipped;
  }
  if (avail < 3) return Status::kNeedMore;
  uint16_t n;
  std::memcpy(&n, at + 1, sizeof(n));
  const size_t whole = kPipeFrameOverhead + n;
  if (avail < whole) return Status::kNeedMore;
  if (at[whole - 1] != kPipeFrameMark) {
    ++begin_;  // not a block after all: search again from the next byte
    return Status::kSkipped;
  }
  if (n > cap || (n > 0 && out == nullptr)) {
    begin_ += whole;
    return Status::kTooLarge;
  }
  if (n > 0) std::memcpy(out, at + 3, n);
  if (len != nullptr) *len = n;
  begin_ += whole;
  return Status::kBlock;
}

void PipeFrameDecoder::DropStart() {
  if (begin_ != end_) ++begin_;
}

size_t PipeFrameDecoder::TakeRaw(void* out, size_t cap) {
  size_t take = Buffered() < cap ? Buffered() : cap;
  if (take > 0) std::memcpy(out, buf_.get() + begin_, take);
  begin_ += take;
  return take;
}
