// The endpoint's link layer: thread and lifecycle, handshake, receive ring, HDLC-like
// framing, LCP and IPCP, and the cycle.
#include "units/ppp/ppp.h"

#include <poll.h>

#include <cstring>
#include <mutex>

#include "log/slogger.h"
#include "units/base/ticks.h"
#include "units/chan/csocket.h"
#include "units/ppp/pppwire.h"

using namespace pppwire;

std::atomic<int> LocTmPpp{1};

namespace {

constexpr int kRing = pppType::kRing;
constexpr char kClient[] = "CLIENT";
constexpr char kClientServer[] = "CLIENTSERVER";
// The fixed Configure-Reject: Maximum-Receive-Unit 1506 and Magic-Number 0x4053564B.
constexpr unsigned char kLcpReject[10] = {0x01, 0x04, 0x05, 0xE2, 0x05,
                                          0x06, 0x40, 0x53, 0x56, 0x4B};
// The only configuration the endpoint accepts: Async-Control-Character-Map 0.
constexpr unsigned char kLcpAccm0[6] = {0x02, 0x06, 0x00, 0x00, 0x00, 0x00};

int Next(int pos) { return pos + 1 == kRing ? 0 : pos + 1; }

}  // namespace

PppEndpoint::PppEndpoint(CRs232& oPort, const tPppTimes& oT) : pc(oPort), oTimes(oT) {
  ppp.proxy.lWaitMs = oTimes.msHost;
  ppp.proxy.lUnackedMs = oTimes.msUnacked;
  ppp.proxy.lProbeMs = oTimes.msProbe;
  pppInitStruct();
}

PppEndpoint::~PppEndpoint() {
  if (oThread.joinable()) {
    ppp.WStatus = 0;
    PppWake();
    oThread.join();
  }
}

void PppEndpoint::pppInitStruct() {
  std::memset(ppp.rx.buf, 0, sizeof ppp.rx.buf);
  ppp.rx.head = ppp.rx.tail = ppp.rx.rtail = ppp.rx.buflevel = 0;
  ppp.rx.maxbuflevel = 0;
  ppp.rx.bufferfull = false;
  ppp.pkt.len = 0;
  ppp.online = 0;
  ppp.ledState = 0;
  ppp.responseCounter = 0;
  ppp.hdlc.frameStartIndex = 0;
  ppp.hdlc.frameEndIndex = 0;
  ppp.link = false;
  ppp.linkSt = 0;
  ppp.ipData.ident = 10000;
  ppp.firstFrame = 1;
  ++iResets;
}

bool PppEndpoint::initializePpp(int p, const char* pccParam) {
  pppInitStruct();
  return pc.init(pccParam != nullptr ? pccParam : "115200,8,N,1", p);
}

bool PppEndpoint::Start(int Port, const char* pccParam) {
  if (ppp.WStatus != 0 || oThread.joinable()) return false;
  CTcpSocket::init();
  const bool ok = initializePpp(Port, pccParam);
  KIV_LOG(kLogDetail, "[PPP] init:%d[%d]", Port, ok ? 1 : 0);
  if (!ok) return false;
  ppp.DoEnd = 0;
  ppp.WStatus = 1;
  oThread = std::thread([this] { pppDo(); });
  return true;
}

void PppEndpoint::pppDo() {
  waitForPcConnectString();
  pppMessageLoop();
}

void PppEndpoint::fcsDo(int x) {
  ppp.fcs = FcsStep(static_cast<uint16_t>(ppp.fcs), static_cast<unsigned char>(x));
}

unsigned PppEndpoint::fcsBuf(const unsigned char* buf, int size) {
  ppp.fcs = FcsRun(kFcsInit, buf, size);
  return ppp.fcs;
}

void PppEndpoint::Stop() {
  KIV_LOG(kLogDetail, "[PPP] stop:%d", ppp.WStatus.load());
  if (ppp.WStatus == 1) {
    KIV_LOG(kLogDetail, "[PPP] stop:start");
    ppp.DoEnd = 1;
    PppWake();
    const int64_t start = MonotonicMs();
    while (ppp.WStatus != 2 && MonotonicMs() - start < oTimes.msStopWait) SleepMS(10);
    KIV_LOG(kLogDetail, "[PPP] stop:end");
  }
  if (ppp.WStatus == 2) {
    if (oThread.joinable()) oThread.join();
    return;
  }
  KIV_LOG(kLogDetail, "[PPP] stop:kill");
  ppp.WStatus = 0;
  PppWake();
  // The thread sees WStatus at its next check; only then are the relay table, the frame
  // buffer and the port free for this thread.
  if (oThread.joinable()) oThread.join();
  while (ppp.proxy.close(reinterpret_cast<char*>(ppp.pkt.buf)) != 0) tcpHandler(PWorker::kRecvFin);
  sendlcpendreq();
}

void PppEndpoint::clearin(int toms) {
  const int64_t start = MonotonicMs();
  char buf[1024];
  while (MonotonicMs() - start < toms) {
    size_t n = pc.maybeget();
    if (n > sizeof buf) n = sizeof buf;
    if (n > 0) pc.get(buf, n);
    SleepMS(1);
  }
}

void PppEndpoint::waitForPcConnectString() {
  clearin(static_cast<int>(oTimes.msClear));
  KIV_LOG(kLogDetail, "CLEAR STOP");
  auto& rx = ppp.rx;
  while (ppp.WStatus == 1 && ppp.online == 0) {
    SleepMS(10);
    pppReceiveBlock();
    if (rx.head > 0 &&
        memmem(rx.buf, static_cast<size_t>(rx.head), kClient, sizeof kClient - 1) != nullptr) {
      pc.put(kClientServer, sizeof kClientServer - 1);
      ppp.online = 1;
    }
    std::memset(rx.buf, 0, static_cast<size_t>(rx.head));
    rx.head = rx.tail = rx.rtail = rx.buflevel = 0;
  }
  if (ppp.online == 1) KIV_LOG(kLogDetail, "[PPP] online");
}

void PppEndpoint::pppMessageLoop() {
  while (ppp.WStatus == 1 && ppp.online == 1) waitForPppFrame();
  ppp.WStatus = 2;
}

void PppEndpoint::pppReceiveBlock() {
  auto& rx = ppp.rx;
  if (rx.head != 0 && rx.rtail == rx.head && rx.buflevel == 0) rx.head = rx.tail = rx.rtail = 0;
  const int pause = LocTmPpp.load(std::memory_order_relaxed);
  if (pause > 0) WaitForWork(fBusy || pause > kIdleWaitMs ? pause : kIdleWaitMs);
  fBusy = false;
  const size_t waiting = pc.maybeget();
  if (waiting == 0) return;
  size_t n = static_cast<size_t>(RingRoom());
  if (n == 0) return;
  if (n > waiting) n = waiting;
  const size_t got = pc.get(reinterpret_cast<char*>(rx.buf + rx.head), n);
  if (got == IChannel::kFail || got == 0) return;
  RingCommit(static_cast<int>(got));
}

void PppEndpoint::WaitForWork(int ms) {
  pollfd fds[2 + PPacket::kSlots];
  nfds_t n = 0;
  const int wake = PppWakeFd();
  if (wake >= 0) fds[n++] = pollfd{wake, POLLIN, 0};
  const nfds_t portAt = n;
  if (pc.IsOpen()) fds[n++] = pollfd{pc.Handle(), POLLIN, 0};
  // A host whose bytes the terminal's window cannot take yet would wake the wait at once.
  for (const PSlot& s : ppp.proxy.Packet.Slot)
    if (s.fProc && s.synced() && s.iFd >= 0 && s.room() > 0)
      fds[n++] = pollfd{s.iFd, POLLIN, 0};
  if (wake < 0 || n == portAt) {
    SleepMS(static_cast<unsigned>(ms));  // nothing to wait on: the plain pause
    return;
  }
  if (::poll(fds, n, ms) <= 0) return;
  if (fds[0].revents != 0) PppWakeDrain();
  // A line that has hung up is always "ready": pause instead of spinning on it.
  if (portAt < n && (fds[portAt].revents & (POLLHUP | POLLERR)) != 0 && pc.maybeget() == 0)
    SleepMS(static_cast<unsigned>(ms < kIdleWaitMs ? ms : kIdleWaitMs));
}

int PppEndpoint::RingRoom() {
  auto& rx = ppp.rx;
  // Everything from the frame being collected up to head is kept; one position stays free
  // so that a full ring is never mistaken for an empty one.
  int space = kRing - 1 - (rx.head - rx.rtail + kRing) % kRing;
  if (space <= 0) {
    rx.bufferfull = true;
    if (rx.tail != rx.head) return 0;  // unread bytes: decoding makes room
    // Read to the end and no frame end in a full ring: the frame can never complete.
    const int kept = (rx.head - rx.rtail + kRing) % kRing;
    KIV_LOG(kLogDetail, "[PPP] no frame end in %d bytes: dropped", kept);
    ++iDropped;
    rx.rtail = rx.head;
    ppp.hdlc.frameStartIndex = rx.head;
    ppp.firstFrame = 1;  // the rest of that frame runs up to the next flag
    space = kRing - 1;
  }
  return space < kRing - rx.head ? space : kRing - rx.head;
}

void PppEndpoint::RingCommit(int got) {
  auto& rx = ppp.rx;
  rx.head += got;
  KIV_LOG(kLogDetail, "[PPP Head] %04d", rx.head);
  if (rx.head == kRing) rx.head = 0;
  rx.buflevel += got;
  if (rx.buflevel > rx.maxbuflevel) rx.maxbuflevel = rx.buflevel;
}

int PppEndpoint::pc_getBuf() {
  auto& rx = ppp.rx;
  const int c = rx.buf[rx.tail];
  rx.tail = Next(rx.tail);
  --rx.buflevel;
  return c;
}

void PppEndpoint::waitForPppFrame() {
  pppReceiveBlock();
  const int resets = iResets;
  const bool idle = DecodeReceived();
  if (!idle) fBusy = true;
  if (iResets == resets) CycleSend(idle);
}

bool PppEndpoint::DecodeReceived() {
  auto& rx = ppp.rx;
  ppp.hdlc.frameStartIndex = rx.rtail;
  const bool idle = rx.head == rx.tail;
  const int resets = iResets;
  while (rx.tail != rx.head) {
    const int pos = rx.tail;
    if (pc_getBuf() != kFlag) continue;
    if (ppp.firstFrame) {
      ppp.firstFrame = 0;
    } else {
      ppp.hdlc.frameEndIndex = pos;
      processPPPFrame(ppp.hdlc.frameStartIndex, pos);
      if (iResets != resets) break;  // LCP ended the link: the ring was cleared
    }
    rx.rtail = ppp.hdlc.frameStartIndex = Next(pos);
  }
  return idle;
}

void PppEndpoint::CycleSend(bool idle) {
  char* data = reinterpret_cast<char*>(ppp.pkt.buf);
  if (ppp.DoEnd != 0) {
    fBusy = true;
    if (ppp.DoEnd == 1) {
      if (ppp.proxy.close(data) != 0)
        tcpHandler(PWorker::kRecvFin);
      else
        ppp.DoEnd = 2;
    } else if (ppp.DoEnd == 2) {
      sendlcpendreq();
      ppp.DoEnd = 3;
    }
    return;
  }
  const int n = ppp.proxy.recv(data, pppType::kFrame, idle);
  if (n != 0) {
    fBusy = true;
    tcpHandler(n);
    return;
  }
  OpenRequested();
}

void PppEndpoint::OpenRequested() {
  if (!ppp.link || MonotonicMs() - ppp.linkSt <= oTimes.msLinkSettle) return;
  {
    std::lock_guard<std::mutex> lock(IpViaPpp::OpenLock());
    if (IpViaPpp::toOpen.empty()) return;
    OpenPpp req = IpViaPpp::toOpen.front();
    IpViaPpp::toOpen.pop_front();
    if (req.oAddr.addr == 0) req.oAddr.addr = ppp.hostIP;
    if (req.oAddr.addr == 0 ||
        !ppp.proxy.openreq(req.oAddr.addr, static_cast<tPPort>(req.oAddr.port), ppp.pkt.buf))
      return;  // dropped: the channel's wait runs out
    // Recorded in the same hold of the lock, so a channel that stops waiting finds its
    // request in one of the two places and withdraws it.
    IpViaPpp::toOpening[req.oAddr] = req.poPpp;
  }
  fBusy = true;
  ppp.pkt.len = 46;
  IpHeaderCheckSum();
  unsigned char* tcp = ppp.pkt.buf + kIpOfs + 20;
  checkSumPseudoHeader(20);
  Put16(tcp + 16, dataCheckSum(tcp, 20, 0));
  sendPppFrame(ppp.pkt.len);
}

void PppEndpoint::Drop(const char* pcWhy) {
  ++iDropped;
  KIV_LOG(kLogDetail, "[PPP] dropped: %s (%d bytes)", pcWhy, ppp.pkt.len);
}

void PppEndpoint::processPPPFrame(int start, int end) {
  ++ppp.ledState;
  if (start == end) return;
  auto& pkt = ppp.pkt;
  pkt.len = 0;
  ppp.fcs = kFcsInit;
  bool esc = false;
  for (int i = start; i != end; i = Next(i)) {
    unsigned char c = ppp.rx.buf[i];
    if (c == kEsc) {
      esc = true;
      continue;
    }
    if (esc) {
      c ^= kEscXor;
      esc = false;
    }
    // A ring holds fewer bytes than the frame buffer, so this bound never cuts a frame.
    if (pkt.len < pppType::kFrame) pkt.buf[pkt.len++] = c;
    fcsDo(c);
  }
  pkt.crc = ppp.fcs;
  if (pkt.crc == kFcsGood) {
    determinePacketType();
    return;
  }
  // Only the length: the frame may carry card data.
  ++iDropped;
  KIV_LOG(kLogDetail, "[PPPL] FCS(crc) error CRC=%x Length = %d [%d/%d]", pkt.crc, pkt.len, start, end);
}

void PppEndpoint::determinePacketType() {
  const unsigned char* b = ppp.pkt.buf;
  if (ppp.pkt.len < kHeadLen + kFcsLen) {
    Drop("short frame");
    return;
  }
  if (b[0] != 0xFF) {
    ++iDropped;
    KIV_LOG(kLogDetail, "Unexpected: PPP address != ff\n");
    return;
  }
  if (b[1] != 0x03) {
    ++iDropped;
    KIV_LOG(kLogDetail, "Unexpected: PPP control !=  3\n");
    return;
  }
  switch (Get16(b + 2)) {
    case kProtoIpcp:
      IPCPframe();
      break;
    case kProtoLcp:
      LCPframe();
      break;
    case kProtoIp:
      IPframe();
      break;
    default:
      break;
  }
}

void PppEndpoint::sendPppFrame(int /*dlen*/) {
  ++ppp.responseCounter;
  auto& pkt = ppp.pkt;
  if (pkt.len < kHeadLen + kFcsLen || pkt.len > pppType::kFrame) return;
  const uint16_t fcs = static_cast<uint16_t>(~fcsBuf(pkt.buf, pkt.len - kFcsLen));
  pkt.buf[pkt.len - 2] = static_cast<unsigned char>(fcs & 0xFF);
  pkt.buf[pkt.len - 1] = static_cast<unsigned char>(fcs >> 8);
  // At most every byte escaped, and the two flags.
  vFrameOut.resize(2 * pppType::kFrame + 2);
  unsigned char* out = vFrameOut.data();
  int k = 0;
  out[k++] = kFlag;
  for (int i = 0; i < pkt.len; ++i) k += packetPack(out + k, pkt.buf[i]);
  out[k++] = kFlag;
  pc.put(reinterpret_cast<const char*>(out), static_cast<size_t>(k));
}

void PppEndpoint::LCPframe() {
  auto& pkt = ppp.pkt;
  // Code, identifier and length must have arrived.
  if (pkt.len < kHeadLen + 4 + kFcsLen) {
    Drop("short LCP packet");
    return;
  }
  unsigned char* lcp = pkt.buf + kInfoOfs;
  ppp.ucLcpId = lcp[1];
  switch (lcp[0]) {
    case 1:
      if (Get16(lcp + 2) == 10 && pkt.len >= kHeadLen + 10 + kFcsLen &&
          std::memcmp(lcp + 4, kLcpAccm0, sizeof kLcpAccm0) == 0) {
        KIV_LOG(kLogDetail, "[LCP] accept opt configuration request");
        lcp[0] = 2;
        sendPppFrame(pkt.len);
        lcp[0] = 1;
        sendPppFrame(pkt.len);
      } else {
        KIV_LOG(kLogDetail, "[LCP] nak another request");
        lcp[0] = 4;
        Put16(lcp + 2, 14);
        std::memcpy(lcp + 4, kLcpReject, sizeof kLcpReject);
        pkt.len = 20;
        sendPppFrame(pkt.len);
      }
      break;
    case 2:
      break;
    case 5:
      lcp[0] = 6;
      sendPppFrame(pkt.len);
      ppp.online = 0;
      pppInitStruct();
      KIV_LOG(kLogDetail, "[LCP] End (Disconnect from host)");
      break;
    case 6:
      ppp.online = 0;
      pppInitStruct();
      KIV_LOG(kLogDetail, "[LCP] End (Ack from host)");
      break;
    case 9:
      lcp[0] = 10;
      sendPppFrame(pkt.len);
      KIV_LOG(kLogDetail, "[LCP] Echo");
      break;
    default:
      KIV_LOG(kLogDetail, "[LCP] Other:%d", lcp[0]);
      break;
  }
}

void PppEndpoint::IPCPframe() {
  auto& pkt = ppp.pkt;
  const int avail = pkt.len - kHeadLen - kFcsLen;
  unsigned char* ipcp = pkt.buf + kInfoOfs;
  // The packet's own length must fit what arrived, and the options their packet.
  if (avail < 4 || Get16(ipcp + 2) < 4 || Get16(ipcp + 2) > avail) {
    Drop("IPCP length");
    return;
  }
  const int len = Get16(ipcp + 2);
  const bool addrOption = len >= 10 && ipcp[4] == 3 && ipcp[5] == 6;
  switch (ipcp[0]) {
    case 1:
      if (addrOption) ppp.hostIP = Get32(ipcp + 6);
      if (ppp.hostIP != 0) {
        ipcp[0] = 2;
        sendPppFrame(pkt.len);
        ipcp[0] = 1;
        Put16(ipcp + 2, 4);
        pkt.len = 10;
        sendPppFrame(pkt.len);
      } else {
        // Offer an address in an IP-Address option of the Nak; a request too short to
        // carry one gets a frame long enough for it.
        ipcp[4] = 3;
        ipcp[5] = 6;
        Put32(ipcp + 6, kOfferAddr);
        ipcp[0] = 3;
        Put16(ipcp + 2, 10);
        if (pkt.len < kHeadLen + 10 + kFcsLen) pkt.len = kHeadLen + 10 + kFcsLen;
        sendPppFrame(pkt.len);
      }
      KIV_LOG(kLogDetail, "[IPCP] %X:%d", ppp.hostIP, ipcp[0]);
      break;
    case 2:
      KIV_LOG(kLogDetail, "[IPCP] Ack");
      ppp.link = true;
      ppp.linkSt = MonotonicMs();
      break;
    case 3:
      if (addrOption) {
        ipcp[0] = 1;
        sendPppFrame(pkt.len);
        KIV_LOG(kLogDetail, "[IPCP] NAck  (received an IP:%X)", Get32(ipcp + 6));
      } else {
        KIV_LOG(kLogDetail, "[IPCP] NAck");
      }
      break;
    default:
      KIV_LOG(kLogDetail, "[IPCP] Other\n");
      break;
  }
}

bool PppEndpoint::sendlcpendreq() {
  unsigned char* b = ppp.pkt.buf;
  b[0] = 0xFF;
  b[1] = 0x03;
  Put16(b + 2, kProtoLcp);
  b[4] = 5;
  ppp.ucLcpId = static_cast<unsigned char>(ppp.ucLcpId + 1);
  b[5] = ppp.ucLcpId;
  Put16(b + 6, 4);
  ppp.pkt.len = 10;
  sendPppFrame(ppp.pkt.len);
  return pc.IsOpen();
}

// ---------------------------------------------------------------------------- the process's

namespace {

struct ProcessEndpoint {
  CRs232 pc;
  PppEndpoint ep{pc};
};

// Never destroyed: a thread still running at exit must not meet a destroyed endpoint. The
// channel's destruction (ChanellDestroy) stops it properly.
ProcessEndpoint& Process() {
  static ProcessEndpoint* p = new ProcessEndpoint();
  return *p;
}

}  // namespace

PppEndpoint& pppEndpoint() { return Process().ep; }

bool standaloneProxy(int Port, const char* pccParam, bool /*async*/) {
  return Process().ep.Start(Port, pccParam);
}

void standaloneProxyStop() { Process().ep.Stop(); }

int connectedPpp() { return Process().ep.connectedPpp(); }

void pppPortName(const unsigned char* name, int len) { Process().pc.SetDevName(name, len); }
