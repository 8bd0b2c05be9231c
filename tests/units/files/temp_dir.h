// A fresh directory per test (testutil/temp_dir.h) and file helpers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "testutil/temp_dir.h"

using kiv_test::TempDir;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates or truncates the file; write errors are not reported.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// access with F_OK follows symbolic links, so a dangling link counts as absent.
inline bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
