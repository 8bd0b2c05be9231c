/*
 * strlenmask walks name and mask together in a single forward pass and reports how far each got.
 * strmask accepts when the name is used up and only '*' remains of the mask.
 */
#include "units/base/wildcard.h"

#include <cstring>

int strlenmask(const char* pcStr, const char* pcMask, int* piMl) {
  const char* str = pcStr != nullptr ? pcStr : "";
  const char* mask = pcMask != nullptr ? pcMask : "";
  size_t s = 0;
  size_t m = 0;
  while (str[s] != '\0' && mask[m] != '\0') {
    if (mask[m] == '*') {
      const char c = mask[m + 1];
      if (c == '\0') {
        s = std::strlen(str);
        ++m;
        break;
      }
      // A c found right here consumes '*' and c together. Otherwise the name is skipped to the
      // first c and only '*' is consumed, so c is compared next.
      if (str[s] == c) {
        ++s;
        m += 2;
      } else {
        while (str[s] != '\0' && str[s] != c) ++s;
        ++m;
      }
    } else if (mask[m] == str[s] || mask[m] == '?') {
      ++s;
      ++m;
    } else {
      break;
    }
  }
  if (piMl != nullptr) *piMl = static_cast<int>(m);
  return static_cast<int>(s);
}

bool strmask(const char* pcStr, const char* pcMask) {
  int used = 0;
  const size_t matched = static_cast<size_t>(strlenmask(pcStr, pcMask, &used));
  // Example: "abc.txt" against "*.txt": the '*' skips to s 3, then ".txt" matches up to 7, the
  // whole name.
  if (matched != (pcStr != nullptr ? std::strlen(pcStr) : 0)) return false;
  for (const char* rest = pcMask != nullptr ? pcMask + used : ""; *rest != '\0'; ++rest)
    if (*rest != '*') return false;
  return true;
}
