#include "proxy/devices/chancfg.h"

#include <climits>
#include <cstring>

#include "log/slogger.h"
#include "units/base/terminal_id.h"
#include "units/chan/chanparse.h"
#include "units/tree/ssqueeze.h"
#include "units/ini/ini_load.h"

namespace {

// Result of the pos.ln load when the file was not read at all.
constexpr int kPosLnNotRead = -10;
// The longest time-out every channel takes as it is (the TLS channel keeps it in an int).
constexpr long kMaxTimeOutMs = INT_MAX;

// A time-out that is not a whole number of milliseconds within what the channels take is read
// as it always was, but it is most likely not what was meant (no time-out at all, or a channel
// that cannot be set up): said once, with what it is read as.
void WarnTimeOut(const char* pccSect, const char* pccKey, const char* pccText, bool fNumber,
                 long lValue, long lRead) {
  if (pccText == nullptr || *pccText == '\0') return;  // not set: the default
  if (fNumber && lValue >= 0 && lValue <= kMaxTimeOutMs) return;
  KIV_LOG(kLogError, "[VMDev] Warning: [%s] %s=%s is not a time-out of 0 to %ld ms; read as %ld",
          pccSect, pccKey, pccText, kMaxTimeOutMs, lRead);
}

}  // namespace

bool ChanellIdUsable(const char* pccId) {
  return pccId != nullptr && TerminalIdUsable(pccId, std::strlen(pccId));
}

bool ChanellCfg(SqueezeT& /*oST*/, CSimpleIniA& oCfg, unsigned n, tChanellCfg& oCC,
                tString& oHome) {
  const char* pccSect = nullptr;
  switch (n) {
    case 2:
      pccSect = "AUTH";
      oCC.fAutoNone = true;
      break;
    case 3:
      pccSect = "FT";
      break;
    case 4:
      pccSect = "PROXY";
      break;
    default:
      break;
  }
  bool fRes = false;
  if (pccSect != nullptr) {
    const char* pccType = oCfg.GetValue(pccSect, "TYPE", "");
    oCC.oCT = ChanellTypeAssign(pccType);
    if (oCC.oCT == eCTnone) {
      // The device cannot be constructed: say which setting it lacks.
      if (pccType == nullptr || *pccType == '\0')
        KIV_LOG(kLogError, "[VMDev] [%s] TYPE is not set", pccSect);
      else
        KIV_LOG(kLogError, "[VMDev] [%s] TYPE=%s is not a channel type (IP, IPS, RS, PPP or NULL)",
                pccSect, pccType);
    } else {
      oCC.oInitS = oCfg.GetValue(pccSect, "ADDR", "");
      oCC.oParamS = oCfg.GetValue(pccSect, "TO", "");
      long lTo = 0;
      const bool fToNumber = SSqueeze::fmtGetLong(oCC.oParamS.c_str(), lTo, eFdec) != 0;
      WarnTimeOut(pccSect, "TO", oCC.oParamS.c_str(), fToNumber, lTo,
                  kivchan::WholeDecimalOrZero(oCC.oParamS));
      oCC.oFmtS = oCfg.GetValue(pccSect, "FMT", "");
      oCC.iPPort = static_cast<int>(oCfg.GetLongValue(pccSect, "PPORT", 4001));
      const char* pccSync = oCfg.GetValue(pccSect, "PSYNC", "Y");
      oCC.fPSync = pccSync != nullptr && pccSync[0] == 'Y';
      oCC.iAutoName = static_cast<int>(oCfg.GetLongValue(pccSect, "DETECT", 0));
      oCC.iSSLto = static_cast<int>(oCfg.GetLongValue(pccSect, "SSLTO", 10000));
      // The INI reader gives its default for what it cannot read as a number: two defaults
      // tell it.
      const bool fSslNumber =
          oCfg.GetLongValue(pccSect, "SSLTO", 0) == oCfg.GetLongValue(pccSect, "SSLTO", 1);
      WarnTimeOut(pccSect, "SSLTO", oCfg.GetValue(pccSect, "SSLTO", nullptr), fSslNumber,
                  oCfg.GetLongValue(pccSect, "SSLTO", 0), oCC.iSSLto);
      fRes = true;
    }
  }
  if (n == 4) {
    int iLoad = kPosLnNotRead;
    oCC.fEftAck = oCfg.GetBoolValue("PROXY", "EFTACK", false);
    if (oCC.fEftAck) {
      // pos.ln lies in the terminal's own directory, where its store is and where the
      // library writes it; an id that could leave the home directory names none (the till
      // device refuses such an id anyway).
      const char* pccId = oCfg.GetValue("TILL", "ID", nullptr);
      const tString oDir = TerminalDirName(pccId != nullptr ? pccId : "");
      if (!oDir.empty()) {
        const tString oPath = oHome + oDir + "/" + "pos.ln";
        CSimpleIniA oPos(false, false, false);
        int iErr = 0;
        const SI_Error rc = IniLoadFile(oPos, oPath.c_str(), &iErr);
        iLoad = static_cast<int>(rc);
        if (iLoad >= 0) oCC.fEftAck = oPos.GetBoolValue("PROXY", "EFTACK", false);
        if (IniNotRegular(rc, iErr)) {
          KIV_LOG(kLogError, "[VMDev] %s cannot be read (%s): EFTACK as configured",
                  oPath.c_str(), IniLoadFailure(rc, iErr).c_str());
        }
      }
    }
    KIV_LOG(kLogNormal, "[VMDev] load EFTACK=%d SE=%d", oCC.fEftAck ? 1 : 0, iLoad);
  }
  if (!(n == 4 && oCC.oCT == eCTrs232)) oCC.iAutoName = 0;
  KIV_LOG(kLogDetail, "[VMDev] Dev %d detect TO: %d", static_cast<int>(n), oCC.iAutoName);
  return fRes;
}
