#include "cashdesk/session/setup_bound.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "log/slogger.h"
#include "units/files/file_io.h"
#include "units/ini/ini_load.h"
#include "units/tree/ssqueeze.h"

namespace {

// The channels' own numbers (units/chan, units/chanfactory).
constexpr int64_t kTlsZeroBoundMs = 10000;   // a TLS connection and handshake when SSLTO is 0
constexpr int64_t kTlsDefaultMs = 10000;     // SSLTO when not set
constexpr int64_t kPppDefaultMs = 5000;      // the PPP connection when TO is 0
constexpr int64_t kProbeDefaultMs = 300;     // a port probe's answer when DETECT is negative
// One byte written to a serial port: 2000 ms and twenty bit times at 300 bit/s or more.
constexpr int64_t kSerialByteWriteMs = 2000 + 20000 / 300 + 1;
// Candidate ports read at most: far more than a machine has.
constexpr size_t kMaxCandidateBytes = 65536;
constexpr char kCandidates[] = "./proxyrsd.cfg";
// No bound beyond what the clocks' arithmetic takes.
constexpr int64_t kMaxBoundMs = INT64_C(1) << 40;

// A time-out as the channels read it (units/chan WholeDecimalOrZero): the whole text as one
// decimal number, anything else 0.
int64_t TimeOutOf(const char* pccText) {
  long lValue = 0;
  if (pccText != nullptr) SSqueeze::fmtGetLong(pccText, lValue, eFdec);
  return lValue;
}

// The non-zero bytes of the candidate port list: the ports a detection probes after the
// configured one.
size_t CountCandidates() {
  int iErr = 0;
  const kiv_files::Fd oFile(kiv_files::OpenRegularFile(kCandidates, &iErr));
  if (oFile.get() < 0) {
    if (kiv_files::NotRegularFile(iErr)) {
      KIV_LOG(kLogError, "[VeltaS] %s cannot be read (%s): no candidate ports counted",
              kCandidates, kiv_files::FileReadFailure(iErr).c_str());
    }
    return 0;
  }
  unsigned char mcBuf[4096];
  size_t lRead = 0;
  size_t lCount = 0;
  while (lRead < kMaxCandidateBytes) {
    const ssize_t lGot = read(oFile.get(), mcBuf, sizeof(mcBuf));
    if (lGot < 0 && errno == EINTR) continue;
    if (lGot <= 0) break;
    lRead += static_cast<size_t>(lGot);
    lCount += static_cast<size_t>(
        std::count_if(mcBuf, mcBuf + lGot, [](unsigned char b) { return b != 0; }));
  }
  return lCount;
}

// Loads the file oPath over oCfg as the proxy does; one in the way that is not a regular file
// counts as empty, and the log names it.
void LoadOver(CSimpleIniA& oCfg, const tString& oPath) {
  int iErr = 0;
  const SI_Error rc = IniLoadFile(oCfg, oPath.c_str(), &iErr);
  if (IniNotRegular(rc, iErr)) {
    KIV_LOG(kLogError, "[VeltaS] %s cannot be read (%s): the proxy's set-up is bounded without it",
            oPath.c_str(), IniLoadFailure(rc, iErr).c_str());
  }
}

}  // namespace

tTicks ProxySetUpBoundMs(const CSimpleIniA& oCfg, size_t lCandidates, const tSetUpWaits& oWaits) {
  const char* pccType = oCfg.GetValue("PROXY", "TYPE", "");
  const tString oType = pccType != nullptr ? pccType : "";
  const int64_t llTo = TimeOutOf(oCfg.GetValue("PROXY", "TO", ""));
  int64_t llChannel = 0;
  if (oType == "IP") {
    llChannel = llTo > 0 ? std::min(llTo, kMaxBoundMs) : static_cast<int64_t>(oWaits.ulConnectMs);
  } else if (oType == "IPS") {
    // Read as the proxy reads it, an int.
    const int iSsl = static_cast<int>(oCfg.GetLongValue("PROXY", "SSLTO", kTlsDefaultMs));
    llChannel = 2 * (iSsl > 0 ? iSsl : kTlsZeroBoundMs);
  } else if (oType == "RS") {
    const int iDetect = static_cast<int>(oCfg.GetLongValue("PROXY", "DETECT", 0));
    if (iDetect != 0) {
      const int64_t llProbe = (iDetect < 0 ? kProbeDefaultMs : iDetect) + 2 * kSerialByteWriteMs;
      const int64_t llPorts = 1 + static_cast<int64_t>(std::min(lCandidates, kMaxCandidateBytes));
      llChannel = std::min(llProbe * llPorts, kMaxBoundMs);
    }
  } else if (oType == "PPP") {
    llChannel = llTo > 0 ? std::min<int64_t>(llTo, INT_MAX) : kPppDefaultMs;
  }
  return static_cast<tTicks>(
      std::min(llChannel + static_cast<int64_t>(std::min<tTicks>(oWaits.ulMarginMs, kMaxBoundMs)),
               kMaxBoundMs));
}

tTicks ProxySetUpBoundMs(const tString& oHome, const tString& oTid, const tSetUpWaits& oWaits) {
  CSimpleIniA oCfg(false, false, false);
  LoadOver(oCfg, oHome + "veltamgl.cfg");
  const size_t lDigit = oTid.find_first_not_of('0');
  const tString oOwn = lDigit == tString::npos ? tString("0") : oTid.substr(lDigit);
  LoadOver(oCfg, oHome + oOwn + ".cfg");
  const char* pccType = oCfg.GetValue("PROXY", "TYPE", "");
  const bool fDetects = pccType != nullptr && std::strcmp(pccType, "RS") == 0 &&
                        oCfg.GetLongValue("PROXY", "DETECT", 0) != 0;
  return ProxySetUpBoundMs(oCfg, fDetects ? CountCandidates() : 0, oWaits);
}
