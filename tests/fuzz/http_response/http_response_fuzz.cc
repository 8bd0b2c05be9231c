// Responses of the update server read by the file transfer: headers, lengths and chunks, and
// what the transfer makes of them on the disk (the resume table of file_transfer.h: 200, 204,
// 205, 206 and anything else, a partial file or a record of an earlier download, the final
// name). Downloads run one after another over the same channel, as on a kept-alive connection,
// until the bytes run out.
//
// Input: byte 0 chooses the size of the pieces reads deliver (its value % 7 + 1) and, with its
// upper bits, the local state of the first download (see State); the rest are the server's
// bytes. Every download must leave the files as the table says: a name gets its final file
// only from a download that says so, a failed one changes nothing under the final name, a 204
// to a partial file keeps it as it was, nothing else appears in the directory, and no file
// grows by more than the server sent.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "units/http/file_transfer.h"
#include "units/http/http_client.h"

#include "../bytes_channel.h"
#include "../scratch_dir.h"

namespace {

const char kName[] = "pkg.zip";
const char kTmp[] = ".tmp";
const char kPartial[] = "partial!";
const char kOld[] = "old file";

const fuzzing::ScratchDir& Dir() {
  static const fuzzing::ScratchDir dir("http");
  return dir;
}

// The local state before one download, from five bits.
struct State {
  explicit State(int bits)
      : fPartial((bits & 1) != 0),
        fRecord((bits & 2) != 0),
        fRecordOfPartial((bits & 4) != 0),
        fFinal((bits & 8) != 0),
        fPlain((bits & 16) != 0) {}
  bool fPartial;         // a partial download lies under the temporary name
  bool fRecord;          // the update list recorded an earlier download
  bool fRecordOfPartial; // ... of the partial file's length and CRC (else of other ones)
  bool fFinal;           // a file lies under the final name
  bool fPlain;           // the transfer form without record and temporary name
};

// The file's bytes; false when there is none.
bool Read(const std::string& path, std::string& out) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "http: %s is no regular file\n", path.c_str());
    std::abort();
  }
  std::ifstream in(path, std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

[[noreturn]] void Fail(const char* why, int code) {
  std::fprintf(stderr, "http: %s (status %d)\n", why, code);
  std::abort();
}

// One download in the given state over ch; the server sent at most lMax bytes.
void Download(IChannel& ch, const State& s, size_t lMax) {
  const fuzzing::ScratchDir& dir = Dir();
  dir.Empty();
  const std::string final = dir.Path() + kName;
  const std::string tmp = final + kTmp;
  if (s.fPartial) Write(tmp, kPartial);
  if (s.fFinal) Write(final, kOld);
  std::string finalBefore, tmpBefore;
  const bool hadFinal = Read(final, finalBefore);
  const bool hadTmp = Read(tmp, tmpBefore);

  int code = -1;
  bool ok = false, fresh = false;
  if (s.fPlain) {
    // Writes the final name itself: with fAppend (fPartial) it resumes what lies there.
    ok = HTTP::GetToFile(&ch, "host", "/update/download?tid=1", dir.Path().c_str(), kName,
                         s.fPartial, &code);
  } else {
    HTTP::FileStat rec;
    rec.pccName = kName;
    rec.pccTmpPostfix = kTmp;
    if (s.fRecord) {
      rec.iLen = s.fRecordOfPartial ? static_cast<int>(sizeof kPartial - 1) : 100;
      rec.usCrc = s.fRecordOfPartial
                      ? HTTP::Crc16(HTTP::Crc16Init, kPartial, sizeof kPartial - 1)
                      : 0x1234;
    }
    ok = HTTP::GetToFile(&ch, "host", "/update/download?tid=1", dir.Path().c_str(), &rec, &code,
                         &fresh);
  }

  std::string finalAfter, tmpAfter;
  const bool hasFinal = Read(final, finalAfter);
  const bool hasTmp = Read(tmp, tmpAfter);
  const bool finalSame = hasFinal == hadFinal && finalAfter == finalBefore;
  if (!dir.OnlyHolds([](const std::string& rel) {
        return rel == kName || rel == std::string(kName) + kTmp;
      }))
    Fail("a file of another name", code);
  if (hasFinal && finalAfter.size() > finalBefore.size() + tmpBefore.size() + lMax)
    Fail("the file grew by more than the server sent", code);
  if (hasTmp && tmpAfter.size() > tmpBefore.size() + lMax)
    Fail("the partial file grew by more than the server sent", code);
  if (s.fPlain) {
    if (hasTmp != hadTmp || tmpAfter != tmpBefore) Fail("a plain download touched another file", code);
    return;
  }
  if (!ok || (ok && !fresh)) {
    // A failure, or an earlier download that is current: the final name is as it was.
    if (!finalSame) Fail("the final name changed without a new file", code);
    if (ok && (code != 204 || !s.fRecord || hadTmp)) Fail("current without a 204 to a record", code);
    return;
  }
  if (!hasFinal) Fail("a new file that is not there", code);
  if (hasTmp) Fail("the partial file stayed beside the new one", code);
  if (code == 204 && finalAfter != tmpBefore) Fail("a 204 changed the partial file", code);
  if (code == 206 && (!hadTmp || finalAfter.compare(0, tmpBefore.size(), tmpBefore) != 0))
    Fail("a 206 that did not append to the partial file", code);
  if (code != 200 && code != 204 && code != 206) Fail("a new file from another status", code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  fuzzing::BytesChannel ch(data + 1, size - 1, data[0] % 7 + 1);
  for (int i = 0; i < 4 && ch.maybeget() > 0; ++i) Download(ch, State((data[0] >> 3) + 5 * i), size);
  Dir().Empty();

  // The header parser on its own, line by line.
  HTTP::ResponseHead head;
  std::string line;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == '\n') {
      if (head.Line(line) != HTTP::ResponseHead::eMore) break;
      line.clear();
    } else {
      line.push_back(static_cast<char>(data[i]));
    }
  }
  return 0;
}
