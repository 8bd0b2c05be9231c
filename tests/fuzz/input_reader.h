// Reads a fuzz target's input a byte, or a run of bytes, at a time: past its end every byte
// reads 0 and every run is short, so a target never reads outside its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzing {

struct EventReader {
  const uint8_t* p = nullptr;
  size_t n = 0;
  size_t at = 0;
  bool More() const { return at < n; }
  int Byte() { return at < n ? p[at++] : 0; }
  std::string Bytes(size_t count) {
    if (count > n - at) count = n - at;
    std::string s(reinterpret_cast<const char*>(p + at), count);
    at += count;
    return s;
  }
};

}  // namespace fuzzing
