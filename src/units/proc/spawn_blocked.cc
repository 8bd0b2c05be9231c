#include "units/proc/spawn_blocked.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "units/files/file_io.h"

namespace {

// Closes [iLow, iHigh] in the child; a kernel without close_range gets one close per number up
// to the descriptor limit (system calls only: nothing here may allocate).
void CloseSpan(int iLow, int iHigh) {
  if (iLow > iHigh) return;
  if (close_range(static_cast<unsigned>(iLow), static_cast<unsigned>(iHigh), 0) == 0) return;
  struct rlimit oLimit = {};
  const int iLimit = getrlimit(RLIMIT_NOFILE, &oLimit) == 0 && oLimit.rlim_cur < INT_MAX
                         ? static_cast<int>(oLimit.rlim_cur)
                         : 65536;
  for (int fd = iLow; fd <= std::min(iHigh, iLimit - 1); ++fd) close(fd);
}

// Tells the parent why the child could not run the program, and ends the child.
[[noreturn]] void FailChild(int iReport) {
  const int iErr = errno;
  (void)!write(iReport, &iErr, sizeof(iErr));
  _exit(127);
}

// The child between vfork and exec: shares the desk's memory and runs with every signal
// blocked, so it calls only system-call wrappers and never returns.
[[noreturn]] void RunChild(const tSpawnPlan& oPlan, int iReport) {
  for (size_t i = 0; i < oPlan.nMoves; ++i) {
    const tSpawnPlan::Move& oMove = oPlan.poMoves[i];
    if (oMove.iFrom < 0) {
      close(oMove.iTo);
    } else if (dup2(oMove.iFrom, oMove.iTo) < 0) {
      FailChild(iReport);
    }
  }
  // The report descriptor is close-on-exec: its end of file tells the desk the exec worked.
  CloseSpan(oPlan.iCloseFrom, iReport - 1);
  CloseSpan(std::max(oPlan.iCloseFrom, iReport + 1), INT_MAX);
  if (oPlan.fOwnGroup && setpgid(0, 0) != 0) FailChild(iReport);
  if (oPlan.iDefaultSignal > 0) {
    struct sigaction oDefault = {};
    oDefault.sa_handler = SIG_DFL;
    sigaction(oPlan.iDefaultSignal, &oDefault, nullptr);
  }
  execve(oPlan.pccPath, oPlan.ppcArgv, oPlan.ppcEnvp);
  FailChild(iReport);
}

// The parent's side of the fork, apart so that nothing of the caller's frame is live across
// vfork's second return.
pid_t ForkChild(const tSpawnPlan& oPlan, int iReport) {
  const pid_t pid = vfork();
  if (pid == 0) RunChild(oPlan, iReport);
  return pid;
}

}  // namespace

pid_t SpawnWithSignalsBlocked(const tSpawnPlan& oPlan) {
  if (oPlan.pccPath == nullptr || oPlan.ppcArgv == nullptr || oPlan.ppcEnvp == nullptr ||
      (oPlan.nMoves > 0 && oPlan.poMoves == nullptr) || oPlan.iCloseFrom < 0) {
    errno = EINVAL;
    return -1;
  }
  int iFloor = oPlan.iCloseFrom;
  for (size_t i = 0; i < oPlan.nMoves; ++i) {
    iFloor = std::max({iFloor, oPlan.poMoves[i].iFrom + 1, oPlan.poMoves[i].iTo + 1});
  }
  int aiReport[2];
  if (pipe2(aiReport, O_CLOEXEC) != 0) return -1;
  const kiv_files::Fd oReportRead(aiReport[0]);
  // The write end above every descriptor the moves use, so that none of them replaces it.
  kiv_files::Fd oReportWrite(fcntl(aiReport[1], F_DUPFD_CLOEXEC, iFloor));
  const int iDupErr = errno;
  close(aiReport[1]);
  if (oReportWrite.get() < 0) {
    errno = iDupErr;
    return -1;
  }
  sigset_t oAll, oKept;
  sigfillset(&oAll);
  pthread_sigmask(SIG_SETMASK, &oAll, &oKept);
  const pid_t pid = ForkChild(oPlan, oReportWrite.get());
  const int iForkErr = errno;
  pthread_sigmask(SIG_SETMASK, &oKept, nullptr);
  // Ours closed, the child's closed by its exec or its end: the read below ends with either.
  oReportWrite.Close();
  if (pid < 0) {
    errno = iForkErr;
    return -1;
  }
  // End of file: the exec worked. An errno: the child ended without running the program.
  int iExecErr = 0;
  ssize_t n;
  do {
    n = read(oReportRead.get(), &iExecErr, sizeof(iExecErr));
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof(iExecErr))) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = iExecErr != 0 ? iExecErr : ENOEXEC;
    return -1;
  }
  return pid;
}

void UnblockStartSignals() {
  sigset_t oNone;
  sigemptyset(&oNone);
  pthread_sigmask(SIG_SETMASK, &oNone, nullptr);
}
