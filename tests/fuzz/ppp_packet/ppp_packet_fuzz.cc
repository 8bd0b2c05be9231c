// Decoded frames from the terminal (address, control, protocol, information, two FCS bytes;
// the FCS is not checked at this level) through the PPP endpoint's LCP, IPCP, IPv4, ICMP and
// TCP handling and the relay, interleaved with events of the hosts the relay dials and of the
// session's own channel (ppp_harness.h), each followed by a cycle of the endpoint; the input
// ends with the endpoint's stop.
//
// Input: records one after another. 0x7E: a frame, its length in the next two bytes (big
// endian; cut to what is left), then its bytes. Any other byte: a host or session event.
#include <cstddef>
#include <cstdint>

#include "../ppp_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::PppHarness h;
  fuzzing::EventReader r{data, size, 0};
  while (r.More()) {
    if (data[r.at] == 0x7E) {
      ++r.at;
      size_t len = static_cast<size_t>(r.Byte()) << 8;
      len |= static_cast<size_t>(r.Byte());
      if (len > size - r.at) len = size - r.at;
      h.Frame(data + r.at, len);
      r.at += len;
    } else {
      h.Event(r);
      h.Cycle();
    }
  }
  h.FinalStop();
  return 0;
}
