// CRC-16 (polynomial 0x1021, most significant bit first) and files trailed by their CRC.
//
// flatcrc16 is the direct table form: for each byte b, crc = (crc << 8) ^ table[crc >> 8] ^ b.
// It equals CRC-16/XMODEM of the same bytes followed by two zero bytes; "123456789" gives
// 0xBEEF. The seed continues a CRC over several buffers. No state; any thread.
#pragma once

#include <array>

namespace kiv_detail {
constexpr std::array<unsigned short, 256> MakeCrc16Table() {
  std::array<unsigned short, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<unsigned short>(crc);
  }
  return table;
}
}  // namespace kiv_detail

// The CRC register after shifting byte i through it: 0x0000, 0x1021, 0x2042, 0x3063, ...
inline constexpr std::array<unsigned short, 256> musCrc16Tab = kiv_detail::MakeCrc16Table();

// The CRC of usLen bytes at pvBuf continued from usSeed (0 to start). A null buffer adds nothing.
unsigned short flatcrc16(const void* pvBuf, unsigned short usLen, unsigned short usSeed);

// The CRC register after usCrc has taken ulZeros zero bytes more: flatcrc16 of that many zero
// bytes seeded with usCrc, in time logarithmic in ulZeros. The CRC is linear, so a change of
// some bytes inside a long area moves its CRC by flatcrc16zeros(flatcrc16(old ^ new bytes),
// bytes after them): an area's CRC follows a rewrite without a pass over the whole area.
unsigned short flatcrc16zeros(unsigned short usCrc, unsigned long long ulZeros);

// A CRC function of the form of flatcrc16, as the record files take it.
typedef unsigned short (*tProcCRC)(const void* pvBuf, unsigned short usLen, unsigned short usSeed);

// The CRC (seed 0) of a whole file, or of its first *pclLen bytes when pclLen is given and
// *pclLen is not above the file's size, checked or written by cChck:
//   0  returns the CRC of the bytes;
//   1  the last 2 of the bytes hold the stored CRC (most significant byte first), left out of
//      the computation; returns the CRC when it matches the stored one, else 0;
//   2  appends the CRC at the end of the file and returns it;
//   3  like 1, but writes the CRC over the 2 stored bytes instead of comparing; returns it.
// Returns 0 on every failure: the file cannot be opened (read-only for 0/1, read-write for
// 2/3), no bytes are left to cover, a negative *pclLen, an unknown cChck, a read or write error,
// a mismatch. A sound file can have the CRC 0, so callers that must tell apart pass pfOk: it
// receives true exactly when the call succeeded.
unsigned short truefilecrc16len(const char* pcFile, char cChck, const long* pclLen,
                                bool* pfOk = nullptr);
// truefilecrc16len without a length limit.
unsigned short truefilecrc16(const char* pcFile, char cChck, bool* pfOk = nullptr);
