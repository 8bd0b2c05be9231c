/*
 * Keeps an index of fixed-size records in one file: the records back to back, then a two-byte
 * CRC16 trailer, high byte first, over all record bytes; an empty file has no trailer. Open checks
 * the length and trailer and reads every record into memory, so Find, Read and Peek never touch
 * the file, while ReWrite and DropLast change both the file and the copy. oDataEnd is the byte
 * length of the records, and -1 marks a closed or failed index. After a failed write, every call
 * but Close and Open refuses until Open runs again. Find and Read share the byte cursor oPos, and
 * record numbers start at 1.
 */
#include "proxy/store/fhasheap.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "log/slogger.h"
#include "units/crypto/crc16.h"
#include "units/files/file_io.h"

namespace kiv_store {

namespace {

// flatcrc16 takes at most 65535 bytes per call; longer areas are fed in pieces.
uint16_t CrcOver(const uint8_t* pb, size_t n, uint16_t usSeed) {
  // Pieces of 32768 bytes stay under that limit. Each piece continues from the CRC of the piece
  // before, so the result equals one pass.
  uint16_t crc = usSeed;
  while (n > 0) {
    const size_t part = n < 32768 ? n : 32768;
    crc = flatcrc16(pb, static_cast<unsigned short>(part), crc);
    pb += part;
    n -= part;
  }
  return crc;
}


}  // namespace

// nRec is the record size, and nKey is the number of leading record bytes that Find compares.
RecordIndexFile::RecordIndexFile(size_t nRecBytes, size_t nKeyBytes)
    : nRec(nRecBytes), nKey(nKeyBytes) {}

RecordIndexFile::~RecordIndexFile() { Close(); }

void RecordIndexFile::Close() {
  if (iFd >= 0) close(iFd);
  iFd = -1;
  oFieldsN = 0;
  oDataEnd = -1;
  oPos = 0;
  usCrc = 0;
  oRecs.clear();
  oRecs.shrink_to_fit();
  oFName.clear();
}

bool RecordIndexFile::Open(const char* pccName) {
  Close();
  if (pccName == nullptr || *pccName == '\0') return false;
  oFName = pccName;
  // A missing file is created empty, which opens as an index of no records.
  iFd = open(pccName, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (iFd < 0) {
    KIV_LOG(kLogError, "[VMstoreH] cannot open %s: %s", pccName, std::strerror(errno));
    Close();
    return false;
  }
  struct stat st;
  if (fstat(iFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    KIV_LOG(kLogError, "[VMstoreH] %s is not a regular file", pccName);
    Close();
    return false;
  }
  const int64_t len = st.st_size;
  if (len == 0) {
    oDataEnd = 0;
    return true;
  }
  // Example with 16-byte records: a 50-byte file has a 48-byte area, which is three records. A
  // file of 1 or 2 bytes is refused, since an empty index has no trailer.
  const int64_t area = len - 2;
  if (area <= 0 || area % static_cast<int64_t>(nRec) != 0 ||
      area / static_cast<int64_t>(nRec) > kMaxRecords) {
    KIV_LOG(kLogError, "[VMstoreH] %s is damaged: length %lld", pccName, static_cast<long long>(len));
    Close();
    return false;
  }
  std::vector<uint8_t> file(static_cast<size_t>(len));
  if (!kiv_files::ReadAt(iFd, file.data(), file.size(), 0)) {
    KIV_LOG(kLogError, "[VMstoreH] cannot read %s", pccName);
    Close();
    return false;
  }
  const uint16_t stored = static_cast<uint16_t>((file[area] << 8) | file[area + 1]);
  const uint16_t crc = CrcOver(file.data(), static_cast<size_t>(area), 0);
  if (crc != stored) {
    KIV_LOG(kLogError, "[VMstoreH] %s is damaged: check sum %04X, trailer %04X", pccName, crc, stored);
    Close();
    return false;
  }
  // Drops the trailer bytes and moves the records into oRecs without copying them.
  file.resize(static_cast<size_t>(area));
  oRecs.swap(file);
  usCrc = crc;
  oDataEnd = area;
  oFieldsN = area / static_cast<int64_t>(nRec);
  return true;
}


void RecordIndexFile::Fail() {
  KIV_LOG(kLogError, "[VMstoreH] write of %s failed: %s", oFName.c_str(), std::strerror(errno));
  oDataEnd = -1;
}

// An n from 1 to the record count rewrites that record; any other n, 0 or negative included,
// appends. Returns the record's number, or -1.
RecordIndexFile::tPos RecordIndexFile::ReWrite(const uint8_t* pbRec, tPos n) {
  if (oDataEnd < 0) return -1;
  if (n >= 1 && n <= oFieldsN) {
    const int64_t off = (n - 1) * static_cast<int64_t>(nRec);
    if (!kiv_files::WriteAt(iFd, pbRec, nRec, off)) {
      Fail();
      return -1;
    }
    // The CRC follows the change alone (it is linear): a pass over the whole area at every
    // rewrite made an end of day, which rewrites every record, quadratic in the records.
    std::vector<uint8_t> oDelta(nRec);
    for (size_t k = 0; k < nRec; ++k) oDelta[k] = static_cast<uint8_t>(oRecs[off + k] ^ pbRec[k]);
    // nAfter counts the record bytes behind the changed record: rewriting record 2 of three
    // 16-byte records gives 16.
    const size_t nAfter = oRecs.size() - static_cast<size_t>(off) - nRec;
    usCrc = static_cast<uint16_t>(usCrc ^ flatcrc16zeros(CrcOver(oDelta.data(), nRec, 0), nAfter));
    // The copy comes after the delta, because the delta needs the old bytes.
    std::memcpy(oRecs.data() + off, pbRec, nRec);
    if (!Sign(false)) {
      Fail();
      return -1;
    }
    oPos = off + static_cast<int64_t>(nRec);
    return n;
  }
  // oDataEnd is left as it is, so the index stays usable.
  if (oFieldsN >= kMaxRecords) return -1;  // full: a refusal, not a failure of the file
  // The new record goes over the old trailer and the new trailer follows it: one write.
  std::vector<uint8_t> out(pbRec, pbRec + nRec);
  const uint16_t crc = CrcOver(pbRec, nRec, usCrc);
  out.push_back(static_cast<uint8_t>(crc >> 8));
  out.push_back(static_cast<uint8_t>(crc));
  if (!kiv_files::WriteAt(iFd, out.data(), out.size(), oDataEnd)) {
    // errno is kept across ftruncate and Sign so that Fail logs the error of the write itself.
    const int iErr = errno;
    // Put the old end back so that the records already stored stay readable.
    if (ftruncate(iFd, oDataEnd) == 0 && oDataEnd > 0) Sign(true);
    errno = iErr;
    Fail();
    return -1;
  }
  oRecs.insert(oRecs.end(), pbRec, pbRec + nRec);
  usCrc = crc;
  oDataEnd += static_cast<int64_t>(nRec);
  ++oFieldsN;
  oPos = oDataEnd;
  return oFieldsN;
}

bool RecordIndexFile::Sign(bool /*fAppend*/) {
  if (iFd < 0 || oDataEnd < 0) return false;
  if (oDataEnd == 0) return true;  // an empty index has no trailer
  const uint8_t mb[2] = {static_cast<uint8_t>(usCrc >> 8), static_cast<uint8_t>(usCrc)};
  return kiv_files::WriteAt(iFd, mb, 2, oDataEnd);
}

bool RecordIndexFile::DropLast() {
  if (oDataEnd < 0 || oFieldsN == 0) return false;
  const int64_t end = oDataEnd - static_cast<int64_t>(nRec);
  oRecs.resize(static_cast<size_t>(end));
  // A full pass over the remaining records, unlike ReWrite.
  usCrc = CrcOver(oRecs.data(), oRecs.size(), 0);
  oDataEnd = end;
  --oFieldsN;
  if (oPos > oDataEnd) oPos = oDataEnd;
  // The new trailer is written over the first bytes of the dropped record, and then the file is
  // cut two bytes after it. An emptied index is cut to nothing.
  if (!Sign(false) || ftruncate(iFd, end == 0 ? 0 : end + 2) != 0) {
    Fail();
    return false;
  }
  return true;
}

RecordIndexFile::tPos RecordIndexFile::Find(const void* pvKey, long lLen, int oType) {
  if (pvKey == nullptr || lLen != static_cast<long>(nKey) || oDataEnd <= 0) return -1;
  const bool fBack = (oType & eFindBack) != 0;
  const bool fFwd = (oType & eFindFwd) != 0;
  if (!fBack && !fFwd) return -1;
  // Without eFindNew the search resumes from oPos, so repeated calls give further matches. With
  // both directions set, backward wins.
  if (oType & eFindNew) oPos = fBack ? oDataEnd : 0;
  const int64_t rec = static_cast<int64_t>(nRec);
  for (;;) {
    if (oPos % rec != 0 || oPos < 0 || oPos > oDataEnd) return -1;
    int64_t at;
    if (fBack) {
      if (oPos == 0) return -1;
      at = oPos - rec;
      oPos = at;
    } else {
      if (oPos + rec > oDataEnd) return -1;
      at = oPos;
      oPos = at + rec;
    }
    // Example: three 16-byte records searched backward from new. oPos is 48, so the record at 32
    // is checked first; a match there returns 3 and leaves oPos at 32.
    if (std::memcmp(oRecs.data() + at, pvKey, nKey) == 0) return at / rec + 1;
  }
}

RecordIndexFile::tPos RecordIndexFile::Read(uint8_t* pbRec, tPos n) {
  const int64_t rec = static_cast<int64_t>(nRec);
  if (oDataEnd < 0 || n < 0 || n > oFieldsN) return -1;
  // With n 0, Read reads the record at the cursor and leaves the cursor at that record's start.
  // After a forward Find, which leaves the cursor past the match, it reads the record after the
  // match; after a backward Find, it reads the match itself.
  const int64_t at = n >= 1 ? (n - 1) * rec : oPos;
  if (at < 0 || at % rec != 0 || at + rec > oDataEnd) return -1;
  std::memcpy(pbRec, oRecs.data() + at, nRec);
  oPos = at;
  return at / rec + 1;
}

// Moves no cursor and refuses record 0.
bool RecordIndexFile::Peek(uint8_t* pbRec, tPos n) const {
  if (oDataEnd < 0 || n < 1 || n > oFieldsN) return false;
  std::memcpy(pbRec, oRecs.data() + (n - 1) * static_cast<int64_t>(nRec), nRec);
  return true;
}

bool RecordIndexFile::Check() {
  if (iFd < 0 || oDataEnd < 0) return false;
  struct stat st;
  if (fstat(iFd, &st) != 0) return false;
  if (oDataEnd == 0) return st.st_size == 0;
  // Checks the file on disk, not the copy in memory: the length must be the records plus two, and
  // the stored trailer must match the CRC of the records read back.
  if (st.st_size != oDataEnd + 2) return false;
  std::vector<uint8_t> file(static_cast<size_t>(st.st_size));
  if (!kiv_files::ReadAt(iFd, file.data(), file.size(), 0)) return false;
  const uint16_t stored = static_cast<uint16_t>((file[oDataEnd] << 8) | file[oDataEnd + 1]);
  return CrcOver(file.data(), static_cast<size_t>(oDataEnd), 0) == stored;
}

}  // namespace kiv_store
