// FIonline: the update server device (device 3), reached through the [FT] channel.
//
// One start of its work runs one update exchange (see proxy/update/fitransport.h): it creates
// and opens the [FT] channel (the built-in CA set verifies a TLS server), reads "TM.TID" and
// "TM.GID" from the tree it was started on, fetches the script from the server and carries it
// out with the home's DOWNLOAD/<terminal id>/ and UPLOAD/<terminal id>/ directories, then
// destroys the channel. Every read and write of one exchange counts against one overall limit
// (kExchangeLimitMs) and a stalled server fails its line after kStallLimitMs; a stop request
// (DoEnd) ends a waiting exchange at once. Over [FT] TYPE IP each exchange logs that the update
// server is not authenticated.
//
// Status: 0xFFFFFFFF when [FT] did not load, while an exchange runs and after a failed one;
// 1 when configured and not yet run; 2 after a successful exchange. After a failure no later
// start in the same process runs an exchange; after a success a later start runs a new one.
//
// Log lines: "[VeltaM::Update] working in" and "[VeltaM::Update] working out" (level 150).
//
// Threads: constructed, started (DoBegin/Do/DoMono) and destroyed by the owner's thread; the
// work runs on the device's thread and reads the tree it was started on, which the starter
// leaves alone until InWork() says 0xFF. InWork and GetStatus may be read meanwhile.
#pragma once

#include "proxy/devices/ivmstd.h"
#include "units/chan/channel.h"
#include "units/ini/ini.h"

class FIonline : public IVMstd {
 public:
  static constexpr long kExchangeLimitMs = 15 * 60 * 1000;
  static constexpr long kStallLimitMs = 60 * 1000;

  FIonline(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);
  ~FIonline() override;

  // Keeps the home directory (ending in "/"); 0 when [FT] names a valid channel type, else -1.
  int LoadCfg(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);

  void operator()() override;
  // Writes nothing; returns the status.
  tUNum Export(SqueezeT& oST, tUNum oType) override;
  // Returns 0.
  tUNum MakeRetRes(SqueezeT& oST, tUNum oType, void* pvSome) override;

  // Sets the exchange's overall limit and the stall limit (tests shorten them). Call while no
  // work runs.
  void SetLimits(long lExchangeMs, long lStallMs) {
    lLimitMs = lExchangeMs;
    lStallMs_ = lStallMs;
  }

  const tChanellCfg& ChannelCfg() const { return oCC; }
  const tString& Home() const { return oHome; }

 private:
  tString oHome;
  tChanellCfg oCC;
  long lLimitMs = kExchangeLimitMs;
  long lStallMs_ = kStallLimitMs;
};
