// The proxy launcher: starts kiv_vm for one operation of one terminal and ends it again.
//
// Before the start it takes the system-wide lock files in a fixed order, hands a waiting
// update package to the update installer, and takes the terminal's own lock file, which keeps
// one proxy per terminal. All lock files live in the home directory (the parent of the
// library's own directory):
//   mainlock.lck   taken first and held only to take updtlock.lck (and by the installer while
//                  it hands updtlock.lck to the updater);
//   updtlock.lck   held from then until the terminal's lock file is held (or given up);
//   cid<id>.lck    the terminal's lock, <id> the terminal id without its leading zeros ("0"
//                  when all zeros); held from before the proxy starts until it has ended.
//
// Waiting. Holding updtlock.lck the launcher never waits for another lock: every other
// terminal's launch needs updtlock.lck, so one terminal's wait would refuse them all.
//  - mainlock.lck and updtlock.lck (whoever holds them, and however often taking them fails)
//    are waited for within one launch window (7000 ms from the launcher's start,
//    VeltaSGlData_tag::oTimDms); once an installation has run, the launcher starts over only
//    while the window is open. So an installation that holds updtlock.lck for minutes, or a
//    holder that never lets it go, fails the other terminals' launches after the window
//    (result 1) instead of freezing their cash desks. While it holds mainlock.lck the launcher
//    never blocks on updtlock.lck (it lets mainlock.lck go and waits outside), so it cannot
//    deadlock against an installer that holds updtlock.lck and wants mainlock.lck.
//  - Other terminals' lock files before an update are only looked at, never waited for: when
//    any is held (another terminal works, or this process holds it for another session), the
//    package is left for a later launch and this operation runs (installer.h).
//  - The terminal's own lock is tried without waiting. When another live operation holds it
//    (another cash desk's on this terminal, or a proxy that outlived its cash desk), the
//    launcher lets updtlock.lck go and waits for that lock to come free, holding nothing and
//    for oCIdWaitMs (30000 ms, the cash desk's answer wait) at most, counted from the first
//    such wait of this launch; then it starts over with a new window (updtlock.lck, the
//    package check, the terminal's lock). So operations of one terminal still queue, and the
//    wait never refuses another terminal. The log says when the wait begins ("[VeltaS] Wait
//    for the terminal's lock, held by another operation: <lock file>") and how it ends
//    ("[VeltaS] Terminal's lock free after <n> ms: ..." or "[VeltaS] Terminal's lock still held
//    after <n> ms: ...: not started", result kLaunchTerminalBusy).
// The updater's calls have time limits of their own (installer.h). A lock file that cannot be
// opened at all (a directory, no access) has no holder and counts as a failure to take it.
//
// Update packages: holding updtlock.lck the launcher asks the installer (installer.h) for a
// waiting package. When one waits and no other terminal's operation runs, it has the package
// installed and starts over; a package is unpacked at most once per launch.
//
// The proxy is started with posix_spawn (execve of an argument vector: no shell, no search
// of PATH) as
//   <own directory>kiv_vm 3#4 "<configuration path>"|- <terminal id>
// Each word is one argument whatever it holds; the child gets the pipe ends of the handle
// text it was given as descriptors 3 (write) and 4 (read), a descriptor of the terminal's lock
// file as descriptor 5, standard input, output and error, and nothing else. With the handle
// text "-" (no pipes: the proxy's command-line mode) it gets "-" and no descriptors 3 and 4.
// The log shows the command line as the launcher was given it ("[VeltaS] Started: <own
// directory>kiv_vm <handle text> ..."). The lock belongs to the open file description
// that descriptor 5 shares with the launcher's own, so it stays held while the proxy lives
// even when the cash desk dies first: no second proxy of the terminal can start meanwhile.
// After a normal end the launcher waits for the proxy and then releases the lock itself.
// The proxy leads a process group of its own. Waiting for its end is bounded (oEndMs): a
// proxy that has not ended by then is ended with its whole process group (SIGKILL), so that
// neither a stopped nor a hung proxy can hold the cash desk. The library never stops a proxy
// (SIGSTOP): a cash desk may reap its children in a SIGCHLD handler of its own, which a stop
// would run.
//
// Forked copies: only the process that started a proxy waits for it, ends it, signals it or
// releases its terminal's lock. A child the cash desk forks (for a printer, a helper) has a
// copy of the launcher's state, and its exit() may end that copy (a static state's
// destructor, or eftp_destroy in an atexit handler): there DoAuthE, EndProxyNow, the state's
// destructor and every ProxyProcess member that would wait, signal or reap do nothing to the
// proxy and leave the lock file and its lock as they are; they only drop the child's copies
// (the handle, and the child's copy of the lock's descriptor: the lock belongs to the open
// file description the starter holds). The log says so at level 100 ("[VeltaS] Left to
// process <starter>, which started them: proxy <pid> lock <lock file>").
//
// Threads: one VeltaSGlData_tag belongs to one session and is used by the thread that runs
// that session. Several launchers (threads or processes) may run at once; they exclude each
// other only through the lock files. One thread that runs two sessions of one terminal, the
// first one's operation still running, gets kLaunchTerminalBusy on the second after
// oCIdWaitMs: the lock it waits for can only come free on the thread that waits.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "proxy/update/updtlist.h"
#include "units/base/types.h"

// A started proxy process, the leader of a process group of its own. Owned by the launcher
// state; the destructor ends (End) a process that was not waited for yet.
// It is the starter's: in any other process (a child forked from the starter) no member
// waits for, signals or reaps it, and the destructor leaves it alone; what each then answers
// is said with it.
class ProxyProcess {
 public:
  // How long a process ended with SIGKILL is waited for before it is given up (left to be
  // reaped by no one): the kernel's own work, normally a matter of milliseconds.
  static constexpr tTicks kReapMs = 5000;

  // Starts argv[0] with the argument vector argv, the pipe ends iChildWrite and iChildRead
  // becoming descriptors 3 and 4 of the child (both -1: no pipes, and 3 and 4 stay closed)
  // and the lock descriptor iChildLock its descriptor 5; nothing else of the cash desk's stays
  // open but 0, 1 and 2. With the global log on standard output, descriptor 1 is the log's own
  // (where standard output was when the library loaded), checked to be the log's still
  // (SLogger::StdoutForChild: taken again if need be); /dev/null when there is no log (closed
  // then, or ended since), so that the child's log never follows the desk's descriptor 1 into
  // a file it opened later, nor a number the desk closed into whatever took it.
  // The program starts with SIGPIPE at its default and every signal blocked, which it
  // unblocks itself (SpawnWithSignalsBlocked), in a process group of its own. nullptr when the
  // lock descriptor or one pipe end is missing, or the program could not be started.
  static std::unique_ptr<ProxyProcess> Start(const std::vector<tString>& argv, int iChildWrite,
                                             int iChildRead, int iChildLock);
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  pid_t Pid() const { return iPid; }
  // The process that started it, and whether that is the calling process.
  pid_t Starter() const { return iStarter; }
  bool Owned() const;
  // True once the process has ended (it stays waitable: WaitFor still reaps it). False in a
  // process other than the starter, which cannot see its end.
  bool HasEnded() const;
  // Waits at most ulMs (0: only looks) for the process to end and reaps it. True when it has
  // ended (now or before, also when it was reaped elsewhere); false when it still runs. In a
  // process other than the starter: false at once, nothing waited for or reaped.
  bool WaitFor(tTicks ulMs);
  // Ends the process and its process group at once (SIGKILL) and reaps it, waiting at most
  // kReapMs. True when it was reaped; false when it was given up (the handle then counts as
  // waited for). In a process other than the starter: false, nothing signalled.
  bool End();

 private:
  explicit ProxyProcess(pid_t pid);
  pid_t iPid;
  pid_t iStarter;  // the process that started it (OwnPid then)
  bool fWaited = false;
};

// How long the update list's lock is waited for while another process holds it. The list's
// lock is taken with updtlock.lck held (and later with mainlock.lck): its holders keep it for
// one change only, so a holder that keeps it longer has stopped, and waiting for it would
// refuse every terminal.
constexpr long kListLockWaitMs = 1000;

// The launcher's state, one per session.
typedef struct VeltaSGlData_tag {
  VeltaSGlData_tag() { oFLS.SetHeldWaitMs(kListLockWaitMs); }
  // Ends a proxy still held (waits for it) and releases the terminal's lock (DoAuthE: in a
  // process that did not start them, both are left to the starter).
  ~VeltaSGlData_tag();
  VeltaSGlData_tag(const VeltaSGlData_tag&) = delete;
  VeltaSGlData_tag& operator=(const VeltaSGlData_tag&) = delete;

  // Fills the paths and flags from the argument vector (see MonoS) and restarts the window.
  // The window's length stays what it was (oTimDms).
  void Init(int argc, char** argv);
  // oParamS = the arguments from argv[1] on, each preceded by a blank; returns argc (at
  // least 1).
  int MakeParamS(int argc, char** argv);
  // True once more than oTimDms milliseconds have passed since the launcher began.
  bool TicksEnd() const;

  tString oParamS;   // the arguments after the first, each preceded by a blank (for the log)
  tString oCIdS;     // the terminal id without leading zeros; "absent" without one
  tString oRPath;    // the home directory, ending in "/"
  tString oCPath;    // the own directory, ending in "/"
  tString oUpdtLck;  // home + "updtlock.lck"
  tString oMainLck;  // home + "mainlock.lck"
  tString oUpdtS;    // full path of the update package found; empty otherwise
  tString oUpdtN;    // name of that package
  tString oUpdtD;    // the updater's work directory: home + "UPDATE_T/"
  tString oUpdtE;    // the updater: own directory + "kiv_vu"
  tString oUpdtEn;   // a new updater delivered by a package: home + "UPDATE_T/BIN/kiv_vu"
  tString oUpdtM;    // the proxy program: own directory + "kiv_vm"
  tTicks oTimS = 0;     // tick count when the launcher began
  tTicks oTimDms = 7000;  // the launch window in milliseconds
  bool fUpdImp = false;   // a waiting package must be installed before any proxy starts
  bool fUpdPck = false;   // a package was found and is to be unpacked
  bool fLockCID = false;  // this launcher holds the terminal's lock file
  pid_t iLockPid = 0;     // the process that took it (only that one releases it)
  FListStorage oFLS;      // the terminal's update list, opened by FindUpdate; its lock is
                          // waited for kListLockWaitMs at most
  std::unique_ptr<ProxyProcess> pvExHandle;  // the running proxy; none when no proxy runs
  // How long DoAuthE waits for the proxy to end before it ends it (with its process group).
  tTicks oEndMs = 30000;
  // How long, at most, a launch waits for the terminal's own lock while another operation
  // holds it (the cash desk's answer wait).
  tTicks oCIdWaitMs = 30000;

  // Time limits of the three updater calls (installer.h), each its own and none the launch
  // window's: a large package may take minutes to unpack. A call that passes its limit is
  // ended and its package set aside.
  tTicks oUnpackMs = 300000;   // unpacking a package into the work directory
  tTicks oTrialMs = 60000;     // the trial run of a new updater
  tTicks oInstallMs = 120000;  // the installation call, until it answers
  // After the installation call's answer 3, how long the updater has to take updtlock.lck
  // (installer.h): fixed, whatever is left of the launch window.
  tTicks oHandOverMs = 20000;

  tString oCIdLck;                  // home + "cid" + oCIdS + ".lck"
  std::vector<tString> oProxyArgV;  // the proxy's argument vector, built by Init
  int iChildWrite = -1;             // the child's pipe ends from argv[1]; -1 for none
  int iChildRead = -1;
  bool fHandleOk = false;           // argv[1] is "<write>#<read>" or "-" (no pipes)
} tVeltaSGlData, *ptVeltaSGlData;

// Prefix and suffix of a terminal's lock file name.
extern const char pccCIdLPref[];  // "cid"
extern const char pccCIdLPosf[];  // ".lck"

// True when the iLen bytes at pcId form a terminal id the system accepts for names of files,
// directories and command-line arguments: 1 to 10 characters of [0-9A-Za-z].
bool IsValidTerminalId(const char* pcId, size_t iLen);

// The result of MonoS, DoAuth and DoAuthB when another live operation holds the terminal's own
// lock: MonoS gives it once that lock stayed held for oCIdWaitMs; nothing was started and
// nothing is held.
constexpr int kLaunchTerminalBusy = -5;

// Runs the launcher. argv: [0] a tag without "/" (the session passes "[MonoS]"; its own
// directory is then the library's) or a path whose directory is the own directory, [1] the
// pipe handle text ("<child write end>#<child read end>", or "-" for none), [2] the
// configuration path in double quotes or "-", [3] the terminal id as the request carries it.
// A lock file taken whose text cannot be written (a full disk) is held all the same; the log
// says so. Returns 0: the proxy runs and poVSGD->pvExHandle holds it; 1: mainlock.lck or
// updtlock.lck could not be had within the window, also while another holder keeps it (the
// log names the lock file and why), or the window closed during an installation; -1: the
// terminal's lock file could not be taken (it cannot be made or opened; also for a missing or
// invalid terminal id); kLaunchTerminalBusy: another operation held the terminal's lock for
// oCIdWaitMs; -4: the proxy could not be started (every lock is released), also for a handle
// text that is neither two descriptors nor "-".
int MonoS(int argc, char** argv, ptVeltaSGlData poVSGD);

// Tries the terminal's lock file once, without waiting, then releases updtlock.lck. 0 taken;
// kLaunchTerminalBusy another holder has it; -1 it could not be taken.
int DoAuthB(ptVeltaSGlData poVSGD);
// DoAuthB, then starts the proxy. 0, -1, kLaunchTerminalBusy or -4.
int DoAuth(ptVeltaSGlData poVSGD);
// Waits for a running proxy to end, at most oEndMs; a proxy that has not ended by then is
// ended with its process group (SIGKILL) and reaped. Then releases the terminal's lock file.
// Returns 0. Harmless when nothing is held. In a process that did not start the proxy and
// take the lock (a forked child): waits for nothing, ends nothing and leaves the lock file
// held; it drops the handle and closes this process's copy of the lock's descriptor, and
// logs that both were left to their starter. Either way the state holds nothing afterwards.
int DoAuthE(ptVeltaSGlData poVSGD);
// Ends a running proxy with its process group at once (SIGKILL) and reaps it; the terminal's
// lock file stays held until DoAuthE. For a proxy that was given up on. Harmless without one;
// nothing in a process other than the proxy's starter.
void EndProxyNow(ptVeltaSGlData poVSGD);
