// Line bytes from the terminal through the PPP endpoint's receive ring, frame decoding and
// everything a decoded frame leads to. Answers go to a port that is not open; relayed
// connections are never opened.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "units/chan/rs232chan.h"
#include "units/ppp/ppp.h"

namespace {
IChannel* NoHost(const char*, int, long) { return nullptr; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CRs232 port;
  PppEndpoint ep(port);
  ep.ppp.proxy.pfDial = NoHost;
  ep.ppp.online = 1;
  size_t at = 0;
  // Pieces of varying size, as reads deliver them; stops when the ring takes nothing more.
  for (int rounds = 0; at < size && rounds < 10000 && ep.ppp.online == 1; ++rounds) {
    const int room = ep.RingRoom();
    size_t n = static_cast<size_t>(room);
    const size_t piece = 1 + (data[at] % 97);
    if (n > piece) n = piece;
    if (n > size - at) n = size - at;
    if (n > 0) {
      std::memcpy(ep.ppp.rx.buf + ep.ppp.rx.head, data + at, n);
      ep.RingCommit(static_cast<int>(n));
      at += n;
    }
    ep.CycleSend(ep.DecodeReceived());
  }
  return 0;
}
