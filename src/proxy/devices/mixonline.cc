#include "proxy/devices/mixonline.h"

#include "log/slogger.h"
#include "proxy/devices/chancfg.h"

MIXonline::MIXonline(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  if (LoadCfg(oHome, oParams, oSTin, oCfg) >= 0) oStatus.store(1);
}

MIXonline::~MIXonline() { DoEnd(); }

int MIXonline::LoadCfg(tString& /*oHome*/, tString& /*oParams*/, SqueezeT& oSTin,
                       CSimpleIniA& oCfg) {
  tString oNoHome;
  return ChanellCfg(oSTin, oCfg, 2, oCC, oNoHome) ? 0 : -1;
}

void MIXonline::operator()() {
  if (!BeginWork()) return;
  KIV_LOG(150, "[MIXonline] in");
  KIV_LOG(150, "[MIXonline] out");
  EndWork();
}

tUNum MIXonline::Export(SqueezeT&, tUNum) {
  if (static_cast<int32_t>(oStatus.load()) > 0) oStatus.store(1);
  return oStatus.load();
}

tUNum MIXonline::MakeRetRes(SqueezeT&, tUNum, void*) { return 0; }
