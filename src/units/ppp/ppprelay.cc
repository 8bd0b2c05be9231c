/*
 * Holds the relay's per-connection work for the PPP endpoint. PDialTcp opens the host side of a
 * relayed slot, PSlot moves bytes between a slot's channel and the endpoint, and PPacket::find
 * looks a slot up by key. For each segment from the terminal, the endpoint calls PWorker's
 * connect, sync, window, send, disconnect and reset. In each send cycle it calls recv, or close
 * while stopping, to fill a frame for the terminal. sync must run before window: window ignores a
 * slot that is not yet synced and checks the acknowledgement against oUna and oSeq, which sync
 * sets.
 */
#include "units/ppp/ppprelay.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "log/slogger.h"
#include "units/base/ticks.h"
#include "units/chan/csocket.h"
#include "units/chan/tcpchan.h"
#include "units/ppp/pppwire.h"

using namespace pppwire;

// The timeout is set before init so that it applies to each try. On failure the unique_ptr deletes
// the channel. On success ownership goes to the caller, which is PSlot::connect storing it in
// poChDst, and close deletes it from there.
IChannel* PDialTcp(const char* pcAddr, int iPort, long lWaitMs) {
  CTcpSocket::init();
  std::unique_ptr<CRsViaIp> ch(new CRsViaIp());
  long to = lWaitMs;
  ch->ioctl(IChannel::SET_TO, &to);
  // Each try waits on its own: a host whose first SYN was lost answers the second try's,
  // where the kernel would send the first one again only after a second, long after the
  // terminal gave up.
  if (!ch->init(pcAddr, iPort, CRsViaIp::ConnectWait::kEach)) return nullptr;
  return ch.release();
}

PSlot::PSlot() { init(); }
PSlot::~PSlot() { close(); }

// oHead, oSrc and oDst are left as they are, so a freed slot still holds its last key. find skips
// such a slot because fProc is false.
void PSlot::init() {
  fProc = false;
  poChDst = nullptr;
  poChInternal = nullptr;
  oSeq = oAck = oUna = 0;
  llUnackSince = 0;
  fSync = false;
  oWndEnd = 0;
  fWnd = false;
  llWndAt = 0;
  iFd = -1;
}

void PSlot::reset() {
  // Only a CTcpSocket is aborted; any other channel is just deleted by close. Ended runs before
  // close clears poChInternal.
  if (CTcpSocket* sock = dynamic_cast<CTcpSocket*>(poChDst)) sock->abort();
  if (poChInternal != nullptr) poChInternal->Ended();
  close();
}

// The signed difference survives wraparound. With oWndEnd 0x100 and oSeq 0xFFFFFF00, left is 512,
// so room is 512. Once oSeq has passed oWndEnd, left is negative and room is 0.
int PSlot::room() const {
  if (!fWnd) return PWorker::kMaxData;
  const int32_t left = static_cast<int32_t>(oWndEnd - oSeq);
  if (left <= 0) return 0;
  return left < PWorker::kMaxData ? static_cast<int>(left) : PWorker::kMaxData;
}

void PSlot::close() {
  delete poChDst;
  init();
}

bool PSlot::connect(tPDial pfDial, long lWaitMs) {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(&oDst.oAddr);
  char addr[20];
  std::snprintf(addr, sizeof addr, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  poChDst = pfDial != nullptr ? pfDial(addr, oDst.oPort, lWaitMs) : nullptr;
  if (poChDst == nullptr) {
    close();
    return false;
  }
  CTcpSocket* sock = dynamic_cast<CTcpSocket*>(poChDst);
  if (sock == nullptr || !sock->get_handle(iFd)) iFd = -1;
  return true;
}

// PWorker::connect gives a slot only one of the two channels, so the order of these checks picks
// that one.
bool PSlot::send(const char* data, int len) {
  if (len < 0) return false;
  if (poChInternal != nullptr) return poChInternal->exput(data, static_cast<size_t>(len));
  if (poChDst != nullptr) return poChDst->put(data, static_cast<size_t>(len));
  return false;
}

// The waiting count is read first and the read is capped to it, so get is asked only for bytes
// already there. A failed host read gives -1, which PWorker::recv turns into a FIN. A failed exget
// on the internal channel counts as nothing to send.
int PSlot::recv(char* data, int iMax) {
  if (iMax > PWorker::kMaxData) iMax = PWorker::kMaxData;
  if (iMax <= 0) return 0;
  if (poChDst != nullptr) {
    size_t n = poChDst->maybeget();
    if (n == 0) return 0;
    if (n > static_cast<size_t>(iMax)) n = static_cast<size_t>(iMax);
    size_t got = poChDst->get(data, n);
    if (got == IChannel::kFail) return -1;
    return static_cast<int>(got);
  }
  if (poChInternal != nullptr) {
    size_t got = poChInternal->exget(data, static_cast<size_t>(iMax));
    return got == IChannel::kFail ? 0 : static_cast<int>(got);
  }
  return 0;
}

// Checks without waiting (0 ms). An own connection never reports closed here; its end arrives
// through Ended instead.
bool PSlot::maybeclosed() {
  return poChDst != nullptr && poChDst->waitin(0) == IChannel::IN_GONE;
}

// With empty set, a slot already in use for the key makes the result nullptr even when free slots
// remain, so no key is ever held by two slots at once.
ptPSlot PPacket::find(const tPPoint& dst, bool empty) {
  if (empty) {
    ptPSlot free = nullptr;
    for (PSlot& s : Slot) {
      if (s.fProc && s.oDst == dst) return nullptr;
      if (!s.fProc && free == nullptr) free = &s;
    }
    return free;
  }
  for (PSlot& s : Slot)
    if (s.fProc && s.oDst == dst) return &s;
  return nullptr;
}

void dbginfo(const char* pccMsg, ptPPoint poPt, ptPSlot poSlot, bool ok, int len) {
  if (poPt == nullptr && poSlot != nullptr) poPt = &poSlot->oDst;
  KIV_LOG(kLogDetail, "[%s] %X:%d %p/%p/%p [%d:%d]", pccMsg,
          poPt != nullptr ? ntohl(poPt->oAddr) : 0u, poPt != nullptr ? poPt->oPort : 0,
          static_cast<void*>(poSlot), poSlot != nullptr ? static_cast<void*>(poSlot->poChDst) : nullptr,
          poSlot != nullptr ? static_cast<void*>(poSlot->poChInternal) : nullptr, ok ? 1 : 0, len);
}

PWorker::~PWorker() {
  for (int i = PPacket::kSlots - 1; i >= 0; --i) Packet.Slot[i].close();
}

// addr arrives in host order, but slot keys hold header order, hence htonl. Only the check that a
// slot is free happens here; the slot is taken later by connect. With port 80 and jitter 123, the
// SYN's source port is 203.
bool PWorker::openreq(tPAddr addr, tPPort port, unsigned char* poHead) {
  tPPoint key;
  key.oAddr = htonl(addr);
  key.oPort = port;
  if (Packet.find(key, true) == nullptr) return false;
  // Spreads the source port and the initial sequence number a little between connections.
  const unsigned jitter = static_cast<unsigned>(std::clock() % 1000);
  std::memset(poHead, 0, kSynZero);
  poHead[0] = 0xFF;
  poHead[1] = 0x03;
  Put16(poHead + 2, kProtoIp);
  unsigned char* ip = poHead + kIpOfs;
  ip[0] = 0x45;
  Put16(ip + 2, 40);
  Put16(ip + 4, 1);
  ip[6] = 0x40;
  ip[8] = 128;
  ip[9] = 6;
  Put32(ip + 12, kOwnAddr);
  Put32(ip + 16, addr);
  unsigned char* tcp = ip + 20;
  Put16(tcp, static_cast<uint16_t>(port + jitter));
  Put16(tcp + 2, port);
  Put32(tcp + 4, 0xCAFEBABEu + jitter);
  tcp[12] = 0x50;
  tcp[13] = kSyn;
  Put16(tcp + 14, kWindow);
  return true;
}

// proxy false: the frame is the terminal's SYN-ACK, whose source address and port identify the
// waiting channel. Bind and the erase happen under OpenLock, so a channel that withdraws later no
// longer finds its entry. On failure fProc stays false, so the key written to oDst has no effect.
bool PWorker::connect(tPAddr addr, tPPort port, const unsigned char* poHead, bool proxy) {
  tPPoint key;
  key.oAddr = addr;
  key.oPort = port;
  ptPSlot slot = Packet.find(key, true);
  bool ok = false;
  if (slot != nullptr) {
    slot->oDst = key;
    if (!proxy) {
      OpenAddr want;
      want.addr = Get32(poHead + kIpOfs + 12);
      want.port = Get16(poHead + kIpOfs + 20);
      std::lock_guard<std::mutex> lock(IpViaPpp::OpenLock());
      auto it = IpViaPpp::toOpening.find(want);
      if (it != IpViaPpp::toOpening.end()) {
        slot->poChInternal = it->second;
        it->second->Bind();
        IpViaPpp::toOpening.erase(it);
        ok = true;
      }
    } else {
      ok = slot->connect(pfDial, lWaitMs);
    }
    if (ok) {
      slot->fProc = true;
      std::memcpy(slot->oHead, poHead, sizeof slot->oHead);
    }
  }
  dbginfo("PPPC", &key, slot, ok, 0);
  return ok;
}

// oAckIn is the end of the segment. A synced slot with oAck 1000 that gets 200 bytes at 1000 sees
// oAckIn 1200 and start 1000, so it takes them and oAck becomes 1200. A resend at 800 has start
// 800 and is skipped. On the first answer, start equals the new oAck, so that segment is taken.
ptPSlot PWorker::sync(tPAddr addr, tPPort port, tPId oSeqIn, tPId oAckIn, int len, bool& skip) {
  tPPoint key;
  key.oAddr = addr;
  key.oPort = port;
  ptPSlot slot = Packet.find(key, false);
  skip = true;
  if (slot != nullptr) {
    const tPId start = oAckIn - static_cast<tPId>(len);
    if (!slot->synced()) {
      // The terminal's first answer: its acknowledgement is where the endpoint's data
      // begins, its sequence number where the terminal's data begins.
      slot->oSeq = slot->oUna = oSeqIn;
      slot->oAck = start;
      slot->fSync = true;
    } else if (SeqAfter(oSeqIn, slot->oUna) && !SeqAfter(oSeqIn, slot->oSeq)) {
      slot->oUna = oSeqIn;
      slot->llUnackSince = MonotonicMs();  // progress: the bound starts again
    }
    if (start == slot->oAck) {
      skip = false;
      slot->oAck = oAckIn;
    }
  }
  if (skip) dbginfo("PPPs", &key, slot, false, len);
  return slot;
}

// With oUna 5000, oSeq 6000, an acknowledgement of 5500 and a window of 2000, oWndEnd becomes
// 7500. An acknowledgement of 4000 or 6500 is ignored.
void PWorker::window(ptPSlot poSlot, tPId oAckIn, unsigned uWnd) {
  if (poSlot == nullptr || !poSlot->synced()) return;
  // An older acknowledgement may carry an older window; one beyond what was sent is bogus.
  if (SeqAfter(poSlot->oUna, oAckIn) || SeqAfter(oAckIn, poSlot->oSeq)) return;
  poSlot->oWndEnd = oAckIn + uWnd;
  poSlot->fWnd = true;
  poSlot->llWndAt = MonotonicMs();
}

bool PWorker::reset(tPAddr addr, tPPort port) {
  tPPoint key;
  key.oAddr = addr;
  key.oPort = port;
  ptPSlot slot = Packet.find(key, false);
  if (slot != nullptr) slot->reset();
  dbginfo("PPPX", &key, slot, slot != nullptr, 0);
  return slot != nullptr;
}

bool PWorker::disconnect(tPAddr addr, tPPort port) {
  tPPoint key;
  key.oAddr = addr;
  key.oPort = port;
  ptPSlot slot = Packet.find(key, false);
  if (slot != nullptr) {
    if (slot->poChInternal != nullptr) slot->poChInternal->Ended();
    slot->close();
  }
  dbginfo("PPPD", &key, slot, slot != nullptr, 0);
  return slot != nullptr;
}

bool PWorker::send(ptPSlot poSlot, const char* data, int len, const ptPPoint poPPoint) {
  bool ok = poSlot != nullptr && poSlot->send(data, len);
  dbginfo("PPPS", poPPoint, poSlot, ok, len);
  return ok;
}

bool PWorker::send(tPAddr addr, tPPort port, const char* data, int len) {
  tPPoint key;
  key.oAddr = addr;
  key.oPort = port;
  return send(Packet.find(key, false), data, len, &key);
}

void PWorker::PrepareHeader(ptPSlot poSlot, char* data) {
  unsigned char* d = reinterpret_cast<unsigned char*>(data);
  std::memcpy(d, poSlot->oHead, sizeof poSlot->oHead);
  // The header is from the terminal's side: the responder swaps it into the answer.
  Put32(d + kIpOfs + 20 + 4, poSlot->oAck);
  Put32(d + kIpOfs + 20 + 8, poSlot->oSeq);
}

// Each slot is checked in this order: unacknowledged too long, host closed while idle, data within
// the window, then a probe. The first slot with a result ends the scan, and later slots wait for
// the next call. Data goes after the 44-byte header space.
int PWorker::recv(char* data, int /*len*/, bool idle) {
  int res = 0;
  ptPSlot hit = nullptr;
  const int64_t now = MonotonicMs();
  for (PSlot& s : Packet.Slot) {
    if (!s.fProc || !s.synced()) continue;
    if (s.oUna != s.oSeq && lUnackedMs > 0 && now - s.llUnackSince > lUnackedMs) {
      res = kRecvRst;
    } else if (idle && s.maybeclosed()) {
      res = kRecvFin;
    } else if (const int room = s.room()) {
      const int n = s.recv(data + sizeof(tPHead), room);
      if (n > 0) {
        res = n;
      } else if (n < 0 && s.poChDst != nullptr) {
        res = kRecvFin;  // the host went away between the count and the read
      }
    } else if (lProbeMs > 0 && now - s.llWndAt >= lProbeMs) {
      // The window update that reopens it may have been lost on the line: ask again.
      res = kRecvProbe;
      s.llWndAt = now;
    }
    if (res != 0) {
      hit = &s;
      break;
    }
  }
  if (hit == nullptr) return 0;
  PrepareHeader(hit, data);
  unsigned char* seqField = reinterpret_cast<unsigned char*>(data) + kIpOfs + 20 + 8;
  if (res > 0) {
    // The timer starts only when nothing was outstanding. With oUna = oSeq = 100 and res 300, oSeq
    // becomes 400 and the timer starts now.
    if (hit->oUna == hit->oSeq) hit->llUnackSince = now;
    hit->oSeq += static_cast<tPId>(res);
  } else if (res == kRecvProbe) {
    // oUna - 1 is already acknowledged, so the terminal answers with a bare ACK carrying its
    // current window.
    Put32(seqField, hit->oUna - 1);
  } else if (res == kRecvRst) {
    // What was sent past oUna never arrived: the terminal accepts a reset only at the
    // sequence number it expects. The host must not take the end for an orderly one.
    Put32(seqField, hit->oUna);
    hit->reset();
  } else {
    if (hit->poChInternal != nullptr) hit->poChInternal->Ended();
    hit->close();
  }
  dbginfo("PPPR", nullptr, hit, true, res);
  return res;
}

// Handles one slot per call; the caller repeats until 0 to end every connection.
int PWorker::close(char* data) {
  for (PSlot& s : Packet.Slot) {
    if (!s.fProc) continue;
    PrepareHeader(&s, data);
    if (s.poChInternal != nullptr) s.poChInternal->Ended();
    s.close();
    dbginfo("PPPE", nullptr, &s, true, -1);
    return kRecvFin;
  }
  dbginfo("PPPE", nullptr, nullptr, false, 0);
  return 0;
}
