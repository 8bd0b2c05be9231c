#include "units/proc/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

// Waits for pid; false when the wait itself fails.
bool WaitFor(pid_t pid, int* status) {
  for (;;) {
    pid_t got = waitpid(pid, status, 0);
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

// posix_spawn (safe in a threaded process) with the descriptors, signals and process group
// SysCallLimited promises. Returns the child's pid, or -1.
pid_t SpawnAlone(char* const* argv) {
  posix_spawn_file_actions_t oActions;
  if (posix_spawn_file_actions_init(&oActions) != 0) return -1;
  posix_spawnattr_t oAttr;
  if (posix_spawnattr_init(&oAttr) != 0) {
    posix_spawn_file_actions_destroy(&oActions);
    return -1;
  }
  sigset_t oNone;
  sigemptyset(&oNone);
  sigset_t oDefault;
  sigemptyset(&oDefault);
  sigaddset(&oDefault, SIGPIPE);
  pid_t pid = -1;
  const bool fOk =
      posix_spawn_file_actions_addclosefrom_np(&oActions, 3) == 0 &&
      posix_spawnattr_setsigmask(&oAttr, &oNone) == 0 &&
      posix_spawnattr_setsigdefault(&oAttr, &oDefault) == 0 &&
      posix_spawnattr_setpgroup(&oAttr, 0) == 0 &&
      posix_spawnattr_setflags(&oAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                           POSIX_SPAWN_SETPGROUP) == 0 &&
      posix_spawn(&pid, argv[0], &oActions, &oAttr, argv, environ) == 0;
  posix_spawnattr_destroy(&oAttr);
  posix_spawn_file_actions_destroy(&oActions);
  return fOk ? pid : -1;
}

}  // namespace

extern "C" {

int SysCallLimited(char* const* argv, unsigned long ulLimitMs, int* piOrg) {
  if (argv == nullptr || argv[0] == nullptr) return -1;
  const pid_t pid = SpawnAlone(argv);
  if (pid < 0) return -1;
  const int64_t iStart = MonotonicMs();
  // Readable the moment the program ends, so that its end is seen at once (a caller may have
  // to look for what the program left running); without it, short pauses between looks.
  const int iPidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  unsigned uPauseMs = 1;
  int iResult = kSysCallTimedOut;
  for (;;) {
    int status = 0;
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (piOrg != nullptr) *piOrg = status;
      iResult = ExitCodeOf(status);
      break;
    }
    if (got < 0 && errno != EINTR) {
      iResult = -1;
      break;
    }
    int64_t iLeftMs = -1;
    if (ulLimitMs != 0) {
      iLeftMs = static_cast<int64_t>(ulLimitMs) - (MonotonicMs() - iStart);
      if (iLeftMs <= 0) break;
    }
    if (iPidFd >= 0) {
      pollfd oEnd{iPidFd, POLLIN, 0};
      poll(&oEnd, 1, iLeftMs < 0 || iLeftMs > 60000 ? 60000 : static_cast<int>(iLeftMs));
    } else {
      SleepMS(uPauseMs);
      if (uPauseMs < 20) uPauseMs *= 2;
    }
  }
  if (iPidFd >= 0) close(iPidFd);
  if (iResult != kSysCallTimedOut) return iResult;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  WaitFor(pid, nullptr);
  return kSysCallTimedOut;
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
