#include "units/http/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "units/crypto/crc16.h"
#include "units/files/paths.h"

namespace HTTP {

namespace {

// Bytes a download reads, and an upload reads from its file, at a time: many chunks of an
// upload go out with one write, the bytes on the wire unchanged.
constexpr size_t kIoBytes = 64 * 1024;

// The program version the version text carries: the text from its ninth character on.
const char kLocVer[] = "LocVer: 071221";

// Opens a local file without following a symbolic link; -1 on failure. A file opened for
// writing is shared with the group of its directory (units/files/paths.h): every user of the
// cash desk's group runs the exchange, and no one else may change a download.
int OpenLocal(const char* pccName, int flags) {
  const int fd = open(pccName, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && (flags & O_CREAT) != 0) ShareWithDirGroup(fd, pccName, kGroupFileMode);
  return fd;
}

std::string Hex(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", v);
  return buf;
}

// One GET of FI.Param, its answer handed to RecvFile; the status goes to *piCode.
bool GetOnce(IChannel* poChannel, const char* pccHost, const FileInfo& FI, bool fRange,
             FilePt& oPt, int* piCode) {
  Header h(eReqGet, pccHost, FI.Param.c_str());
  if (fRange) {
    const char* const add[] = {FI.Range.c_str(), ""};
    h.headerAppend(add);
  }
  Worker w;
  w.ppProcessor = RecvFile;
  w.pvSelf = &oPt;
  bool ok = Do(poChannel, &h, nullptr);
  std::vector<std::string> lines;
  if (ok) ok = Recv(poChannel, &w, lines);
  *piCode = w.iCode;
  if (oPt.file != nullptr) {
    // Cut in the middle: what arrived stays for the next attempt.
    if (std::fclose(oPt.file) != 0 && !oPt.fFailed) {
      oPt.fFailed = true;
      oPt.iErr = errno;
    }
    oPt.file = nullptr;
  }
  return ok && !oPt.fFailed;
}

// Marks the consumer's file as failed with the current errno; 255, RecvFile's failure.
unsigned char FileFailed(FilePt* pt) {
  pt->fFailed = true;
  pt->iErr = errno != 0 ? errno : EIO;
  return 255;
}

}  // namespace

unsigned short Crc16(unsigned short crcValue, unsigned char data) {
  unsigned x = ((crcValue >> 8) ^ data) & 0xFF;
  x ^= x >> 4;
  return static_cast<unsigned short>((crcValue << 8) ^ (x << 12) ^ (x << 5) ^ x);
}

namespace {

// Tables for eight bytes per step: kSlices[k][x] is the register after the byte x followed by
// k zero bytes (kSlices[0] is the polynomial's own table). The CRC is linear, so the eight
// lookups of a step are independent and the step costs about as much as one byte.
struct Crc16Slices {
  unsigned short t[8][256];
};
constexpr Crc16Slices MakeCrc16Slices() {
  Crc16Slices s{};
  for (unsigned x = 0; x < 256; ++x) s.t[0][x] = musCrc16Tab[x];
  for (int k = 1; k < 8; ++k)
    for (unsigned x = 0; x < 256; ++x) {
      const unsigned prev = s.t[k - 1][x];
      s.t[k][x] = static_cast<unsigned short>(((prev << 8) & 0xFFFF) ^ musCrc16Tab[prev >> 8]);
    }
  return s;
}
constexpr Crc16Slices kSlices = MakeCrc16Slices();

}  // namespace

unsigned short Crc16(unsigned short crcValue, const void* pvData, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(pvData);
  unsigned crc = crcValue;
  for (; len >= 8; len -= 8, p += 8) {
    crc = kSlices.t[7][(crc >> 8) ^ p[0]] ^ kSlices.t[6][(crc & 0xFF) ^ p[1]] ^
          kSlices.t[5][p[2]] ^ kSlices.t[4][p[3]] ^ kSlices.t[3][p[4]] ^ kSlices.t[2][p[5]] ^
          kSlices.t[1][p[6]] ^ kSlices.t[0][p[7]];
  }
  for (; len > 0; --len, ++p) crc = ((crc << 8) ^ musCrc16Tab[((crc >> 8) ^ *p) & 0xFF]) & 0xFFFF;
  return static_cast<unsigned short>(crc);
}

bool GetFileStat(const char* pccFullName, FileStat& oStat) {
  oStat.iLen = 0;
  oStat.usCrc = Crc16Init;
  if (pccFullName == nullptr) return false;
  const int fd = OpenLocal(pccFullName, O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  std::vector<char> buf(ok ? kIoBytes : 0);
  long long total = 0;
  unsigned short crc = Crc16Init;
  while (ok) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    total += n;
    if (total > INT_MAX) ok = false;
    crc = Crc16(crc, buf.data(), static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) return false;
  oStat.iLen = static_cast<int>(total);
  oStat.usCrc = crc;
  return true;
}

FilePt::~FilePt() {
  if (file != nullptr) std::fclose(file);
}

std::string QueryEscape(const std::string& oText) {
  std::string out;
  for (unsigned char c : oText) {
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

FileInfo FileParams(const char* pccDir, const char* pccName, bool fAppend, FileStat* poFile) {
  FileInfo FI;
  const std::string name = pccName != nullptr ? pccName : "";
  FI.Param = "?file=" + QueryEscape(name);
  FI.FullName = std::string(pccDir != nullptr ? pccDir : "") + name;
  if (poFile != nullptr && poFile->pccTmpPostfix != nullptr) FI.FullName += poFile->pccTmpPostfix;
  FileStat known;
  if (fAppend && GetFileStat(FI.FullName.c_str(), known)) {
  } else if (poFile != nullptr) {
    known.iLen = poFile->iLen;
    known.usCrc = poFile->usCrc;
    FI.Mirage = true;
  } else {
    known.Clean();
  }
  if (known.iLen != 0) {
    FI.Range = "Range: bytes=" + std::to_string(known.iLen) + "-";
    FI.Param += "&crc=" + Hex(known.usCrc);
  }
  return FI;
}

void ParamAppend(std::string& Param, const char* pccUrl) {
  if (pccUrl == nullptr) return;
  if (std::strchr(pccUrl, '?') != nullptr)
    for (char& c : Param)
      if (c == '?') c = '&';
  Param.insert(0, pccUrl);
}

bool PutFromAny(IChannel* poChannel, const char* pccHost, FileInfo& FI, Processor poProc,
                const void* pcvProcData, int* piCode) {
  if (piCode != nullptr) *piCode = 0;
  Header h(eReqPut, pccHost, FI.Param.c_str());
  Worker w;
  w.ppProcessor = poProc;
  w.pvSelf = const_cast<void*>(pcvProcData);
  if (!Do(poChannel, &h, &w)) return false;
  w.Clean();
  std::vector<std::string> lines;
  const bool ok = Recv(poChannel, &w, lines);
  if (piCode != nullptr) *piCode = w.iCode;
  return ok;
}

bool PutFromBuffer(IChannel* poChannel, const char* pccHost, const char* pccUrl,
                   const std::string& Buffer, const char* pccName, int* piCode) {
  FileInfo FI = FileParams(nullptr, pccName, false, nullptr);
  ParamAppend(FI.Param, pccUrl);
  return PutFromAny(poChannel, pccHost, FI, SendBuffer, &Buffer, piCode);
}

bool PutFromFile(IChannel* poChannel, const char* pccHost, const char* pccUrl,
                 const char* pccDir, const char* pccName, int* piCode) {
  if (piCode != nullptr) *piCode = 0;
  FileInfo FI = FileParams(pccDir, pccName, false, nullptr);
  ParamAppend(FI.Param, pccUrl);
  FilePt pt;
  pt.name = FI.FullName;
  // Opened before anything is sent: a missing file sends no request at all.
  const int fd = OpenLocal(pt.name.c_str(), O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (pt.file = fdopen(fd, "rb")) == nullptr) {
    close(fd);
    return false;
  }
  return PutFromAny(poChannel, pccHost, FI, SendFile, &pt, piCode);
}

unsigned char SendFile(Worker* params) {
  FilePt* pt = static_cast<FilePt*>(params->pvSelf);
  if (pt == nullptr) return 255;
  if (pt->file == nullptr) {
    const int fd = OpenLocal(pt->name.c_str(), O_RDONLY);
    if (fd < 0 || (pt->file = fdopen(fd, "rb")) == nullptr) {
      if (fd >= 0) close(fd);
      return 255;
    }
  }
  if (pt->oBuf.size() != kIoBytes) pt->oBuf.resize(kIoBytes);
  // Read one buffer, but only whole reads count: a short read must be the end of the file,
  // never an error passed off as the end.
  const size_t n = std::fread(pt->oBuf.data(), 1, kIoBytes, pt->file);
  unsigned char r = n == kIoBytes ? 0 : 1;
  if (n < kIoBytes && std::ferror(pt->file) != 0) r = 255;
  if (r != 255 && n > 0) {
    std::string wire;
    wire.reserve(n + (n / kChunkBytes + 1) * 10);
    for (size_t at = 0; at < n; at += kChunkBytes)
      AppendChunk(wire, pt->oBuf.data() + at, static_cast<int>(std::min<size_t>(kChunkBytes, n - at)));
    if (!params->poChannel->put(wire.data(), wire.size())) r = 255;
  }
  if (r != 0) {
    std::fclose(pt->file);
    pt->file = nullptr;
  }
  return r;
}

unsigned char SendBuffer(Worker* params) {
  const std::string* text = static_cast<const std::string*>(params->pvSelf);
  if (text == nullptr || text->size() > static_cast<size_t>(INT_MAX)) return 255;
  return SendChunk(params->poChannel, text->data(), static_cast<int>(text->size())) ? 1 : 255;
}

unsigned char RecvFile(Worker* params) {
  FilePt* pt = static_cast<FilePt*>(params->pvSelf);
  if (pt == nullptr || params->iSize < 0) return 255;
  const int code = params->iCode;
  if (code == 204) return 0;
  const bool write = code == 200 || (code == 206 && pt->fMayAppend);
  if (!write) {
    // Not a body for the file: dropped, so that the next response on the connection is read
    // from its start.
    if (params->iSize == 0) return 0;
    return Drain(params->poChannel, params->iSize) ? 1 : 255;
  }
  if (pt->file == nullptr) {
    const int fd = OpenLocal(pt->name.c_str(),
                             O_WRONLY | O_CREAT | (code == 206 ? O_APPEND : O_TRUNC));
    if (fd < 0 || (pt->file = fdopen(fd, code == 206 ? "ab" : "wb")) == nullptr) {
      const unsigned char r = FileFailed(pt);
      if (fd >= 0) close(fd);
      return r;
    }
  }
  if (params->iSize == 0) {
    // The end of the body: on the disk before anyone renames it. The first error is the one
    // that tells why (a full disk shows at the flush of the last buffer).
    bool ok = std::fflush(pt->file) == 0 && fsync(fileno(pt->file)) == 0;
    const int iFlushErr = errno;
    const bool fClosed = std::fclose(pt->file) == 0;
    pt->file = nullptr;
    if (!ok) errno = iFlushErr;
    if (!ok || !fClosed) return FileFailed(pt);
    pt->fWritten = true;
    return 0;
  }
  if (pt->oBuf.size() != kIoBytes) pt->oBuf.resize(kIoBytes);
  long left = params->iSize;
  while (left > 0) {
    const long got = ReadSome(params->poChannel, pt->oBuf.data(),
                              static_cast<size_t>(std::min<long>(left, kIoBytes)));
    if (got <= 0) return 255;
    if (std::fwrite(pt->oBuf.data(), 1, static_cast<size_t>(got), pt->file) !=
        static_cast<size_t>(got)) {
      return FileFailed(pt);
    }
    left -= got;
  }
  return 1;
}

namespace {

// What a download left under the temporary name.
enum Outcome {
  eNothing,  // no usable file (an error status, a body not taken, or a failure)
  eWhole,    // a whole body was written (200) or appended to the partial file (206)
  eKept,     // 204 to an announced partial file: it is whole as it is
  eCurrent,  // 204 to a recorded length without a partial file: the earlier download is current
};

bool Transfer(IChannel* poChannel, const char* pccHost, FileInfo& FI, bool fAppend, int* piCode,
              Outcome* poOut, int* piFileErr = nullptr) {
  int code = 0;
  bool ok = true;
  Outcome out = eNothing;
  int iFileErr = 0;
  bool resume = fAppend && !FI.Range.empty();
  if (resume) {
    FilePt pt;
    pt.name = FI.FullName;
    pt.fMayAppend = !FI.Mirage;
    ok = GetOnce(poChannel, pccHost, FI, true, pt, &code);
    iFileErr = pt.iErr;
    if (ok && code == 205) {
      // Start over: the partial file is of no use.
      unlink(FI.FullName.c_str());
      resume = false;
    } else if (ok && code == 206 && FI.Mirage) {
      // A continuation of a file this side does not hold: ask for all of it.
      resume = false;
    } else if (ok && pt.fWritten) {
      out = eWhole;
    } else if (ok && code == 204) {
      out = FI.Mirage ? eCurrent : eKept;
    }
  }
  if (!resume && ok) {
    FilePt pt;
    pt.name = FI.FullName;
    ok = GetOnce(poChannel, pccHost, FI, false, pt, &code);
    iFileErr = pt.iErr;
    if (ok && pt.fWritten) out = eWhole;
  }
  if (piCode != nullptr) *piCode = code;
  if (poOut != nullptr) *poOut = ok ? out : eNothing;
  if (piFileErr != nullptr) *piFileErr = iFileErr;
  return ok;
}

}  // namespace

bool GetToFile(IChannel* poChannel, const char* pccHost, FileInfo& FI, bool fAppend,
               int* piCode) {
  return Transfer(poChannel, pccHost, FI, fAppend, piCode, nullptr);
}

bool GetToFile(IChannel* poChannel, const char* pccHost, const char* pccUrl, const char* pccDir,
               const char* pccName, bool fAppend, int* piCode) {
  FileInfo FI = FileParams(pccDir, pccName, fAppend, nullptr);
  ParamAppend(FI.Param, pccUrl);
  return GetToFile(poChannel, pccHost, FI, fAppend, piCode);
}

bool DiskFull(int iErr) { return iErr == ENOSPC || iErr == EDQUOT; }

bool GetToFile(IChannel* poChannel, const char* pccHost, const char* pccUrl, const char* pccDir,
               FileStat* poFile, int* piCode, bool* pfNewFile, int* piFileErr) {
  if (pfNewFile != nullptr) *pfNewFile = false;
  if (piCode != nullptr) *piCode = 0;
  if (piFileErr != nullptr) *piFileErr = 0;
  if (poFile == nullptr || poFile->pccName == nullptr) return false;
  FileInfo FI = FileParams(pccDir, poFile->pccName, true, poFile);
  ParamAppend(FI.Param, pccUrl);
  Outcome out = eNothing;
  int iFileErr = 0;
  Transfer(poChannel, pccHost, FI, true, piCode, &out, &iFileErr);
  if (piFileErr != nullptr) *piFileErr = iFileErr;
  if (DiskFull(iFileErr)) {
    // Resuming it later would only fill the disk again: the free space goes back to what it
    // was, and the next attempt starts from nothing.
    unlink(FI.FullName.c_str());
    return false;
  }
  if (out == eCurrent) return true;
  if (out == eNothing) return false;
  if (poFile->pccTmpPostfix != nullptr && *poFile->pccTmpPostfix != '\0') {
    const std::string final = std::string(pccDir != nullptr ? pccDir : "") + poFile->pccName;
    if (std::rename(FI.FullName.c_str(), final.c_str()) != 0) return false;
  }
  if (pfNewFile != nullptr) *pfNewFile = true;
  return true;
}

std::string VerBuffer(const char* pccId) {
  char date[16] = "";
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local) != nullptr) std::strftime(date, sizeof date, "%m-%d-%y", &local);
  return std::string(pccId != nullptr ? pccId : "") + ";ver." + (kLocVer + 8) + ";" + date;
}

}  // namespace HTTP
