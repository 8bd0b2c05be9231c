// Pieces shared by the pipe tests.
#pragma once

#include <string>

#include "units/proc/pipe_frame.h"
#include "units/proc/pipes.h"

inline std::string Frame(const std::string& data) {
  unsigned char head[3];
  PipeFrameHead(static_cast<uint16_t>(data.size()), head);
  return std::string(reinterpret_cast<char*>(head), 3) + data + "\x17";
}

// Data of n bytes with the block mark spread through it.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
  for (size_t i = 0; i < n; i += 97) s[i] = '\x17';
  if (n > 0) s[n - 1] = '\x17';
  return s;
}

// A parent side and, in the same process, the child side imported from its handle text.
struct PipePair {
  PipePair() {
    ok = parent.Open() && child.Import(parent.Export());
  }
  bool ok = false;
  UnnamedPipes parent;
  UnnamedPipes child;
};

inline std::string ReadOne(UnnamedPipes& p, UnnamedPipes::tBType type, int room = 16384) {
  std::string buf(static_cast<size_t>(room), '\0');
  int n = p.ReadBlock(&buf[0], room, type);
  return buf.substr(0, static_cast<size_t>(n < 0 ? 0 : n));
}
