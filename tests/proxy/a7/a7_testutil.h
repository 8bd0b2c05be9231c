// Small helpers of the A7 tests: reading and writing tree values, placing fields in records.
#pragma once

#include <string>

#include "units/tree/squeezet.h"

namespace a7test {

// 15 March 2024, 09:30:00: in a reference number the year digit 4, day 075 and hour 09.
constexpr char kStamp[] = "20240315093000";

// Bytes from hexadecimal text.
inline std::string Unhex(const std::string& h) {
  std::string o;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    o += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return o;
}

// The byte string at path, or "<none>" (a long or branch: "<other>").
inline std::string Text(const SqueezeT& t, const char* path) {
  std::string v;
  const tDataType d = t.GetData(t.Find(path), &v);
  if (d == eDTnull) return "<none>";
  return d == eDTpdata || d == eDTpempel ? v : "<other>";
}

// The long at path, or -999 when there is none.
inline long Long(const SqueezeT& t, const char* path) {
  long v = -999;
  return t.GetLong(t.Find(path), v) == eDTlong ? v : -999;
}

inline void Put(SqueezeT& t, const char* path, const std::string& v) {
  t.PutData(path, v.data(), v.size());
}

// Writes text left-aligned and blank-filled into rec at pos (from 1).
inline void Place(std::string& rec, size_t pos, size_t width, const std::string& text) {
  std::string f = text.substr(0, width);
  f.resize(width, ' ');
  rec.replace(pos - 1, width, f);
}

inline std::string Blanks(size_t n) { return std::string(n, ' '); }

}  // namespace a7test
