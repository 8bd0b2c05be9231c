#include "units/crypto/crc16.h"

#include <fcntl.h>

#include "units/base/byte_order.h"
#include "units/files/file_io.h"

using kiv_files::Fd;
using kiv_files::ReadAt;
using kiv_files::WriteAt;

unsigned short flatcrc16(const void* pvBuf, unsigned short usLen, unsigned short usSeed) {
  const unsigned char* p = static_cast<const unsigned char*>(pvBuf);
  unsigned crc = usSeed;
  for (unsigned i = 0; p != nullptr && i < usLen; ++i)
    crc = ((crc << 8) & 0xFFFF) ^ musCrc16Tab[crc >> 8] ^ p[i];
  return static_cast<unsigned short>(crc);
}

namespace {

// A linear map of the 16-bit CRC register: the images of its 16 unit vectors.
struct tCrc16Map {
  unsigned short mus[16];
};

unsigned short Apply(const tCrc16Map& oM, unsigned short usV) {
  unsigned short r = 0;
  for (int i = 0; i < 16; ++i)
    if ((usV >> i) & 1) r ^= oM.mus[i];
  return r;
}

}  // namespace

unsigned short flatcrc16zeros(unsigned short usCrc, unsigned long long ulZeros) {
  // One zero byte, then its square, fourth power, ...: one application per set bit of ulZeros.
  tCrc16Map oStep;
  for (int i = 0; i < 16; ++i) {
    const unsigned s = 1u << i;
    oStep.mus[i] = static_cast<unsigned short>(((s << 8) & 0xFFFF) ^ musCrc16Tab[s >> 8]);
  }
  unsigned short v = usCrc;
  while (ulZeros != 0) {
    if (ulZeros & 1) v = Apply(oStep, v);
    ulZeros >>= 1;
    if (ulZeros == 0) break;
    tCrc16Map oSq;
    for (int i = 0; i < 16; ++i) oSq.mus[i] = Apply(oStep, oStep.mus[i]);
    oStep = oSq;
  }
  return v;
}

unsigned short truefilecrc16len(const char* pcFile, char cChck, const long* pclLen, bool* pfOk) {
  if (pfOk != nullptr) *pfOk = false;
  if (pcFile == nullptr || cChck < 0 || cChck > 3) return 0;
  const bool write = cChck >= 2;
  const bool trailed = cChck == 1 || cChck == 3;
  // O_NONBLOCK: a FIFO under this name must not block the open; it is refused below.
  Fd fd(open(pcFile, (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK));
  const off_t size = fd.get() >= 0 ? kiv_files::RegularFileSize(fd.get()) : -1;
  if (size < 0) return 0;
  off_t len = size;
  if (pclLen != nullptr) {
    if (*pclLen < 0) return 0;
    if (*pclLen <= len) len = static_cast<off_t>(*pclLen);
  }
  const off_t covered = trailed ? len - 2 : len;
  if (covered <= 0) return 0;

  unsigned short crc = 0;
  unsigned char block[8192];
  for (off_t pos = 0; pos < covered;) {
    const size_t n = static_cast<size_t>(covered - pos < off_t{sizeof block} ? covered - pos
                                                                             : off_t{sizeof block});
    if (!ReadAt(fd.get(), block, n, pos)) return 0;
    crc = flatcrc16(block, static_cast<unsigned short>(n), crc);
    pos += static_cast<off_t>(n);
  }

  unsigned char stored[2];
  trueword(stored, reinterpret_cast<const unsigned char*>(&crc), oMemoryCurrent);
  if (cChck == 1) {
    unsigned char found[2];
    if (!ReadAt(fd.get(), found, 2, covered)) return 0;
    if (found[0] != stored[0] || found[1] != stored[1]) return 0;
  } else if (cChck == 2) {
    if (!WriteAt(fd.get(), stored, 2, size)) return 0;
  } else if (cChck == 3) {
    // The slot is the one a check with the same length reads; only then do 3 and 1 agree.
    if (!WriteAt(fd.get(), stored, 2, covered)) return 0;
  }
  if (write && !fd.Close()) return 0;
  if (pfOk != nullptr) *pfOk = true;
  return crc;
}

unsigned short truefilecrc16(const char* pcFile, char cChck, bool* pfOk) {
  return truefilecrc16len(pcFile, cChck, nullptr, pfOk);
}
