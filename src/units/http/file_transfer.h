// Whole files and memory buffers moved over HTTP on an open channel: upload with PUT (chunked
// body), and download with GET into a local directory, resumable by telling the server how
// much of the file the client holds (its length and CRC-16).
//
// Resume dialogue (the client's side):
//   client holds                      request                         status  client does
//   nothing                           plain GET                       200     writes the file
//                                                                             under the temporary
//                                                                             name, renames it
//   a partial file of n bytes, CRC c  "Range: bytes=n-", "&crc=c"     206     appends, renames
//                                                                     200     rewrites, renames
//                                                                     204     renames it as it is
//                                                                     205     drops it, asks
//                                                                             again without Range
//   no partial file, a record of an   "Range: bytes=n-", "&crc=c"     204     nothing: current
//   earlier download (n, c)                                           200     as for a plain GET
//                                                                     206     asks again without
//                                                                             Range (nothing to
//                                                                             append to)
// Any other status (an error page, a 206 that nothing asked for, a 204 to a plain GET) writes
// nothing: its body is read and dropped, so the connection stays usable, and no file gets the
// final name. A transfer cut in the middle keeps what arrived under the temporary name, for the
// next attempt to resume, unless the disk was full: then it is removed (record form).
//
// Names from the server end up in the query percent-encoded for every byte other than letters,
// digits and "-._~", so ordinary names go out as they are. Local files are never opened
// through a symbolic link. A downloaded file is flushed to the disk before it gets its final
// name. Files it writes get mode 0664 and their directory's group, whatever the umask.
//
// No state; one thread uses a channel at a time. Nothing here logs; failures inside the HTTP
// client are logged there.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "units/http/http_client.h"

namespace HTTP {

// The CRC-16 of the transfers: polynomial 0x1021, start 0xFFFF, most significant bit first,
// no reflection, no final XOR (CRC-16/CCITT-FALSE; "123456789" gives 0x29B1).
constexpr unsigned short Crc16Init = 0xFFFF;
// The CRC after one more byte.
unsigned short Crc16(unsigned short crcValue, unsigned char data);
// The CRC after len more bytes.
unsigned short Crc16(unsigned short crcValue, const void* pvData, size_t len);

// A file as the server knows it.
struct FileStat {
  FileStat() { Clean(); }
  // iLen and usCrc to 0; the two names are the caller's.
  void Clean() {
    usCrc = 0;
    iLen = 0;
  }
  unsigned short usCrc;
  int iLen;
  const char* pccName = nullptr;        // the name on the server
  const char* pccTmpPostfix = nullptr;  // appended to the local name while downloading; may be none
};

// Length and CRC of a local regular file: iLen 0 and usCrc Crc16Init first; true when the
// file could be read whole (and is at most INT_MAX bytes long).
bool GetFileStat(const char* pccFullName, FileStat& oStat);

// The parameters of one transfer.
struct FileInfo {
  std::string Param;     // "?file=<name>" [+ "&crc=<CRC>"]; after ParamAppend the whole target
  std::string Range;     // "Range: bytes=<length>-" when a length is known, else empty
  std::string FullName;  // local path: directory + name + postfix
  bool Mirage = false;   // length and CRC came from the caller's record, not from a local file
};

// The data of the file producer and consumer.
struct FilePt {
  FilePt() = default;
  ~FilePt();
  FilePt(const FilePt&) = delete;
  FilePt& operator=(const FilePt&) = delete;

  FILE* file = nullptr;      // open stream or none; closed by the destructor when still open
  std::string name;          // the local path
  bool fMayAppend = false;   // a 206 may be appended to the file (a partial file was announced)
  bool fWritten = false;     // the consumer wrote and closed a whole body (200 or 206)
  bool fFailed = false;      // the consumer met a file error
  int iErr = 0;              // that error's errno (ENOSPC: the disk is full)
  std::vector<char> oBuf;    // the consumer's and producer's buffer
};

// The value of a query parameter: letters, digits and "-._~" as they are, any other byte
// as "%XX" (upper-case hexadecimal).
std::string QueryEscape(const std::string& oText);

// The transfer of the file pccName (server name) to or from pccDir + pccName + the record's
// postfix. With fAppend and a readable local file its length and CRC are announced; else a
// record's length and CRC (Mirage). A length of 0 announces nothing.
FileInfo FileParams(const char* pccDir, const char* pccName, bool fAppend, FileStat* poFile);
// When pccUrl holds "?", every "?" of Param becomes "&"; then pccUrl goes in front of Param.
void ParamAppend(std::string& Param, const char* pccUrl);

// PUT to FI.Param with the producer poProc (its data pcvProcData), then the response header
// (a body would be read and dropped). piCode (may be null) receives the status, 0 when none
// was read. True when the request was written and a response header read.
bool PutFromAny(IChannel* poChannel, const char* pccHost, FileInfo& FI, Processor poProc,
                const void* pcvProcData, int* piCode);
// Uploads the buffer under pccName to pccUrl.
bool PutFromBuffer(IChannel* poChannel, const char* pccHost, const char* pccUrl,
                   const std::string& Buffer, const char* pccName, int* piCode);
// Uploads the local file pccDir + pccName under pccName. False with status 0 and nothing sent
// when the file cannot be opened; false (the body left without its closing chunk, so the
// server never takes it as whole) when a read fails on the way.
bool PutFromFile(IChannel* poChannel, const char* pccHost, const char* pccUrl,
                 const char* pccDir, const char* pccName, int* piCode);

// Downloads into FI.FullName per the table above (transfer form). True when every request
// was written and its response read without failure; the status of the last response goes to
// piCode. Judging the status is the caller's.
bool GetToFile(IChannel* poChannel, const char* pccHost, FileInfo& FI, bool fAppend,
               int* piCode);
// FileParams without a record, ParamAppend, transfer form: writes pccDir + pccName directly.
bool GetToFile(IChannel* poChannel, const char* pccHost, const char* pccUrl, const char* pccDir,
               const char* pccName, bool fAppend, int* piCode);
// The resumable download of poFile->pccName with the record's postfix, length and CRC, then
// the final name: true when the file now lies under pccDir + name (200, a 206 appended to the
// partial file, a 204 to a partial file) or an earlier download is current (a 204 to the
// record's length without a partial file). *pfNewFile (may be null) tells whether this call
// gave a file its final name. A failure leaves no file under the final name that this call
// made, and keeps whatever partial file there is for the next attempt, except when the disk
// was full (ENOSPC, EDQUOT): then the partial file is removed, so that a file larger than the
// free space does not keep the disk full. *piFileErr (may be null) receives the errno of a
// failure to write the local file, 0 when there was none.
bool GetToFile(IChannel* poChannel, const char* pccHost, const char* pccUrl, const char* pccDir,
               FileStat* poFile, int* piCode, bool* pfNewFile = nullptr,
               int* piFileErr = nullptr);
// True for the errno values of a full disk (ENOSPC, EDQUOT).
bool DiskFull(int iErr);

// Body producer of a file (pvSelf: FilePt with the path): sends it as chunks of 512 bytes,
// many to a write. 0 more to come, 1 done, 255 open, read or write failure.
unsigned char SendFile(Worker* params);
// Body producer of a text (pvSelf: const std::string*): one chunk; 1 written, else 255.
unsigned char SendBuffer(Worker* params);
// Body consumer writing to a file (pvSelf: FilePt), per the table above.
unsigned char RecvFile(Worker* params);

// "<id>;ver.071221;<local date %m-%d-%y>".
std::string VerBuffer(const char* pccId);

// Bytes of one chunk of an upload.
constexpr int kChunkBytes = 512;

}  // namespace HTTP
