#include "units/files/flock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "units/base/fork_mutex.h"
#include "units/base/own_pid.h"
#include "units/files/paths.h"

namespace {

constexpr mode_t kLockFileMode = 0660;

struct HeldLock {
  std::string name;
  int fd;
  dev_t dev;
  ino_t ino;
  // The process that took it. A child made by fork() inherits the table and copies of its
  // descriptors, but none of the locks: they stay the taker's.
  pid_t taker;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when st is the status of the file lock was taken on.
bool IsLockedFile(const HeldLock& lock, const struct stat& st) {
  return lock.dev == st.st_dev && lock.ino == st.st_ino;
}

// The descriptors of the locks this process holds. A lock can be released on another
// thread than the one that took it (the cash desk may call in on any thread), so the table
// is keyed by name, not by thread. In a child made by fork() the entries it inherited are
// its parent's (or an earlier taker's): they answer for nothing but the copy of the
// descriptor.
class HeldLocks {
 public:
  void Add(const HeldLock& lock) {
    std::lock_guard<ForkMutex> guard(mutex_);
    held_.push_back(lock);
  }
  // Takes out the entry for name, preferring the one whose file the name names now: one this
  // process took (fOwn), or one it inherited.
  bool Take(const std::string& name, const struct stat* current, bool fOwn, HeldLock* out) {
    const pid_t self = OwnPid();
    std::lock_guard<ForkMutex> guard(mutex_);
    size_t pick = held_.size();
    for (size_t i = 0; i < held_.size(); ++i) {
      if (held_[i].name != name || (held_[i].taker == self) != fOwn) continue;
      if (pick == held_.size()) pick = i;
      if (current != nullptr && IsLockedFile(held_[i], *current)) {
        pick = i;
        break;
      }
    }
    if (pick == held_.size()) return false;
    *out = held_[pick];
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(pick));
    // With no lock held the table keeps no memory, so that unloading the library (which
    // never destroys the table) loses none.
    if (held_.empty()) std::vector<HeldLock>().swap(held_);
    return true;
  }
  bool Holds(const std::string& name) {
    const pid_t self = OwnPid();
    std::lock_guard<ForkMutex> guard(mutex_);
    for (const HeldLock& lock : held_) {
      if (lock.name == name && lock.taker == self) return true;
    }
    return false;
  }
  // A close-on-exec duplicate of the descriptor held for name, made under the table's lock so
  // that a release on another thread cannot close it in between; -1 when none is held.
  int Dup(const std::string& name, const struct stat* current) {
    const pid_t self = OwnPid();
    std::lock_guard<ForkMutex> guard(mutex_);
    const HeldLock* pick = nullptr;
    for (const HeldLock& lock : held_) {
      if (lock.name != name || lock.taker != self) continue;
      if (pick == nullptr) pick = &lock;
      if (current != nullptr && IsLockedFile(lock, *current)) {
        pick = &lock;
        break;
      }
    }
    return pick == nullptr ? -1 : fcntl(pick->fd, F_DUPFD_CLOEXEC, 0);
  }

 private:
  // Enlisted with every fork-safe mutex of the process: a child forked while another thread
  // is inside the table (taking or releasing a lock, a log line's included) never finds it
  // held for good.
  ForkMutex mutex_;
  std::vector<HeldLock> held_;
};

HeldLocks& Table() {
  // Never destroyed: locks may be released from static destructors of other objects. It lives
  // in static storage rather than on the heap, so that a cash desk that unloads the library
  // does not lose it.
  alignas(HeldLocks) static unsigned char storage[sizeof(HeldLocks)];
  static HeldLocks* table = new (storage) HeldLocks();
  return *table;
}

// Made as the program or library loads: a first lock taken on a thread while another forks
// would leave the child waiting on its half-made guard for good.
[[maybe_unused]] HeldLocks& kTableAtLoad = Table();

int LockRetrying(int fd, int op) {
  int rc;
  do {
    rc = flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// errno tells why on false (0 for a write that took nothing).
bool WriteAll(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = pwrite(fd, data + done, len - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Bounds the start-overs of putflock when the file keeps being replaced under it; each
// start-over means another holder made progress, so this is never reached in practice.
constexpr int kMaxStartOvers = 100000;

// A lock file this process has just made gets mode 0660 (the umask may have taken the
// group's bits) and its directory's group, so that any user of that group can take it over
// once it is left behind. Failures only leave the file as it was made.
void OpenToTheGroup(int fd, const char* pccName) { ShareWithDirGroup(fd, pccName, kLockFileMode); }

// Every open of a lock file is non-blocking: a FIFO in its place would otherwise hold the
// opener until some other process opens its other end. On a regular file the flag changes
// nothing.
constexpr int kOpenFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opens the lock file for writing, making it when absent; -1 with errno on failure.
int OpenLockFile(const char* pccName) {
  for (;;) {
    int fd = open(pccName, O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, kLockFileMode);
    if (fd >= 0) {
      OpenToTheGroup(fd, pccName);
      return fd;
    }
    if (errno == EINTR) continue;
    if (errno != EEXIST) return -1;
    fd = open(pccName, O_WRONLY | kOpenFlags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // Removed by its holder in between: make it again.
  }
}

// The text's write failed for lack of space: the flock is held all the same.
bool LackOfSpace(int err) { return err == ENOSPC || err == EDQUOT; }

// The longest word for the next holder a lock file keeps (see flock.h).
constexpr size_t kMaxExtra = 4096;

// The holder's text: "<pid>\r\n<fd>", and "\r\n<extra>" when there is word to keep.
std::string HolderText(int fd, const std::string& extra) {
  char text[48];
  std::snprintf(text, sizeof(text), "%d\r\n%d", static_cast<int>(OwnPid()), fd);
  return extra.empty() ? std::string(text) : std::string(text) + "\r\n" + extra;
}

// The word left after the holder's text in the lock file held (size bytes, its status held):
// read through a descriptor of its own, since the lock's is write-only (a FIFO in a lock
// file's place must fail its open as it always has); "" when none or unreadable.
std::string ExtraOf(const char* pccName, const struct stat& held) {
  if (held.st_size <= 0) return std::string();
  std::string text(std::min<size_t>(static_cast<size_t>(held.st_size), kMaxExtra + 64), '\0');
  const int fd = open(pccName, O_RDONLY | kOpenFlags);
  if (fd < 0) return std::string();
  struct stat st;
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && SameFile(st, held)) {
    do {
      n = pread(fd, &text[0], text.size(), 0);
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
  if (n <= 0) return std::string();
  text.resize(static_cast<size_t>(n));
  const size_t first = text.find("\r\n");
  const size_t second = first == std::string::npos ? first : text.find("\r\n", first + 2);
  if (second == std::string::npos) return std::string();
  return text.substr(second + 2, kMaxExtra);
}

// Writes text over the whole file fd; 0, or the errno of the failure. The file's time becomes
// now either way: it tells how long its holder has held it. Written first and cut to its
// length after, never cut to nothing first: on ext4 a truncate to zero followed by a write
// makes close start writeback (auto_da_alloc), which costs milliseconds per lock.
int WriteText(int fd, const std::string& text, off_t size) {
  int iWhy = 0;
  if (!WriteAll(fd, text.data(), text.size())) {
    iWhy = errno != 0 ? errno : EIO;
    // No half-written text: as little as before, or nothing.
    if (ftruncate(fd, 0) != 0) {
      // left as it is
    }
    futimens(fd, nullptr);
  } else if (size > static_cast<off_t>(text.size()) &&
             ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    iWhy = errno;
  }
  return iWhy;
}

// fWait false: a lock another holder has is not waited for (result 2, errno EWOULDBLOCK).
// *poExtra (when given): the word the file held for its next holder, kept in it.
int TakeLockFile(const char* pccFLockN, bool fWait, int* piWhy, std::string* poExtra) {
  if (pccFLockN == nullptr || *pccFLockN == '\0') {
    *piWhy = EINVAL;
    return 1;
  }
  for (int attempt = 0; attempt < kMaxStartOvers; ++attempt) {
    int fd = OpenLockFile(pccFLockN);
    if (fd < 0) {
      *piWhy = errno;
      return 1;
    }
    if (LockRetrying(fd, fWait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
      *piWhy = errno;
      close(fd);
      return !fWait && *piWhy == EWOULDBLOCK ? 2 : 1;
    }
    // The previous holder removes the file before unlocking: a lock won on a file that the
    // name no longer names is worthless, so start over on the new file.
    struct stat held, named;
    if (fstat(fd, &held) != 0) {
      *piWhy = errno;
      close(fd);
      return 1;
    }
    if (lstat(pccFLockN, &named) != 0 || !SameFile(held, named)) {
      close(fd);
      continue;
    }
    const std::string extra = ExtraOf(pccFLockN, held);
    const int iWhy = WriteText(fd, HolderText(fd, extra), held.st_size);
    if (iWhy != 0 && !LackOfSpace(iWhy)) {
      LockRetrying(fd, LOCK_UN);
      close(fd);
      *piWhy = iWhy;
      return -1;
    }
    Table().Add(HeldLock{pccFLockN, fd, held.st_dev, held.st_ino, OwnPid()});
    if (poExtra != nullptr) *poExtra = extra;
    *piWhy = iWhy;
    return 0;
  }
  *piWhy = EAGAIN;
  return 1;
}

// Takes out an entry for pccFLockN that this process inherited through fork() and closes its
// copy of the descriptor: the lock belongs to the open file description, which its taker
// still holds, so neither the lock nor the file changes. A descriptor number that no longer
// names the locked file (this process closed its copy and the number went elsewhere) is left
// open. False when no such entry was there.
bool DropInherited(const char* pccFLockN, const struct stat* poNamed) {
  HeldLock lock;
  if (!Table().Take(pccFLockN, poNamed, false, &lock)) return false;
  struct stat st;
  if (fstat(lock.fd, &st) == 0 && IsLockedFile(lock, st)) close(lock.fd);
  return true;
}

// Takes out this process's own entry for pccFLockN, with the file the name names now
// (*pfExists, *poNamed); false when this process holds no such lock (an inherited copy of
// its descriptor is closed then, as remflock does).
bool TakeOwnHeld(const char* pccFLockN, struct stat* poNamed, bool* pfExists, HeldLock* poLock) {
  if (pccFLockN == nullptr) return false;
  *pfExists = lstat(pccFLockN, poNamed) == 0;
  if (Table().Take(pccFLockN, *pfExists ? poNamed : nullptr, true, poLock)) return true;
  DropInherited(pccFLockN, *pfExists ? poNamed : nullptr);
  return false;
}

}  // namespace

int putflock(const char* pccFLockN) { return putflockr(pccFLockN, nullptr); }

int putflockr(const char* pccFLockN, int* piWhy) {
  int iWhy = 0;
  const int rc = TakeLockFile(pccFLockN, true, &iWhy, nullptr);
  if (piWhy != nullptr) *piWhy = iWhy;
  return rc;
}

int tryflockr(const char* pccFLockN, int* piWhy) { return tryflockx(pccFLockN, piWhy, nullptr); }

int tryflockx(const char* pccFLockN, int* piWhy, std::string* poExtra) {
  int iWhy = 0;
  if (poExtra != nullptr) poExtra->clear();
  const int rc = TakeLockFile(pccFLockN, false, &iWhy, poExtra);
  if (piWhy != nullptr) *piWhy = iWhy;
  return rc;
}

int remflockx(const char* pccFLockN, const std::string& oExtra) {
  if (oExtra.empty()) return remflock(pccFLockN);
  struct stat named;
  bool exists = false;
  HeldLock lock;
  if (!TakeOwnHeld(pccFLockN, &named, &exists, &lock)) return -1;
  int rc = -1;
  struct stat held;
  if (exists && IsLockedFile(lock, named) && fstat(lock.fd, &held) == 0) {
    // Left in place for the next holder, which takes the lock on this very file.
    rc = WriteText(lock.fd, HolderText(lock.fd, oExtra.substr(0, kMaxExtra)), held.st_size) == 0
             ? 0 : -1;
  }
  close(lock.fd);
  return rc;
}

int remflock(const char* pccFLockN) {
  if (pccFLockN == nullptr) return -1;
  struct stat named;
  bool exists = lstat(pccFLockN, &named) == 0;
  HeldLock lock;
  if (Table().Take(pccFLockN, exists ? &named : nullptr, true, &lock)) {
    int rc = -1;
    // Removing first, while the lock is still held, leaves waiters on a file that no name
    // names any more; they notice and start over on a new one.
    if (exists && IsLockedFile(lock, named)) {
      rc = unlink(pccFLockN) == 0 ? 0 : -1;
    }
    close(lock.fd);
    return rc;
  }
  // Taken by the process this one was forked from: that process's to release.
  if (DropInherited(pccFLockN, exists ? &named : nullptr)) return -1;
  // Not ours: remove it only when nobody holds it.
  if (!exists) return -1;
  int fd = open(pccFLockN, O_RDONLY | kOpenFlags);
  if (fd < 0) return -1;
  int rc = -1;
  struct stat held;
  if (LockRetrying(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
      lstat(pccFLockN, &named) == 0 && SameFile(held, named)) {
    rc = unlink(pccFLockN) == 0 ? 0 : -1;
  }
  close(fd);
  return rc;
}

namespace {

// Reads at most iMax bytes from the start of the file at pccName (not through a symbolic
// link) into pcOut; their number, or -1 when it cannot be read. *poSt gets the file's status.
ssize_t ReadStart(const char* pccName, char* pcOut, size_t iMax, struct stat* poSt) {
  const int fd = open(pccName, O_RDONLY | kOpenFlags);
  if (fd < 0) return -1;
  ssize_t n = -1;
  if (fstat(fd, poSt) == 0 && S_ISREG(poSt->st_mode)) {
    do {
      n = pread(fd, pcOut, iMax, 0);
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
  return n;
}

}  // namespace

int unflock(const char* pccFLockN, tFlockMark* poMark) {
  struct stat named;
  bool exists = false;
  HeldLock lock;
  if (!TakeOwnHeld(pccFLockN, &named, &exists, &lock)) return -1;
  int rc = -1;
  if (exists && IsLockedFile(lock, named)) {
    // Read while still held: nobody else writes it now.
    tFlockMark mark;
    struct stat st;
    const ssize_t n = ReadStart(pccFLockN, mark.text, sizeof(mark.text), &st);
    if (n >= 0 && IsLockedFile(lock, st)) {
      mark.dev = lock.dev;
      mark.ino = lock.ino;
      mark.len = static_cast<size_t>(n);
      if (poMark != nullptr) *poMark = mark;
      rc = 0;
    } else {
      // Unreadable: a mark it could never match again would read as a hand-over; the file
      // goes as remflock would remove it.
      unlink(pccFLockN);
    }
  }
  close(lock.fd);
  return rc;
}

bool flockmoved(const char* pccFLockN, const tFlockMark& oMark) {
  if (pccFLockN == nullptr) return false;
  char text[sizeof(oMark.text) + 1];
  struct stat st;
  const ssize_t n = ReadStart(pccFLockN, text, sizeof(text), &st);
  if (n < 0) {
    // Gone is moved; a file that is there but cannot be read (no longer a regular file, say)
    // is not the one left.
    return true;
  }
  return st.st_dev != oMark.dev || st.st_ino != oMark.ino ||
         static_cast<size_t>(n) != oMark.len || std::memcmp(text, oMark.text, oMark.len) != 0;
}

int dupflock(const char* pccFLockN) {
  if (pccFLockN == nullptr) return -1;
  struct stat named;
  const bool exists = lstat(pccFLockN, &named) == 0;
  return Table().Dup(pccFLockN, exists ? &named : nullptr);
}

bool ownflock(const char* pccFLockN) {
  return pccFLockN != nullptr && Table().Holds(pccFLockN);
}

bool isflock(const char* pccFLockN) {
  if (pccFLockN == nullptr) return false;
  int fd = open(pccFLockN, O_RDWR | kOpenFlags);
  if (fd < 0) return errno != ENOENT;
  bool held = LockRetrying(fd, LOCK_SH | LOCK_NB) != 0;
  close(fd);
  return held;
}
