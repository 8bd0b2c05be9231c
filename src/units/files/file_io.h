// Descriptor helpers: an owned descriptor, whole reads and writes at a position, and the
// size of a regular file. Used by the CRC and record files, the store's index and the
// launcher.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace kiv_files {

// Owns a descriptor and closes it on every path; Close() reports the close's own result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; false when close failed (a delayed write error). Later calls return true.
  bool Close();

 private:
  int fd_;
};

// Reads exactly len bytes at pos (retrying after signals); false on an error or end of file.
bool ReadAt(int fd, void* buf, size_t len, off_t pos);
// Writes exactly len bytes at pos; false on an error.
bool WriteAt(int fd, const void* buf, size_t len, off_t pos);
// The size of the open file, or -1 when it cannot be read or is not a regular file (a FIFO or
// a device could block or never end).
off_t RegularFileSize(int fd);

}  // namespace kiv_files
