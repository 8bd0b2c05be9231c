// A channel over memory for the HTTP tests: reads come from a script of bytes, cut into
// pieces as the test asks; writes are collected. After the script, reads fail (the peer
// closed) or deliver nothing (the peer keeps silent), as chosen.
#pragma once

#include <algorithm>
#include <string>

#include "units/chan/channel.h"

namespace httptest {

// n bytes of test data, every byte value present, differing with seed.
inline std::string Pattern(size_t n, int seed = 3) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed + (i >> 11)) & 0xFF);
  return s;
}

class MemChannel : public IChannel {
 public:
  explicit MemChannel(std::string input = "", size_t piece = 1 << 30)
      : in_(std::move(input)), piece_(piece) {
    bInit = true;
  }
  bool ioctl(E_CMD cmd, void* pvArg) override {
    if (pvArg == nullptr) return false;
    if (cmd == SET_TO) to_ = *static_cast<long*>(pvArg);
    if (cmd == GET_TO) *static_cast<long*>(pvArg) = to_;
    return cmd == SET_TO || cmd == GET_TO;
  }
  bool clear() override { return true; }
  size_t get(char* buf, size_t len) override {
    ++gets_;
    if (at_ >= in_.size() || (split_ != 0 && at_ == split_ && !split_done_)) {
      if (at_ == split_ && !split_done_) {
        split_done_ = true;
        return 0;  // one empty read at the split point
      }
      return silent_ ? 0 : kFail;
    }
    size_t n = std::min({len, piece_, in_.size() - at_});
    if (split_ != 0 && at_ < split_) n = std::min(n, split_ - at_);
    std::copy(in_.data() + at_, in_.data() + at_ + n, buf);
    at_ += n;
    return n;
  }
  bool put(const char* buf, size_t len) override {
    if (fail_puts_) return false;
    out_.append(buf, len);
    return true;
  }
  size_t maybeget() override { return at_ < in_.size() ? in_.size() - at_ : 0; }
  E_IN waitin(long) override {
    if (at_ < in_.size()) return IN_READY;
    return silent_ ? IN_NONE : IN_GONE;
  }

  // Reads stop once at this offset (an empty read), then go on: a split point.
  void SplitAt(size_t at) { split_ = at; }
  // After the script the peer stays silent instead of closing.
  void Silent() { silent_ = true; }
  void FailPuts() { fail_puts_ = true; }
  void Append(const std::string& more) { in_ += more; }

  const std::string& Out() const { return out_; }
  size_t Left() const { return in_.size() - at_; }

 private:
  std::string in_;
  std::string out_;
  size_t at_ = 0;
  size_t piece_;
  size_t split_ = 0;
  bool split_done_ = false;
  bool silent_ = false;
  bool fail_puts_ = false;
  long to_ = 0;
  int gets_ = 0;
};

}  // namespace httptest
