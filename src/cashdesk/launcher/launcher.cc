#include "cashdesk/launcher/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cashdesk/launcher/installer.h"
#include "cashdesk/launcher/launch_locks.h"
#include "log/slogger.h"
#include "units/base/own_pid.h"
#include "units/base/terminal_id.h"
#include "units/base/text_fields.h"
#include "units/base/ticks.h"
#include "units/files/file_io.h"
#include "units/files/flock.h"
#include "units/files/paths.h"
#include "units/proc/spawn_blocked.h"

extern char** environ;

namespace {

// Descriptors the proxy finds its pipe ends on: the handle text it gets is "3#4".
constexpr int kChildWriteFd = 3;
constexpr int kChildReadFd = 4;
constexpr char kChildHandle[] = "3#4";
// Where the proxy keeps the terminal's lock (see launcher.h).
constexpr int kChildLockFd = 5;

// "<write>#<read>", two non-negative descriptor numbers, or "-" for none (both -1); false for
// anything else.
bool ParseHandle(const char* pccText, int* piWrite, int* piRead) {
  if (pccText == nullptr) return false;
  if (std::strcmp(pccText, "-") == 0) {
    *piWrite = -1;
    *piRead = -1;
    return true;
  }
  const char* p = pccText;
  long values[2];
  for (int i = 0; i < 2; ++i) {
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      if (v > 1000000) return false;
      ++p;
    }
    values[i] = v;
    if (i == 0) {
      if (*p != '#') return false;
      ++p;
    }
  }
  if (*p != '\0') return false;
  *piWrite = static_cast<int>(values[0]);
  *piRead = static_cast<int>(values[1]);
  return true;
}

// mainlock.lck, then updtlock.lck, then mainlock.lck released. true with updtlock.lck held;
// false when the window closed before both could be had (*poFault: which, and why). Neither
// lock is waited for past the window, whoever holds it.
bool TakeUpdateLock(ptVeltaSGlData poVSGD, tLockFault* poFault) {
  for (;;) {
    if (!TakeWithin(poVSGD->oMainLck, poVSGD->oTimS, poVSGD->oTimDms, poFault)) return false;
    KIV_LOG(100, "[VeltaS] Put lock: %s", poVSGD->oMainLck.c_str());
    const int iTaken = TryLock(poVSGD->oUpdtLck, poFault);
    if (iTaken == 0) KIV_LOG(100, "[VeltaS] Put lock: %s", poVSGD->oUpdtLck.c_str());
    Release(poVSGD->oMainLck);
    if (iTaken == 0) return true;
    if (iTaken == 2) {
      // Its holder may be an installer that needs mainlock.lck to hand it to the updater:
      // wait for it without holding mainlock.lck.
      if (!WaitWhileHeld(poVSGD->oUpdtLck, [&] { return poVSGD->TicksEnd(); })) return false;
      continue;
    }
    if (poVSGD->TicksEnd()) return false;
    YieldMS(1);
  }
}

}  // namespace

bool IsValidTerminalId(const char* pcId, size_t iLen) { return TerminalIdUsable(pcId, iLen); }

// ---------------------------------------------------------------------------- ProxyProcess

std::unique_ptr<ProxyProcess> ProxyProcess::Start(const std::vector<tString>& argv,
                                                  int iChildWrite, int iChildRead,
                                                  int iChildLock) {
  const bool fPipes = iChildWrite >= 0 || iChildRead >= 0;
  if (argv.empty() || (fPipes && (iChildWrite < 0 || iChildRead < 0)) || iChildLock < 0) {
    return nullptr;
  }
  std::vector<char*> oArgs;
  oArgs.reserve(argv.size() + 1);
  for (const tString& oWord : argv) oArgs.push_back(const_cast<char*>(oWord.c_str()));
  oArgs.push_back(nullptr);

  // With the log on standard output the proxy logs where the library's log does, not into
  // whatever descriptor 1 is now: the cash desk may have closed it and opened a file of its
  // own there. The log's descriptor comes checked (the desk may have closed that number too);
  // without a log the proxy gets /dev/null.
  int iStdout = -1;
  const bool fStdout = poGSLog != nullptr && poGSLog->StdoutForChild(&iStdout);
  kiv_files::Fd oNull(fStdout && iStdout < 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1);
  if (oNull.get() >= 0) iStdout = oNull.get();

  // Park the descriptors above everything they could collide with, move them to 3, 4 and 5
  // (and 1), where dup2 clears close-on-exec, and close whatever else the cash desk has open:
  // the proxy needs nothing of it.
  const int iPark = std::max({iChildWrite, iChildRead, iChildLock, iStdout, kChildLockFd}) + 1;
  std::vector<tSpawnPlan::Move> oMoves;
  if (fPipes) {
    oMoves.push_back({iChildWrite, iPark});
    oMoves.push_back({iChildRead, iPark + 1});
  }
  oMoves.push_back({iChildLock, iPark + 2});
  if (fStdout && iStdout >= 0) {
    oMoves.push_back({iStdout, iPark + 3});
    oMoves.push_back({iPark + 3, STDOUT_FILENO});
  } else if (fStdout) {
    oMoves.push_back({-1, STDOUT_FILENO});
  }
  if (fPipes) {
    oMoves.push_back({iPark, kChildWriteFd});
    oMoves.push_back({iPark + 1, kChildReadFd});
  } else {
    // No pipes (handle text "-"): nothing of the cash desk's may stand where they would.
    oMoves.push_back({-1, kChildWriteFd});
    oMoves.push_back({-1, kChildReadFd});
  }
  oMoves.push_back({iPark + 2, kChildLockFd});
  // A log the library knows stalled is stalled for the proxy too (the same output, the same
  // lock file): it starts without waits instead of finding that out with a wait of its own.
  const char* pccStall =
      poGSLog != nullptr && SLogger::ItIsMe(poGSLog, 0) ? poGSLog->Stalled() : nullptr;
  const tString oStallEntry =
      tString(SLogger::kStalledEnv) + "=" + (pccStall != nullptr ? pccStall : "");
  std::vector<char*> oEnv;
  for (char** ppc = environ; ppc != nullptr && *ppc != nullptr; ++ppc) {
    // Whatever the desk's own environment says of it is not the library's to pass on.
    if (std::strncmp(*ppc, oStallEntry.c_str(), sizeof(SLogger::kStalledEnv)) != 0) {
      oEnv.push_back(*ppc);
    }
  }
  if (pccStall != nullptr) oEnv.push_back(const_cast<char*>(oStallEntry.c_str()));
  oEnv.push_back(nullptr);
  tSpawnPlan oPlan;
  oPlan.pccPath = oArgs[0];
  oPlan.ppcArgv = oArgs.data();
  oPlan.ppcEnvp = oEnv.data();
  oPlan.poMoves = oMoves.data();
  oPlan.nMoves = oMoves.size();
  oPlan.iCloseFrom = kChildLockFd + 1;
  // The proxy starts with SIGPIPE at its default, whatever the cash desk set; kiv_vm unblocks
  // the signals the start keeps blocked.
  oPlan.iDefaultSignal = SIGPIPE;
  // A group of its own: a proxy that has to be ended is ended with whatever it started, and
  // never takes the cash desk's own group with it.
  oPlan.fOwnGroup = true;
  const pid_t pid = SpawnWithSignalsBlocked(oPlan);
  if (pid <= 0) return nullptr;
  return std::unique_ptr<ProxyProcess>(new ProxyProcess(pid));
}

ProxyProcess::ProxyProcess(pid_t pid) : iPid(pid), iStarter(OwnPid()) {}

bool ProxyProcess::Owned() const { return OwnPid() == iStarter; }

ProxyProcess::~ProxyProcess() {
  // A forked copy of the cash desk leaves the proxy to the process that started it.
  if (Owned() && !WaitFor(0)) End();
}

bool ProxyProcess::HasEnded() const {
  if (fWaited) return true;
  // Elsewhere the proxy is no child of this process: no answer of waitid tells about it.
  if (!Owned()) return false;
  siginfo_t oInfo;
  std::memset(&oInfo, 0, sizeof(oInfo));
  for (;;) {
    if (waitid(P_PID, static_cast<id_t>(iPid), &oInfo, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return oInfo.si_pid == iPid;
    }
    if (errno == EINTR) continue;
    // ECHILD: reaped elsewhere (a cash desk that ignores SIGCHLD): certainly ended.
    return true;
  }
}

bool ProxyProcess::WaitFor(tTicks ulMs) {
  if (fWaited) return true;
  // ECHILD would read as "reaped elsewhere" in a process that never had it as a child.
  if (!Owned()) return false;
  const int64_t llEnd = MonotonicMs() + static_cast<int64_t>(ulMs);
  unsigned uPauseMs = 1;
  for (;;) {
    const pid_t got = waitpid(iPid, nullptr, WNOHANG);
    if (got == iPid || (got < 0 && errno != EINTR)) {
      // Reaped now, or elsewhere (ECHILD: a cash desk that ignores SIGCHLD).
      fWaited = true;
      return true;
    }
    if (got < 0) continue;
    const int64_t llLeft = llEnd - MonotonicMs();
    if (llLeft <= 0) return false;
    SleepMS(static_cast<unsigned>(std::min<int64_t>(llLeft, uPauseMs)));
    if (uPauseMs < 20) uPauseMs *= 2;
  }
}

bool ProxyProcess::End() {
  if (!Owned()) return false;
  if (WaitFor(0)) return true;
  // Not reaped yet, so the process id, and the group it leads, are still this proxy's.
  kill(-iPid, SIGKILL);
  kill(iPid, SIGKILL);
  if (WaitFor(kReapMs)) return true;
  KIV_LOG(300, "[VeltaS] Proxy %d did not go within %llu ms of SIGKILL: given up",
          static_cast<int>(iPid), static_cast<unsigned long long>(kReapMs));
  fWaited = true;
  return false;
}

// ---------------------------------------------------------------------------- launcher state

VeltaSGlData_tag::~VeltaSGlData_tag() { DoAuthE(this); }

int VeltaSGlData_tag::MakeParamS(int argc, char** argv) {
  oParamS.clear();
  for (int i = 1; i < argc; ++i) {
    oParamS.push_back(' ');
    if (argv[i] != nullptr) oParamS += argv[i];
  }
  return argc < 1 ? 1 : argc;
}

void VeltaSGlData_tag::Init(int argc, char** argv) {
  MakeParamS(argc, argv);
  fUpdImp = false;
  fUpdPck = false;
  oUpdtS.clear();
  oUpdtN.clear();
  DetectLocDir(argc > 0 && argv[0] != nullptr ? argv[0] : "[MonoS]", oCPath, nullptr);
  if (argc > 3 && argv[3] != nullptr) {
    oCIdS = argv[3];
    EraseLeftChars(oCIdS, '0', "0");
  } else {
    oCIdS = "absent";
  }
  oRPath = oCPath;
  ConvertLocToHome(oRPath);
  oUpdtLck = oRPath + "updtlock.lck";
  oMainLck = oRPath + "mainlock.lck";
  oUpdtD = oRPath + "UPDATE_T/";
  oUpdtE = oCPath + "kiv_vu";
  oUpdtEn = oRPath + "UPDATE_T/BIN/kiv_vu";
  oUpdtM = oCPath + "kiv_vm";
  oCIdLck = oRPath + pccCIdLPref + oCIdS + pccCIdLPosf;
  fHandleOk = argc >= 2 && ParseHandle(argv[1], &iChildWrite, &iChildRead);
  if (!fHandleOk) {
    iChildWrite = -1;
    iChildRead = -1;
  }
  oProxyArgV.assign({oUpdtM, iChildWrite < 0 ? "-" : kChildHandle});
  for (int i = 2; i < argc; ++i) oProxyArgV.emplace_back(argv[i] != nullptr ? argv[i] : "");
  oTimS = TicksGet();
  KIV_LOG(100, "[VeltaS] Cmd: %s%s", argc > 0 && argv[0] != nullptr ? argv[0] : "",
          oParamS.c_str());
}

bool VeltaSGlData_tag::TicksEnd() const { return ::TicksEnd(oTimS, oTimDms); }

// ---------------------------------------------------------------------------- operations

int MonoS(int argc, char** argv, ptVeltaSGlData poVSGD) {
  KIV_LOG(150, "[VeltaS] Started");
  KIV_LOG(150, "[VeltaS] %s %s %s", "LocVer: 071221", "linux", "x64");
  poVSGD->Init(argc, argv);
  if (argc <= 3 || argv[3] == nullptr || !IsValidTerminalId(argv[3], std::strlen(argv[3]))) {
    KIV_LOG(150, "[VeltaS] Bad terminal id: not started");
    return -1;
  }
  if (!poVSGD->fHandleOk) {
    KIV_LOG(150, "[VeltaS] Bad pipe handles: not started");
    return -4;
  }
  bool fStartedOver = false;
  // The package unpacked in this launch: found again (it could not be installed, and is
  // kept), it waits for a later launch instead of being unpacked again and again.
  tString oUnpacked;
  // When the first wait for the terminal's own lock began; -1 before any.
  int64_t llOwnWaitFrom = -1;
  for (;;) {
    tLockFault oFault;
    if ((fStartedOver && poVSGD->TicksEnd()) || !TakeUpdateLock(poVSGD, &oFault)) {
      if (oFault.iWhy != 0) {
        KIV_LOG(150, "[VeltaS] No lock within %llu ms: %s: %s",
                static_cast<unsigned long long>(poVSGD->oTimDms), oFault.oName.c_str(),
                std::strerror(oFault.iWhy));
      } else if (oFault.fHeld) {
        KIV_LOG(150, "[VeltaS] No lock within %llu ms: %s: still held by another holder",
                static_cast<unsigned long long>(poVSGD->oTimDms), oFault.oName.c_str());
      } else {
        KIV_LOG(150, "[VeltaS] No lock within %llu ms: %s",
                static_cast<unsigned long long>(poVSGD->oTimDms), poVSGD->oUpdtLck.c_str());
      }
      return 1;
    }
    if (FindUpdate(poVSGD) == 1) {
      if (!oUnpacked.empty() && poVSGD->oUpdtN == oUnpacked) {
        poVSGD->fUpdImp = false;
        KIV_LOG(150, "[VeltaS] Update left for a later launch: %s was unpacked once already",
                poVSGD->oUpdtS.c_str());
      } else {
        // Only looked at: waiting here, holding updtlock.lck, would refuse every terminal.
        const int iLeft = GetNumCId(poVSGD);
        if (iLeft > 0) {
          poVSGD->fUpdImp = false;
          KIV_LOG(150, "[VeltaS] Update left for a later launch: %d terminal lock(s) held: %s",
                  iLeft, poVSGD->oUpdtS.c_str());
        } else {
          oUnpacked = poVSGD->oUpdtN;
          const int iUnpacked = Unpack(poVSGD);
          KIV_LOG(150, "[VeltaS] Unpacked: %d; try again...", iUnpacked);
          fStartedOver = true;
          continue;
        }
      }
    }
    const int iAuth = DoAuth(poVSGD);
    if (iAuth != kLaunchTerminalBusy) return iAuth;
    // Another operation of this terminal runs: wait for it holding nothing, then start over.
    const int64_t llNow = MonotonicMs();
    if (llOwnWaitFrom < 0) llOwnWaitFrom = llNow;
    const int64_t llLimit = static_cast<int64_t>(poVSGD->oCIdWaitMs);
    KIV_LOG(150, "[VeltaS] Wait for the terminal's lock, held by another operation: %s",
            poVSGD->oCIdLck.c_str());
    if (!WaitWhileHeld(poVSGD->oCIdLck,
                       [&] { return MonotonicMs() - llOwnWaitFrom >= llLimit; })) {
      KIV_LOG(150, "[VeltaS] Terminal's lock still held after %lld ms: %s: not started",
              static_cast<long long>(MonotonicMs() - llOwnWaitFrom), poVSGD->oCIdLck.c_str());
      return kLaunchTerminalBusy;
    }
    KIV_LOG(150, "[VeltaS] Terminal's lock free after %lld ms: %s",
            static_cast<long long>(MonotonicMs() - llNow), poVSGD->oCIdLck.c_str());
    // The window bounds the takes of mainlock.lck and updtlock.lck, not this wait: a new one.
    poVSGD->oTimS = TicksGet();
    fStartedOver = false;
  }
}

int DoAuthB(ptVeltaSGlData poVSGD) {
  int iResult;
  tLockFault oFault;
  const int iTaken = TryLock(poVSGD->oCIdLck, &oFault);
  if (iTaken == 0) {
    poVSGD->fLockCID = true;
    poVSGD->iLockPid = OwnPid();
    KIV_LOG(100, "[VeltaS] Put lock: %s", poVSGD->oCIdLck.c_str());
    iResult = 0;
  } else if (iTaken == 2) {
    iResult = kLaunchTerminalBusy;
  } else {
    KIV_LOG(150, "[VeltaS] Already lock: %s: %s", poVSGD->oCIdLck.c_str(),
            std::strerror(oFault.iWhy));
    iResult = -1;
  }
  Release(poVSGD->oUpdtLck);
  return iResult;
}

int DoAuth(ptVeltaSGlData poVSGD) {
  const int iLocked = DoAuthB(poVSGD);
  if (iLocked != 0) return iLocked;
  {
    // The proxy holds the terminal's lock through a descriptor of its own, so that the lock
    // outlives a cash desk that dies while its proxy still works; ours is closed again at once.
    const kiv_files::Fd oLock(dupflock(poVSGD->oCIdLck.c_str()));
    poVSGD->pvExHandle = ProxyProcess::Start(poVSGD->oProxyArgV, poVSGD->iChildWrite,
                                             poVSGD->iChildRead, oLock.get());
  }
  // The command line as the launcher was given it; the proxy finds its pipe ends as 3 and 4.
  const tString oLine = poVSGD->oUpdtM + poVSGD->oParamS;
  if (!poVSGD->pvExHandle) {
    KIV_LOG(150, "[VeltaS] Not started: %s", oLine.c_str());
    DoAuthE(poVSGD);
    return -4;
  }
  KIV_LOG(150, "[VeltaS] Started: %s <Handle: %p>", oLine.c_str(),
          static_cast<void*>(poVSGD->pvExHandle.get()));
  return 0;
}

int DoAuthE(ptVeltaSGlData poVSGD) {
  // A child the cash desk forked ends its copy of this state too (exit() runs destructors):
  // the proxy and the lock stay with the process that started them; only the copies go.
  tString oLeft;
  pid_t iStarter = 0;
  if (poVSGD->pvExHandle && !poVSGD->pvExHandle->Owned()) {
    iStarter = poVSGD->pvExHandle->Starter();
    oLeft = " proxy " + std::to_string(poVSGD->pvExHandle->Pid());
    poVSGD->pvExHandle.reset();
  }
  if (poVSGD->fLockCID && poVSGD->iLockPid != OwnPid()) {
    iStarter = poVSGD->iLockPid;
    oLeft += " lock " + poVSGD->oCIdLck;
    // Here remflock closes no more than this process's copy of the lock's descriptor.
    remflock(poVSGD->oCIdLck.c_str());
    poVSGD->fLockCID = false;
  }
  if (!oLeft.empty()) {
    KIV_LOG(100, "[VeltaS] Left to process %d, which started them:%s", static_cast<int>(iStarter),
            oLeft.c_str());
  }
  if (poVSGD->pvExHandle) {
    if (!poVSGD->pvExHandle->WaitFor(poVSGD->oEndMs)) {
      KIV_LOG(150, "[VeltaS] Proxy %d did not end within %llu ms: ended",
              static_cast<int>(poVSGD->pvExHandle->Pid()),
              static_cast<unsigned long long>(poVSGD->oEndMs));
      poVSGD->pvExHandle->End();
    }
    poVSGD->pvExHandle.reset();
  }
  if (poVSGD->fLockCID) {
    remflock(poVSGD->oCIdLck.c_str());
    KIV_LOG(150, "[VeltaS] Rem lock [I]: %s", poVSGD->oCIdLck.c_str());
    poVSGD->fLockCID = false;
  }
  return 0;
}

void EndProxyNow(ptVeltaSGlData poVSGD) {
  // Not this process's to end: DoAuthE leaves it to its starter.
  if (!poVSGD->pvExHandle || !poVSGD->pvExHandle->Owned()) return;
  KIV_LOG(150, "[VeltaS] Proxy %d ended", static_cast<int>(poVSGD->pvExHandle->Pid()));
  poVSGD->pvExHandle->End();
}
