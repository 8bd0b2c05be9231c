// A fresh directory per test under TMPDIR (or /tmp), removed with everything in it when the
// object goes: the one temporary directory of the C++ tests.
//
// The path is resolved (no symbolic links in it), so tests may compare it with paths the
// system under test builds. Empty when the directory could not be made (ok() tells).
#pragma once

#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace kiv_test {

class TempDir {
 public:
  explicit TempDir(const std::string& oPrefix = "kiv_") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + oPrefix + "XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) return;
    char resolved[PATH_MAX];
    oPath = realpath(pattern.c_str(), resolved) != nullptr ? resolved : pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!oPath.empty()) std::filesystem::remove_all(oPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !oPath.empty(); }
  // The directory without a "/" at its end.
  const std::string& path() const { return oPath; }
  // The directory with a "/" at its end, as the system's home and work paths are written.
  std::string Path() const { return oPath + "/"; }
  // A name inside the directory.
  std::string File(const std::string& oName) const { return oPath + "/" + oName; }
  std::string file(const std::string& oName) const { return File(oName); }
  std::string operator/(const std::string& oName) const { return File(oName); }

 private:
  std::string oPath;
};

}  // namespace kiv_test
