/*
 * Runs the kiv_vm program object through a fixed order of steps: VeltaMMainWith builds it, then
 * calls LoadCfg, Construct, Do and Destruct, stopping at the first step that fails. Each failure
 * goes through Fail, which stores the exit code that main returns. LoadCfg picks the mode from the
 * command line and fills the home directory, the extra parameters, veltamgl.cfg and the program
 * tree. Construct fills the device table, and Do opens the terminal's store, loads its general
 * record into the tree and runs the mode's work. The destructor calls Destruct again, so the
 * devices are freed on every path.
 */
#include "proxy/app/veltam.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "log/slogger.h"
#include "log/startcfg.h"
#include "proxy/devices/cfgkeys.h"
#include "proxy/devices/chancfg.h"
#include "proxy/slip/vmposhelp.h"
#include "units/eftp/logtext.h"
#include "proxy/session/vmauth.h"
#include "proxy/session/vmproxy.h"
#include "proxy/session/vmproxyp.h"
#include "proxy/store/vmstoreh.h"
#include "units/base/cmdline.h"
#include "units/base/date_time.h"
#include "units/files/paths.h"
#include "units/ini/ini_load.h"
#include "units/proc/pipes.h"
#include "units/proc/spawn_blocked.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace {

// F_GETFD only reads the descriptor flags; it returns -1 when the number is not an open
// descriptor.
bool FdOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

// The two descriptors of a handle text are open in this process.
bool HandlesOpen(const char* pccText) {
  int w = -1;
  int r = -1;
  char cEnd = 0;
  // The trailing %c rejects anything after the second number: "5#6" gives 2 and passes, while
  // "5#6x" gives 3 and fails.
  if (std::sscanf(pccText, "%d#%d%c", &w, &r, &cEnd) != 2) return false;
  return FdOpen(w) && FdOpen(r);
}

// A null argument gets length 0, so strlen is never called on it.
tString Shown(const char* pcc) { return EFTPLogText(pcc, pcc != nullptr ? std::strlen(pcc) : 0); }

}  // namespace

VeltaM::VeltaM(const tSessionWaits& oSessionWaits) : oWaits(oSessionWaits) {}

VeltaM::~VeltaM() { Destruct(); }

bool VeltaM::Fail(int iCode) {
  iExit = iCode;
  return false;
}

bool VeltaM::LoadCfg(int argc, char** argv) {
  // With no argv[0], the empty text makes the home directory and the program name empty.
  const char* pccArg0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const int iDir = fsplitp(pccArg0);
  // iDir is both the length of the directory part and the offset of the name: if it is 13 for
  // "/opt/kiv/bin/kiv_vm", the home starts as "/opt/kiv/bin/" and the name is "kiv_vm".
  oHome.assign(pccArg0, static_cast<size_t>(iDir));
  ConvertLocToHome(oHome);
  oProgName = pccArg0 + iDir;
  oParams.clear();

  if (argc < 2 || argv[1] == nullptr) {
    KIV_LOG(100, "[VeltaM] Argv0: %s", Shown(pccArg0).c_str());
    return Fail(eVMXcmdline);
  }
  // Index of the first argument copied into oParams: mode 1 skips argv[0] and argv[1], and mode 2
  // also skips the config path and the terminal id.
  int iExtra = 2;
  if (argv[1][0] == '-') {
    oMode = 1;
    KIV_LOG(100, "[VeltaM] Argv1: %s", Shown(argv[1]).c_str());
  } else {
    bool fOk = argc >= 4 && argv[2] != nullptr && argv[3] != nullptr;
    if (fOk) {
      UnnamedPipes oProbe;
      // Import and IsReady only parse the handle text; HandlesOpen adds the check that both
      // descriptors are really open in this process.
      fOk = oProbe.Import(argv[1]) && oProbe.IsReady() && HandlesOpen(argv[1]);
    }
    if (!fOk) {
      for (int i = argc - 1; i >= 0; --i)
        KIV_LOG(100, "[VeltaM] Argv%d: %s ", i, Shown(argv[i]).c_str());
      return Fail(eVMXcmdline);
    }
    // The terminal id names the store, lock and configuration files.
    if (!ChanellIdUsable(argv[3])) {
      KIV_LOG(300, "[VeltaM] Argv3: %s is not a terminal id (1 to 10 of [0-9A-Za-z])",
              Shown(argv[3]).c_str());
      return Fail(eVMXcmdline);
    }
    KIV_LOG(100, "[VeltaM] Argv1: %s, Argv2: %s, Argv3: %s", Shown(argv[1]).c_str(),
            Shown(argv[2]).c_str(), Shown(argv[3]).c_str());
    oMode = 2;
    iExtra = 4;
  }
  for (int i = iExtra; i < argc; ++i) {
    // Each extra argument is prefixed by a space, so "a" "b" gives " a b"; a null argument leaves
    // a bare space.
    oParams += ' ';
    if (argv[i] != nullptr) oParams += argv[i];
  }
  if (!LoadFCfg()) return Fail(eVMXconfig);

  // This must follow LoadFCfg, which replaces poFCfg, and precede Construct, whose devices read
  // [TILL] ID from it; it overrides any ID in the file.
  if (oMode == 2) poFCfg->SetValue("TILL", "ID", argv[3]);
  tDateTame oNow;
  oNow.Fill(true);
  TreePutText(*this, abisTRdtt, tString(oNow.mcDT, sizeof oNow.mcDT));
  PutLong(abisTRcnd, 0);
  PutLong(abisTRpnm, 4);
  if (oMode == 2) poFCfg->SetValue("TILL", "UPIPH", argv[1]);
  return true;
}

bool VeltaM::LoadFCfg() {
  const tString oPath = oHome + "veltamgl.cfg";
  // Parsed once: the global logger read this file before main() to find its log.
  std::unique_ptr<CSimpleIniA> poParsed = TakeStartConfig(oPath);
  SI_Error rc = SI_OK;
  int iErr = 0;
  if (poParsed != nullptr) {
    poFCfg = std::move(poParsed);
  } else {
    poFCfg.reset(new CSimpleIniA(false, false, false));
    rc = IniLoadFile(*poFCfg, oPath.c_str(), &iErr);
  }
  KIV_LOG(100, "[VeltaM] Load: %s <Err: %d>", oPath.c_str(), static_cast<int>(rc));
  // Only a negative result is a failure.
  if (rc < 0) {
    // The log is named in this file: without it the line above went nowhere.
    SLogger::AppendToFLog(nullptr,
                          "[VeltaM] %s cannot be read (%s): nothing is logged and kiv_vm ends",
                          oPath.c_str(), IniLoadFailure(rc, iErr).c_str());
    return false;
  }
  WarnUnreadKeys(*poFCfg, eCFKglobal, oPath.c_str());
  return true;
}

bool VeltaM::Construct() {
  const unsigned nLast = oMode == 2 ? 5 : 3;
  for (unsigned n = 1; n <= nLast; ++n) CreateDevice(n, oHome, oParams, *poFCfg);
  int iCount = 0;
  for (const auto& oEntry : oDevices) {
    ++iCount;
    // iCount is the entry's position in key order, which equals the device number when 1 to nLast
    // are all present. A status that is negative as a signed 32-bit value marks a device that
    // could not start.
    if (oEntry.second == nullptr || static_cast<int32_t>(oEntry.second->GetStatus(0)) < 0) {
      KIV_LOG(150, "[VeltaM] Wrong constructed devN: %d!", iCount);
      return Fail(eVMXdevice);
    }
  }
  return true;
}

void VeltaM::CreateDevice(unsigned n, tString& oHomeDir, tString& oParamsText, CSimpleIniA& oCfg) {
  // The result is not checked here; a null entry is caught by Construct's walk.
  DeviceCreate(oDevices, n, oHomeDir, oParamsText, *this, oCfg);
}

void VeltaM::RunSession(tString& oTid, VMStoreH& oStore) {
  // operator[] inserts a null entry for any missing number; in mode 2 Construct has made all five.
  VeltaM_Do_EftP(&oTid, oDevices[4], oDevices[2], oDevices[1], &oStore, this, oDevices[5],
                 oDevices[3]);
}

void VeltaM::RunCmdLine(VMStoreH& oStore, IVMstd* poTill) {
  const tTrType oType = static_cast<tTrType>(poTill->GetStatus(1));
  long lTrn = 0;
  // The counter is read before the authorisation can advance it, so that a reversal can restore
  // it.
  const bool fTrn = GetLong(Find(abisA7trn), lTrn) == eDTlong;
  if (oType == eTTeod && !IsOnline())
    fCmdResult = VeltaM_Do_EofD(oDevices[2], &oStore, this);
  else
    fCmdResult = VeltaM_Do_Auth(oType, oDevices[2], &oStore, this);
  // A reversal goes out under its original's number: the counter stays where it was, or the
  // next transaction would take a number already used.
  if ((oType & eTT_reversal) != 0 && fTrn) PutLong(abisA7trn, lTrn);
}

bool VeltaM::Do() {
  KIV_LOG(100, "[VeltaM] in do only ");
  VMStoreH oStore;
  IVMstd* poTill = oDevices[1];
  tString oTid;
  // The till must export with result 2 and leave a non-empty terminal id in the tree; the id names
  // the store.
  if (poTill == nullptr || poTill->Export(*this, 0) != 2 ||
      GetData(Find(abisTMtid), &oTid) != eDTpdata || oTid.empty())
    return Fail(eVMXtillid);

  KIV_LOG(100, "[VeltaM] in do ready ");
  oStore.Open(MakeAndMake(oHome, oTid), oTid.c_str());
  KIV_LOG(100, "[VeltaM] import gnr: %s - %s", oHome.c_str(), oTid.c_str());
  if (!oStore.ImportGnr(*this)) {
    // The store is closed before failing because Do returns here without reaching the Close at its
    // end.
    oStore.Close();
    return Fail(eVMXstore);
  }
  KIV_LOG(100, "[VeltaM] imported gnr ");

  if (oMode == 1) {
    RunCmdLine(oStore, poTill);
    // The general record is written back even when nothing was authorised.
    oStore.ExportGnr(*this);
    poTill->MakeRetRes(*this, 0, nullptr);
  } else {
    KIV_LOG(100, "[VeltaM] as DLL with ID: %s", oTid.c_str());
    // The waits are passed on only when device 4 is a VMproxy.
    if (VMproxy* poProxy = dynamic_cast<VMproxy*>(oDevices[4])) poProxy->SetWaits(oWaits);
    RunSession(oTid, oStore);
  }
  oStore.Close();
  return true;
}

void VeltaM::Destruct() {
  // Each pass erases the lowest key, so devices go in ascending order until the table is empty.
  while (!oDevices.empty()) {
    const unsigned n = oDevices.begin()->first;
    const bool fRes = DeviceDestroy(oDevices, n);
    KIV_LOG(100, "[VeltaM] Destructed devN:%d with status:%d", static_cast<int>(n),
            static_cast<int>(fRes));
  }
  KIV_LOG(100, "[VeltaM] Destructed allDev");
}


int VeltaMMain(int argc, char** argv, const tSessionWaits& oWaits) {
  return VeltaMMainWith(
      argc, argv, [](const tSessionWaits& oW) -> VeltaM* { return new VeltaM(oW); }, oWaits);
}

int VeltaMMainWith(int argc, char** argv, VeltaM* (*fnMake)(const tSessionWaits&),
                   const tSessionWaits& oWaits) {
  // The cash desk starts us with every signal blocked (no handler of its may run while the
  // two share memory before the exec).
  UnblockStartSignals();
  KIV_LOG(100, "[VeltaM] in");
  removebe(argc, argv);
  int iExit = eVMXok;
  {
    // With no maker, or a maker that returns null, the program ends with eVMXok and does no work.
    std::unique_ptr<VeltaM> poVM(fnMake != nullptr ? fnMake(oWaits) : nullptr);
    if (!poVM) return eVMXok;
    VeltaM& oVM = *poVM;
    KIV_LOG(150, "[VeltaM] Started");
    KIV_LOG(150, "[VeltaM] %s %s %s", "LocVer: 071221", "linux", "x64");
    if (oVM.LoadCfg(argc, argv)) {
      KIV_LOG(150, "[VeltaM] Loaded cfg");
      if (oVM.Construct()) {
        KIV_LOG(150, "[VeltaM] Constructed");
        oVM.Do();
        KIV_LOG(150, "[VeltaM] Done");
      }
      // This runs whenever the configuration loaded, even if Construct failed partway and left
      // some devices created.
      oVM.Destruct();
    }
    // Stays eVMXok unless some step called Fail.
    iExit = oVM.ExitCode();
    KIV_LOG(150, "[VeltaM] Finished: %d", iExit);
  }
  KIV_LOG(100, "[VeltaM] out");
  return iExit;
}
