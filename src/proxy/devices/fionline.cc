#include "proxy/devices/fionline.h"

#include "log/slogger.h"
#include "proxy/devices/chancfg.h"
#include "proxy/update/fitransport.h"
#include "units/chanfactory/chanfactory.h"
#include "units/http/bounded_channel.h"
#include "units/tree/abis.h"

namespace {

// The text value of path in the tree; false when it is absent or not a byte string.
bool TreeText(const SqueezeT& oST, const tString& oPath, tString& oOut) {
  oOut.clear();
  return oST.GetData(oST.Find(oPath), &oOut) == eDTpdata;
}

}  // namespace

FIonline::FIonline(tString& oHomeDir, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  if (LoadCfg(oHomeDir, oParams, oSTin, oCfg) >= 0) oStatus.store(1);
}

FIonline::~FIonline() { DoEnd(); }

int FIonline::LoadCfg(tString& oHomeDir, tString& /*oParams*/, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  oHome = oHomeDir;
  return ChanellCfg(oSTin, oCfg, 3, oCC, oHome) ? 0 : -1;
}

void FIonline::operator()() {
  if (!BeginWork()) return;
  // Not configured, or an earlier exchange of this process failed: nothing to do.
  if (static_cast<int32_t>(oStatus.load()) <= 0) {
    EndWork();
    return;
  }
  oStatus.store(kUnusable);
  IChannel* poCh = nullptr;
  tString oTid, oGid;
  if (ChanellCreate(&poCh, oCC) && ChanellInit(poCh, oCC, nullptr) && oDoD.poSTin != nullptr &&
      TreeText(*oDoD.poSTin, abisTMtid, oTid) && TreeText(*oDoD.poSTin, abisTMgid, oGid) &&
      ChanellIdUsable(oTid.c_str())) {
    KIV_LOG(kLogNormal, "[VeltaM::Update] working in");
    if (oCC.oCT == eCTtcpip)
      KIV_LOG(kLogNormal, "[VeltaM::Update] the update server is not authenticated ([FT] TYPE IP; "
                   "TYPE IPS verifies it)");
    {
      fi_transport oFT(oCC.oInitS, oHome + "UPLOAD" + "/", oHome + "DOWNLOAD" + "/", oTid, oGid);
      // A stop request (DoEnd) ends the exchange at its next wait.
      HTTP::BoundedChannel oBounded(poCh, lLimitMs, lStallMs_,
                                    [this] { return CanWork(0) != 0; });
      if (oFT.work(&oBounded)) oStatus.store(2);
    }
    KIV_LOG(kLogNormal, "[VeltaM::Update] working out");
  }
  ChanellDestroy(&poCh);
  EndWork();
}

tUNum FIonline::Export(SqueezeT&, tUNum) { return oStatus.load(); }

tUNum FIonline::MakeRetRes(SqueezeT&, tUNum, void*) { return 0; }
