#include "proxy/devices/chancfg.h"

#include "log/slogger.h"

namespace {

// Result of the pos.ln load when the file was not read at all.
constexpr int kPosLnNotRead = -10;

}  // namespace

bool ChanellIdUsable(const char* pccId) {
  if (pccId == nullptr) return false;
  int n = 0;
  for (; pccId[n] != '\0'; ++n) {
    const char c = pccId[n];
    const bool fOk = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!fOk || n >= 10) return false;
  }
  return n > 0;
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
    oCC.oCT = ChanellTypeAssign(oCfg.GetValue(pccSect, "TYPE", ""));
    if (oCC.oCT != eCTnone) {
      oCC.oInitS = oCfg.GetValue(pccSect, "ADDR", "");
      oCC.oParamS = oCfg.GetValue(pccSect, "TO", "");
      oCC.oFmtS = oCfg.GetValue(pccSect, "FMT", "");
      oCC.iPPort = static_cast<int>(oCfg.GetLongValue(pccSect, "PPORT", 4001));
      const char* pccSync = oCfg.GetValue(pccSect, "PSYNC", "Y");
      oCC.fPSync = pccSync != nullptr && pccSync[0] == 'Y';
      oCC.iAutoName = static_cast<int>(oCfg.GetLongValue(pccSect, "DETECT", 0));
      oCC.iSSLto = static_cast<int>(oCfg.GetLongValue(pccSect, "SSLTO", 10000));
      fRes = true;
    }
  }
  if (n == 4) {
    int iLoad = kPosLnNotRead;
    oCC.fEftAck = oCfg.GetBoolValue(pccSect, "EFTACK", false);
    if (oCC.fEftAck) {
      // The till id names the directory; an id that could leave the home directory is not
      // followed (the till device refuses such an id anyway).
      const char* pccId = oCfg.GetValue("TILL", "ID", nullptr);
      if (ChanellIdUsable(pccId)) {
        const tString oPath = oHome + pccId + "/" + "pos.ln";
        CSimpleIniA oPos(false, false, false);
        iLoad = static_cast<int>(oPos.LoadFile(oPath.c_str()));
        if (iLoad >= 0) oCC.fEftAck = oPos.GetBoolValue("PROXY", "EFTACK", false);
      }
    }
    KIV_LOG(150, "[VMDev] load EFTACK=%d SE=%d", oCC.fEftAck ? 1 : 0, iLoad);
  }
  if (!(n == 4 && oCC.oCT == eCTrs232)) oCC.iAutoName = 0;
  KIV_LOG(100, "[VMDev] Dev %d detect TO: %d", static_cast<int>(n), oCC.iAutoName);
  return fRes;
}
