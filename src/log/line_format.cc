#include "log/line_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "units/base/fork_mutex.h"
#include "units/base/own_pid.h"
#include "units/base/sigpipe_guard.h"
#include "units/files/file_io.h"

namespace kiv_log {

namespace {

// Never destroyed: lines and notes may come from static destructors, and a library unloaded
// and loaded again must not lose it.
ForkMutex& StampMutex() {
  alignas(ForkMutex) static unsigned char storage[sizeof(ForkMutex)];
  static ForkMutex* mutex = new (storage) ForkMutex();
  return *mutex;
}

// Made as the program or library loads: a first stamp on a thread while another forks would
// leave the child waiting on its half-made guard for good.
[[maybe_unused]] ForkMutex& kStampMutexAtLoad = StampMutex();

}  // namespace

void AppendStamp(std::string& out) {
  time_t now = time(nullptr);
  struct tm local;
  char stamp[32];
  bool made;
  {
    std::lock_guard<ForkMutex> guard(StampMutex());
    made = localtime_r(&now, &local) != nullptr &&
           strftime(stamp, sizeof(stamp), "%Y-%m-%d %H.%M.%S", &local) != 0;
  }
  if (!made) std::strcpy(stamp, "0000-00-00 00.00.00");
  out += stamp;
}

void AppendWriter(std::string& out, unsigned pid, int iLoggerLevel, int iLineLevel) {
  char writer[64];
  if (iLoggerLevel > kLongFormMaxLevel) {
    std::snprintf(writer, sizeof(writer), " {%08X} : ", pid);
  } else {
    std::snprintf(writer, sizeof(writer), " {%08X} L[%d:%d] : ", pid, iLoggerLevel, iLineLevel);
  }
  out += writer;
}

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

std::string LineTag(const char* from) {
  if (from == nullptr || from[0] != '[') return std::string();
  for (size_t i = 1; i < kMaxTag && from[i] != '\0'; ++i) {
    const unsigned char c = static_cast<unsigned char>(from[i]);
    if (c == ']') return i > 1 ? std::string(from, i + 1) : std::string();
    if (std::isalnum(c) == 0 && std::strchr("_:.-", c) == nullptr) break;
  }
  return std::string();
}

bool AppendNoteLine(const char* pccFile, const std::string& text) {
  std::string line;
  AppendStamp(line);
  char writer[32];
  std::snprintf(writer, sizeof(writer), " {%08X} : ", static_cast<unsigned>(OwnPid()));
  line += writer;
  AppendEscaped(line, text.data(), text.size());
  line += "\r\n";
  // As fopen "a" makes it, but an open that never waits (a FIFO in its place).
  kiv_files::Fd file(::open(pccFile != nullptr ? pccFile : "kiv_expt.log",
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

bool Note(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = FormatV(fmt, args);
  va_end(args);
  return AppendNoteLine(nullptr, text);
}

}  // namespace kiv_log
