#include "log/slogger.h"

// The configuration is plain bytes (code page 1251 texts included): no Unicode conversion.
#include "units/ini/ini_load.h"


#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "log/startcfg.h"
#include "units/base/fork_mutex.h"
#include "units/base/own_pid.h"
#include "units/base/sigpipe_guard.h"
#include "units/base/ticks.h"
#include "units/files/file_io.h"
#include "units/files/flock.h"
#include "units/files/nowait_write.h"
#include "units/files/paths.h"

#ifndef KIV_LOG_ROTATES
#error "build through the kiv_log or kiv_log_proxy target"
#endif

SLogger* poGSLog = nullptr;

namespace {

// The veltamgl.cfg the global logger parsed, for TakeStartConfig.
struct StartConfig {
  std::string oPath;
  std::unique_ptr<CSimpleIniA> poCfg;
};

StartConfig& TheStartConfig() {
  static StartConfig oStart;
  return oStart;
}

#if KIV_LOG_ROTATES
constexpr unsigned long kMiB = 1048576;
#endif
constexpr int kLongFormMaxLevel = kLogDevice;

// What the fork handlers take before a fork besides the loggers' own mutexes: the list of the
// live loggers, and the lock of the stamps. The C library's lock of the local time stays held
// in a child forked while another thread was inside localtime_r, so the log's stamps are made
// under a lock of its own, which no fork leaves held. Never destroyed: lines and notes may
// come from static destructors, and a library unloaded and loaded again must not lose it.
struct ForkShared {
  ForkMutex oListMutex;
  std::vector<SLogger*> oLive;  // guarded by oListMutex
  ForkMutex oStampMutex;
  // Written by the forking thread only, between its handlers.
  bool fListHeld = false;
  bool fStampHeld = false;
};

ForkShared& Shared() {
  alignas(ForkShared) static unsigned char storage[sizeof(ForkShared)];
  static ForkShared* shared = new (storage) ForkShared();
  return *shared;
}

// "%Y-%m-%d %H.%M.%S" of the local time; 19 characters.
void AppendStamp(std::string& out) {
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32];
  bool made;
  {
    std::lock_guard<ForkMutex> guard(Shared().oStampMutex);
    made = localtime_r(&now, &local) != nullptr &&
           strftime(stamp, sizeof(stamp), "%Y-%m-%d %H.%M.%S", &local) != 0;
  }
  if (!made) std::strcpy(stamp, "0000-00-00 00.00.00");
  out += stamp;
}

// Control bytes become "\xHH", so that no text (least of all data from outside) can end a
// line early or forge one.
void AppendEscaped(std::string& out, const char* text, size_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(esc, sizeof(esc));
    } else {
      out += static_cast<char>(c);
    }
  }
}

std::string FormatV(const char* fmt, va_list args) {
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&big[0], big.size(), fmt, args);
  big.resize(static_cast<size_t>(n));
  return big;
}

// A lock another writer holds is tried again after a pause that starts short (a line holds
// it for microseconds) and grows to a bound, so that a long hold costs little processor time.
constexpr long kFirstPollUs = 20;
constexpr long kLastPollUs = 500;

// As TicksEnd counts a wait begun at start (MonotonicMs): over at once for 0 ms, otherwise
// once strictly more than ms have passed.
bool WaitOver(long long start, unsigned long ms) {
  return ms == 0 || MonotonicMs() - start > static_cast<long long>(ms);
}

void PauseUs(long us) {
  struct timespec pause = {0, us * 1000};
  nanosleep(&pause, nullptr);  // an interrupted pause only comes back sooner
}

// Who holds the lock file, as the notes about a held one say it.
const char* HolderOf(const std::string& lock) {
  return ownflock(lock.c_str()) ? "this process" : "another process";
}

// The longest leading "[tag]" of a format that a note about a missing line repeats.
constexpr size_t kMaxTag = 40;

// The leading "[tag]" of a line's format (or of Data's leading text): a bracket, letters,
// digits and "_:.-", a bracket. Taken from the format, never from the expanded text, so that
// the note can carry no data of the line; "" when the format does not begin so.
std::string LineTag(const char* from) {
  if (from == nullptr || from[0] != '[') return std::string();
  for (size_t i = 1; i < kMaxTag && from[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(from[i]);
    if (c == ']') return i > 1 ? std::string(from, i + 1) : std::string();
    if (std::isalnum(c) == 0 && std::strchr("_:.-", c) == nullptr) break;
  }
  return std::string();
}

// How long a failure to make or write the lock file that a retry will not clear is retried
// before a line goes out without the lock.
constexpr unsigned long kLastingFaultMs = 1000;

// Failures to make or write a lock file that another moment may clear: the process or the
// system is short of descriptors, memory or locks that others give back. Every other failure
// (no space, no access, a read-only file system, a missing directory, a directory or a link
// in the lock file's place, an I/O error) stays until someone acts.
bool Passing(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOLCK:
    case ENOBUFS:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

// The name with the fifth character from the end of its file name replaced by "2"; when that
// character is "2" already, or the file name is shorter than five characters, a "2" is put
// in before the last four characters instead (kiv_com2.log -> kiv_com22.log, a.lg ->
// 2a.lg). "" for a name that ends in "/".
std::string RotationName(const std::string& name) {
  const size_t base = name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1;
  const size_t len = name.size() - base;
  if (len == 0) return std::string();
  std::string rotated = name;
  if (len >= 5 && name[name.size() - 5] != '2') {
    rotated[name.size() - 5] = '2';
  } else {
    rotated.insert(len >= 4 ? name.size() - 4 : base, 1, '2');
  }
  return rotated;
}

// fd itself when it is above the standard three, else a duplicate there (fd closed); -1 with
// errno on failure. A program that closed its standard descriptors opens them again expecting
// the lowest numbers, which the log must not hold.
int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  kiv_files::Fd low(fd);
  return fcntl(low.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

// name itself when absolute; else name under the working directory now (name itself when that
// cannot be had).
std::string AnchoredPath(const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  char here[PATH_MAX];
  if (getcwd(here, sizeof(here)) == nullptr) return name;
  std::string path = here;
  if (path.back() != '/') path += '/';
  return path + name;
}

// Closes fd and leaves errno as it was: the failure that made the caller give fd up is the one
// to report.
void CloseKeepingErrno(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
}

// An open file description of the pipe or terminal fd of the log's own, non-blocking, above
// the standard three, so that a line waits for a stalled reader or a stopped terminal no
// longer than its bound without changing the program's descriptor; -1 with errno when it
// cannot be opened again (another user's, or no /proc). Never the terminal's controlling one.
int OwnDescriptionOf(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return AboveStandard(::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

// True for the multiplexer of pseudo-terminals (/dev/ptmx): opened again, it makes a new
// pseudo-terminal instead of giving the same one.
bool PseudoTerminalMaster(const struct stat& st) {
  return major(st.st_rdev) == 5 && minor(st.st_rdev) == 2;
}

#if !KIV_LOG_ROTATES
// kiv_vm runs in a process group of its own, so that on the cash desk's terminal it writes as
// a background process: with TOSTOP set, its first line there would stop it with SIGTTOU, and
// the operation with it. A write made while the signal is blocked goes through instead. Only
// the calling thread's mask changes, and only for the write.
class TerminalStopsBlocked {
 public:
  explicit TerminalStopsBlocked(bool fNeeded) {
    if (!fNeeded) return;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTTOU);
    fBlocked = pthread_sigmask(SIG_BLOCK, &stop, &oOld) == 0;
  }
  ~TerminalStopsBlocked() {
    if (fBlocked) pthread_sigmask(SIG_SETMASK, &oOld, nullptr);
  }
  TerminalStopsBlocked(const TerminalStopsBlocked&) = delete;
  TerminalStopsBlocked& operator=(const TerminalStopsBlocked&) = delete;

 private:
  sigset_t oOld;
  bool fBlocked = false;
};
#endif

int LevelOfLetter(char letter) {
  switch (letter) {
    case 'L':
      return 200;
    case 'H':
    case 'P':
      return 100;
    default:
      return 150;
  }
}

}  // namespace

SLogger::SLogger() : pvSelfForCheck(this) {
  Enlist();
  std::string own;
  DetectLocDir("[GSLog]", own, nullptr);
  std::string home = own;
  ConvertLocToHome(home);
  const std::string cfg = home + "veltamgl.cfg";
  std::unique_ptr<CSimpleIniA> parsed(new CSimpleIniA());
  CSimpleIniA& ini = *parsed;
  int load_err = 0;
  const SI_Error loaded = IniLoadFile(ini, cfg.c_str(), &load_err);
  if (loaded < 0) {
#if KIV_LOG_ROTATES
    // A FIFO or a directory in its place is a mistake someone must hear of; a missing file
    // is how a till runs without a log. (kiv_vm says either itself when it reads the file.)
    if (IniNotRegular(loaded, load_err)) {
      AppendToFLog(nullptr, "[GSLog] %s cannot be read (%s): nothing is logged", cfg.c_str(),
                   IniLoadFailure(loaded, load_err).c_str());
    }
#endif
    return;
  }
  const char* configured = ini.GetValue("ENV", "LOGFILE", "");
  std::string file = configured != nullptr && *configured != '\0' ? configured : own + "kiv_comm.log";
#if KIV_LOG_ROTATES
  long megs = ini.GetLongValue("ENV", "LOGMEGSIZE", 15);
  if (megs < 0) megs = 15;  // a negative limit would wrap to "never rotate"
  ulMSize = static_cast<unsigned long>(megs % 11) * kMiB;
#endif
  open(file.c_str(), false);
  if (iOutFd < 0) {
    // The log itself cannot say so.
    const int err = errno;
    const char* why = !oNoLogWhy.empty() ? oNoLogWhy.c_str() : std::strerror(err);
    if (configured != nullptr && *configured != '\0') {
      AppendToFLog(nullptr,
                   "[GSLog] [ENV] LOGFILE '%s' in %s: the log cannot be opened (%s); "
                   "nothing is logged",
                   configured, cfg.c_str(), why);
    } else {
      AppendToFLog(nullptr,
                   "[GSLog] [ENV] LOGFILE not set in %s: the log '%s' cannot be opened (%s); "
                   "nothing is logged",
                   cfg.c_str(), file.c_str(), why);
    }
  }
  SetGlobLogLevel(this);
#if !KIV_LOG_ROTATES
  // Started by a cash desk whose log is stalled (see kStalledEnv).
  const char* stalled = std::getenv(kStalledEnv);
  if (stalled != nullptr) {
    if (iOutFd >= 0) TakeOverStall(stalled);
    unsetenv(kStalledEnv);  // its own children start afresh
  }
#endif
#if !KIV_LOG_ROTATES
  // kiv_vm: the program object takes this parse over (TakeStartConfig).
  TheStartConfig().oPath = cfg;
  TheStartConfig().poCfg = std::move(parsed);
#endif
}

SLogger::SLogger(const char* pcFName, bool fClear) : pvSelfForCheck(this) {
  Enlist();
  open(pcFName, fClear);
}

SLogger::~SLogger() {
  pvSelfForCheck = nullptr;
  close();
  Delist();
}

void SLogger::Enlist() {
  ForkShared& shared = Shared();
  // Once for the process (they go with the library when it is unloaded).
  static const bool fHandlers =
      pthread_atfork(&SLogger::BeforeFork, &SLogger::AfterForkInParent,
                     &SLogger::AfterForkInChild) == 0;
  (void)fHandlers;
  std::lock_guard<ForkMutex> guard(shared.oListMutex);
  shared.oLive.push_back(this);
}

void SLogger::Delist() {
  ForkShared& shared = Shared();
  std::lock_guard<ForkMutex> guard(shared.oListMutex);
  shared.oLive.erase(std::remove(shared.oLive.begin(), shared.oLive.end(), this),
                     shared.oLive.end());
  // No logger left: no memory kept, so that unloading the library (which never destroys the
  // list) loses none.
  if (shared.oLive.empty()) std::vector<SLogger*>().swap(shared.oLive);
}

void SLogger::BeforeFork() {
  ForkShared& shared = Shared();
  // A thread holds these for one check, one note or one stamp: the fork waits for it, but no
  // longer than a line waits for a held lock file in all (a thread stopped in between).
  const long long deadline = MonotonicMs() + static_cast<long long>(kHeldLockWaitMs);
  shared.fListHeld = shared.oListMutex.LockWithin(deadline);
  if (shared.fListHeld) {
    for (SLogger* log : shared.oLive) {
      log->fFdHeldAtFork = log->oFdMutex.LockWithin(deadline);
      log->fStallHeldAtFork = log->oStallMutex.LockWithin(deadline);
    }
  }
  shared.fStampHeld = shared.oStampMutex.LockWithin(deadline);
}

void SLogger::AfterForkInParent() {
  ForkShared& shared = Shared();
  if (shared.fStampHeld) shared.oStampMutex.unlock();
  if (!shared.fListHeld) return;
  for (SLogger* log : shared.oLive) {
    if (log->fStallHeldAtFork) log->oStallMutex.unlock();
    if (log->fFdHeldAtFork) log->oFdMutex.unlock();
  }
  shared.oListMutex.unlock();
}

void SLogger::AfterForkInChild() {
  ForkShared& shared = Shared();
  shared.oStampMutex.AfterForkInChild(shared.fStampHeld);
  if (shared.fListHeld) {
    for (SLogger* log : shared.oLive) {
      log->oStallMutex.AfterForkInChild(log->fStallHeldAtFork);
      log->oFdMutex.AfterForkInChild(log->fFdHeldAtFork);
    }
  }
  shared.oListMutex.AfterForkInChild(shared.fListHeld);
}

void SLogger::open(const char* pcFName, bool fClear) {
  close();
  if (pcFName == nullptr || *pcFName == '\0') return;
  const std::string name = pcFName;
  oFLockN = name + ".lck";
  oFName = name;
  oLockPath = oFLockN;
  if (name == "stdout") {
    OpenStdout();
    return;
  }
  // A relative name stays where it was first opened: a program that changes its directory
  // later must not move the log (opened again) or its lock file there.
  oOpenPath = AnchoredPath(name);
  oLockPath = oOpenPath + ".lck";
#if KIV_LOG_ROTATES
  RotateIfTooBig(oOpenPath);
#endif
  const int fd = OpenNamed(oOpenPath, fClear);
  if (fd >= 0 && AdoptNamed(fd)) iOutFd = fd;
}

bool SLogger::AdoptNamed(int fd) {
  OwnMark mark;
  if (!MakeMark(fd, true, &mark)) {
    // Without its mark, no line could tell this descriptor from the program's.
    CloseKeepingErrno(fd);
    return false;
  }
  struct stat st;
  fMayBreak.store(fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)),
                  std::memory_order_relaxed);
  oOutMark = mark;
  return true;
}

int SLogger::OpenNamed(const std::string& name, bool fClear) {
  // Non-blocking, and it stays so: a FIFO in the log's place must not hold the open (and the
  // library's load) until some process reads it, nor a line for longer than its bound once
  // the reader stops reading (see Write). A regular file is unaffected.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (fClear ? O_TRUNC : O_APPEND);
  return AboveStandard(::open(name.c_str(), flags, 0640));
}

void SLogger::OpenStdout() {
  // A descriptor of the log's own, above the standard three: the program may close its
  // standard output and open something else as descriptor 1, which the lines must not follow.
  fStdoutLog = true;
  int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) {
    if (errno == EBADF) oNoLogWhy = "standard output is closed";
    return;  // no log, which the global logger notes
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (known && S_ISREG(st.st_mode)) {
    // Writing the program's buffered output into it can neither raise SIGPIPE nor wait for a
    // reader: it goes first (while descriptor 1 is still this file), so that the lines stay
    // in order with it.
    fFlushStdio = true;
  } else if (known && S_ISSOCK(st.st_mode)) {
    // A service's journal: sent to without waiting and without SIGPIPE (MSG_NOSIGNAL), its
    // flags untouched. The program's buffered output is left to the program.
    oWay = OutWay::kSend;
  } else if (known && S_ISCHR(st.st_mode) && isatty(fd) == 1) {
    // A terminal whose output is stopped (XOFF, a window or a remote reader that hangs) holds
    // a blocking write for as long as the stop lasts: only a description of the log's own,
    // non-blocking, keeps the bound. The program's buffered output, line-buffered by stdio
    // on a terminal, is left to the program.
    int own = -1;
    if (PseudoTerminalMaster(st)) {
      errno = ENXIO;
    } else {
      own = OwnDescriptionOf(fd);
    }
    const int err = errno;
    ::close(fd);
    if (own < 0) {
      oNoLogWhy = std::string("standard output is a terminal that cannot be opened again: ") +
                  std::strerror(err);
      errno = err;
      return;
    }
    fd = own;
    fOwnDescription = true;
    fTerminal = true;
  } else {
    // A pipe, a device or a kind that cannot be told: its reader may stop or go away, so the
    // program's buffered output is left to the program.
    fMayBreak = true;
    const int own = known && S_ISFIFO(st.st_mode) ? OwnDescriptionOf(fd) : -1;
    if (own >= 0) {
      ::close(fd);
      fd = own;
      fOwnDescription = true;
    } else {
      // Another user's pipe, no /proc, or a device: the program's blocking description,
      // never with a write that waits.
      oWay = OutWay::kNoWait;
    }
  }
  if (!MakeMark(fd, fOwnDescription, &oOutMark)) {
    CloseKeepingErrno(fd);
    return;
  }
  iOutFd = fd;
}

int SLogger::TakeStdout() const {
  if (fOwnDescription) return OwnDescriptionOf(STDOUT_FILENO);
  return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

bool SLogger::ObjectOf(int fd, ObjectId* poId) {
  if (fd < 0) return false;
  *poId = ObjectId();
  // Where the kernel has statx, the birth time comes in the same call; a file system without
  // one (pipes, terminals, some file systems) leaves it out.
  static std::atomic<bool> fStatx{true};
  if (fStatx.load(std::memory_order_relaxed)) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) == 0) {
      poId->ullDev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
      poId->ullIno = stx.stx_ino;
      if ((stx.stx_mask & STATX_BTIME) != 0) {
        poId->llBirthSec = stx.stx_btime.tv_sec;
        poId->uBirthNsec = stx.stx_btime.tv_nsec;
        poId->fBirth = true;
      }
      return true;
    }
    if (errno != ENOSYS && errno != EPERM) return false;
    fStatx.store(false, std::memory_order_relaxed);  // an old kernel, or a filter that forbids it
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  poId->ullDev = static_cast<unsigned long long>(st.st_dev);
  poId->ullIno = static_cast<unsigned long long>(st.st_ino);
  return true;
}

namespace {

bool IsCloexec(int fd) {
  const int fd_flags = fcntl(fd, F_GETFD);
  return fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0;
}

// The status flags a mark of kind kFlags keeps; -1 when fd is closed or not close-on-exec.
int CloexecStatus(int fd) {
  if (!IsCloexec(fd)) return -1;
  const int status = fcntl(fd, F_GETFL);
  return status < 0 ? -1 : status & (O_ACCMODE | O_APPEND | O_NONBLOCK);
}

}  // namespace

bool SLogger::MakeMark(int fd, bool fOwnDescription, OwnMark* poMark) {
  OwnMark mark;
  // Every descriptor of the log's is close-on-exec.
  mark.iStatus = CloexecStatus(fd);
  if (mark.iStatus < 0 || !ObjectOf(fd, &mark.oObject)) return false;
  mark.oKind = fOwnDescription ? MarkKind::kFlags : MarkKind::kCloexec;
  if (fOwnDescription) {
    struct f_owner_ex owner = {F_OWNER_TID, static_cast<pid_t>(gettid())};
    if (fcntl(fd, F_SETOWN_EX, &owner) == 0 && fcntl(fd, F_GETOWN_EX, &owner) == 0 &&
        owner.pid != 0) {
      mark.oKind = MarkKind::kOwner;
      mark.iOwnerType = owner.type;
      mark.iOwner = owner.pid;
    }
  }
  *poMark = mark;
  return true;
}

bool SLogger::HasMark(int fd, const OwnMark& oMark) {
  if (fd < 0) return false;
  switch (oMark.oKind) {
    case MarkKind::kOwner: {
      struct f_owner_ex owner = {};
      if (fcntl(fd, F_GETOWN_EX, &owner) != 0 || owner.type != oMark.iOwnerType ||
          owner.pid != oMark.iOwner) {
        return false;
      }
      break;
    }
    case MarkKind::kCloexec:
      if (!IsCloexec(fd)) return false;
      break;
    case MarkKind::kFlags:
      if (CloexecStatus(fd) != oMark.iStatus) return false;
      break;
  }
  ObjectId now;
  return ObjectOf(fd, &now) && now == oMark.oObject;
}

int SLogger::AfterBadDescriptor(int fd) {
  std::lock_guard<ForkMutex> guard(oFdMutex);
  const int now = iOutFd.load(std::memory_order_relaxed);
  // Another line has taken the log again meanwhile: its descriptor; else this number is
  // given up whatever its mark says.
  return now != fd ? now : Recover(fd);
}

int SLogger::LiveFd(ObjectId* poId) {
  std::lock_guard<ForkMutex> guard(oFdMutex);
  int fd = iOutFd.load(std::memory_order_relaxed);
  if (fd >= 0 && !IsOwn(fd)) fd = Recover(fd);
  if (poId != nullptr) *poId = oOutMark.oObject;
  return fd;
}

int SLogger::Recover(int iLost) {
  // The number may be the program's now (or nobody's): it is neither written nor closed. A
  // descriptor of the log's own that only looks changed (the program cleared its close-on-exec
  // flag, say) is left open with it: one for each such change.
  int fd = -1;
  std::string why;
  if (fStdoutLog) {
    if (!Names(STDOUT_FILENO, oOutMark.oObject)) {
      why = "standard output is no longer the log's";
    } else {
      fd = TakeStdout();
      const int err = errno;
      OwnMark mark;
      // Descriptor 1 may have changed in between: only the log's object will do.
      if (fd >= 0 && (!MakeMark(fd, fOwnDescription, &mark) ||
                      !(mark.oObject == oOutMark.oObject))) {
        ::close(fd);
        fd = -1;
        why = "standard output is no longer the log's";
      } else if (fd < 0) {
        why = std::string("standard output cannot be taken again (") + std::strerror(err) + ")";
      } else {
        oOutMark = mark;
      }
    }
  } else {
    fd = OpenNamed(oOpenPath, false);
    if (fd < 0 || !AdoptNamed(fd)) {
      why = std::string("it cannot be opened again (") + std::strerror(errno) + ")";
      fd = -1;
    }
  }
  iOutFd.store(fd, std::memory_order_relaxed);
  if (fd < 0) {
    AppendToFLog(nullptr, "Log '%s': descriptor %d is no longer the log's; %s: nothing is logged",
                 oFName.c_str(), iLost, why.c_str());
  } else if (!fLostNoted) {
    fLostNoted = true;
    AppendToFLog(nullptr, "Log '%s': descriptor %d is no longer the log's; %s as %d",
                 oFName.c_str(), iLost,
                 fStdoutLog ? "took standard output again" : "opened again", fd);
  }
  return fd;
}

const char* SLogger::Stalled() {
  std::lock_guard<ForkMutex> guard(oStallMutex);
  if (oStall.fOn) return "lock";
  return oWriteStall.fOn ? "output" : nullptr;
}

void SLogger::TakeOverStall(const std::string& oKind) {
  const long long now = MonotonicMs();
  const bool lock = oKind == "lock";
  // A lock stall is the holder's: one that has let go meanwhile leaves none to take over.
  if ((!lock && oKind != "output") || (lock && !LockFileThere(oLockPath))) return;
  {
    std::lock_guard<ForkMutex> guard(oStallMutex);
    (lock ? oStall : oWriteStall).Begin(now, 0);
  }
  AppendToFLog(nullptr,
               "Log '%s': %s in the process that started this one; lines do not wait until one "
               "goes through",
               oFName.c_str(), lock ? "the lock held" : "no room");
}

void SLogger::NoWaitSpan::Open(SLogger* poLog) {
  if (poLog_ != nullptr || poLog == nullptr) return;
  poLog_ = poLog;
  poLog_->iNoWaitSpans.fetch_add(1, std::memory_order_relaxed);
}

void SLogger::NoWaitSpan::Close() {
  if (poLog_ == nullptr) return;
  poLog_->iNoWaitSpans.fetch_sub(1, std::memory_order_relaxed);
  poLog_ = nullptr;
}

bool SLogger::StdoutForChild(int* piFd) {
  *piFd = -1;
  if (!fStdoutLog) return false;
  *piFd = LiveFd(nullptr);
  return true;
}

void SLogger::RotateIfTooBig(const std::string& name) {
  const long long start = MonotonicMs();
  for (;;) {
    int why = 0;
    const LockTake take = PollLock(start, ulOpenLockWaitMs, &why);
    if (take == LockTake::kHeld) break;
    if (take == LockTake::kStalled) {
      AppendToFLog(nullptr, "Can`t lock '%s' - skip log checksize: held by %s for %lld ms",
                   oFLockN.c_str(), HolderOf(oLockPath), MonotonicMs() - start);
      return;
    }
    if (WaitOver(start, ulOpenLockWaitMs)) {
      AppendToFLog(nullptr, "Can`t lock '%s' - skip log checksize", oFLockN.c_str());
      return;
    }
    YieldMS(1);
  }
  if (fgetsize(name.c_str()) > ulMSize) {
    std::string rotated = RotationName(name);
    // rename replaces the older rotated log in one step; when it fails the log stays put.
    if (!rotated.empty()) std::rename(name.c_str(), rotated.c_str());
  }
  remflock(oLockPath.c_str());
}

void SLogger::close() {
  EndStall("still held at close");
  EndWriteStall("still full at close");
  const int fd = iOutFd.exchange(-1, std::memory_order_relaxed);
  // A number the program has closed and perhaps used again is not the log's to close.
  if (fd >= 0) {
    std::lock_guard<ForkMutex> guard(oFdMutex);
    if (IsOwn(fd)) ::close(fd);
  }
  oOutMark = OwnMark();
  oOpenPath.clear();
  fLostNoted = false;
  fStdoutLog = false;
  fOwnDescription = false;
  fTerminal = false;
  fFlushStdio = false;
  oWay = OutWay::kWrite;
  fMayBreak.store(false, std::memory_order_relaxed);
  oNoLogWhy.clear();
  fTorn.store(false, std::memory_order_relaxed);
}

void SLogger::Write(int lvl, const char* fmt, ...) {
  if (!Enabled(lvl) || fmt == nullptr) return;
  va_list args;
  va_start(args, fmt);
  std::string text = FormatV(fmt, args);
  va_end(args);
  WriteLine(lvl, fmt, text.data(), text.size());
}

void SLogger::Data(int lvl, const char* msg, const char* pcData, int iLen, bool fBinary) {
  if (!Enabled(lvl) || iLen <= 0 || pcData == nullptr) return;
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = msg != nullptr ? msg : "";
  if (fBinary) {
    text.reserve(text.size() + 2 * static_cast<size_t>(iLen));
    for (int i = 0; i < iLen; ++i) {
      unsigned char c = static_cast<unsigned char>(pcData[i]);
      text += kHex[c >> 4];
      text += kHex[c & 0x0F];
    }
  } else {
    text.append(pcData, static_cast<size_t>(iLen));
  }
  WriteLine(lvl, msg, text.data(), text.size());
}

void SLogger::WriteLine(int lvl, const char* pccTagFrom, const char* text, size_t len) {
  if (iOutFd.load(std::memory_order_relaxed) < 0) return;
  const int level = GetLevel();
  char writer[64];
  const unsigned pid = static_cast<unsigned>(OwnPid());
  if (level > kLongFormMaxLevel) {
    std::snprintf(writer, sizeof(writer), " {%08X} : ", pid);
  } else {
    std::snprintf(writer, sizeof(writer), " {%08X} L[%d:%d] : ", pid, level, lvl);
  }
  std::string line;
  line.reserve(len + 64);
  // How long this line may wait for the lock file and then for room.
  const unsigned long wait_ms = LineWaitMs();
  long long wait_from = 0;
  const LockTake take = TakeLineLock(wait_ms, &wait_from);
  if (take == LockTake::kStalled) {
    LineMissed(lvl, pccTagFrom, wait_from);
    return;
  }
  const bool locked = take == LockTake::kHeld;
  // A line cut short by a reader that stopped ends here, so that this one starts a line.
  const bool torn = fTorn.load(std::memory_order_relaxed);
  if (torn) line += "\r\n";
  // Stamped under the lock: the lines of a shared log follow each other in time.
  AppendStamp(line);
  line += writer;
  AppendEscaped(line, text, len);
  line += "\r\n";
  const long long write_from = MonotonicMs();
  // One bound for the whole line: a wait for the lock leaves that much less for room.
  const long long deadline = wait_from + static_cast<long long>(wait_ms);
  // Checked last, right before the write (and again after any wait for room): the program
  // may close and reuse the number.
  ObjectId id;
  const int out = LiveFd(&id);
  if (out < 0) {
    if (locked) remflock(oLockPath.c_str());
    return;
  }
  // The program's buffered output goes first only into the file the log opened: descriptor
  // 1 may have become a pipe whose reader is gone.
  const bool flush = fFlushStdio && Names(STDOUT_FILENO, id);
  size_t sent = 0;
  int err = 0;
  LineWrite result = PutLine(out, line, deadline, flush, &sent, &err);
  if (result == LineWrite::kFailed && err == EBADF && sent == 0) {
    // Not writable: a descriptor of the program's with the log's mark after all (the log file
    // opened to read it on the log's number). The line goes again, once, to the log taken again.
    const int again = AfterBadDescriptor(out);
    result = again >= 0 ? PutLine(again, line, deadline, false, &sent, &err) : LineWrite::kLost;
  }
  if (locked) remflock(oLockPath.c_str());
  if (result == LineWrite::kLost) return;  // the log ended during the wait (noted)
  if (result == LineWrite::kWritten) {
    if (torn) fTorn.store(false, std::memory_order_relaxed);
    iWriteFault.store(0, std::memory_order_relaxed);
    EndWriteStall("written again");
    return;
  }
  // Whatever went of it stays: the next line begins on a line of its own (unless all that
  // went was the end of the line cut short before).
  if (sent > 0) fTorn.store(!(torn && sent == 2), std::memory_order_relaxed);
  if (result == LineWrite::kNoRoom) {
    LineNotWritten(lvl, pccTagFrom, write_from);
  } else if (iWriteFault.exchange(err, std::memory_order_relaxed) != err) {
    AppendToFLog(nullptr, "Can`t write log '%s': %s", oFName.c_str(), std::strerror(err));
  }
}

SLogger::LineWrite SLogger::PutLine(int fd, const std::string& line, long long llDeadline,
                                    bool fFlush, size_t* plSent, int* piErr) {
  if (fFlush) fflush(stdout);
  SigPipeGuard guard(fMayBreak.load(std::memory_order_relaxed));
#if !KIV_LOG_ROTATES
  // kiv_vm: a background writer on the desk's terminal (see open).
  TerminalStopsBlocked not_stopped(fTerminal);
#endif
  size_t sent = 0;
  for (;;) {
    const ssize_t n = WriteSome(fd, line.data() + sent, line.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      if (sent == line.size()) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const long long left = llDeadline - MonotonicMs();
      if (left <= 0) {
        *plSent = sent;
        return LineWrite::kNoRoom;
      }
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
      // The program may have closed the number and used it again meanwhile.
      fd = LiveFd(nullptr);
      if (fd < 0) {
        *plSent = sent;
        return LineWrite::kLost;
      }
      continue;
    }
    *piErr = n < 0 ? errno : EIO;
    if (*piErr == EPIPE) guard.NoteBrokenPipe();
    *plSent = sent;
    return LineWrite::kFailed;
  }
  *plSent = sent;
  return LineWrite::kWritten;
}

ssize_t SLogger::WriteSome(int fd, const char* data, size_t len) {
  switch (oWay) {
    case OutWay::kSend:
      return ::send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    case OutWay::kNoWait:
      if (fKernelNoWait.load(std::memory_order_relaxed)) {
        const ssize_t n = kiv_files::WriteNoWait(fd, data, len);
        if (n >= 0 || errno != EOPNOTSUPP) return n;
        fKernelNoWait.store(false, std::memory_order_relaxed);
      }
      return kiv_files::WriteWhenRoom(fd, data, len);
    case OutWay::kWrite:
      break;
  }
  return ::write(fd, data, len);
}

void SLogger::LineNotWritten(int lvl, const char* pccTagFrom, long long llWaitFrom) {
  {
    std::lock_guard<ForkMutex> guard(oStallMutex);
    if (oWriteStall.fOn) {
      ++oWriteStall.ulMissed;
      return;
    }
    oWriteStall.Begin(llWaitFrom, 1);
  }
  const std::string tag = LineTag(pccTagFrom);
  AppendToFLog(nullptr,
               "Can`t write log '%s': no room for %lld ms; line not logged: level %d%s%s",
               oFName.c_str(), MonotonicMs() - llWaitFrom, lvl, tag.empty() ? "" : " ",
               tag.c_str());
}

void SLogger::EndWriteStall(const char* pccHow) {
  LockStall ended;
  if (!TakeStall(&oWriteStall, &ended)) return;
  AppendToFLog(nullptr, "Log '%s' %s after %lld ms; lines not logged: %lu", oFName.c_str(),
               pccHow, MonotonicMs() - ended.llSince, ended.ulMissed);
}

unsigned long SLogger::LineWaitMs() {
  // Known stalled (a holder that kept the lock past the wait, a reader that left no room):
  // no wait until a line goes through again.
  if (Stalled() != nullptr) return 0;
  if (iNoWaitSpans.load(std::memory_order_relaxed) > 0) {
    return std::min(kBriefWaitMs, ulHeldLockWaitMs);
  }
  return ulHeldLockWaitMs;
}

SLogger::LockTake SLogger::TakeLineLock(unsigned long ulHeldMs, long long* pllStart) {
  const long long start = MonotonicMs();
  *pllStart = start;
  // A fault already noted is not waited on again: one try, then the line goes out.
  const bool noted = iLockFault.load(std::memory_order_relaxed) != 0;
  const unsigned long lasting_ms = std::min(kLastingFaultMs, ulLockWaitMs);
  for (;;) {
    int why = 0;
    const LockTake take = PollLock(start, ulHeldMs, &why);
    if (take == LockTake::kStalled) return take;
    if (take == LockTake::kHeld) {
      iLockFault.store(0, std::memory_order_relaxed);
      if (why == 0) {
        iTextFault.store(0, std::memory_order_relaxed);
      } else if (iTextFault.exchange(why, std::memory_order_relaxed) != why) {
        AppendToFLog(nullptr, "Lock '%s' held without its process id: %s", oFLockN.c_str(),
                     std::strerror(why));
      }
      return take;
    }
    if (!Passing(why)) {
      if (noted || WaitOver(start, lasting_ms)) {
        if (iLockFault.exchange(why, std::memory_order_relaxed) != why) {
          AppendToFLog(nullptr, "Can`t lock '%s' - skip block log: %s", oFLockN.c_str(),
                       std::strerror(why));
        }
        return LockTake::kWithout;
      }
    } else if (WaitOver(start, ulLockWaitMs)) {
      AppendToFLog(nullptr, "Can`t lock '%s' - skip block log", oFLockN.c_str());
      return LockTake::kWithout;
    }
    YieldMS(1);
  }
}

bool SLogger::LockFileThere(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0;
}

SLogger::LockTake SLogger::PollLock(long long llStart, unsigned long ulHeldMs, int* piWhy) {
  long pause_us = kFirstPollUs;
  for (;;) {
    const int rc = tryflockr(oLockPath.c_str(), piWhy);
    if (rc == 0) {
      EndStall("free again");  // had again: a stall, if any, is over
      return LockTake::kHeld;
    }
    if (rc != 2) return LockTake::kWithout;
    // Another writer holds it.
    const bool over = MonotonicMs() - llStart >= static_cast<long long>(ulHeldMs);
    const bool known = over && LockFileThere(oLockPath);
    {
      std::lock_guard<ForkMutex> guard(oStallMutex);
      // Stalled meanwhile (on another thread, say): no wait, whoever holds it now.
      if (oStall.fOn || oWriteStall.fOn) return LockTake::kStalled;
      if (known) {
        oStall.Begin(llStart, 0);
        return LockTake::kStalled;
      }
    }
    PauseUs(pause_us);
    pause_us = std::min(pause_us * 2, kLastPollUs);
  }
}

void SLogger::LineMissed(int lvl, const char* pccTagFrom, long long llWaitFrom) {
  long long since = llWaitFrom;
  bool first = true;
  {
    std::lock_guard<ForkMutex> guard(oStallMutex);
    if (oStall.fOn) {
      first = oStall.ulMissed++ == 0;
      since = oStall.llSince;
    } else if (oWriteStall.fOn) {
      // Left out for a reader known to leave no room: counted with that stall's lines.
      ++oWriteStall.ulMissed;
      return;
    }
    // (A stall that ended meanwhile still cost this line: it is noted on its own.)
  }
  if (!first) return;
  const std::string tag = LineTag(pccTagFrom);
  AppendToFLog(nullptr,
               "Can`t lock '%s' - skip block log: held by %s for %lld ms; line not logged: "
               "level %d%s%s",
               oFLockN.c_str(), HolderOf(oLockPath), MonotonicMs() - since, lvl,
               tag.empty() ? "" : " ", tag.c_str());
}

bool SLogger::TakeStall(LockStall* poStall, LockStall* poEnded) {
  std::lock_guard<ForkMutex> guard(oStallMutex);
  if (!poStall->fOn) return false;
  *poEnded = *poStall;
  *poStall = LockStall();
  return true;
}

void SLogger::EndStall(const char* pccHow) {
  LockStall ended;
  if (!TakeStall(&oStall, &ended) || ended.ulMissed == 0) return;
  AppendToFLog(nullptr, "Lock '%s' %s after %lld ms; lines not logged: %lu", oFLockN.c_str(),
               pccHow, MonotonicMs() - ended.llSince, ended.ulMissed);
}

void SLogger::SetLevel(int lvl) { iLvl.store(lvl, std::memory_order_relaxed); }

int SLogger::GetLevel() const { return iLvl.load(std::memory_order_relaxed); }

bool SLogger::ItIsMe(void* pvSelf, int) {
  if (pvSelf != nullptr && static_cast<SLogger*>(pvSelf)->pvSelfForCheck == pvSelf) return true;
  AppendToFLog(nullptr, "Addr %p - is not (SLogger*)", pvSelf);
  return false;
}

void SLogger::PutGlobLogLevel(char cLevel) {
  const char value[2] = {cLevel, '\0'};
  setenv("KIV_L_LEVEL", value, 1);
}

char SLogger::GetGlobLogLevel() {
  const char* value = std::getenv("KIV_L_LEVEL");
  return value != nullptr ? value[0] : 'M';
}

void SLogger::SetGlobLogLevel(SLogger* poSLog) {
  if (!ItIsMe(poSLog, 0)) return;
  poSLog->LogPL = false;
  char letter = GetGlobLogLevel();
  poSLog->SetLevel(LevelOfLetter(letter));
  if (letter == 'P') poSLog->LogPL = true;
}

bool SLogger::AppendToFLog(const char* pccFName, const char* fmt, ...) {
  if (fmt == nullptr) return false;
  va_list args;
  va_start(args, fmt);
  std::string text = FormatV(fmt, args);
  va_end(args);
  std::string line;
  AppendStamp(line);
  char writer[32];
  std::snprintf(writer, sizeof(writer), " {%08X} : ", static_cast<unsigned>(OwnPid()));
  line += writer;
  AppendEscaped(line, text.data(), text.size());
  line += "\r\n";
  // As fopen "a" makes it, but an open that never waits (a FIFO in its place).
  kiv_files::Fd file(::open(pccFName != nullptr ? pccFName : "kiv_expt.log",
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666));
  if (file.get() < 0) return false;
  // One write: appended whole, never between the pieces of another process's line. A FIFO
  // whose reader has gone fails it without ending the process.
  ssize_t n;
  {
    SigPipeGuard guard(true);
    do {
      n = ::write(file.get(), line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EPIPE) guard.NoteBrokenPipe();
  }
  const bool written = n == static_cast<ssize_t>(line.size());
  return file.Close() && written;
}

namespace {
// Creates the global logger when the deliverable is loaded and deletes it when it goes.
struct libautoinit {
  libautoinit() { poGSLog = new SLogger(); }
  ~libautoinit() {
    if (poGSLog != nullptr && SLogger::ItIsMe(poGSLog, 0)) delete poGSLog;
    poGSLog = nullptr;
  }
  libautoinit(const libautoinit&) = delete;
  libautoinit& operator=(const libautoinit&) = delete;
} autoinit;
}  // namespace

std::unique_ptr<CSimpleIniA> TakeStartConfig(const std::string& oPath) {
  StartConfig& oStart = TheStartConfig();
  if (oStart.poCfg == nullptr || oStart.oPath != oPath) return nullptr;
  return std::move(oStart.poCfg);
}
