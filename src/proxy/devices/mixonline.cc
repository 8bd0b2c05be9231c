#include "proxy/devices/mixonline.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "log/slogger.h"
#include "proxy/devices/chancfg.h"
#include "proxy/link/eftp_link.h"
#include "units/base/ticks.h"
#include "units/chan/csocket.h"
#include "units/chanfactory/chanfactory.h"
#include "units/eftp/body.h"
#include "units/link/port_work.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace {

const char kRequestLine[] = "POST /eftpos?ver=2 HTTP/1.1\r\n";
const char kContentLength[] = "content-length";
// How often a read that waits looks whether the device has been told to stop.
constexpr long kStopSliceMs = 100;

// The port's set-up procedure: bytes and time through the channel binding, the command layer
// over the EFTP frame table.
tBool HostPortSet(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC) {
  return poSelf != nullptr && PortWorkInitASIC(&poSelf->oPortWork, poHandle) &&
         PortCmdsInit(&poSelf->oPortCmds, &poSelf->oPortWork, poPC);
}

// The body as the port reads it: the channel seen through a byte limit (what is left of a
// length body, or of the current chunk), so that a message announcing more than is left ends
// at the limit instead of reading the next chunk's size line or a separator as its data. It
// counts what it delivers (iCIn); writes go to the channel as they are.
class BodyView : public IChannel {
 public:
  explicit BodyView(IChannel* poInner) : poIn(poInner) { bInit = true; }
  void Limit(long lBytes) { lLeft = lBytes > 0 ? lBytes : 0; }

  bool ioctl(E_CMD cmd, void* pvArg) override { return poIn->ioctl(cmd, pvArg); }
  bool clear() override { return poIn->clear(); }
  size_t get(char* buf, size_t len) override {
    if (waitin(MIXonline::kReadWaitMs) == IN_NONE) return countin(0);
    return getnow(buf, len);
  }
  size_t getnow(char* buf, size_t len) override {
    if (lLeft <= 0) return countin(-1);
    const size_t want = std::min(len, static_cast<size_t>(lLeft));
    const size_t got = poIn->getnow(buf, want);
    if (got == kFail) return countin(-1);
    lLeft -= static_cast<long>(got);
    return countin(static_cast<int>(got));
  }
  bool put(const char* buf, size_t len) override { return poIn->put(buf, len); }
  size_t maybeget() override {
    return std::min(poIn->maybeget(), static_cast<size_t>(lLeft > 0 ? lLeft : 0));
  }
  E_IN waitin(long lMs) override { return lLeft <= 0 ? IN_GONE : poIn->waitin(lMs); }

 private:
  IChannel* poIn;
  long lLeft = 0;
};

// The channel of one exchange, destroyed at its end unless it came from the test source.
class HostChannel {
 public:
  ~HostChannel() {
    if (!fBorrowed) ChanellDestroy(&poCh);
  }
  IChannel* poCh = nullptr;
  bool fBorrowed = false;
};

bool EndsWith(const tString& o, const char* pcc) {
  const size_t n = std::strlen(pcc);
  return o.size() >= n && o.compare(o.size() - n, n, pcc) == 0;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

tString Lower(tString o) {
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

tString Trimmed(const tString& o) {
  size_t b = 0, e = o.size();
  while (b < e && (o[b] == ' ' || o[b] == '\t')) ++b;
  while (e > b && (o[e - 1] == ' ' || o[e - 1] == '\t')) --e;
  return o.substr(b, e - b);
}

// The Content-Length of a response header: -1 when there is none (chunked body), -2 when one
// is not a whole decimal number of 0 to kMaxBody, or two disagree.
long ContentLength(const tString& oHead) {
  long lFound = -1;
  size_t at = oHead.find("\r\n");  // the status line is not looked at
  while (at != tString::npos && at + 2 < oHead.size()) {
    const size_t from = at + 2;
    at = oHead.find("\r\n", from);
    const tString oLine = oHead.substr(from, at == tString::npos ? tString::npos : at - from);
    const size_t colon = oLine.find(':');
    if (colon == tString::npos || Lower(Trimmed(oLine.substr(0, colon))) != kContentLength)
      continue;
    const tString oVal = Trimmed(oLine.substr(colon + 1));
    if (oVal.empty() || oVal.size() > 5) return -2;
    long lVal = 0;
    for (char c : oVal) {
      if (c < '0' || c > '9') return -2;
      lVal = lVal * 10 + (c - '0');
    }
    if (lVal > MIXonline::kMaxBody || (lFound >= 0 && lFound != lVal)) return -2;
    lFound = lVal;
  }
  return lFound;
}

// The chunk size of a size line (CR LF included): the hexadecimal number that begins within
// its first 4 characters; -1 when there is none or it has more than four digits (over 0xFFFF).
long ChunkSize(const tString& oLine) {
  size_t i = 0;
  while (i < 4 && i < oLine.size() && HexValue(oLine[i]) < 0) ++i;
  if (i >= 4 || i >= oLine.size()) return -1;
  long lVal = 0;
  size_t digits = 0;
  for (; i < oLine.size() && HexValue(oLine[i]) >= 0; ++i, ++digits) {
    if (digits == 4) return -1;
    lVal = lVal * 16 + HexValue(oLine[i]);
  }
  return lVal;
}

// A network error code that tells a failed connection: 0 and "connected at once" do not.
bool NetworkFailed(long lNetErr) {
  return lNetErr != 0 && lNetErr != CTcpSocket::kErrConnectCalled;
}

}  // namespace

MIXonline::MIXonline(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  if (LoadCfg(oHome, oParams, oSTin, oCfg) >= 0) oStatus.store(1);
}

MIXonline::~MIXonline() { DoEnd(); }

int MIXonline::LoadCfg(tString& /*oHome*/, tString& /*oParams*/, SqueezeT& oSTin,
                       CSimpleIniA& oCfg) {
  tString oNoHome;
  return ChanellCfg(oSTin, oCfg, 2, oCC, oNoHome) ? 0 : -1;
}

int MIXonline::ReadByte(IChannel* poCh, char* pc, int64_t llEndMs, const char* pccTry,
                        int64_t& llNextLogMs) {
  for (;;) {
    const size_t n = poCh->getnow(pc, 1);
    if (n == 1) return 1;
    if (n == IChannel::kFail) return -1;
    const int64_t llNow = MonotonicMs();
    if (llNow >= llEndMs || StopAsked()) return 0;
    const long lSlice = static_cast<long>(std::min<int64_t>(llEndMs - llNow, kStopSliceMs));
    if (poCh->waitin(lSlice) == IChannel::IN_NONE && MonotonicMs() >= llNextLogMs) {
      // Once per read's wait, not on every pass.
      KIV_LOG(100, "%s", pccTry);
      llNextLogMs = MonotonicMs() + kReadWaitMs;
    }
  }
}

bool MIXonline::SendHeader(IChannel* poCh, ptPortSEtx poPort, tPadsData* poPD) {
  if (poCh == nullptr || poPort == nullptr || poPort->MakeCmd == nullptr) return false;
  const tLen lBody = poPort->MakeCmd(poPort, poPD);
  ClearCmd(poPort, 0);
  if (lBody == 0) return false;
  const tString oHead = tString(kRequestLine) + "Host: " + oCC.oInitS + "\r\n" +
                        "Content-Length: " + std::to_string(lBody) + "\r\n\r\n";
  return poCh->put(oHead.data(), oHead.size());
}

bool MIXonline::RecvHeader(IChannel* poCh, long& lLength, int64_t llStartMs, long lWaitMs) {
  lLength = -1;
  tString oHead;
  int64_t llNextLog = 0;
  char c = 0;
  while (!EndsWith(oHead, "\r\n\r\n")) {
    if (oHead.size() >= kMaxHeader) {
      KIV_LOG(150, "[MIXonline] response header longer than %d bytes", static_cast<int>(kMaxHeader));
      return false;
    }
    if (ReadByte(poCh, &c, llStartMs + lWaitMs, "[MIXonline] try recv head", llNextLog) != 1)
      return false;
    oHead.push_back(c);
  }
  const long lFound = ContentLength(oHead);
  if (lFound == -2) {
    KIV_LOG(150, "[MIXonline] response with an unusable Content-Length");
    return false;
  }
  lLength = lFound;
  return true;
}

long MIXonline::PeekData(IChannel* poCh, long lRemaining, long lLength, int64_t llStartMs,
                         long lWaitMs) {
  if (lLength >= 0) return lRemaining;
  tString oLine;
  int64_t llNextLog = 0;
  char c = 0;
  bool fEnded = false;
  while (oLine.size() < kMaxSizeLine) {
    if (ReadByte(poCh, &c, llStartMs + lWaitMs, "[MIXonline] try peek data", llNextLog) != 1)
      break;
    oLine.push_back(c);
    if (EndsWith(oLine, "\r\n")) {
      fEnded = true;
      break;
    }
  }
  long lSize = fEnded ? ChunkSize(oLine) : 0;
  if (lSize < 0) lSize = 0;
  KIV_LOG(150, "[MIXonline] chank [%d:%d]", static_cast<int>(fEnded), static_cast<int>(lSize));
  return lSize;
}

void MIXonline::Keep(SqueezeT& oST) {
  oRcv.emplace_back(new SqueezeT(32, 512));
  oST.Copy(SQNull, "", oRcv.back().get());
  ++iRcvNum;
}

void MIXonline::KeepError(const char* pccCode, const tString& oText) {
  SqueezeT oAns(32, 512);
  oAns.PutLong(abisEFwid, eEFTPwidRubad);
  TreePutText(oAns, abisEFecd, pccCode);
  TreePutText(oAns, abisEFmsg, oText);
  Keep(oAns);
}

void MIXonline::ReadBody(IChannel* poCh, ptPortSEtx poPort, tPadsData* poPD, long lLength,
                         int64_t llStartMs, long& lWaitMs) {
  BodyView* poView = static_cast<BodyView*>(poPort->oPortWork.poHandle);
  const bool fChunked = lLength < 0;
  long lRemaining = fChunked ? 0 : lLength;  // a length body: its bytes not yet read
  long lChunk = 0;                           // a chunked body: the current chunk's bytes left
  long lBody = 0;                            // a chunked body: the bytes its chunks announced
  long lHoldExt = kHoldExtensionMs;
  bool fGo = true;
  int64_t llNextLog = 0;
  char c = 0;
  // Drops the separator or the chunk's CR LF: two bytes, each within one read's wait.
  auto fnDrop2 = [&]() {
    for (int i = 0; i < 2; ++i) {
      const int64_t llEnd = std::min<int64_t>(llStartMs + lWaitMs, MonotonicMs() + kReadWaitMs);
      if (ReadByte(poCh, &c, llEnd, "[MIXonline] try peek data", llNextLog) != 1) return false;
    }
    return true;
  };
  while (fGo && MonotonicMs() - llStartMs <= lWaitMs && !StopAsked()) {
    if (fChunked && lChunk == 0) {
      lChunk = PeekData(poCh, 0, lLength, llStartMs, lWaitMs);
      if (lChunk > kMaxBody - lBody) {
        KIV_LOG(150, "[MIXonline] chunked body longer than %d bytes", static_cast<int>(kMaxBody));
        lChunk = 0;
      }
      lBody += lChunk;
    }
    const long lAvail = fChunked ? lChunk : PeekData(poCh, lRemaining, lLength, llStartMs, lWaitMs);
    if (lAvail < static_cast<long>(kEFTPHeaderLen)) {
      KIV_LOG(150, "[MIXonline] not peeked (%d)", static_cast<int>(lAvail));
      break;
    }
    poView->Limit(lAvail);
    poView->iCIn = 0;
    poPD->poSTout->Clear();
    poPD->oPWI = eEFTPwidNone;
    long lWid = 0;
    // A message that parsed is an answer ("EF.WID" is stored when the parse succeeded), and
    // so is a result with a field that does not fit; any other message ends the reading.
    const bool fWhole = poPort->WorkAck(poPort, poPD) != 0;
    bool fRead =
        fWhole && poPD->poSTout->GetLong(poPD->poSTout->Find(abisEFwid), lWid) == eDTlong;
    // A result "60" whose field after the fixed ones does not fit (longer than its width, or
    // without its ESC) is taken as the fields read before it, as the terminal link passes it.
    if (fWhole && !fRead && EFTPTakeResultReadSoFar(poPD)) {
      KIV_LOG(150, "[MIXonline] a result with a field that does not fit: kept as the fields "
                   "before it");
      fRead = true;
    }
    const long lUsed = static_cast<long>(poView->iCIn);
    if (!fRead) {
      fGo = false;
    } else if (EFTPWireId(poPD->oPWI) == eEFTPwidRhldrq) {
      if (lWaitMs > kHoldLimitMs) lHoldExt = 0;
      KIV_LOG(150, "[MIXonline] hold received %d up by %d", static_cast<int>(lWaitMs),
              static_cast<int>(lHoldExt));
      lWaitMs += lHoldExt;
    } else {
      Keep(*poPD->poSTout);
    }
    if (fRead) oStatus.store(2);
    if (!fChunked) {
      lRemaining -= lUsed;
      if (fGo && lRemaining > 1 && fnDrop2()) {
        lRemaining -= 2;
      } else {
        fGo = false;
      }
    } else {
      lChunk -= lUsed;
      // The chunk is used up: its CR LF, then the next round reads the next size line. Bytes
      // left in it are the next message.
      if (fGo && lChunk <= 0 && (lChunk < 0 || !fnDrop2())) fGo = false;
    }
    KIV_LOG(150, "[MIXonline] read %X(%d:%d-%d;%d)", static_cast<unsigned>(poPD->oPWI),
            static_cast<int>(fRead), static_cast<int>(fGo),
            static_cast<int>(fChunked ? lChunk : lRemaining), static_cast<int>(fChunked));
  }
}

void MIXonline::operator()() {
  if (!BeginWork()) return;
  KIV_LOG(150, "[MIXonline] in");
  oRcv.clear();
  iRcvNum = 0;
  iRcvOut = 0;
  long lWaitMs = oDoD.oDType == 0 ? lDefaultWaitMs : 7 * static_cast<long>(oDoD.oDType);
  int iStages = 0;
  long lNetErr = 0;
  long lPreErr = 0;
  bool fSent = false;
  HostChannel oCh;
  if (static_cast<int32_t>(oStatus.load()) > 0) {
    oStatus.store(kUnusable);
    SqueezeT oOut(32, 512);
    tPadsData oPD;
    long lWid = 0;
    do {
      if (oDoD.poSTin == nullptr ||
          oDoD.poSTin->GetLong(oDoD.poSTin->Find(abisEFwid), lWid) != eDTlong)
        break;
      ++iStages;
      oPD.poSTin = oDoD.poSTin;
      oPD.poSTout = &oOut;
      oPD.oPWI = static_cast<tEFTPWorkId>(lWid);

      if (fnChannel) {
        oCh.poCh = fnChannel();
        oCh.fBorrowed = true;
        if (oCh.poCh == nullptr) break;
        ++iStages;
      } else {
        if (!ChanellCreate(&oCh.poCh, oCC)) break;
        ++iStages;
        if (!ChanellInit(oCh.poCh, oCC, nullptr)) {
          oCh.poCh->ioctl(IChannel::GET_ERR_NET, &lNetErr);
          oCh.poCh->ioctl(IChannel::GET_ERR_PRE, &lPreErr);
          break;
        }
      }
      ++iStages;

      // Every read waits at most one read's wait; the exchange as a whole the channel's own
      // time-out. A channel without one keeps the device's default: a request must always be
      // read back within a bound, never given up at once.
      long lTo = 0;
      if (oCh.poCh->ioctl(IChannel::GET_TO, &lTo) && lTo > 0)
        lWaitMs = lTo > kReadWaitMs ? lTo - kReadWaitMs : lTo;
      long lReadTo = kReadWaitMs;
      oCh.poCh->ioctl(IChannel::SET_TO, &lReadTo);
      oStatus.store(1);

      std::unique_ptr<tPortSEtx> poPort(new tPortSEtx());
      std::memset(poPort.get(), 0, sizeof(tPortSEtx));
      BodyView oView(oCh.poCh);
      if (!EFTPWorkInit(poPort.get(), &oView, moEFTPCmdDefs, HostPortSet, 0)) break;
      tTicks msPeriod = kReadWaitMs;
      poPort->oPortWork.TimePeriod(&poPort->oPortWork, &msPeriod);
      KIV_LOG(150, "[MIXonline] init");
      ++iStages;
      const int64_t llStart = MonotonicMs();

      if (!SendHeader(oCh.poCh, poPort.get(), &oPD)) break;
      KIV_LOG(150, "[MIXonline] send header");
      if (!poPort->WorkCmd(poPort.get(), &oPD)) break;
      KIV_LOG(150, "[MIXonline] send cmd");
      fSent = true;
      ++iStages;

      long lLength = -1;
      if (!RecvHeader(oCh.poCh, lLength, llStart, lWaitMs)) break;
      KIV_LOG(150, "[MIXonline] recive header");
      ++iStages;
      ReadBody(oCh.poCh, poPort.get(), &oPD, lLength, llStart, lWaitMs);
    } while (false);
  }

  if (static_cast<int32_t>(oStatus.load()) < 1)
    KIV_LOG(150, "[MIXonline] connected %d[%d]%s|%s|%s(%d/%d)", iStages,
            static_cast<int>(oCC.oCT), oCC.oInitS.c_str(), oCC.oParamS.c_str(),
            oCC.oFmtS.c_str(), static_cast<int>(lNetErr), static_cast<int>(lPreErr));
  const tString oWhere = "[" + std::to_string(static_cast<int>(oCC.oCT)) + "]" + oCC.oInitS;
  if (iRcvNum == 0 && NetworkFailed(lNetErr)) {
    KeepError("M4", "NETWORK ERROR" + oWhere);
    oStatus.store(2);
  } else if (iRcvNum == 0 && lPreErr != 0) {
    KeepError("M5", "SSL ERROR" + oWhere);
    oStatus.store(2);
  }
  if (fSent && iRcvNum == 0) {
    KeepError("M3", "ERROR RECEIVING RESPONSE");
    oStatus.store(2);
  }
  if (!oCh.fBorrowed) ChanellDestroy(&oCh.poCh);
  KIV_LOG(150, "[MIXonline] out");
  EndWork();
}

tUNum MIXonline::Export(SqueezeT& oST, tUNum) {
  if (static_cast<int32_t>(oStatus.load()) > 0) {
    if (iRcvOut < iRcvNum) {
      KIV_LOG(150, "[MIXonline] in export");
      // A kept answer holds only the "EF", "TR" and "TM" branches of its message.
      oRcv[static_cast<size_t>(iRcvOut++)]->Copy(SQNull, "", &oST);
      oStatus.store(2);
    } else {
      oStatus.store(1);
    }
  }
  return oStatus.load();
}

tUNum MIXonline::MakeRetRes(SqueezeT&, tUNum, void*) { return 0; }
