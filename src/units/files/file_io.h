// Descriptor helpers: an owned descriptor, whole reads and writes at a position, the size of
// a regular file, reading a configuration file without waiting, and replacing a small file's
// content. Used by the CRC and record files, the store's index, the launcher, the cash desk's
// session and every configuration read (units/ini/ini_load.h).
//
// Thread-safe: no state.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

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
  // Hands the descriptor over to the caller, who closes it; this object then holds none.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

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

// The reason given for a file that is neither a regular file nor a directory (a FIFO, a
// device, a socket): a value no errno takes. A directory is refused with EISDIR.
constexpr int kErrNotRegular = -1;

// Opens name for reading as a configuration file is opened: without waiting for another
// process (a FIFO in its place, with or without a writer, answers at once) and only when it is
// a regular file (a symbolic link to one is followed). The descriptor (O_CLOEXEC, and
// O_NONBLOCK, which a regular file ignores), owned by the caller; -1 with *piErr (when given)
// set to the open's errno (ENOENT for a missing file, EACCES, ...), EISDIR for a directory or
// kErrNotRegular for anything else that is not a regular file. *piErr is 0 on success.
int OpenRegularFile(const char* name, int* piErr);

// True when iErr is OpenRegularFile's refusal of something that is there but is not a regular
// file (EISDIR, kErrNotRegular): a mistake to name in the log, where a missing file is not.
inline bool NotRegularFile(int iErr) { return iErr == EISDIR || iErr == kErrNotRegular; }

// Reads the whole of the regular file name, opened as OpenRegularFile does, into oData: 0, or
// the reason it was not read, with oData empty: those of OpenRegularFile, EFBIG when it holds
// more than lMax bytes, ENOMEM when its size cannot be had in memory, the read's errno, EIO
// when it shrank while it was read. A file that grows meanwhile is read up to the size it had
// when it was opened.
int ReadRegularFile(const char* name, size_t lMax, std::string& oData);

// The reason of the two above in words: "not a regular file" for kErrNotRegular, the system's
// words (strerror) for an errno.
std::string FileReadFailure(int iErr);

// Makes the file name hold exactly len bytes of data, creating it (mode 0666 less the umask)
// when it is missing: writes over its start, then cuts it to len. Unlike opening it truncated,
// this never cuts a file with data to zero, which on ext4 makes its close start writing it
// back at once (auto_da_alloc: about 0.1 ms on every save of a small file). False on any
// failure, with errno; the file may then hold the old bytes, the new ones or a mix of both,
// where a truncating save could leave it empty.
bool ReplaceContent(const char* name, const void* data, size_t len);

}  // namespace kiv_files
