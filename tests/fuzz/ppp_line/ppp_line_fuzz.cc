// Line bytes from the terminal through the PPP endpoint's receive ring, frame decoding and
// everything a decoded frame leads to, the relay included (ppp_harness.h): the hosts the relay
// dials and the session's own channel follow events from the input's tail, one per cycle. The
// input ends with the endpoint's stop.
//
// Input: the line bytes, then optionally "HOST" and the events.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../ppp_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char kMark[] = "HOST";
  const void* mark = size > 0 ? memmem(data, size, kMark, sizeof kMark - 1) : nullptr;
  const size_t line = mark != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(mark) - data) : size;
  fuzzing::EventReader events{data, size, mark != nullptr ? line + sizeof kMark - 1 : size};

  fuzzing::PppHarness h;
  PppEndpoint& ep = h.ep;
  size_t at = 0;
  // Pieces of varying size, as reads deliver them; stops when the ring takes nothing more.
  for (int rounds = 0; (at < line || events.More()) && rounds < 10000 && ep.ppp.online == 1;
       ++rounds) {
    if (at < line) {
      const int room = ep.RingRoom();
      size_t n = static_cast<size_t>(room);
      const size_t piece = 1 + (data[at] % 97);
      if (n > piece) n = piece;
      if (n > line - at) n = line - at;
      if (n > 0) {
        std::memcpy(ep.ppp.rx.buf + ep.ppp.rx.head, data + at, n);
        h.LineBytes(data + at, n);
        ep.RingCommit(static_cast<int>(n));
        at += n;
      }
    }
    const bool idle = ep.DecodeReceived();
    if (events.More()) h.Event(events);
    ep.CycleSend(idle);
    h.EndStep();
  }
  h.FinalStop();
  return 0;
}
