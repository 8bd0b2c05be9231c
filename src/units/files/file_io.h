// Descriptor helpers: an owned descriptor, whole reads and writes at a position, the size of
// a regular file, and replacing a small file's content. Used by the CRC and record files, the
// store's index, the launcher and the cash desk's session.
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

// Makes the file name hold exactly len bytes of data, creating it (mode 0666 less the umask)
// when it is missing: writes over its start, then cuts it to len. Unlike opening it truncated,
// this never cuts a file with data to zero, which on ext4 makes its close start writing it
// back at once (auto_da_alloc: about 0.1 ms on every save of a small file). False on any
// failure, with errno; the file may then hold the old bytes, the new ones or a mix of both,
// where a truncating save could leave it empty.
bool ReplaceContent(const char* name, const void* data, size_t len);

}  // namespace kiv_files
