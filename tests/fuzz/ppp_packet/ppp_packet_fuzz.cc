// One decoded frame (address, control, protocol, information, two FCS bytes) through the PPP
// endpoint's LCP, IPCP, IPv4, ICMP and TCP handling, then a cycle of the relay. Answers go to
// a port that is not open; relayed connections are never opened.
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
  if (size > sizeof ep.ppp.pkt.buf) size = sizeof ep.ppp.pkt.buf;
  std::memcpy(ep.ppp.pkt.buf, data, size);
  ep.ppp.pkt.len = static_cast<int>(size);
  ep.determinePacketType();
  ep.CycleSend(true);
  return 0;
}
