#include "units/files/nowait_write.h"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kiv_files {

ssize_t WriteNoWait(int fd, const void* data, size_t len) {
#ifdef RWF_NOWAIT
  struct iovec piece = {const_cast<void*>(data), len};
  const ssize_t n = pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
  // A kernel without pwritev2 at all is one that cannot be told either.
  if (n < 0 && errno == ENOSYS) errno = EOPNOTSUPP;
  return n;
#else
  (void)fd;
  (void)data;
  (void)len;
  errno = EOPNOTSUPP;
  return -1;
#endif
}

ssize_t WriteWhenRoom(int fd, const void* data, size_t len) {
  pollfd look = {fd, POLLOUT, 0};
  const int ready = poll(&look, 1, 0);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  // POLLOUT, or an error or hang-up that the write itself will name (EPIPE for a pipe whose
  // reader is gone). A pipe shows POLLOUT while one page of it is free, and no more than
  // PIPE_BUF bytes ever need more than that page.
  return write(fd, data, std::min<size_t>(len, PIPE_BUF));
}

}  // namespace kiv_files
