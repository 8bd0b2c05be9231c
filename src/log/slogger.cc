#include "log/slogger.h"

// The configuration is plain bytes (code page 1251 texts included): no Unicode conversion.
#include "units/ini/ini_load.h"


#include <fcntl.h>
#include <poll.h>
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
#include <utility>

#include "log/startcfg.h"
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

// "%Y-%m-%d %H.%M.%S" of the local time; 19 characters.
void AppendStamp(std::string& out) {
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32];
  if (localtime_r(&now, &local) == nullptr ||
      strftime(stamp, sizeof(stamp), "%Y-%m-%d %H.%M.%S", &local) == 0) {
    std::strcpy(stamp, "0000-00-00 00.00.00");
  }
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
  // kiv_vm: the program object takes this parse over (TakeStartConfig).
  TheStartConfig().oPath = cfg;
  TheStartConfig().poCfg = std::move(parsed);
#endif
}

SLogger::SLogger(const char* pcFName, bool fClear) : pvSelfForCheck(this) { open(pcFName, fClear); }

SLogger::~SLogger() {
  pvSelfForCheck = nullptr;
  close();
}

void SLogger::open(const char* pcFName, bool fClear) {
  close();
  if (pcFName == nullptr || *pcFName == '\0') return;
  const std::string name = pcFName;
  oFLockN = name + ".lck";
  oFName = name;
  if (name == "stdout") {
    OpenStdout();
    return;
  }
#if KIV_LOG_ROTATES
  RotateIfTooBig(name);
#endif
  const int fd = OpenNamed(name, fClear);
  if (fd >= 0 && AdoptNamed(fd)) iOutFd = fd;
}

bool SLogger::AdoptNamed(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Without the object it names, no line could tell it from the program's.
    CloseKeepingErrno(fd);
    return false;
  }
  fMayBreak.store(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode), std::memory_order_relaxed);
  oOutId.ullDev = static_cast<unsigned long long>(st.st_dev);
  oOutId.ullIno = static_cast<unsigned long long>(st.st_ino);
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
  if (!ObjectOf(fd, &oOutId)) {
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
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  poId->ullDev = static_cast<unsigned long long>(st.st_dev);
  poId->ullIno = static_cast<unsigned long long>(st.st_ino);
  return true;
}

int SLogger::LiveFd(ObjectId* poId) {
  std::lock_guard<std::mutex> guard(oFdMutex);
  int fd = iOutFd.load(std::memory_order_relaxed);
  if (fd >= 0 && !Names(fd, oOutId)) fd = Recover(fd);
  if (poId != nullptr) *poId = oOutId;
  return fd;
}

int SLogger::Recover(int iLost) {
  // The number is the program's now (or nobody's): it is neither written nor closed.
  int fd = -1;
  std::string why;
  if (fStdoutLog) {
    if (!Names(STDOUT_FILENO, oOutId)) {
      why = "standard output is no longer the log's";
    } else {
      fd = TakeStdout();
      const int err = errno;
      // Descriptor 1 may have changed in between: only the log's object will do.
      if (fd >= 0 && !Names(fd, oOutId)) {
        ::close(fd);
        fd = -1;
        why = "standard output is no longer the log's";
      } else if (fd < 0) {
        why = std::string("standard output cannot be taken again (") + std::strerror(err) + ")";
      }
    }
  } else {
    fd = OpenNamed(oFName, false);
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
                   oFLockN.c_str(), HolderOf(oFLockN), MonotonicMs() - start);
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
  remflock(oFLockN.c_str());
}

void SLogger::close() {
  EndStall("still held at close");
  EndWriteStall("still full at close");
  const int fd = iOutFd.exchange(-1, std::memory_order_relaxed);
  // A number the program has closed and perhaps used again is not the log's to close.
  if (fd >= 0 && Names(fd, oOutId)) ::close(fd);
  oOutId = ObjectId();
  fLostNoted = false;
  fStdoutLog = false;
  fOwnDescription = false;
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
  long long wait_from = 0;
  const LockTake take = TakeLineLock(&wait_from);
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
  long long deadline = write_from + static_cast<long long>(ulHeldLockWaitMs);
  {
    std::lock_guard<std::mutex> guard(oStallMutex);
    // A reader that has stopped: no wait until a line goes through again.
    if (oWriteStall.fOn) deadline = write_from;
  }
  // Checked last, right before the write: the program may close and reuse the number.
  ObjectId id;
  const int out = LiveFd(&id);
  if (out < 0) {
    if (locked) remflock(oFLockN.c_str());
    return;
  }
  // The program's buffered output goes first only into the file the log opened: descriptor
  // 1 may have become a pipe whose reader is gone.
  const bool flush = fFlushStdio && Names(STDOUT_FILENO, id);
  size_t sent = 0;
  int err = 0;
  const LineWrite result = PutLine(out, line, deadline, flush, &sent, &err);
  if (locked) remflock(oFLockN.c_str());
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
    std::lock_guard<std::mutex> guard(oStallMutex);
    if (oWriteStall.fOn) {
      ++oWriteStall.ulMissed;
      return;
    }
    oWriteStall.fOn = true;
    oWriteStall.llSince = llWaitFrom;
    oWriteStall.ulMissed = 1;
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

SLogger::LockTake SLogger::TakeLineLock(long long* pllStart) {
  const long long start = MonotonicMs();
  *pllStart = start;
  // A fault already noted is not waited on again: one try, then the line goes out.
  const bool noted = iLockFault.load(std::memory_order_relaxed) != 0;
  const unsigned long lasting_ms = std::min(kLastingFaultMs, ulLockWaitMs);
  for (;;) {
    int why = 0;
    const LockTake take = PollLock(start, ulHeldLockWaitMs, &why);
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

bool SLogger::LockFileIdOf(const std::string& name, LockFileId* poId) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) return false;
  poId->ullDev = static_cast<unsigned long long>(st.st_dev);
  poId->ullIno = static_cast<unsigned long long>(st.st_ino);
  poId->llMtimeSec = static_cast<long long>(st.st_mtim.tv_sec);
  poId->lMtimeNsec = static_cast<long>(st.st_mtim.tv_nsec);
  return true;
}

SLogger::LockTake SLogger::PollLock(long long llStart, unsigned long ulHeldMs, int* piWhy) {
  long pause_us = kFirstPollUs;
  for (;;) {
    const int rc = tryflockr(oFLockN.c_str(), piWhy);
    if (rc == 0) {
      EndStall("free again");  // had again: a stall, if any, is over
      return LockTake::kHeld;
    }
    if (rc != 2) return LockTake::kWithout;
    // Another writer holds it. Who, matters only once there is a stall or the wait is over.
    bool stalled;
    {
      std::lock_guard<std::mutex> guard(oStallMutex);
      stalled = oStall.fOn;
    }
    const bool over = MonotonicMs() - llStart >= static_cast<long long>(ulHeldMs);
    if (stalled || over) {
      LockFileId id;
      const bool known = LockFileIdOf(oFLockN, &id);
      bool changed = false;
      {
        std::lock_guard<std::mutex> guard(oStallMutex);
        if (oStall.fOn) {
          // The stalled holder still has it: no wait.
          if (known && id == oStall.oId) return LockTake::kStalled;
          changed = true;
        } else if (over && known) {
          oStall.fOn = true;
          oStall.oId = id;
          oStall.llSince = llStart;
          oStall.ulMissed = 0;
          return LockTake::kStalled;
        }
      }
      if (changed) {
        // The stalled holder has let it go: the new one gets a wait of its own.
        EndStall("free again");
        llStart = MonotonicMs();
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
    std::lock_guard<std::mutex> guard(oStallMutex);
    // A stall that ended meanwhile still cost this line: it is noted on its own.
    if (oStall.fOn) {
      first = oStall.ulMissed++ == 0;
      since = oStall.llSince;
    }
  }
  if (!first) return;
  const std::string tag = LineTag(pccTagFrom);
  AppendToFLog(nullptr,
               "Can`t lock '%s' - skip block log: held by %s for %lld ms; line not logged: "
               "level %d%s%s",
               oFLockN.c_str(), HolderOf(oFLockN), MonotonicMs() - since, lvl,
               tag.empty() ? "" : " ", tag.c_str());
}

bool SLogger::TakeStall(LockStall* poStall, LockStall* poEnded) {
  std::lock_guard<std::mutex> guard(oStallMutex);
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
