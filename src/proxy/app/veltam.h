// VeltaM: the program object of kiv_vm. It is itself the program tree (the field tree every
// device reads and writes), reads the command line and veltamgl.cfg, creates the devices,
// opens the terminal's store and hands over to the cash-desk session (mode 2) or the
// command-line mode (mode 1).
//
// Command line: kiv_vm <write fd>#<read fd> "<config path>" <terminal id> [more...] (mode 2,
// as the cash-desk library starts it), or kiv_vm -<anything> [more...] (mode 1). The home
// directory is the parent of the program's directory. The configuration path is only logged;
// the terminal id, one to ten characters of [0-9A-Za-z], becomes [TILL] ID.
//
// Exit status: 0 when the work was handed over (the session itself reports its end on the
// pipe), otherwise the start-up failure (tVeltaMExit); nothing is written to the pipe then.
//
// Mode 1 authorises the transaction type the till device reports through device 2 and keeps
// the store in step (VeltaM_Do_Auth); for the end-of-day type, while the proxy is not online,
// it runs the end of day instead (VeltaM_Do_EofD). Nothing in this program puts a transaction
// type into the program tree, so the type is none and nothing is authorised or stored; the
// general record is written back all the same. The test programs built on this object
// (their own devices, session and online state through the hooks below) reach the rest.
//
// Threads: the program object belongs to the main thread.
#pragma once

#include <memory>

#include "proxy/app/devtable.h"
#include "proxy/session/waits.h"
#include "proxy/store/vmstoreh.h"
#include "units/base/types.h"
#include "units/ini/ini.h"
#include "units/tree/squeezet.h"

enum tVeltaMExit : int {
  eVMXok = 0,
  eVMXcmdline = 2,  // no argument 1; mode 2 without its arguments, with unusable pipe
                    // handles or an unusable terminal id
  eVMXconfig = 3,   // veltamgl.cfg missing or unreadable
  eVMXdevice = 4,   // a device whose section or configuration is wrong
  eVMXtillid = 5,   // the till device gives no terminal id
  eVMXstore = 6,    // the general record of the store cannot be loaded
};

// The program tree. Its walk has the general record's copy mode kCopyGnr of GnrFilterTree:
// only the nodes whose tag is one of A7, TRN, CHN, TR, CHQ, UP, NUM, DTL, LST are copied; the
// others are walked through.
class VeltaM : public GnrFilterTree {
 public:
  // oWaits: the waits the cash-desk session runs with.
  explicit VeltaM(const tSessionWaits& oWaits = tSessionWaits());
  ~VeltaM() override;

  // Reads the command line and the configuration. False on a start-up failure (ExitCode
  // tells which).
  virtual bool LoadCfg(int argc, char** argv);
  // Loads <home>veltamgl.cfg; false when it does not load, and the reason, with the path, goes
  // to the emergency log (the log itself is named in that file). Logs a warning for each
  // section and key that no program reads (proxy/devices/cfgkeys.h).
  bool LoadFCfg();
  // Creates the devices (1 to 3; 4 and 5 in mode 2) and checks them; false at the first
  // device that is missing or unusable.
  bool Construct();
  // Opens the store, loads its general record and runs the mode's work. False on a start-up
  // failure (no terminal id, no general record).
  bool Do();
  // Destroys every device, lowest number first.
  void Destruct();

  // Whether the proxy is online: mode 1 takes its end-of-day branch only when it is not. This
  // program always is.
  virtual bool IsOnline() const { return true; }
  // The outcome of mode 1's authorisation or end of day (false until one ran).
  bool CmdResult() const { return fCmdResult; }

  int ExitCode() const { return iExit; }
  int Mode() const { return oMode; }
  const tString& Home() const { return oHome; }
  const tString& Params() const { return oParams; }
  const tString& ProgName() const { return oProgName; }
  CSimpleIniA& Cfg() { return *poFCfg; }
  tVMDevices& Devices() { return oDevices; }

 protected:
  bool Fail(int iCode);
  // Creates device n of the table with the constructor arguments (DeviceCreate).
  virtual void CreateDevice(unsigned n, tString& oHomeDir, tString& oParamsText, CSimpleIniA& oCfg);
  // Mode 2's work: the cash-desk session (VeltaM_Do_EftP) of device 4.
  virtual void RunSession(tString& oTid, VMStoreH& oStore);
  // Mode 1's work on the store, with the transaction type the till device reports.
  void RunCmdLine(VMStoreH& oStore, IVMstd* poTill);

 private:

  tString oHome;
  tString oParams;
  tString oProgName;
  tVMDevices oDevices;
  // veltamgl.cfg: the global logger's parse of it when it made one (log/startcfg.h).
  std::unique_ptr<CSimpleIniA> poFCfg{new CSimpleIniA(false, false, false)};
  tSessionWaits oWaits;
  int oMode = 0;
  int iExit = eVMXok;
  bool fCmdResult = false;
};

// The whole program: logs the start, runs the program object through its steps and returns
// the exit status. main() of kiv_vm is this with the system's waits; its test variant passes
// shorter ones.
int VeltaMMain(int argc, char** argv, const tSessionWaits& oWaits = tSessionWaits());
// The same on the program object fnMake creates (a test program's own VeltaM).
int VeltaMMainWith(int argc, char** argv, VeltaM* (*fnMake)(const tSessionWaits&),
                   const tSessionWaits& oWaits = tSessionWaits());
