// The fuzz targets' channel: the fuzzer's bytes read in pieces of at most `piece` bytes, then
// the end of the stream (the peer closed); writes go nowhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "units/chan/channel.h"

namespace fuzzing {

class BytesChannel : public IChannel {
 public:
  BytesChannel(const uint8_t* data, size_t size, size_t piece)
      : data_(data), size_(size), piece_(piece) {
    bInit = true;
  }
  bool ioctl(E_CMD, void*) override { return false; }
  bool clear() override { return true; }
  size_t get(char* buf, size_t len) override { return getnow(buf, len); }
  size_t getnow(char* buf, size_t len) override {
    if (at_ >= size_) return countin(-1);
    size_t n = len < piece_ ? len : piece_;
    if (n > size_ - at_) n = size_ - at_;
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(data_[at_ + i]);
    at_ += n;
    return countin(static_cast<int>(n));
  }
  bool put(const char*, size_t) override { return true; }
  size_t maybeget() override { return size_ - at_; }
  E_IN waitin(long) override { return at_ < size_ ? IN_READY : IN_GONE; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  size_t piece_;
};

}  // namespace fuzzing
