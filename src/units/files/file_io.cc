#include "units/files/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kiv_files {

Fd::~Fd() { Close(); }

bool Fd::Close() {
  if (fd_ < 0) return true;
  const int rc = close(fd_);
  fd_ = -1;
  return rc == 0;
}

bool ReadAt(int fd, void* buf, size_t len, off_t pos) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    const ssize_t n = pread(fd, p, len, pos);
    if (n < 0 && errno == EINTR) continue;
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
  bool ok = len == 0 || WriteAt(fd, data, len, 0);
  if (ok) {
    do {
      rc = ftruncate(fd, static_cast<off_t>(len));
    } while (rc != 0 && errno == EINTR);
    ok = rc == 0;
  }
  return owned.Close() && ok;
}

off_t RegularFileSize(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace kiv_files
