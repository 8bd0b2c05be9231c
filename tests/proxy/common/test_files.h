// A temporary directory per test, removed with everything in it when the test ends.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace kiv_test {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/kiv_s7_XXXXXX";
    if (mkdtemp(&pattern[0]) != nullptr) oPath = pattern + "/";
  }
  ~TempDir() {
    if (!oPath.empty()) RemoveTree(oPath.substr(0, oPath.size() - 1));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, ending in "/".
  const std::string& Path() const { return oPath; }
  std::string operator/(const std::string& oName) const { return oPath + oName; }

 private:
  static void RemoveTree(const std::string& oDir) {
    if (DIR* d = opendir(oDir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string p = oDir + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
          RemoveTree(p);
        else
          unlink(p.c_str());
      }
      closedir(d);
    }
    rmdir(oDir.c_str());
  }
  std::string oPath;
};

inline std::string ReadFile(const std::string& oName) {
  std::ifstream in(oName, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& oName, const std::string& oData) {
  std::ofstream out(oName, std::ios::binary | std::ios::trunc);
  out.write(oData.data(), static_cast<std::streamsize>(oData.size()));
}

inline bool FileExists(const std::string& oName) {
  struct stat st;
  return lstat(oName.c_str(), &st) == 0;
}

inline long long FileSize(const std::string& oName) {
  struct stat st;
  return stat(oName.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// CRC-16 of the store files computed bit by bit: every message bit is shifted into the register
// (polynomial 0x1021, most significant bit first, seed 0). An independent check of the table
// form; "123456789" gives 0xBEEF.
inline unsigned short BitCrc16(const std::string& oData) {
  unsigned crc = 0;
  auto feed = [&crc](unsigned char b) {
    for (int i = 7; i >= 0; --i) {
      const unsigned top = crc & 0x8000;
      crc = ((crc << 1) | ((b >> i) & 1)) & 0xFFFF;
      if (top) crc ^= 0x1021;
    }
  };
  for (unsigned char c : oData) feed(c);
  return static_cast<unsigned short>(crc);
}

}  // namespace kiv_test
