/*
 * Wraps POSIX descriptor calls so callers get whole-buffer positioned reads and writes, retries
 * after EINTR, and an owning Fd that closes on every return path. OpenRegularFile checks the
 * opened file's type with fstat. ReadRegularFile builds on it: it sizes its string from that
 * status, then reads in one loop. FileReadFailure turns the resulting error codes into words.
 */
#include "units/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>

namespace kiv_files {

Fd::~Fd() { Close(); }

bool Fd::Close() {
  if (fd_ < 0) return true;
  const int rc = close(fd_);
  // fd_ becomes -1 even when close fails, since retrying close on the same number could close a
  // descriptor opened meanwhile elsewhere.
  fd_ = -1;
  return rc == 0;
}

bool ReadAt(int fd, void* buf, size_t len, off_t pos) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = pread(fd, p, len, pos);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file before len was reached; failing instead of looping keeps a
    // short file from spinning this for ever.
    if (n <= 0) return false;
    p += n;
    pos += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAt(int fd, const void* buf, size_t len, off_t pos) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    const ssize_t n = pwrite(fd, p, len, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    pos += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReplaceContent(const char* name, const void* data, size_t len) {
  if (name == nullptr || (data == nullptr && len > 0)) {
    errno = EINVAL;
    return false;
  }
  int fd;
  do {
    fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  Fd owned(fd);
  int rc;
  // An empty replacement skips the write, so a null data is never passed; ftruncate alone then
  // empties the file.
  bool ok = len == 0 || WriteAt(fd, data, len, 0);
  if (ok) {
    do {
      rc = ftruncate(fd, static_cast<off_t>(len));
    } while (rc != 0 && errno == EINTR);
    ok = rc == 0;
  }
  // Close runs even after a failed write so the descriptor is not leaked, and its result counts
  // because a deferred write error can surface only there.
  return owned.Close() && ok;
}

off_t RegularFileSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

int OpenRegularFile(const char* name, int* piErr) {
  int iErr = 0;
  int fd = -1;
  if (name == nullptr) {
    iErr = EINVAL;
  } else {
    // O_NONBLOCK: the open of a FIFO would otherwise wait for a writer, for ever if none comes.
    do {
      fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    struct stat st {};
    if (fd < 0) {
      iErr = errno;
    } else if (fstat(fd, &st) != 0) {
      iErr = errno;
    } else if (!S_ISREG(st.st_mode)) {
      iErr = S_ISDIR(st.st_mode) ? EISDIR : kErrNotRegular;
    }
    // Only failures after a successful open arrive holding a descriptor; resetting fd keeps the
    // -1-with-iErr contract.
    if (iErr != 0 && fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
  if (piErr != nullptr) *piErr = iErr;
  return fd;
}

int ReadRegularFile(const char* name, size_t lMax, std::string& oData) {
  oData.clear();
  int iErr = 0;
  Fd file(OpenRegularFile(name, &iErr));
  if (file.get() < 0) return iErr;
  // Opened as a regular file: -1 only when its status cannot be had.
  const off_t lSize = RegularFileSize(file.get());
  // errno 0 is mapped to EIO so that a failure is never returned as 0, which means success.
  if (lSize < 0) return errno != 0 ? errno : EIO;
  // lSize is non-negative here, so the unsigned cast compares it with lMax without sign problems.
  if (static_cast<unsigned long long>(lSize) > lMax) return EFBIG;
  try {
    oData.resize(static_cast<size_t>(lSize));
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::length_error&) {
    return ENOMEM;
  }
  size_t lGot = 0;
  // Loops over short reads, e.g. a 10-byte file delivered as 6 then 4 bytes ends after two calls.
  while (lGot < oData.size()) {
    const ssize_t n = read(file.get(), &oData[lGot], oData.size() - lGot);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      iErr = n < 0 ? errno : EIO;
      oData.clear();
      return iErr;
    }
    lGot += static_cast<size_t>(n);
  }
  return 0;
}

std::string FileReadFailure(int iErr) {
  // kErrNotRegular is not an errno, so strerror_r would give no meaningful words for it.
  if (iErr == kErrNotRegular) return "not a regular file";
  char mcBuf[128] = {};
  // The GNU strerror_r: its result may or may not be the buffer.
  return strerror_r(iErr, mcBuf, sizeof mcBuf);
}

}  // namespace kiv_files
