// FIonline: the update server device (device 3), reached through the [FT] channel.
//
// This build creates the device and loads its section; the update exchange is not part of
// it: a start of its work ends at once and leaves the status as it is (1: not yet run), so
// nothing that polls the device waits for it.
//
// Status: 1 when [FT] names a valid channel type, else 0xFFFFFFFF.
// Threads: used by the owner's thread; a started work runs on the device's thread.
#pragma once

#include "proxy/devices/ivmstd.h"
#include "units/chan/channel.h"
#include "units/ini/ini.h"

class FIonline : public IVMstd {
 public:
  FIonline(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);
  ~FIonline() override;

  // Keeps the home directory; 0 when [FT] names a valid channel type, else -1.
  int LoadCfg(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);

  void operator()() override;
  // Writes nothing; returns the status.
  tUNum Export(SqueezeT& oST, tUNum oType) override;
  // Returns 0.
  tUNum MakeRetRes(SqueezeT& oST, tUNum oType, void* pvSome) override;

  const tChanellCfg& ChannelCfg() const { return oCC; }
  const tString& Home() const { return oHome; }

 private:
  tString oHome;
  tChanellCfg oCC;
};
