#include "proxy/devices/vmprofk.h"

#include "log/slogger.h"
#include "units/tree/abis.h"

VMprofk::VMprofk(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  if (LoadCfg(oHome, oParams, oSTin, oCfg) >= 0) oStatus.store(1);
}

VMprofk::~VMprofk() { DoEnd(); }

int VMprofk::LoadCfg(tString&, tString&, SqueezeT&, CSimpleIniA& oCfg) {
  const char* pccUse = oCfg.GetValue("PROXY", "EEFT", "N");
  const char cUse = pccUse != nullptr && pccUse[0] != '\0' ? pccUse[0] : 'N';
  int iRes = 0;
  if (cUse == 'Y' && !pipes.Open()) {
    KIV_LOG(300, "[VMprofk::LoadCfg] [PROXY] EEFT=%s: the service's pipes cannot be opened",
            pccUse);
    iRes = -1;
  }
  if (iRes == 0) oWorkPath = oCfg.GetValue("EEFT", "WPATH", "./");
  KIV_LOG(100, "[VMprofk::LoadCfg] ret: %d, use: %c.", iRes, cUse);
  return iRes;
}

tUNum VMprofk::Export(SqueezeT& oST, tUNum) {
  oStatus.store(kUnusable);
  if (pipes.IsReady()) {
    const tString oHandles = pipes.Export();
    if (oST.PutData(abisFKupi, oHandles.data(), oHandles.size()).ss_get() != nullptr)
      oStatus.store(1);
  } else {
    oStatus.store(0);
  }
  return oStatus.load();
}

tUNum VMprofk::MakeRetRes(SqueezeT&, tUNum, void*) { return 0; }

void VMprofk::operator()() {
  if (!BeginWork()) return;
  if (static_cast<int32_t>(oStatus.load()) > 0) {
    oStatus.store(kUnusable);
    while (CanWork(1) == 0) {
    }
    oStatus.store(2);
  }
  EndWork();
}
