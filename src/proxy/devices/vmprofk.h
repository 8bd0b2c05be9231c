// VMprofk: the DUZed device (device 5). When [PROXY] EEFT begins with an upper-case "Y" it
// opens its pipe pair, whose handle text, exported as "FK.UPI", tells the session that the
// service runs; the session then starts the device on its thread for the whole session.
//
// The service blocks travel through pipeRW2 (terminal requests) and pipeRW1 (answers) of the
// terminal work layer. This build has no DUZed manager: the device's thread only waits until
// it is stopped, so requests stay unanswered but nothing waits on them.
//
// Status: after construction 1 when the configuration loaded (service on or off), 0xFFFFFFFF
// when the pipe pair could not be opened; after Export 1 (service on, "FK.UPI" put), 0 (off)
// or 0xFFFFFFFF (the put failed); 0xFFFFFFFF while the thread runs and 2 after it ended.
// Threads: LoadCfg, Export and the destructor run while the thread does not; operator() runs
// on the device's thread.
#pragma once

#include "proxy/devices/ivmstd.h"
#include "units/ini/ini.h"
#include "units/proc/pipes.h"

class VMprofk : public IVMstd {
 public:
  VMprofk(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);
  ~VMprofk() override;

  // Reads [PROXY] EEFT and [EEFT] WPATH ("./"); opens the pipe pair when the service is on.
  // 0, or -1 when the pipe pair could not be opened.
  int LoadCfg(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);

  // Puts the pipe handles under "FK.UPI" when the service is on; returns the new status.
  tUNum Export(SqueezeT& oST, tUNum oType) override;
  // Returns 0.
  tUNum MakeRetRes(SqueezeT& oST, tUNum oType, void* pvSome) override;
  // Runs until the device is told to stop.
  void operator()() override;

  const tString& WorkPath() const { return oWorkPath; }

 private:
  UnnamedPipes pipes;
  tString oWorkPath;
};
