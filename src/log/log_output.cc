#include "log/log_output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "log/line_format.h"
#include "units/base/sigpipe_guard.h"
#include "units/base/ticks.h"
#include "units/files/nowait_write.h"

namespace kiv_log {

namespace {

// A write made while SIGTTOU is blocked goes through instead of stopping a background writer
// under TOSTOP. Only the calling thread's mask changes, and only for the write.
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

// The named log, opened for writing: non-blocking, and it stays so: a FIFO in the log's place
// must not hold the open (and the library's load) until some process reads it, nor a line for
// longer than its bound once the reader stops reading. A regular file is unaffected.
int OpenNamedFd(const std::string& path, bool fClear) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (fClear ? O_TRUNC : O_APPEND);
  return AboveStandard(::open(path.c_str(), flags, 0640));
}

// A pipe's room comes in pages.
constexpr long long kPipePage = 4096;

}  // namespace

bool LogOutput::OpenNamed(const std::string& oName, const std::string& oPath, bool fClear) {
  Close();
  oName_ = oName;
  oPath_ = oPath;
  const int fd = OpenNamedFd(oPath, fClear);
  if (fd < 0 || !Adopt(fd, true)) return false;
  iOutFd_.store(fd, std::memory_order_relaxed);
  return true;
}

bool LogOutput::Adopt(int fd, bool fOwnDescription) {
  OwnMark mark;
  if (!MakeMark(fd, fOwnDescription, &mark)) {
    // Without its mark, no line could tell this descriptor from the program's.
    CloseKeepingErrno(fd);
    return false;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  fMayBreak_.store(known && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)),
                   std::memory_order_relaxed);
  fPipe_ = known && S_ISFIFO(st.st_mode);
  // A terminal by name (/dev/tty, /dev/pts/N) stops a background writer as standard output
  // does.
  fTerminal_ = known && S_ISCHR(st.st_mode) && isatty(fd) == 1;
  oMark_ = mark;
  return true;
}

bool LogOutput::OpenStdout() {
  Close();
  oName_ = "stdout";
  fStdout_ = true;
  int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) {
    if (errno == EBADF) oNoLogWhy_ = "standard output is closed";
    return false;
  }
  if (!OpenForWriting(fd)) {
    // Every line would fail: no log, said once, instead of a descriptor taken per line.
    ::close(fd);
    oNoLogWhy_ = "standard output is not open for writing";
    errno = EBADF;
    return false;
  }
  struct stat st;
  const bool known = fstat(fd, &st) == 0;
  if (known && S_ISREG(st.st_mode)) {
    fFlushStdio_ = true;
  } else if (known && S_ISSOCK(st.st_mode)) {
    // Its flags untouched: MSG_DONTWAIT and MSG_NOSIGNAL do for each send.
    oWay_ = Way::kSend;
  } else if (known && S_ISCHR(st.st_mode) && isatty(fd) == 1) {
    // A terminal whose output is stopped (XOFF, a window or a remote reader that hangs) holds
    // a blocking write for as long as the stop lasts: only a description of the log's own,
    // non-blocking, keeps the bound.
    int own = -1;
    if (PseudoTerminalMaster(st)) {
      errno = ENXIO;
    } else {
      own = OwnDescriptionOf(fd);
    }
    const int err = errno;
    ::close(fd);
    if (own < 0) {
      oNoLogWhy_ = std::string("standard output is a terminal that cannot be opened again: ") +
                   std::strerror(err);
      errno = err;
      return false;
    }
    fd = own;
    fOwnDescription_ = true;
    fTerminal_ = true;
  } else {
    // A pipe, a device or a kind that cannot be told: its reader may stop or go away.
    fMayBreak_ = true;
    fPipe_ = known && S_ISFIFO(st.st_mode);
    const int own = fPipe_ ? OwnDescriptionOf(fd) : -1;
    if (own >= 0) {
      ::close(fd);
      fd = own;
      fOwnDescription_ = true;
    } else {
      // Another user's pipe, no /proc, or a device: the program's blocking description, never
      // with a write that waits.
      oWay_ = Way::kNoWait;
    }
  }
  if (!MakeMark(fd, fOwnDescription_, &oMark_)) {
    CloseKeepingErrno(fd);
    return false;
  }
  iOutFd_.store(fd, std::memory_order_relaxed);
  return true;
}

int LogOutput::TakeStdout() const {
  if (fOwnDescription_) return OwnDescriptionOf(STDOUT_FILENO);
  return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

void LogOutput::Close() {
  const int fd = iOutFd_.exchange(-1, std::memory_order_relaxed);
  // A number the program has closed and perhaps used again is not the log's to close.
  if (fd >= 0) {
    std::lock_guard<ForkMutex> guard(mutex_);
    if (IsOwn(fd)) ::close(fd);
  }
  oMark_ = OwnMark();
  fLostNoted_ = false;
  oName_.clear();
  oPath_.clear();
  fStdout_ = false;
  fOwnDescription_ = false;
  fTerminal_ = false;
  fFlushStdio_ = false;
  fPipe_ = false;
  oWay_ = Way::kWrite;
  fMayBreak_.store(false, std::memory_order_relaxed);
  fTorn_.store(false, std::memory_order_relaxed);
  iBadRetaken_.store(-1, std::memory_order_relaxed);
  oNoLogWhy_.clear();
}

int LogOutput::Live(ObjectId* poId) {
  std::lock_guard<ForkMutex> guard(mutex_);
  int fd = iOutFd_.load(std::memory_order_relaxed);
  if (fd >= 0 && !IsOwn(fd)) fd = Recover(fd);
  if (poId != nullptr) *poId = oMark_.oObject;
  return fd;
}

int LogOutput::AfterBadDescriptor(int fd) {
  std::lock_guard<ForkMutex> guard(mutex_);
  const int now = iOutFd_.load(std::memory_order_relaxed);
  // Another line has taken the log again meanwhile: its descriptor.
  if (now != fd) return now;
  if (fd == iBadRetaken_.load(std::memory_order_relaxed)) {
    // Taken again for the same failure, and it fails again: given up, once.
    iOutFd_.store(-1, std::memory_order_relaxed);
    Note("Log '%s': descriptor %d cannot be written (%s): nothing is logged", oName_.c_str(), fd,
         std::strerror(EBADF));
    return -1;
  }
  // The program put a descriptor open for reading on its number, with the log's mark after
  // all: given up whatever its mark says.
  const int again = Recover(fd);
  iBadRetaken_.store(again, std::memory_order_relaxed);
  return again;
}

int LogOutput::Recover(int iLost) {
  // The number may be the program's now (or nobody's): it is neither written nor closed. A
  // descriptor of the log's own that only looks changed (the program cleared its close-on-exec
  // flag, say) is left open with it: one for each such change.
  int fd = -1;
  std::string why;
  if (fStdout_) {
    if (!Names(STDOUT_FILENO, oMark_.oObject)) {
      why = "standard output is no longer the log's";
    } else {
      fd = TakeStdout();
      const int err = errno;
      OwnMark mark;
      // Descriptor 1 may have changed in between: only the log's object will do.
      if (fd >= 0 && (!MakeMark(fd, fOwnDescription_, &mark) || mark.oObject != oMark_.oObject)) {
        ::close(fd);
        fd = -1;
        why = "standard output is no longer the log's";
      } else if (fd >= 0 && !OpenForWriting(fd)) {
        ::close(fd);
        fd = -1;
        why = "standard output is not open for writing";
      } else if (fd < 0) {
        why = std::string("standard output cannot be taken again (") + std::strerror(err) + ")";
      } else {
        oMark_ = mark;
      }
    }
  } else {
    fd = OpenNamedFd(oPath_, false);
    if (fd < 0 || !Adopt(fd, true)) {
      why = std::string("it cannot be opened again (") + std::strerror(errno) + ")";
      fd = -1;
    }
  }
  iOutFd_.store(fd, std::memory_order_relaxed);
  if (fd < 0) {
    Note("Log '%s': descriptor %d is no longer the log's; %s: nothing is logged", oName_.c_str(),
         iLost, why.c_str());
  } else if (!fLostNoted_) {
    fLostNoted_ = true;
    Note("Log '%s': descriptor %d is no longer the log's; %s as %d", oName_.c_str(), iLost,
         fStdout_ ? "took standard output again" : "opened again", fd);
  }
  return fd;
}

bool LogOutput::StdoutForChild(int* piFd) {
  *piFd = -1;
  if (!fStdout_) return false;
  *piFd = Live(nullptr);
  return true;
}

bool LogOutput::FlushesStdio(const ObjectId& oId) const {
  // Only into the file the log opened: descriptor 1 may have become a pipe whose reader is
  // gone.
  return fFlushStdio_ && Names(STDOUT_FILENO, oId);
}

long long LogOutput::Room(int fd) const {
  if (!fPipe_) return -1;
  const int size = fcntl(fd, F_GETPIPE_SZ);
  int unread = 0;
  if (size <= 0 || ioctl(fd, FIONREAD, &unread) != 0) return -1;
  // Pages taken by what is unread are full for a writer whatever is left in them: room is the
  // pages free.
  const long long free_pages = size / kPipePage - (unread + kPipePage - 1) / kPipePage;
  return free_pages > 0 ? free_pages * kPipePage : 0;
}

LogOutput::Put LogOutput::PutLine(int fd, const std::string& line, long long llDeadline,
                                  bool fFlush, size_t* plSent, int* piErr) {
  if (fFlush) fflush(stdout);
  SigPipeGuard guard(fMayBreak_.load(std::memory_order_relaxed));
  TerminalStopsBlocked not_stopped(fBlockTerminalStops_ && fTerminal_);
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
        return Put::kNoRoom;
      }
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
      // The program may have closed the number and used it again meanwhile.
      fd = Live(nullptr);
      if (fd < 0) {
        *plSent = sent;
        return Put::kLost;
      }
      continue;
    }
    *piErr = n < 0 ? errno : EIO;
    if (*piErr == EPIPE) guard.NoteBrokenPipe();
    *plSent = sent;
    return Put::kFailed;
  }
  *plSent = sent;
  iBadRetaken_.store(-1, std::memory_order_relaxed);
  return Put::kWritten;
}

ssize_t LogOutput::WriteSome(int fd, const char* data, size_t len) {
  switch (oWay_) {
    case Way::kSend:
      return ::send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Way::kNoWait:
      if (fKernelNoWait_.load(std::memory_order_relaxed)) {
        const ssize_t n = kiv_files::WriteNoWait(fd, data, len);
        if (n >= 0 || errno != EOPNOTSUPP) return n;
        fKernelNoWait_.store(false, std::memory_order_relaxed);
      }
      return kiv_files::WriteWhenRoom(fd, data, len);
    case Way::kWrite:
      break;
  }
  return ::write(fd, data, len);
}

}  // namespace kiv_log
