#include "units/chanfactory/chanfactory.h"
#include "units/duzed/duzedichan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "log/slogger.h"
#include "units/chan/chanparse.h"
#include "units/chan/csocket.h"
#include "units/tree/abis.h"

namespace DUZedFkC {

namespace {

// The confined name oName is a regular file under oWP, reached without following a link.
bool IsRegularFileIn(const tString& oWP, const tString& oName) {
  tString oLeaf;
  const int dfd = DUZedRes::OpenNameDir(oWP, oName, oLeaf);
  if (dfd < 0) return false;
  struct stat st;
  const bool ok =
      ::fstatat(dfd, oLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  ::close(dfd);
  return ok;
}

}  // namespace

void tChanellCfgEE::Clear() {
  oICType = eICTnone;
  oSSL.Clear();
}

bool DUZedIChan_InsWP(tChanellCfgEE& oCCEE, const tString& oWP) {
  if (oCCEE.oICType != eICTsslf) return true;
  tChanellKey& k = oCCEE.oSSL;
  const bool ok = IsRegularFileIn(oWP, k.oCA) && IsRegularFileIn(oWP, k.oCert) &&
                  IsRegularFileIn(oWP, k.oKey);
  k.oCA = oWP + k.oCA;
  k.oCert = oWP + k.oCert;
  k.oKey = oWP + k.oKey;
  return ok;
}

DUZedIChan::DUZedIChan(tUInt ulIdIn) : DUZedRes(ulIdIn) {
  // Host data goes to the terminal as it comes; collected data goes at the flush point.
  oOutBSizeMax = kFlushAt;
}

DUZedIChan::~DUZedIChan() { Close(); }

tBool DUZedIChan::ParsePrmOpen(const tEEPBase& oEEPB, tChanellCfg& oCC, tChanellCfgEE& oCCEE) {
  oCCEE.Clear();
  tBuffer oKind, oTO;
  ptBuffer moFirst[3] = {&oCC.oInitS, &oTO, &oKind};
  size_type ofs = oEEPB.oEDataO, len = oEEPB.oEDataL;
  if (!ParsePrmLine(oEEPB, moFirst, 3, 0, &ofs, &len)) return 0;
  if (oKind == "0") {
    oCC.oCT = eCTtcpip;
    oCCEE.oICType = eICTip;
  } else if (oKind == "1") {
    oCC.oCT = eCTtcpipssl;
    oCCEE.oICType = eICTsslt;
  } else if (oKind == "2") {
    oCC.oCT = eCTtcpipssl;
    oCCEE.oICType = eICTsslf;
  } else {
    oCCEE.Clear();
    return 0;
  }
  long ms = kivchan::WholeDecimalOrZero(oTO);
  if (ms <= 0 || ms > kDUZedTimeoutCapMs) ms = kDUZedTimeoutCapMs;
  oCC.oParamS = std::to_string(ms);
  oCC.iSSLto = static_cast<int>(ms);
  if (oCCEE.oICType != eICTsslf) return 1;

  tChanellKey& k = oCCEE.oSSL;
  ptBuffer moFiles[3] = {&k.oCA, &k.oCert, &k.oKey};
  const size_t colon = [&] {
    if (!ParsePrmLine(oEEPB, moFiles, 3, 1, &ofs, &len)) return tBuffer::npos;
    return k.oKey.find(':');
  }();
  if (k.oCA.empty() || k.oCert.empty() || colon == tBuffer::npos || colon == 0 ||
      colon + 1 == k.oKey.size()) {
    oCCEE.Clear();
    return 0;
  }
  k.oPassword.assign(k.oKey, colon + 1, tBuffer::npos);
  // Wipe the password's copy inside the key field before cutting it off.
  for (size_t i = colon; i < k.oKey.size(); ++i) k.oKey[i] = 0;
  k.oKey.resize(colon);
  if (!IsPlainName(k.oCA) || !IsPlainName(k.oCert) || !IsPlainName(k.oKey)) {
    oCCEE.Clear();
    return 0;
  }
  return 1;
}

tBool DUZedIChan::Open(tEEPBase& oEEPB, tBuffer& oOut) {
  Close();
  tEEPECode oEC = eEEPEcNone;
  tChanellCfg oCC;
  const bool fParsed = ParsePrmOpen(oEEPB, oCC, oCCEE);
  // A kind-1 host is the terminal's choice: it is trusted when its chain leads to a CA of
  // the system's trust store, or of the built-in set.
  if (fParsed && oCCEE.oICType == eICTsslt) oCCEE.oSSL.oTrust = oTrustStore;
  if (!fParsed)
    oEC = eEEPEcParse;
  else if (!DUZedIChan_InsWP(oCCEE, oWorkPath))
    oEC = eEEPEcSSLfa;
  else if (!ChanellCreate(&poChannel, oCC))
    oEC = eEEPEcCreate;
  else if (!ChanellInit(poChannel, oCC, &oCCEE.oSSL))
    oEC = eEEPEcInit;
  else if (!GetHandle(oHandle))
    oEC = eEEPEcHandle;
  else if (oEEPB.oST.PutData(abisEEPdsc, oHandle.data(), oHandle.size()).ss_get() == nullptr)
    oEC = eEEPEcSTPutD;
  // The channel has taken the files; the password is not kept.
  oCCEE.oSSL.Clear();
  if (oEC == eEEPEcNone) {
    oName = oCC.oInitS;
    fGone = false;
    return MakeAckFrom(oEEPB, oHandle, oOut);
  }
  Close();
  KIV_LOG(kLogDevice, "[DUZedIChan] PutECode %d", static_cast<int>(oEC));
  MakeNakFrom(oEEPB, oEC, nullptr, oOut);
  return 0;
}

tUInt DUZedIChan::Send(tBuffer& /*oOut*/, tCnvType oCT) {
  size_type n = 0;
  const char* p = oCnv.Do(oHoarder.data(), oHoarder.size(), n, oCT);
  if (p == nullptr || n == 0 || poChannel == nullptr) {
    oHoarder.clear();
    return 0;
  }
  const bool ok = poChannel->put(p, n);
  const tUInt res = ok ? static_cast<tUInt>(n) : 0;
  KIV_LOG(kLogNormal, "[EEprofkd] Send:%u", res);
  oHoarder.clear();
  if (!ok) {
    // Not reported: a DATA request has no answer. The connection is closed, and the
    // terminal's next request on it is answered as unfamiliar.
    KIV_LOG(kLogNormal, "[DUZedIChan] write to the host failed, closed");
    Close();
  }
  return res;
}

tUInt DUZedIChan::Recv(tBuffer& oOut, tCnvType oCT) {
  if (poChannel == nullptr) return 0;
  const size_t waiting = poChannel->maybeget();
  if (waiting == 0) return 0;
  oOut.clear();
  if (!poRecvBuf) {
    poRecvBuf.reset(new (std::nothrow) char[kRecvMaxLimit]);
    if (!poRecvBuf) return 0;
  }
  size_t want = waiting < oRecvMax ? waiting : oRecvMax;
  size_t got;
  if (oCCEE.oICType == eICTip) {
    got = poChannel->get(poRecvBuf.get(), want);
  } else {
    // A TLS read collects until the count or the time-out; the bytes counted on the socket
    // include the records' overhead, so read only what is there now.
    long keep = 0, now = 0;
    poChannel->ioctl(IChannel::GET_TO, &keep);
    poChannel->ioctl(IChannel::SET_TO, &now);
    got = poChannel->get(poRecvBuf.get(), want);
    poChannel->ioctl(IChannel::SET_TO, &keep);
  }
  if (got == IChannel::kFail) {
    fGone = true;
    return 0;
  }
  if (got == 0) return 0;
  KIV_LOG(kLogNormal, "[EEprofkd] Recv:%d", static_cast<int>(got));
  size_type n = 0;
  const char* p = oCnv.Do(poRecvBuf.get(), got, n, oCT);
  if (p != nullptr && n > 0) {
    tEEPBase o;
    o.oVer = eEEPVrX;
    o.oVerb = eEEPVbData;
    o.oQual = eEEPQlDataPlain;
    if (o.oST.PutData(abisEEPdsc, oHandle.data(), oHandle.size()).ss_get() != nullptr &&
        o.oST.PutData(abisEEPtdt, p, n).ss_get() != nullptr)
      Make(o, oOut);
  }
  return static_cast<tUInt>(got);
}

tBool DUZedIChan::Idle(tBuffer& oOut) {
  if (poChannel == nullptr) return 0;
  oOut.clear();
  if (Recv(oOut, eCTnone) > 0 && !oOut.empty()) return 1;
  // Nothing to read: either nothing came, or the host has closed its side.
  if (fGone || (poChannel->maybeget() == 0 && poChannel->waitin(0) == IChannel::IN_GONE)) {
    // No answer goes out that no request asked for: the connection is removed, and the
    // terminal learns it from the answer to its next request on the handle.
    KIV_LOG(kLogNormal, "[DUZedIChan] the host closed the connection");
    Close();
  }
  return 0;
}

void DUZedIChan::ClearInfo() {
  DUZedRes::ClearInfo();
  oCCEE.Clear();
}

void DUZedIChan::Close() {
  ChanellDestroy(&poChannel);
  fGone = false;
  DUZedRes::Close();
}

tBool DUZedIChan::Process(tEEPBase& oEEPB, tBuffer& oOut, ptEEPECode poEC) {
  tEEPECode oEC = eEEPEcNone;
  if (DUZedRes::Process(oEEPB, oOut, &oEC)) {
    if (poEC != nullptr) *poEC = oEC;
    return 1;
  }
  if (oEC == eEEPEcNext && oEEPB.oQual == eEEPQlComDestroy) {
    tBuffer oDsc;
    ptBuffer mo[1] = {&oDsc};
    ParsePrmLine(oEEPB, mo, 1, 0, nullptr, nullptr);
    if (CmpHandle(oDsc)) {
      const tBuffer h = oHandle;
      oEC = eEEPEcNone;
      MakeAckFrom(oEEPB, h, oOut);
      Close();
    } else {
      oEC = eEEPEcUnfamiliar;
    }
  }
  if (poEC != nullptr) *poEC = oEC;
  return oEC == eEEPEcNone;
}

int DUZedIChan::WaitFd() {
  CTcpSocket* s = dynamic_cast<CTcpSocket*>(poChannel);
  int fd = -1;
  if (s == nullptr || !s->get_handle(fd)) return -1;
  return fd;
}

}  // namespace DUZedFkC
