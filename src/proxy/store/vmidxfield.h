// tVMIdxField: one record of a terminal's transaction index.
//
// The record is 44 bytes in the file, written and read field by field (never as a packed
// struct), so the layout does not depend on the compiler:
//   bytes  0-19  oHash           key of the transaction (SHA-1 digest)
//   bytes 20-27  oData.ulStatus  transaction type and its marks, least significant byte first
//   bytes 28-35  oData.ulExLen   length of the stored tree image, least significant byte first
//   bytes 36-43  oData.ulNum     record number from 1, least significant byte first
// Plain value type; any thread may use its own copies.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint64_t tStoreHul;

struct tVMIdxField {
  static constexpr size_t kBytes = 44;     // size of a record in the file
  static constexpr size_t kKeyBytes = 20;  // the key is the record's first 20 bytes

  uint8_t oHash[kKeyBytes] = {};
  struct tData {
    tStoreHul ulStatus = 0;
    tStoreHul ulExLen = 0;
    tStoreHul ulNum = 0;
  } oData;

  // Writes the 44 file bytes of the record to pbOut.
  void Pack(uint8_t* pbOut) const;
  // Takes the record from 44 file bytes; every byte pattern is a valid record.
  void Unpack(const uint8_t* pbIn);
};
