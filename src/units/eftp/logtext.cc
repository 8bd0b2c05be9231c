/*
 * Makes message bytes fit for a log line: each byte below 0x20, and 0x7F, becomes "{x", two
 * upper-case hex digits and "}" (0x0A gives "{x0A}"); every other byte is copied as it is.
 */
#include "units/eftp/logtext.h"

tString EFTPLogText(const void* pvData, size_t lLen) {
  static const char kHex[] = "0123456789ABCDEF";
  const tByte* pb = static_cast<const tByte*>(pvData);
  tString oOut;
  if (pb == nullptr) return oOut;
  oOut.reserve(lLen);
  for (size_t i = 0; i < lLen; ++i) {
    const tByte b = pb[i];
    if (b >= 0x20 && b != 0x7F) {
      oOut.push_back(static_cast<char>(b));
    } else {
      oOut += "{x";
      oOut.push_back(kHex[b >> 4]);
      oOut.push_back(kHex[b & 0xF]);
      oOut.push_back('}');
    }
  }
  return oOut;
}
