// The endpoint's IPv4, ICMP and TCP: every received packet is checked against what arrived
// before any length of it is used; answers are built in place in the frame buffer.
#include <arpa/inet.h>

#include <cstring>

#include "log/slogger.h"
#include "units/ppp/ppp.h"
#include "units/ppp/pppwire.h"

using namespace pppwire;

namespace {

constexpr uint32_t kSynAckOffset = 0x10000000;

}  // namespace

unsigned short PppEndpoint::dataCheckSum(const unsigned char* ptr, int len, int restart) {
  if (restart) ppp.sum = 0;
  uint32_t sum = SumWords(ppp.sum, ptr, len);
  sum = (sum >> 16) + (sum & 0xFFFF);
  sum = (sum >> 16) + (sum & 0xFFFF);
  ppp.sum = sum;
  return static_cast<unsigned short>(~sum & 0xFFFF);
}

void PppEndpoint::IpHeaderCheckSum() {
  unsigned char* ip = ppp.pkt.buf + kIpOfs;
  Put16(ip + 10, 0);
  Put16(ip + 10, dataCheckSum(ip, (ip[0] & 0x0F) * 4, 1));
}

void PppEndpoint::checkSumPseudoHeader(unsigned packetLength) {
  const unsigned char* ip = ppp.pkt.buf + kIpOfs;
  unsigned char pseudo[12];
  std::memcpy(pseudo, ip + 12, 8);
  pseudo[8] = 0;
  pseudo[9] = ip[9];
  Put16(pseudo + 10, static_cast<uint16_t>(packetLength));
  dataCheckSum(pseudo, sizeof pseudo, 1);
}

void PppEndpoint::swapIpAddresses() {
  unsigned char* ip = ppp.pkt.buf + kIpOfs;
  unsigned char t[4];
  std::memcpy(t, ip + 12, 4);
  std::memcpy(ip + 12, ip + 16, 4);
  std::memcpy(ip + 16, t, 4);
}

void PppEndpoint::swapIpPorts() {
  unsigned char* ip = ppp.pkt.buf + kIpOfs;
  unsigned char* tcp = ip + (ip[0] & 0x0F) * 4;
  unsigned char t[2];
  std::memcpy(t, tcp, 2);
  std::memcpy(tcp, tcp + 2, 2);
  std::memcpy(tcp + 2, t, 2);
}

int PppEndpoint::CheckedIpLength() {
  const int avail = ppp.pkt.len - kIpOfs - kFcsLen;
  if (avail < 20) return -1;
  const unsigned char* ip = ppp.pkt.buf + kIpOfs;
  const int H = (ip[0] & 0x0F) * 4;
  const int L = Get16(ip + 2);
  if ((ip[0] >> 4) != 4 || H < 20 || L < H || L > avail) return -1;
  return L;
}

void PppEndpoint::IPframe() {
  if (CheckedIpLength() < 0) {
    Drop("IPv4 header");
    return;
  }
  switch (ppp.pkt.buf[kIpOfs + 9]) {
    case 1:
      ICMPpacket();
      break;
    case 6:
      TCPpacket();
      break;
    case 2:
      break;  // IGMP: nothing to answer
    default:
      KIV_LOG(kLogDetail, "Other IP protocol");
      break;
  }
}

void PppEndpoint::ICMPpacket() {
  unsigned char* ip = ppp.pkt.buf + kIpOfs;
  const int L = CheckedIpLength();
  const int H = (ip[0] & 0x0F) * 4;
  unsigned char* icmp = ip + H;
  const int n = L - H;
  if (L < 0 || n < 8) {
    Drop("ICMP length");
    return;
  }
  if (icmp[0] != 8) return;
  --ip[8];
  swapIpAddresses();
  IpHeaderCheckSum();
  icmp[0] = 0;
  Put16(icmp + 2, 0);
  Put16(icmp + 2, dataCheckSum(icmp, n, 1));
  sendPppFrame(ppp.pkt.len);
}

void PppEndpoint::TcpAnswer(unsigned char flags, uint32_t seq, uint32_t ack, int dataLen) {
  unsigned char* ip = ppp.pkt.buf + kIpOfs;
  unsigned char* tcp = ip + 20;
  swapIpAddresses();
  swapIpPorts();
  Put32(tcp + 4, seq);
  Put32(tcp + 8, ack);
  tcp[12] = 0x50;
  tcp[13] = flags;
  Put16(tcp + 14, kWindow);
  Put16(tcp + 16, 0);
  Put16(tcp + 18, 0);
  const int tcpLen = 20 + dataLen;
  Put16(ip + 2, static_cast<uint16_t>(20 + tcpLen));
  ppp.pkt.len = 20 + tcpLen + kHeadLen + kFcsLen;
  IpHeaderCheckSum();
  checkSumPseudoHeader(static_cast<unsigned>(tcpLen));
  Put16(tcp + 16, dataCheckSum(tcp, tcpLen, 0));
  sendPppFrame(ppp.pkt.len);
  std::memset(ppp.pkt.buf + sizeof(tPHead), 0, 500);
}

void PppEndpoint::tcpHandler(int dataLen) {
  unsigned char* ip = ppp.pkt.buf + kIpOfs;
  if (dataLen == 0) {
    const int L = CheckedIpLength();
    const int H = (ip[0] & 0x0F) * 4;
    if (L < 0 || L < H + 20) {
      Drop("TCP length");
      return;
    }
    const int T = (ip[H + 12] >> 4) * 4;
    if (T < 20 || H + T > L) {
      Drop("TCP data offset");
      return;
    }
    TcpReceived(ip, L, H, T);
    return;
  }
  // A stored header (IHL 5) from the terminal's side, with the slot's acknowledgement in its
  // sequence field and the slot's sequence number in its acknowledgement field.
  unsigned char* tcp = ip + 20;
  ip[0] = 0x45;
  const uint32_t seq = Get32(tcp + 8);
  const uint32_t ack = Get32(tcp + 4);
  unsigned char flags = kAckF | kFin;
  if (dataLen > 0) flags = kAckF | kPsh;
  if (dataLen == PWorker::kRecvRst) flags = kAckF | kRst;
  if (dataLen == PWorker::kRecvProbe) flags = kAckF;
  TcpAnswer(flags, seq, ack, dataLen > 0 ? dataLen : 0);
}

void PppEndpoint::TcpReceived(unsigned char* ip, int L, int H, int T) {
  unsigned char* tcp = ip + H;
  const int P = L - H - T;
  // The payload lies at least 40 bytes into the packet, beyond everything the answer's
  // header rewrites below.
  const char* payload = reinterpret_cast<const char*>(tcp + T);
  const uint32_t seq_in = Get32(tcp + 4);
  const uint32_t ack_in = Get32(tcp + 8);
  const unsigned char flags = tcp[13];
  const unsigned wnd_in = Get16(tcp + 14);  // read before the answer's header overwrites it
  tPAddr addr;
  std::memcpy(&addr, ip + 16, 4);
  const tPPort port = Get16(tcp + 2);
  tPPoint key;
  key.oAddr = addr;
  key.oPort = port;
  uint32_t ack_out = seq_in + static_cast<uint32_t>(P);
  const uint32_t seq_out = ack_in;

  // The answer's header: IHL 5, total length 40, the TCP header right after it.
  if (H > 20) std::memmove(ip + 20, tcp, 20);
  tcp = ip + 20;
  ip[0] = 0x45;
  Put16(ip + 2, 40);
  tcp[12] = 0x50;
  Put16(tcp + 14, kWindow);
  tcp[13] = kAckF;

  PWorker& relay = ppp.proxy;
  // The connection can take no more from the terminal: tell it, so that nothing it believes
  // delivered is lost without a word (nor the host's: it is reset too). ack: up to where its
  // bytes were taken; the sequence number is the one the terminal has said it expects.
  auto reset = [&](ptPSlot slot, uint32_t ack) {
    const uint32_t seq = slot != nullptr ? slot->oUna : seq_out;
    if (slot != nullptr) relay.reset(addr, port);
    TcpAnswer(kAckF | kRst, seq, ack, 0);
  };
  bool skip = true;
  switch (flags) {
    case kFin:
    case kFin | kAckF:
    case kFin | kPsh | kAckF: {
      ptPSlot slot = relay.Packet.find(key, false);
      if ((flags & (kPsh | kAckF)) != 0 && P > 0) {
        KIV_LOG(kLogDetail, "[PPP] Flag x%X %d", flags, P);
        slot = relay.sync(addr, port, seq_out, ack_out, P, skip);
        if (slot != nullptr && skip) {
          // Data missing before this segment: the FIN is not taken either.
          TcpAnswer(kAckF, slot->oSeq, slot->oAck, 0);
          return;
        }
        if (!skip && !relay.send(slot, payload, P, &key)) {
          reset(slot, seq_in);
          return;
        }
      } else if (slot != nullptr && slot->synced() && seq_in != slot->oAck) {
        TcpAnswer(kAckF, slot->oSeq, slot->oAck, 0);
        return;
      }
      const uint32_t seq = slot != nullptr && slot->synced() ? slot->oSeq : seq_out;
      ack_out += 1;
      const bool known = relay.disconnect(addr, port);
      TcpAnswer(known ? (kAckF | kFin) : kAckF, seq, ack_out, 0);
      return;
    }
    case kSyn: {
      ptPSlot slot = relay.Packet.find(key, false);
      if (slot != nullptr) {
        // The same SYN again (the SYN-ACK was lost): answer it again; any other is refused.
        if (!slot->synced() && slot->poChDst != nullptr &&
            Get32(slot->oHead + kIpOfs + 20 + 4) == seq_in)
          TcpAnswer(kSyn | kAckF, seq_in + kSynAckOffset, seq_in + 1, 0);
        return;
      }
      if (!relay.connect(addr, port, ppp.pkt.buf, true)) return;
      // The numbers the SYN-ACK announces, until the terminal's ACK confirms them: a FIN of
      // the stop sequence in between must already carry them, or the terminal drops it.
      if (ptPSlot fresh = relay.Packet.find(key, false)) {
        fresh->oSeq = fresh->oUna = seq_in + kSynAckOffset + 1;
        fresh->oAck = seq_in + 1;
      }
      TcpAnswer(kSyn | kAckF, seq_in + kSynAckOffset, seq_in + 1, 0);
      return;
    }
    case kAckF:
    case kPsh | kAckF: {
      ptPSlot slot = relay.sync(addr, port, seq_out, ack_out, P, skip);
      relay.window(slot, seq_out, wnd_in);
      if (flags == kAckF && P == 0) return;
      if (slot == nullptr) {
        if (P > 0)
          reset(nullptr, seq_in);  // data for no connection: never acknowledged
        else
          TcpAnswer(kAckF, seq_out, ack_out, 0);
        return;
      }
      if (P > 0 && !skip && !relay.send(slot, payload, P, &key)) {
        reset(slot, seq_in);
        return;
      }
      TcpAnswer(kAckF, slot->oSeq, slot->oAck, 0);
      return;
    }
    case kSyn | kAckF: {
      ack_out += 1;
      ptPSlot slot = relay.Packet.find(key, false);
      if (slot != nullptr) {
        // The terminal did not get the ACK of its SYN-ACK: acknowledge again.
        if (slot->poChInternal != nullptr) TcpAnswer(kAckF, slot->oSeq, slot->oAck, 0);
        return;
      }
      if (!relay.connect(addr, port, ppp.pkt.buf, false)) return;
      relay.window(relay.sync(addr, port, seq_out, ack_out, 0, skip), seq_out, wnd_in);
      TcpAnswer(kAckF, seq_out, ack_out, 0);
      return;
    }
    default: {
      KIV_LOG(kLogDetail, "[TCP] %X:%d %02X [:%d]", ntohl(addr), port, flags, P);
      if ((flags & kRst) == 0 || (flags & kSyn) != 0) return;
      // The terminal reset the connection (its application closed it with bytes unread, or
      // gave up on it): free the slot and reset the host's side, so that the terminal can
      // dial the same host and port again. A reset outside the window that the endpoint
      // advertises belongs to no connection of this slot and changes nothing.
      ptPSlot slot = relay.Packet.find(key, false);
      if (slot != nullptr && (!slot->synced() || seq_in - slot->oAck <= kWindow))
        relay.reset(addr, port);
      return;
    }
  }
}
