#include "units/proc/process.h"

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "units/base/own_pid.h"
#include "units/base/ticks.h"

extern char** environ;

namespace {

bool IsQuote(char c) { return c == '"' || c == '\''; }

// Forks and execs argv[0] with argv; the vector is complete before the fork, and the child
// calls only execv and _exit. Returns the child's pid, or -1.
pid_t Spawn(char* const* argv) {
  pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(255);
  }
  return pid;
}

// Waits for pid (with the waitpid flags iFlags); false when the wait itself fails.
bool WaitFor(pid_t pid, int* status, int iFlags = 0) {
  for (;;) {
    pid_t got = waitpid(pid, status, iFlags);
    if (got == pid) return true;
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

// The exit code as a signed 8-bit number; a signal ends the program with a failure.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<int8_t>(WEXITSTATUS(status));
  return -1;
}

int RunAndWait(char* const* argv, int* piOrg) {
  pid_t pid = Spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  if (!WaitFor(pid, &status)) return -1;
  if (piOrg != nullptr) *piOrg = status;
  return ExitCodeOf(status);
}

// SysCallLimited's program is not this process's child but its grandchild: a keeper process
// between them starts it, waits for it and hands its exit status over a pipe. The keeper is
// made by a raw clone without an exit signal and never runs another program, so the kernel
// never reaps it by itself, whatever this process's SIGCHLD disposition (SIG_IGN or
// SA_NOCLDWAIT would have a child reaped the moment it ends, its status lost; and a child that
// runs another program gets SIGCHLD as its exit signal again at that moment, so starting the
// program itself without one would not do), no SIGCHLD handler of this process is called for
// it, and a waitpid(-1) of this process without __WALL does not take it. The keeper sets
// SIGCHLD to its default for itself, so the program's end is its to wait for.
//
// The keeper and the program between its clone and its exec are copies of this process (no
// memory shared) made without the C library's or the sanitizers' fork handlers, so locks that
// another thread held at that moment may stay held there: they make raw system calls only,
// and are not instrumented.

// What the keeper (or the program, when it cannot be run) reports on the pipe.
struct tKeeperReport {
  int iKind;   // kReportStarted, kReportNotRun, kReportEnded or kReportLost
  int iValue;  // the program's pid, errno, or the wait status
};
enum { kReportStarted = 1, kReportNotRun = 2, kReportEnded = 3, kReportLost = 4 };
// How long a keeper whose program was ended at its limit is given to report and end.
constexpr unsigned long kKeeperEndMs = 5000;

struct tKeeperPlan {
  char* const* ppcArgv;
  char* const* ppcEnvp;
  int iReport;   // the pipe's write end (close-on-exec)
  int iFdLimit;  // descriptors to close one by one when close_range is missing
};

// The kernel's own sigaction record (x86-64 and arm64 order).
struct tKernelSigaction {
  void (*pfHandler)(int);
  unsigned long ulFlags;
  void (*pfRestorer)();
  unsigned long ulMask;
};

#define KIV_RAW_CHILD __attribute__((no_sanitize("address", "thread", "undefined")))

KIV_RAW_CHILD void Report(int iFd, int iKind, int iValue) {
  const tKeeperReport oReport = {iKind, iValue};
  syscall(SYS_write, iFd, &oReport, sizeof(oReport));
}

KIV_RAW_CHILD void CloseSpanRaw(int iLow, int iHigh, int iLimit) {
  if (iLow > iHigh) return;
  if (syscall(SYS_close_range, static_cast<unsigned>(iLow), static_cast<unsigned>(iHigh), 0) ==
      0) {
    return;
  }
  for (int fd = iLow; fd <= iHigh && fd < iLimit; ++fd) syscall(SYS_close, fd);
}

[[noreturn]] KIV_RAW_CHILD void ExitRaw(int iCode) {
  for (;;) syscall(SYS_exit_group, iCode);
}

// The program's side of the keeper's clone: a process group of its own, no blocked signal,
// then the exec. It says it started itself too, so that a caller that ends the keeper before
// the keeper has said so still learns whose group to end.
[[noreturn]] KIV_RAW_CHILD void RunProgram(const tKeeperPlan& oPlan) {
  if (syscall(SYS_setpgid, 0, 0) != 0) {
    Report(oPlan.iReport, kReportNotRun, errno);
    ExitRaw(127);
  }
  Report(oPlan.iReport, kReportStarted, static_cast<int>(syscall(SYS_getpid)));
  const unsigned long ulNone = 0;
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &ulNone, nullptr, sizeof(ulNone));
  syscall(SYS_execve, oPlan.ppcArgv[0], oPlan.ppcArgv, oPlan.ppcEnvp);
  Report(oPlan.iReport, kReportNotRun, errno);
  ExitRaw(127);
}

[[noreturn]] KIV_RAW_CHILD void RunKeeper(const tKeeperPlan& oPlan) {
  CloseSpanRaw(3, oPlan.iReport - 1, oPlan.iFdLimit);
  CloseSpanRaw(oPlan.iReport + 1, INT_MAX, oPlan.iFdLimit);
  // The program starts with every signal at the default but those this process ignores (as a
  // started program keeps them), except SIGPIPE and SIGCHLD, which it always gets at their
  // default. A handler of this process would run in this copy of it if a signal came.
  for (int sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    tKernelSigaction oOld = {};
    if (syscall(SYS_rt_sigaction, sig, nullptr, &oOld, sizeof(unsigned long)) != 0) continue;
    if (oOld.pfHandler == SIG_DFL && (sig != SIGCHLD || (oOld.ulFlags & SA_NOCLDWAIT) == 0)) {
      continue;
    }
    if (oOld.pfHandler == SIG_IGN && sig != SIGPIPE && sig != SIGCHLD) continue;
    tKernelSigaction oDefault = {};
    oDefault.pfHandler = SIG_DFL;
    syscall(SYS_rt_sigaction, sig, &oDefault, nullptr, sizeof(unsigned long));
  }
  // Flags SIGCHLD: a copy of this one, as fork makes it.
  const long lPid = syscall(SYS_clone, static_cast<unsigned long>(SIGCHLD), nullptr, nullptr,
                            nullptr, 0UL);
  if (lPid == 0) RunProgram(oPlan);
  if (lPid < 0) {
    Report(oPlan.iReport, kReportNotRun, errno);
    ExitRaw(127);
  }
  // Its group, made on both sides: whoever comes first, it is there before anyone kills it.
  syscall(SYS_setpgid, lPid, lPid);
  Report(oPlan.iReport, kReportStarted, static_cast<int>(lPid));
  int iStatus = 0;
  long lGot;
  do {
    lGot = syscall(SYS_wait4, lPid, &iStatus, 0, nullptr);
  } while (lGot < 0 && errno == EINTR);
  if (lGot == lPid) {
    Report(oPlan.iReport, kReportEnded, iStatus);
  } else {
    Report(oPlan.iReport, kReportLost, errno);
  }
  ExitRaw(0);
}

// Starts the keeper, which starts argv[0] as SysCallLimited promises. Returns the keeper's pid
// with *piReport the pipe's read end (the caller closes it), or -1 with errno.
pid_t StartKeeper(char* const* argv, int* piReport) {
  int aiReport[2];
  if (pipe2(aiReport, O_CLOEXEC) != 0) return -1;
  struct rlimit oLimit = {};
  tKeeperPlan oPlan;
  oPlan.ppcArgv = argv;
  oPlan.ppcEnvp = environ;
  oPlan.iReport = aiReport[1];
  oPlan.iFdLimit = getrlimit(RLIMIT_NOFILE, &oLimit) == 0 && oLimit.rlim_cur < 1048576
                       ? static_cast<int>(oLimit.rlim_cur)
                       : 1048576;
  sigset_t oAll, oKept;
  sigfillset(&oAll);
  pthread_sigmask(SIG_SETMASK, &oAll, &oKept);
  // Flags 0: a copy of this process, as fork makes it, whose end sends no signal.
  const long lPid = syscall(SYS_clone, 0UL, nullptr, nullptr, nullptr, 0UL);
  if (lPid == 0) RunKeeper(oPlan);
  const int iCloneErr = errno;
  pthread_sigmask(SIG_SETMASK, &oKept, nullptr);
  close(aiReport[1]);
  if (lPid < 0) {
    close(aiReport[0]);
    errno = iCloneErr;
    return -1;
  }
  *piReport = aiReport[0];
  return static_cast<pid_t>(lPid);
}

// What the keeper reported: the program's pid, and its first report after that.
struct tKeeperNews {
  pid_t program = 0;
  tKeeperReport oEnd = {0, 0};
};

// Reads what the keeper reports into *poNews until it has ended (end of file) or the limit
// (0: none) that began at iStart passes. true when it ended.
bool AwaitKeeper(int iReport, unsigned long ulLimitMs, int64_t iStart, tKeeperNews* poNews) {
  for (;;) {
    int iWaitMs = 60000;
    if (ulLimitMs != 0) {
      const int64_t iLeftMs = static_cast<int64_t>(ulLimitMs) - (MonotonicMs() - iStart);
      if (iLeftMs <= 0) return false;
      if (iLeftMs < iWaitMs) iWaitMs = static_cast<int>(iLeftMs);
    }
    pollfd oPoll{iReport, POLLIN, 0};
    if (poll(&oPoll, 1, iWaitMs) <= 0) continue;  // nothing yet, or a signal: the limit again
    tKeeperReport oReport;
    const ssize_t n = read(iReport, &oReport, sizeof(oReport));
    if (n == 0) return true;
    if (n != static_cast<ssize_t>(sizeof(oReport))) continue;
    if (oReport.iKind == kReportStarted) {
      poNews->program = static_cast<pid_t>(oReport.iValue);
    } else if (poNews->oEnd.iKind == 0) {
      poNews->oEnd = oReport;
    }
  }
}

}  // namespace

extern "C" {

int SysCallLimited(char* const* argv, unsigned long ulLimitMs, int* piOrg) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  int iReport = -1;
  const pid_t keeper = StartKeeper(argv, &iReport);
  if (keeper < 0) return -1;
  tKeeperNews oNews;
  const bool fEnded = AwaitKeeper(iReport, ulLimitMs, MonotonicMs(), &oNews);
  if (!fEnded) {
    if (oNews.program <= 0) {
      // Not heard of yet: the keeper goes first, so that it starts nothing more. A program it
      // had started has said so itself by the time the pipe ends (at its exec).
      kill(keeper, SIGKILL);
      AwaitKeeper(iReport, kKeeperEndMs, MonotonicMs(), &oNews);
    }
    // The program and its group go; the keeper, when it lives, reaps it and ends.
    if (oNews.program > 0) {
      kill(-oNews.program, SIGKILL);
      kill(oNews.program, SIGKILL);
    }
    if (!AwaitKeeper(iReport, kKeeperEndMs, MonotonicMs(), &oNews)) kill(keeper, SIGKILL);
  }
  close(iReport);
  // Ended, or ending: its wait is short. Without an exit signal it is a "clone" child to
  // waitpid, hence __WALL.
  WaitFor(keeper, nullptr, __WALL);
  if (!fEnded) return kSysCallTimedOut;
  if (oNews.oEnd.iKind == kReportEnded) {
    if (piOrg != nullptr) *piOrg = oNews.oEnd.iValue;
    return ExitCodeOf(oNews.oEnd.iValue);
  }
  if (oNews.oEnd.iKind == kReportNotRun) return -1;
  // The keeper ended without a word (killed by someone else) or could not wait.
  return kSysCallStatusLost;
}

int PutArgV(char** mpcArgV, int iDim, int iN, const char* pccBeg, int iL, const char* pccSp) {
  if (mpcArgV == nullptr || pccBeg == nullptr || iL <= 0 || iN < 0 || iN >= iDim - 1) return iN;
  const bool quoted = pccSp != nullptr && IsQuote(*pccSp);
  const size_t size = static_cast<size_t>(iL) + (quoted ? 2 : 0);
  char* word = static_cast<char*>(std::malloc(size + 1));
  if (word == nullptr) return iN;
  char* at = word;
  if (quoted) *at++ = *pccSp;
  std::memcpy(at, pccBeg, static_cast<size_t>(iL));
  at += iL;
  if (quoted) *at++ = *pccSp;
  *at = '\0';
  mpcArgV[iN] = word;
  mpcArgV[iN + 1] = nullptr;
  return iN + 1;
}

int ParsCdmLine(const char* pccCmdLine, char** mpcArgV, int iDim) {
  if (mpcArgV == nullptr || iDim < 1) return 0;
  mpcArgV[0] = nullptr;
  if (pccCmdLine == nullptr) return 0;
  int count = 0;
  char sep = '\0';  // '\0': not chosen yet
  bool open = false;
  const char* begin = nullptr;
  const char* p = pccCmdLine;
  for (; *p != '\0'; ++p) {
    const char c = *p;
    if (!open) {
      // An opening quote chooses itself even after blanks; it is not part of the word.
      if ((sep == '\0' || sep == ' ') && IsQuote(c)) {
        sep = c;
        continue;
      }
      if (sep == '\0') sep = ' ';
      if (c == sep) continue;
      open = true;
      begin = p;
      continue;
    }
    if (c == sep) {
      count = PutArgV(mpcArgV, iDim, count, begin, static_cast<int>(p - begin), &sep);
      open = false;
      sep = '\0';
    }
  }
  if (open) count = PutArgV(mpcArgV, iDim, count, begin, static_cast<int>(p - begin), &sep);
  return count;
}

void FreeArgV(char** mpcArgV, int iDim) {
  if (mpcArgV == nullptr) return;
  for (int i = 0; i < iDim; ++i) {
    std::free(mpcArgV[i]);
    mpcArgV[i] = nullptr;
  }
}

bool MakeCmdTwoHalf(const char* pccCmdLine, ptCmdTwoHalf poCTH) {
  if (poCTH == nullptr) return false;
  poCTH->pcFirst = nullptr;
  poCTH->pcSecond = nullptr;
  const char* line = pccCmdLine != nullptr ? pccCmdLine : "";
  char* words[2] = {nullptr, nullptr};
  if (ParsCdmLine(line, words, 2) == 0) {
    poCTH->pcFirst = static_cast<char*>(std::calloc(1, 1));
    poCTH->pcSecond = line;
    return poCTH->pcFirst != nullptr;
  }
  size_t stored = std::strlen(words[0]);
  size_t lineLen = std::strlen(line);
  // The rest begins after the word as written and the character that ends it.
  size_t restAt = stored < lineLen ? stored + 1 : lineLen;
  poCTH->pcSecond = line + restAt;
  if (stored >= 2 && IsQuote(words[0][0]) && words[0][stored - 1] == words[0][0]) {
    std::memmove(words[0], words[0] + 1, stored - 2);
    words[0][stored - 2] = '\0';
  }
  poCTH->pcFirst = words[0];
  return true;
}

void FreeCmdTwoHalf(ptCmdTwoHalf poCTH) {
  if (poCTH == nullptr) return;
  std::free(poCTH->pcFirst);
  poCTH->pcFirst = nullptr;
  poCTH->pcSecond = nullptr;
}

char* stradd(const char* pccBeg, const char* pccEnd) {
  const char* a = pccBeg != nullptr ? pccBeg : "";
  const char* b = pccEnd != nullptr ? pccEnd : "";
  size_t la = std::strlen(a);
  size_t lb = std::strlen(b);
  char* joined = static_cast<char*>(std::malloc(la + lb + 1));
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, a, la);
  std::memcpy(joined + la, b, lb + 1);
  return joined;
}

int SysCall(const char* pccStr, int* piOrg) {
  char* argv[kSysCallArgMax] = {};
  int words = ParsCdmLine(pccStr, argv, kSysCallArgMax);
  if (words == 0) return -1;
  // What a shell would do with these words: drop the quotes that enclose them.
  for (int i = 0; i < words; ++i) {
    size_t len = std::strlen(argv[i]);
    if (len >= 2 && IsQuote(argv[i][0]) && argv[i][len - 1] == argv[i][0]) {
      std::memmove(argv[i], argv[i] + 1, len - 2);
      argv[i][len - 2] = '\0';
    }
  }
  int result = RunAndWait(argv, piOrg);
  FreeArgV(argv, kSysCallArgMax);
  return result;
}

int SysExec(const char* pccStr, int* piOrg) {
  if (pccStr == nullptr || chmod(pccStr, 0755) != 0) return -1;
  char* argv[2] = {const_cast<char*>(pccStr), nullptr};
  return RunAndWait(argv, piOrg);
}

void* SysCallBegin(const char* pccStr) {
  auto* handle = static_cast<tSysCallH*>(std::calloc(1, sizeof(tSysCallH)));
  if (handle == nullptr) return nullptr;
  handle->iArgVn = ParsCdmLine(pccStr, handle->mpcArgV, kSysCallArgMax);
  pid_t pid = handle->iArgVn > 0 ? Spawn(handle->mpcArgV) : -1;
  if (pid < 0) {
    FreeArgV(handle->mpcArgV, kSysCallArgMax);
    std::free(handle);
    return nullptr;
  }
  handle->iHandle = static_cast<int>(pid);
  return handle;
}

int SysCallEnd(void* pvH) {
  if (pvH == nullptr) return -1;
  auto* handle = static_cast<tSysCallH*>(pvH);
  int status = 0;
  if (!WaitFor(static_cast<pid_t>(handle->iHandle), &status)) return -1;
  FreeArgV(handle->mpcArgV, kSysCallArgMax);
  std::free(handle);
  return 0;
}

int GetPId(void) { return static_cast<int>(OwnPid()); }
int GetTId(void) { return static_cast<int>(OwnPid()); }
void SleepS(unsigned iS) { SleepMS(iS * 1000U); }

}  // extern "C"
