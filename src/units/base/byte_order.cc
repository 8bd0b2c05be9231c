/*
 * Copies single bytes, 16-bit and 32-bit values and byte strings, reversing the byte order of the
 * 16-bit and 32-bit values for MemoryMotorola through one helper. That helper stages the bytes in
 * a local buffer, so the source and the destination may overlap or be the same. truetype picks the
 * copy by size, and carememcpy bounds a copy by the smaller of two lengths.
 */
#include "units/base/byte_order.h"

#include <cstring>

namespace {

// Copies n bytes (n <= 4), reversed for MemoryMotorola; a null source reverses pcTo in place.
void CopyOrdered(unsigned char* pcTo, const unsigned char* pcFrom, unsigned n, Memory oMem) {
  unsigned char tmp[4];
  // Staging in tmp first lets the reversal read pcTo while writing it. A null source stages pcTo
  // itself, so MemoryMotorola reverses in place: {0x12,0x34} becomes {0x34,0x12}.
  std::memcpy(tmp, pcFrom != nullptr ? pcFrom : pcTo, n);
  if (oMem == MemoryMotorola) {
    for (unsigned i = 0; i < n; ++i) pcTo[i] = tmp[n - 1 - i];
  } else if (pcFrom != nullptr) {
    std::memcpy(pcTo, tmp, n);
  }
}

}  // namespace

unsigned char truebyte(unsigned char* pcTo, const unsigned char* pcFrom, Memory) {
  if (pcTo == nullptr) return 0;
  const unsigned char before = *pcTo;
  if (pcFrom != nullptr) *pcTo = *pcFrom;
  return before;
}

unsigned short trueword(unsigned char* pcTo, const unsigned char* pcFrom, Memory oMem) {
  if (pcTo == nullptr) return 0;
  unsigned short before;
  // The old value is read bytewise before CopyOrdered overwrites it, which avoids an unaligned
  // read of pcTo.
  std::memcpy(&before, pcTo, sizeof before);
  CopyOrdered(pcTo, pcFrom, 2, oMem);
  return before;
}

unsigned int truedword(unsigned char* pcTo, const unsigned char* pcFrom, Memory oMem) {
  if (pcTo == nullptr) return 0;
  unsigned int before;
  std::memcpy(&before, pcTo, sizeof before);
  CopyOrdered(pcTo, pcFrom, 4, oMem);
  return before;
}

unsigned char* truememory(unsigned char* pcTo, const unsigned char* pcFrom, unsigned long size,
                          Memory) {
  if (pcTo != nullptr && pcFrom != nullptr && size != 0) std::memmove(pcTo, pcFrom, size);
  return pcTo;
}

bool truetype(unsigned char* pcTo, const unsigned char* pcFrom, unsigned long size, Memory oMem) {
  switch (size) {
    case 1: truebyte(pcTo, pcFrom, oMem); return true;
    case 2: trueword(pcTo, pcFrom, oMem); return true;
    case 4: truedword(pcTo, pcFrom, oMem); return true;
    // False tells the caller that no byte order was applied.
    default: truememory(pcTo, pcFrom, size, oMem); return false;
  }
}

void* carememcpy(void* dbuf, unsigned long dlen, const void* sbuf, unsigned long slen) {
  // The copy takes the smaller length: dlen 8 and slen 20 copy 8 bytes.
  const unsigned long n = dlen < slen ? dlen : slen;
  if (dbuf != nullptr && sbuf != nullptr && n != 0) std::memmove(dbuf, sbuf, n);
  return dbuf;
}
