// The frame receiver fed with bytes from the terminal, framed and bare, at every split point:
// however the bytes are cut into reads, the receiver must see the same frames, write the same
// ACK/NAK/EOT bytes and stay inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "units/eftp/header.h"
#include "proxy/link/eftp_link.h"
#include "units/chan/channel.h"

namespace {

// The terminal's bytes, delivered in the pieces between the cuts; reads never wait, and the
// end of the bytes is a peer that closed. What the receiver writes is kept.
class ScriptChannel : public IChannel {
 public:
  ScriptChannel(const uint8_t* data, size_t size, std::vector<size_t> cuts)
      : data_(data), size_(size), cuts_(std::move(cuts)) {
    bInit = true;
  }
  bool ioctl(E_CMD cmd, void* arg) override {
    if (cmd == GET_TO && arg != nullptr) *static_cast<long*>(arg) = 1;
    return true;
  }
  bool clear() override { return true; }
  size_t get(char* buf, size_t len) override {
    if (pos_ >= size_) return kFail;
    size_t end = ChunkEnd();
    size_t n = len < end - pos_ ? len : end - pos_;
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return countin(static_cast<int>(n));
  }
  bool put(const char* buf, size_t len) override {
    out.append(buf, len);
    return true;
  }
  size_t maybeget() override {
    if (pos_ >= size_) return 0;
    return ChunkEnd() - pos_;
  }
  // Never waits: the next piece is there, or the peer has closed.
  E_IN waitin(long) override { return pos_ >= size_ ? IN_GONE : IN_READY; }

  std::string out;

 private:
  // The end of the piece that holds pos_: the first cut after it, or the end.
  size_t ChunkEnd() const {
    for (size_t c : cuts_)
      if (c > pos_ && c < size_) return c;
    return size_;
  }

  const uint8_t* data_;
  size_t size_;
  std::vector<size_t> cuts_;
  size_t pos_ = 0;
};

tBool Setup(ptPortSEtx p, ptHandle h, ptPortCmd pc) {
  return PortWorkInitASIC(&p->oPortWork, h) && PortCmdsInit(&p->oPortCmds, &p->oPortWork, pc);
}

struct Outcome {
  std::vector<std::string> frames;
  std::string written;
  bool operator==(const Outcome& o) const { return frames == o.frames && written == o.written; }
};

tPortSEtx* Port() {
  static tPortSEtx* port = static_cast<tPortSEtx*>(std::calloc(1, sizeof(tPortSEtx)));
  return port;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// Receives frames until the bytes are used up (at most a few), checking each one.
Outcome Receive(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, bool framed) {
  ScriptChannel chan(data, size, cuts);
  tPortSEtx* port = Port();
  std::memset(static_cast<void*>(port), 0, sizeof *port);
  Check(EFTPWorkInit(port, &chan, nullptr, Setup, framed ? 1 : 0));
  tTicks period = 600000;  // waits end when the bytes run out, never by time
  port->oPortWork.TimePeriod(&port->oPortWork, &period);
  Outcome out;
  for (int i = 0; i < 8 && chan.maybeget() + (port->oPortWork.iPreReaded >= 0) > 0; ++i) {
    tLen len = port->RecvCmd(port, ePCISEetx, nullptr, nullptr);
    Check(len <= port->lCmdMax);
    if (len != 0) {
      const tLen beg = port->lCmdBeg, tail = port->lCmdEnd + port->lCmdSign;
      Check(len >= beg + kEFTPHeaderLen + tail);
      char found = 0;
      tLen dlen = EFTPParsDLen(port->pbCmd + beg + kEFTPHeaderLen - 2, 2, &found);
      Check(found && beg + kEFTPHeaderLen + dlen + tail == len);
      if (framed) {
        Check(port->pbCmd[0] == 0x10 && port->pbCmd[1] == 0x02);
        tByte x = 0;
        for (tLen k = beg; k < len - tail; ++k) x ^= port->pbCmd[k];
        Check(x == port->pbCmd[len - 1]);
      }
      out.frames.emplace_back(reinterpret_cast<char*>(port->pbCmd), len);
      port->SomeEot(port, 0);
    }
    ClearCmd(port, 0);
  }
  out.written = chan.out;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  for (bool framed : {true, false}) {
    const Outcome whole = Receive(data, size, {}, framed);
    // Every split point for short inputs, an even spread of them for long ones.
    const size_t step = size <= 96 ? 1 : size / 48;
    for (size_t cut = 1; cut < size; cut += step) Check(Receive(data, size, {cut}, framed) == whole);
    if (size <= 256) {
      std::vector<size_t> every;
      for (size_t cut = 1; cut < size; ++cut) every.push_back(cut);
      Check(Receive(data, size, every, framed) == whole);
    }
  }
  return 0;
}
