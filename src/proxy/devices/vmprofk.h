// VMprofk: the DUZed device (device 5). When [PROXY] EEFT begins with an upper-case "Y" it
// opens its pipe pair, whose handle text, exported as "FK.UPI", tells the session that the
// service runs; the session then starts the device on its thread for the whole session, and
// the thread runs the DUZed manager (units/duzed/eepfcman.h): connections to hosts and files
// in [EEFT] WPATH for the terminal.
//
// The service blocks travel through two block buffers that whoever starts the device hands
// in with SetBlockBuffers before DoBegin: the terminal's requests (the session writes them)
// and the answers (the session reads them and sends each in a "70" message). The buffers
// must outlive the thread: stop the device (DoEnd) before they go. Without buffers the
// thread only waits until it is stopped.
//
// Timing: while requests, answers or host data move, the manager steps every millisecond;
// when nothing moves, the thread sleeps on the request buffer, the connections and its stop
// signal, so it costs nothing while idle and still answers at once. Answers are at most the
// room of a "70" message (kEFTPMaxData bytes), so the session can always carry them.
//
// Status: after construction 1 when the configuration loaded (service on or off), 0xFFFFFFFF
// when the pipe pair could not be opened; after Export 1 (service on, "FK.UPI" put), 0 (off)
// or 0xFFFFFFFF (the put failed); 0xFFFFFFFF while the manager runs and 2 after it ended.
// Threads: LoadCfg, Export, SetBlockBuffers and the destructor run while the thread does not;
// operator() runs on the device's thread; DoEnd is called by the owner.
#pragma once

#include "proxy/devices/ivmstd.h"
#include "units/duzed/eepfcman.h"
#include "units/ini/ini.h"
#include "units/proc/pipedata.h"
#include "units/proc/pipes.h"

class VMprofk : public IVMstd {
 public:
  // The manager's request buffer, in bytes.
  static constexpr int kBlockLen = 0xC000;
  // The longest the idle thread sleeps before it looks again on its own.
  static constexpr int kIdleWaitMs = 500;

  VMprofk(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);
  ~VMprofk() override;

  // Reads [PROXY] EEFT and [EEFT] WPATH ("./"); opens the pipe pair when the service is on.
  // 0, or -1 when the pipe pair could not be opened.
  int LoadCfg(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);

  // Puts the pipe handles under "FK.UPI" when the service is on; returns the new status.
  tUNum Export(SqueezeT& oST, tUNum oType) override;
  // Returns 0.
  tUNum MakeRetRes(SqueezeT& oST, tUNum oType, void* pvSome) override;
  // Runs the manager until the device is told to stop.
  void operator()() override;
  // Wakes the sleeping thread, then stops it as every device does.
  void DoEnd() override;

  // The buffers of the service blocks: poRequests the terminal's requests, poAnswers the
  // answers for it. Not owned. Before DoBegin only.
  void SetBlockBuffers(PipeData* poRequests, PipeData* poAnswers) override;

  const tString& WorkPath() const { return oWorkPath; }
  // The trust store of the terminal's TLS connections of kind "1", besides the built-in CA
  // set: the system's (DUZedFkC::kSystemTrustStore) unless set. Before DoBegin only.
  void SetTrustStore(const tString& oPath) { man.SetTrustStore(oPath); }

 private:
  UnnamedPipes pipes;
  DUZedFkC::EEPFCMan man{kBlockLen};
  tString oWorkPath;
  bool fBuffers = false;
  int iWakeFd = -1;  // readable when the thread is to stop
};
