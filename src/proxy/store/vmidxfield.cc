/*
 * Converts a transaction index record to and from its 44 file bytes: the 20-byte key is copied
 * unchanged, then the three 64-bit fields follow at offsets 20, 28 and 36, least significant byte
 * first.
 */
#include "proxy/store/vmidxfield.h"

#include <cstring>

namespace {

void PutLE64(uint8_t* pb, uint64_t v) {
  for (int i = 0; i < 8; ++i) pb[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLE64(const uint8_t* pb) {
  uint64_t v = 0;
  // Starts at the last byte and shifts it up, so pb[0] ends lowest: bytes 01 02 then zeros give
  // 0x0201.
  for (int i = 7; i >= 0; --i) v = (v << 8) | pb[i];
  return v;
}

}  // namespace

void tVMIdxField::Pack(uint8_t* pbOut) const {
  std::memcpy(pbOut, oHash, kKeyBytes);
  PutLE64(pbOut + 20, oData.ulStatus);
  PutLE64(pbOut + 28, oData.ulExLen);
  PutLE64(pbOut + 36, oData.ulNum);
}

void tVMIdxField::Unpack(const uint8_t* pbIn) {
  std::memcpy(oHash, pbIn, kKeyBytes);
  oData.ulStatus = GetLE64(pbIn + 20);
  oData.ulExLen = GetLE64(pbIn + 28);
  oData.ulNum = GetLE64(pbIn + 36);
}
