// MIXonline: the authorisation host device (device 2), reached over HTTP through the [AUTH]
// channel.
//
// This build creates the device and loads its section; the exchange with the host is not
// part of it: a start of its work ends at once and leaves the status as it is, so nothing
// that polls the device waits for it. Export then reports that no answer is kept.
//
// Status: 1 when [AUTH] names a valid channel type, else 0xFFFFFFFF.
// Threads: used by the owner's thread; a started work runs on the device's thread.
#pragma once

#include "proxy/devices/ivmstd.h"
#include "units/chan/channel.h"
#include "units/ini/ini.h"

class MIXonline : public IVMstd {
 public:
  MIXonline(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);
  ~MIXonline() override;

  // 0 when [AUTH] names a valid channel type, else -1.
  int LoadCfg(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);

  void operator()() override;
  // With a positive status: no answer is kept, so the status becomes 1. Returns the status.
  tUNum Export(SqueezeT& oST, tUNum oType) override;
  // Returns 0.
  tUNum MakeRetRes(SqueezeT& oST, tUNum oType, void* pvSome) override;

  const tChanellCfg& ChannelCfg() const { return oCC; }

 private:
  tChanellCfg oCC;
};
