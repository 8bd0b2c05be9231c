/*
 * Builds and reads the 14-byte EFTP header. EFTPMakeHeader appends the work id, the padded
 * terminal id, the length field and the data to a string the caller owns. EFTPParsDLen turns a
 * received length field back into a byte count, and it tells the text form from the raw form by
 * the field's first byte.
 */
#include "units/eftp/header.h"

#include "units/base/numbers.h"

const char mcUncId[kEFTPTidLen] = {'?', '?', '?', '?', '?', '?', '?', '?', '?', '?'};

namespace {

const char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

tLen EFTPMakeHeader(tString& oMsg, tEFTPWorkId oWId, const tString* poId, const tString* poData) {
  const tLen lData = poData != nullptr ? poData->size() : 0;
  if (lData > kEFTPMaxData) return 0;
  if (poId != nullptr && poId->size() > kEFTPTidLen) return 0;

  oMsg.reserve(oMsg.size() + kEFTPHeaderLen + lData);
  // Only the low 16 bits go on the wire, so a variant such as eEFTPwidPrLast goes out as plain
  // "32".
  const uint32_t wire = static_cast<uint32_t>(oWId) & 0xFFFF;
  oMsg.push_back(static_cast<char>(wire >> 8));
  oMsg.push_back(static_cast<char>(wire & 0xFF));

  if (poId != nullptr && !poId->empty()) {
    // An id of "1234" becomes "0000001234". The size check above keeps this pad count from
    // wrapping below zero.
    oMsg.append(kEFTPTidLen - poId->size(), '0');
    oMsg.append(*poId);
  } else {
    oMsg.append(mcUncId, kEFTPTidLen);
  }

  // A length of 26 is written as the text "1A", and a length of 300 as the raw bytes 0x01 0x2C.
  if (lData <= 254) {
    oMsg.push_back(kHexUpper[lData >> 4]);
    oMsg.push_back(kHexUpper[lData & 0xF]);
  } else {
    oMsg.push_back(static_cast<char>(lData >> 8));
    oMsg.push_back(static_cast<char>(lData & 0xFF));
  }
  if (lData != 0) oMsg.append(*poData);
  return oMsg.size();
}

tLen EFTPParsDLen(const tByte* pbCmd, tLen lD, char* poFind) {
  if (poFind != nullptr) *poFind = 0;
  if (pbCmd == nullptr || lD == 0) return 0;

  if (pbCmd[0] >= 0x30) {
    // Text: the first run of hex digits of either case within the field.
    char fFound = 0;
    const tLen lValue = GetNumbers(pbCmd, lD, IsTo, 16, &fFound, nullptr);
    if (!fFound) return 0;
    if (poFind != nullptr) *poFind = 1;
    return lValue;
  }

  if (lD < 2) return 0;
  if (poFind != nullptr) *poFind = 1;
  // The raw bytes 0x01 0x2C read back as 1*256+44 = 300.
  return static_cast<tLen>(pbCmd[0]) * 256 + pbCmd[1];
}
