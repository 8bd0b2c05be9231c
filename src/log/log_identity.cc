/*
 * Tells a descriptor of the log's own from one the program later put on the same number. ObjectOf
 * reads the object's device, inode and birth time; MakeMark records that object together with a
 * mark set on the descriptor, and HasMark checks the mark first, then the object. The remaining
 * functions are small descriptor helpers used while opening and taking back the log.
 */
#include "log/log_identity.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "units/files/file_io.h"

namespace kiv_log {

bool ObjectOf(int fd, ObjectId* poId) {
  if (fd < 0) return false;
  *poId = ObjectId();
  // Where the kernel has statx, the birth time comes in the same call; a file system without
  // one (pipes, terminals, some file systems) leaves it out.
  static std::atomic<bool> fStatx{true};
  // Starts true and turns false only on ENOSYS or EPERM; from then on every call uses fstat, which
  // leaves fBirth false. Any other statx failure returns false and keeps statx for later calls.
  if (fStatx.load(std::memory_order_relaxed)) {
    struct statx stx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &stx) == 0) {
      poId->ullDev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
      poId->ullIno = stx.stx_ino;
      // Without a birth time the fields stay zero with fBirth false, so only device and inode
      // decide.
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

bool Names(int fd, const ObjectId& oId) {
  ObjectId oNow;
  return ObjectOf(fd, &oNow) && oNow == oId;
}

bool IsCloexec(int fd) {
  const int fd_flags = fcntl(fd, F_GETFD);
  return fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0;
}

bool OpenForWriting(int fd) {
  const int status = fcntl(fd, F_GETFL);
  return status >= 0 && (status & O_ACCMODE) != O_RDONLY;
}

namespace {

// The status flags a mark of kind kFlags keeps; -1 when fd is closed or not close-on-exec.
int CloexecStatus(int fd) {
  if (!IsCloexec(fd)) return -1;
  const int status = fcntl(fd, F_GETFL);
  return status < 0 ? -1 : status & (O_ACCMODE | O_APPEND | O_NONBLOCK);
}

}  // namespace

bool MakeMark(int fd, bool fOwnDescription, OwnMark* poMark) {
  OwnMark mark;
  // Every descriptor of the log's is close-on-exec.
  mark.iStatus = CloexecStatus(fd);
  if (mark.iStatus < 0 || !ObjectOf(fd, &mark.oObject)) return false;
  mark.oKind = fOwnDescription ? MarkKind::kFlags : MarkKind::kCloexec;
  // kSignal only when F_SETSIG succeeds and reads back kMarkSignal; otherwise an own description
  // stays kFlags, with iStatus holding its flags.
  if (fOwnDescription && fcntl(fd, F_SETSIG, kMarkSignal) == 0 &&
      fcntl(fd, F_GETSIG) == kMarkSignal) {
    mark.oKind = MarkKind::kSignal;
  }
  *poMark = mark;
  return true;
}

bool HasMark(int fd, const OwnMark& oMark) {
  if (fd < 0) return false;
  switch (oMark.oKind) {
    case MarkKind::kSignal:
      if (fcntl(fd, F_GETSIG) != kMarkSignal) return false;
      break;
    case MarkKind::kCloexec:
      if (!IsCloexec(fd)) return false;
      break;
    case MarkKind::kFlags:
      // Any change to close-on-exec, access mode, O_APPEND or O_NONBLOCK since marking fails the
      // check.
      if (CloexecStatus(fd) != oMark.iStatus) return false;
      break;
  }
  return Names(fd, oMark.oObject);
}

int AboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  // low closes fd when it goes out of scope: for fd 1, a duplicate at 3 or above is returned and 1
  // is closed, even when the duplicate fails (-1).
  kiv_files::Fd low(fd);
  return fcntl(low.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

int OwnDescriptionOf(int fd) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // A failed open gives -1, which AboveStandard returns unchanged.
  return AboveStandard(::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

bool PseudoTerminalMaster(const struct stat& st) {
  return major(st.st_rdev) == 5 && minor(st.st_rdev) == 2;
}

void CloseKeepingErrno(int fd) {
  const int err = errno;
  ::close(fd);
  errno = err;
}

}  // namespace kiv_log
