// A temporary directory per test (testutil/temp_dir.h) and file helpers.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "testutil/temp_dir.h"

namespace kiv_test {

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
