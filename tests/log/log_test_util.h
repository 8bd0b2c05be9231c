// Shared pieces of the logger tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cctype>
#include <string>
#include <vector>

#include "units/files/temp_dir.h"

// " {%08X}" of this process.
inline std::string PidTag(pid_t pid = getpid()) {
  char tag[32];
  std::snprintf(tag, sizeof(tag), "{%08X}", static_cast<unsigned>(pid));
  return tag;
}

// The lines of a log, each without its CR LF; a last piece without CR LF is kept as it is
// (and then fails every line check).
inline std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// True when text begins with a stamp "%Y-%m-%d %H.%M.%S" and goes on exactly with rest.
inline bool StampThen(const std::string& text, const std::string& rest) {
  static const char kShape[] = "dddd-dd-dd dd.dd.dd";
  const size_t n = sizeof(kShape) - 1;
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == kShape[i];
    if (!ok) return false;
  }
  return text.compare(n, std::string::npos, rest) == 0;
}

// True when the line is a stamp, " {<8 upper-case hex digits>}" and then rest.
inline bool StampAnyPidThen(const std::string& line, const std::string& rest) {
  if (line.size() < 30 || line.compare(19, 2, " {") != 0 || line[29] != '}') return false;
  for (size_t i = 21; i < 29; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(line[i])) || std::islower(static_cast<unsigned char>(line[i]))) {
      return false;
    }
  }
  return StampThen(line.substr(0, 19) + line.substr(30), rest);
}

// Runs the body in a working directory of its own, so the emergency log lands there.
class InDir {
 public:
  explicit InDir(const std::string& dir) {
    if (getcwd(old_, sizeof(old_)) == nullptr) old_[0] = '\0';
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~InDir() {
    if (old_[0] != '\0' && chdir(old_) != 0) std::perror("chdir");
  }
  bool ok() const { return ok_; }

 private:
  char old_[4096];
  bool ok_ = false;
};
