#include "proxy/devices/fionline.h"

#include "log/slogger.h"
#include "proxy/devices/chancfg.h"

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
  KIV_LOG(150, "[VeltaM::Update] no update exchange in this build");
  EndWork();
}

tUNum FIonline::Export(SqueezeT&, tUNum) { return oStatus.load(); }

tUNum FIonline::MakeRetRes(SqueezeT&, tUNum, void*) { return 0; }
