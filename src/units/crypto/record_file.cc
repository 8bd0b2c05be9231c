/*
 * Keeps a file of variable-length records followed by a 6-byte trailer of record count, version
 * and file CRC, and reads, measures and checks such files on disk or in memory. Each record is
 * framed by its total length in front and behind, optionally with a CRC of its data before the
 * closing length. Append writes the new frame over the old trailer and adds a new trailer,
 * continuing the file CRC from the stored value, so that CRC covers every frame in order. Walk
 * reads through a Source, so one parser serves a descriptor, a named file and a caller's buffer;
 * it either verifies the whole chain or stops at one record.
 */
#include "units/crypto/record_file.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "units/base/byte_order.h"
#include "units/files/file_io.h"

using kiv_files::Fd;
using kiv_files::ReadAt;
using kiv_files::WriteAt;

namespace {

// Trailer: count, version and file CRC, each a 2-byte word.
constexpr off_t kTrailerLen = 6;
// An empty record is 4 bytes of two length words, so any non-empty file holds at least 4 + 6
// bytes.
constexpr off_t kMinFileLen = 10;  // the trailer plus one record's two length fields

// Every stored word goes through GetWord and PutWord, so reading and writing use the same
// conversion.
unsigned short GetWord(const unsigned char* p) {
  unsigned short v = 0;
  trueword(reinterpret_cast<unsigned char*>(&v), p, oMemoryCurrent);
  return v;
}

void PutWord(unsigned char* p, unsigned short v) {
  trueword(p, reinterpret_cast<const unsigned char*>(&v), oMemoryCurrent);
}

struct Trailer {
  unsigned short count = 0;
  unsigned short version = 0;
  unsigned short crc = 0;
};

// Where Walk reads: a file through its descriptor, or a file's bytes held in memory.
class Source {
 public:
  virtual ~Source() = default;
  // The file's size; -1 when it cannot be had.
  virtual off_t Size() const = 0;
  // True when len bytes at pos were read whole.
  virtual bool ReadAt(void* pv, size_t len, off_t pos) const = 0;
};

// An open descriptor, read with pread.
class FdSource : public Source {
 public:
  // The size is taken once at construction; it is negative for a bad descriptor or anything but a
  // regular file.
  explicit FdSource(int fd) : fd(fd), size(fd >= 0 ? kiv_files::RegularFileSize(fd) : -1) {}
  off_t Size() const override { return size; }
  bool ReadAt(void* pv, size_t len, off_t pos) const override {
    return kiv_files::ReadAt(fd, pv, len, pos);
  }

 private:
  int fd;
  off_t size;
};

// A file opened for reading for as long as the source lives.
class FileSource : public Source {
 public:
  explicit FileSource(const char* pcFile)
      : fd(open(pcFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK)), file(fd.get()) {}
  off_t Size() const override { return file.Size(); }
  bool ReadAt(void* pv, size_t len, off_t pos) const override { return file.ReadAt(pv, len, pos); }

 private:
  Fd fd;
  FdSource file;
};

// The bytes of a whole file, held by the caller.
class MemorySource : public Source {
 public:
  MemorySource(const void* pv, size_t n) : pb(static_cast<const unsigned char*>(pv)), n(n) {}
  // A null pointer is accepted only for a zero-length image, which reads as an empty file.
  off_t Size() const override { return pb != nullptr || n == 0 ? static_cast<off_t>(n) : -1; }
  bool ReadAt(void* pv, size_t len, off_t pos) const override {
    // The bounds are checked without computing pos + len, so a huge len cannot wrap past n.
    if (pos < 0 || static_cast<size_t>(pos) > n || len > n - static_cast<size_t>(pos)) return false;
    if (len != 0) std::memcpy(pv, pb + pos, len);
    return true;
  }

 private:
  const unsigned char* pb;
  size_t n;
};

bool ReadTrailer(const Source& src, off_t size, Trailer& t) {
  unsigned char raw[kTrailerLen];
  if (!src.ReadAt(raw, sizeof raw, size - kTrailerLen)) return false;
  t.count = GetWord(raw);
  t.version = GetWord(raw + 2);
  t.crc = GetWord(raw + 4);
  return true;
}

unsigned short Append(const char* pcFile, const void* pvLog, unsigned short usLen,
                      unsigned short usVer, tProcCRC procCRC, char cCrcRec) {
  if (pvLog == nullptr && usLen != 0) return 0;
  // The length field is 16 bits: a longer record would be written with a wrapped length.
  const unsigned recLen = usLen + (cCrcRec ? 6u : 4u);
  // For example, usLen 10 with a record CRC gives recLen 16: length 2, data 10, CRC 2, length 2.
  if (recLen > 0xFFFF) return 0;

  // A missing file is created empty; O_NONBLOCK keeps a FIFO from stalling the open, and FdSource
  // then refuses it by size.
  Fd fd(open(pcFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666));
  const FdSource file(fd.get());
  const off_t size = file.Size();
  // Sizes 1..9 cannot hold a trailer and a record, so they are refused instead of being
  // overwritten.
  if (size < 0 || (size != 0 && size < kMinFileLen)) return 0;
  Trailer t;
  if (size != 0 && !ReadTrailer(file, size, t)) return 0;
  if (t.count >= kRecordMaxCount) return 0;  // the count would wrap to 0

  std::vector<unsigned char> out;
  out.reserve(recLen + kTrailerLen);
  unsigned char word[2];
  PutWord(word, static_cast<unsigned short>(recLen));
  out.insert(out.end(), word, word + 2);
  const unsigned char* data = static_cast<const unsigned char*>(pvLog);
  if (usLen != 0) out.insert(out.end(), data, data + usLen);
  if (cCrcRec) {
    // Without a CRC function, the record CRC slot is written as 0.
    PutWord(word, procCRC != nullptr ? procCRC(pvLog, usLen, 0) : 0);
    out.insert(out.end(), word, word + 2);
  }
  PutWord(word, static_cast<unsigned short>(recLen));
  out.insert(out.end(), word, word + 2);

  // Continues the stored file CRC over the new frame only; an empty file starts from 0 because t
  // stays default.
  unsigned short fileCrc = t.crc;
  if (procCRC != nullptr)
    fileCrc = procCRC(out.data(), static_cast<unsigned short>(out.size()), fileCrc);
  PutWord(word, static_cast<unsigned short>(t.count + 1));
  out.insert(out.end(), word, word + 2);
  PutWord(word, usVer);
  out.insert(out.end(), word, word + 2);
  PutWord(word, fileCrc);
  out.insert(out.end(), word, word + 2);

  // The new record starts over the old trailer.
  const off_t at = size == 0 ? 0 : size - kTrailerLen;
  if (!WriteAt(fd.get(), out.data(), out.size(), at)) return 0;
  // Returns 1 only when closing the descriptor also succeeds.
  return fd.Close() ? 1 : 0;
}

// Reads len bytes at pos and continues the file CRC over them, through a bounded buffer.
bool ReadIntoCrc(const Source& src, off_t pos, off_t len, tProcCRC procCRC, unsigned short& crc) {
  unsigned char block[8192];
  while (len > 0) {
    // Blocks of at most 8192 bytes keep the 16-bit length argument of procCRC in range.
    const size_t n = static_cast<size_t>(len < off_t{sizeof block} ? len : off_t{sizeof block});
    if (!src.ReadAt(block, n, pos)) return false;
    crc = procCRC(block, static_cast<unsigned short>(n), crc);
    pos += static_cast<off_t>(n);
    len -= static_cast<off_t>(n);
  }
  return true;
}

// Check mode (checking) or read/measure mode of record usIr.
unsigned short Walk(const Source& src, void* pvLog, unsigned short usLen, unsigned short usIr,
                    unsigned short usVer, bool checking, tProcCRC procCRC, char cCrcRec) {
  // A null buffer is allowed only with usLen 0, which measures the record instead of copying it.
  if (!checking && pvLog == nullptr && usLen != 0) return 0;
  const off_t size = src.Size();
  if (size < 0) return 0;
  // An empty file checks as valid with no records, but it has no record to read.
  if (size == 0) return checking ? 1 : 0;
  if (size < kMinFileLen) return 0;
  Trailer t;
  if (!ReadTrailer(src, size, t) || t.version != usVer) return 0;
  if (!checking && usIr != 0 && usIr >= t.count) return 0;

  const off_t end = size - kTrailerLen;  // every record lies before the trailer
  const bool fileCrc = checking && procCRC != nullptr;
  unsigned short crc = 0;
  unsigned long counter = 0;
  off_t pos = 0;
  unsigned char word[2];
  for (;;) {
    // Each frame must leave room for its opening length word before the trailer.
    if (end - pos < 4 || !src.ReadAt(word, 2, pos)) return 0;
    const unsigned short recLen = GetWord(word);
    // For example, recLen 16 at pos 0 needs end >= 16; a length that runs into the trailer fails.
    if (recLen < 4 || recLen > end - pos) return 0;
    // The file CRC takes lengths and bodies in the order Append fed them.
    if (fileCrc) crc = procCRC(word, 2, crc);
    const off_t body = pos + 2;
    const off_t bodyLen = recLen - 4;

    if (!checking && counter == usIr) {
      if (cCrcRec && recLen < 6) return 0;
      const unsigned dataLen = recLen - (cCrcRec ? 6u : 4u);
      const bool measuring = pvLog == nullptr;
      // A caller buffer smaller than the data fails rather than being filled partly; a larger one
      // is fine.
      if (!measuring && usLen < dataLen) return 0;
      std::vector<unsigned char> scratch;
      unsigned char* data = static_cast<unsigned char*>(pvLog);
      // Measuring still reads the data, into scratch, so the record CRC can be verified.
      if (measuring) {
        scratch.resize(dataLen);
        data = scratch.data();
      }
      if (dataLen != 0 && !src.ReadAt(data, dataLen, body)) return 0;
      if (cCrcRec && procCRC != nullptr) {
        if (!src.ReadAt(word, 2, body + dataLen)) return 0;
        if (GetWord(word) != procCRC(data, static_cast<unsigned short>(dataLen), 0)) return 0;
      }
      // A record of 0 bytes reads as 1: 0 stands for failure.
      return dataLen != 0 ? static_cast<unsigned short>(dataLen) : 1;
    }

    // Check mode feeds the body into the file CRC; read mode skips over it.
    if (fileCrc && !ReadIntoCrc(src, body, bodyLen, procCRC, crc)) return 0;
    pos = body + bodyLen;
    // The closing length must equal the opening one, which catches a cut or shifted frame.
    if (!src.ReadAt(word, 2, pos) || GetWord(word) != recLen) return 0;
    if (fileCrc) crc = procCRC(word, 2, crc);
    pos += 2;
    ++counter;
    // Reaching the trailer exactly ends the walk: in read mode the wanted record was never met,
    // and in check mode the count and file CRC must match the trailer.
    if (pos == end) {
      if (!checking || counter != t.count) return 0;
      if (fileCrc && crc != t.crc) return 0;
      return static_cast<unsigned short>(counter);
    }
  }
}

}  // namespace

unsigned short logWork(const char* pcFile, void* pvLog, unsigned short usLen, unsigned short usNi,
                       unsigned short usVer, char cModa, tProcCRC procCRC, char cCrcRec) {
  if (pcFile == nullptr) return 0;
  // Append takes precedence over check, and check over read, when several mode bits are set.
  if (cModa & eLogAppend) return Append(pcFile, pvLog, usLen, usVer, procCRC, cCrcRec);
  if (cModa & eLogCheck)
    return Walk(FileSource(pcFile), nullptr, 0, 0, usVer, true, procCRC, cCrcRec);
  if (cModa & eLogRead)
    return Walk(FileSource(pcFile), pvLog, usLen, usNi, usVer, false, procCRC, cCrcRec);
  return 0;
}

unsigned short logAppend(const char* pcFile, const void* pvLog, unsigned short usLen,
                         unsigned short usVer, tProcCRC procCRC, char cCrcRec) {
  if (pcFile == nullptr) return 0;
  return Append(pcFile, pvLog, usLen, usVer, procCRC, cCrcRec);
}

unsigned short logRead(const char* pcFile, void* pvLog, unsigned short usLen, unsigned short usIr,
                       unsigned short usVer, tProcCRC procCRC, char cCrcRec) {
  return logWork(pcFile, pvLog, usLen, usIr, usVer, eLogRead, procCRC, cCrcRec);
}

unsigned short logTest(const char* pcFile, unsigned short usIr, unsigned short usVer,
                       tProcCRC procCRC, char cCrcRec) {
  // A null buffer makes Walk measure record usIr: the result is its data length (1 for an empty
  // record), or 0.
  return logWork(pcFile, nullptr, 0, usIr, usVer, eLogRead, procCRC, cCrcRec);
}

unsigned short logCheck(const char* pcFile, unsigned short usVer, tProcCRC procCRC) {
  // cCrcRec plays no part in check mode; record CRC bytes count only as body bytes of the file
  // CRC.
  return logWork(pcFile, nullptr, 0, 0, usVer, eLogCheck, procCRC, 0);
}

void rewind_my(FILE* stream) {
  if (stream == nullptr) return;
  std::fflush(stream);
  std::rewind(stream);
}

unsigned short logCheckImage(const void* pvImage, size_t nSize, unsigned short usVer,
                             tProcCRC procCRC) {
  // The same check as logCheck, run on a caller's copy of the file's bytes.
  return Walk(MemorySource(pvImage, nSize), nullptr, 0, 0, usVer, true, procCRC, 0);
}

unsigned short logReadImage(const void* pvImage, size_t nSize, void* pvLog, unsigned short usLen,
                            unsigned short usIr, unsigned short usVer, tProcCRC procCRC,
                            char cCrcRec) {
  return Walk(MemorySource(pvImage, nSize), pvLog, usLen, usIr, usVer, false, procCRC, cCrcRec);
}
