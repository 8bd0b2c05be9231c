// The authorisation host's side of an exchange, in memory, for the tests of the host device
// and of the callbacks that run it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "units/base/ticks.h"
#include "units/chan/channel.h"
#include "units/eftp/header.h"

namespace kiv_test {

// The terminal id of the host's answers.
constexpr char kHostTid[] = "0001234567";
const std::string kHostEsc = "\x1b";

// One EFTP message with the terminal id kHostTid.
inline std::string Msg(const char* wid, const std::string& data = "") {
  tString out, tid(kHostTid);
  EFTPMakeHeader(out, EFTPWorkIdOf(static_cast<unsigned char>(wid[0]),
                                   static_cast<unsigned char>(wid[1])),
                 &tid, data.empty() ? nullptr : &data);
  return out;
}

// The data of an approved authorisation result "60" for 15.00: the result code, amount,
// currency, date and time, merchant id (15 digits), reference number, response code "00", then
// the ESC-ended authorisation code, card number and expiry, card type and text, and the
// additional data.
inline std::string ResultOf(const std::string& acd, const std::string& pex,
                            const std::string& ctp, const std::string& text,
                            const std::string& rad = "") {
  return std::string("0" "000000001500" "643" "20261214093000" "000000000000001" "123456789012"
                     "00") +
         acd + kHostEsc + pex + kHostEsc + ctp + kHostEsc + text + kHostEsc + rad;
}

// That result with a card number and expiry, card type "VISA", text "APPROVED".
inline std::string Result() {
  return ResultOf("A1B2C3", "4111111111111111=2612", "VISA", "APPROVED");
}

// A response with a length body (Content-Length: len, or the body's own length).
inline std::string LengthResponse(const std::string& body, const std::string& len = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + (len.empty() ? std::to_string(body.size()) : len) +
         "\r\n\r\n" + body;
}

// One chunk of a chunked body.
inline std::string Chunk(const std::string& payload) {
  char size[16];
  std::snprintf(size, sizeof size, "%zX\r\n", payload.size());
  return size + payload + "\r\n";
}

// A response with a chunked body of these chunks and the last chunk.
inline std::string ChunkedResponse(const std::vector<std::string>& chunks) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const auto& c : chunks) out += Chunk(c);
  return out + "0\r\n\r\n";
}

// The host's side in memory. The response bytes from `split` on come only after the reader
// has once waited and found nothing there (a split point) or, with a delay, after that many ms
// from the first read (a host that answers late); after the last byte the connection ends, or
// stays silent. What the device writes is collected; writes fail on command. Reports the
// time-out given by ReportTo (0: none), as GET_TO of a TCP channel without TO does.
class HostWire : public IChannel {
 public:
  explicit HostWire(std::string response) : in_(std::move(response)) { bInit = true; }

  void SplitAt(size_t at) { split_ = at; }
  void DelayAll(long ms) { split_ = 0, delay_ms_ = ms; }
  void Silent() { silent_ = true; }
  void FailPuts() { fail_puts_ = true; }
  void ReportTo(long ms) { to_ = ms; }

  bool ioctl(E_CMD cmd, void* pv) override {
    if (pv == nullptr) return false;
    if (cmd == GET_TO) *static_cast<long*>(pv) = to_;
    if (cmd == SET_TO) set_to_ = *static_cast<long*>(pv);
    return cmd == GET_TO || cmd == SET_TO;
  }
  bool clear() override { return true; }
  size_t get(char* buf, size_t len) override {
    if (waitin(set_to_) == IN_NONE) return 0;
    return getnow(buf, len);
  }
  size_t getnow(char* buf, size_t len) override {
    const size_t n = std::min(len, Available() - at_);
    if (n == 0) return Ended() ? countin(-1) : 0;
    std::copy(in_.data() + at_, in_.data() + at_ + n, buf);
    at_ += n;
    return countin(static_cast<int>(n));
  }
  bool put(const char* buf, size_t len) override {
    if (fail_puts_) return false;
    out_.append(buf, len);
    return true;
  }
  size_t maybeget() override { return Available() - at_; }
  E_IN waitin(long ms) override {
    const int64_t end = MonotonicMs() + (ms > 0 ? ms : 0);
    for (;;) {
      if (Available() > at_) return IN_READY;
      if (Ended()) return IN_GONE;
      if (at_ == split_ && delay_ms_ == 0) {
        released_ = true;  // the rest comes at the next look
        return IN_NONE;
      }
      if (MonotonicMs() >= end) return IN_NONE;
      SleepMS(1);
    }
  }

  const std::string& Out() const { return out_; }
  long SetTo() const { return set_to_; }

 private:
  size_t Available() {
    if (!released_ && delay_ms_ > 0) {
      if (start_ == 0) start_ = MonotonicMs();
      if (MonotonicMs() - start_ >= delay_ms_) released_ = true;
    }
    return released_ || split_ == std::string::npos ? in_.size() : std::min(split_, in_.size());
  }
  bool Ended() { return !silent_ && at_ >= in_.size(); }

  std::string in_;
  std::string out_;
  size_t at_ = 0;
  size_t split_ = std::string::npos;
  long delay_ms_ = 0;
  int64_t start_ = 0;
  bool released_ = false;
  bool silent_ = false;
  bool fail_puts_ = false;
  long to_ = 0;
  long set_to_ = -1;
};

}  // namespace kiv_test
