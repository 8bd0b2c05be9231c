// The file transfer on a channel over memory: CRC, parameters, upload bytes, and the resume
// dialogue answer by answer.
#include "units/http/file_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "proxy/common/test_files.h"
#include "units/http/mem_channel.h"

using httptest::MemChannel;
using httptest::Pattern;
using kiv_test::FileExists;
using kiv_test::ReadFile;
using kiv_test::TempDir;
using kiv_test::WriteFile;

namespace {

// A reference CRC computed one bit at a time. Each byte is XORed into the high byte of a register
// that starts at 0xFFFF. For each of its eight bits the register shifts left and is XORed with
// 0x1021 when the bit shifted out was set. & 0xFFFF keeps the value within 16 bits of the wider
// unsigned.
unsigned short BitCrc(const std::string& data) {
  unsigned crc = 0xFFFF;
  for (unsigned char b : data) {
    crc ^= static_cast<unsigned>(b) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return static_cast<unsigned short>(crc);
}

// Uppercase hex with no prefix and no leading zeros, as the crc= parameter and chunk sizes are
// written: 0xA1 becomes "A1".
std::string Hex(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%X", v);
  return b;
}

// The byte-wise form must reach the check value for "123456789", and the block form must match
// BitCrc on 5000 bytes of Pattern.
TEST(Crc16, CheckValueAndBothFormsAgree) {
  unsigned short c = HTTP::Crc16Init;
  for (char ch : std::string("123456789")) c = HTTP::Crc16(c, static_cast<unsigned char>(ch));
  EXPECT_EQ(c, 0x29B1);
  const std::string data = Pattern(5000);
  EXPECT_EQ(HTTP::Crc16(HTTP::Crc16Init, data.data(), data.size()), BitCrc(data));
  // Every length and start offset around the eight-byte steps, and continued CRCs.
  for (size_t from = 0; from < 9; ++from)
    for (size_t n = 0; n < 40; ++n) {
      const std::string piece = data.substr(from, n);
      EXPECT_EQ(HTTP::Crc16(HTTP::Crc16Init, piece.data(), n), BitCrc(piece)) << from << " " << n;
    }
  // Passing the CRC of the first 1234 bytes in as the start value for the rest must give the CRC
  // of the whole data.
  const unsigned short half = HTTP::Crc16(HTTP::Crc16Init, data.data(), 1234);
  EXPECT_EQ(HTTP::Crc16(half, data.data() + 1234, data.size() - 1234), BitCrc(data));
}

// An empty file has length 0 and CRC 0xFFFF, the start value with nothing folded in. With length
// 0, FileParams adds neither a Range line nor crc=. GetFileStat returns false for a missing file.
TEST(FileStat, EmptyFileHasCrcFFFFAndAnnouncesNothing) {
  TempDir d;
  WriteFile(d / "a.zip.tmp", "");
  HTTP::FileStat st;
  ASSERT_TRUE(HTTP::GetFileStat((d / "a.zip.tmp").c_str(), st));
  EXPECT_EQ(st.iLen, 0);
  EXPECT_EQ(st.usCrc, 0xFFFF);
  HTTP::FileStat rec;
  rec.pccName = "a.zip";
  rec.pccTmpPostfix = ".tmp";
  HTTP::FileInfo fi = HTTP::FileParams(d.Path().c_str(), "a.zip", true, &rec);
  EXPECT_EQ(fi.Range, "");
  EXPECT_EQ(fi.Param, "?file=a.zip");
  EXPECT_FALSE(fi.Mirage);
  EXPECT_FALSE(HTTP::GetFileStat((d / "none").c_str(), st));
}

// FullName joins the directory, the name and the record's tmp postfix. Once the record has a
// length, the query gains crc= in hex and Range asks from that length onward (300 gives
// "bytes=300-"). ParamAppend puts the query after the base and turns its leading '?' into '&' when
// the base already has a query.
TEST(FileParams, PathQueryAndTarget) {
  HTTP::FileStat rec;
  rec.pccName = "a.zip";
  rec.pccTmpPostfix = ".tmp";
  HTTP::FileInfo fi = HTTP::FileParams("d/", "a.zip", true, &rec);
  EXPECT_EQ(fi.FullName, "d/a.zip.tmp");
  EXPECT_EQ(fi.Param, "?file=a.zip");
  EXPECT_TRUE(fi.Mirage);
  HTTP::ParamAppend(fi.Param, "/update/download?tid=5&gid=0000");
  EXPECT_EQ(fi.Param, "/update/download?tid=5&gid=0000&file=a.zip");

  rec.iLen = 300;
  rec.usCrc = 0x0A1;
  fi = HTTP::FileParams("d/", "a.zip", true, &rec);
  EXPECT_EQ(fi.Range, "Range: bytes=300-");
  EXPECT_EQ(fi.Param, "?file=a.zip&crc=A1");
  HTTP::ParamAppend(fi.Param, "/update/download");
  EXPECT_EQ(fi.Param, "/update/download?file=a.zip&crc=A1");
}

// Letters, digits and "-._~" pass through unchanged. The other characters shown here, including
// each byte of the two-byte UTF-8 letter, become %XX in uppercase hex.
TEST(FileParams, NamesArePercentEncodedOnlyWhereNeeded) {
  EXPECT_EQ(HTTP::QueryEscape("update_vm.zip"), "update_vm.zip");
  EXPECT_EQ(HTTP::QueryEscape("A-z.0_9~"), "A-z.0_9~");
  EXPECT_EQ(HTTP::QueryEscape("a b&c=d?e%f+\xC3\xA9"), "a%20b%26c%3Dd%3Fe%25f%2B%C3%A9");
}

// file= is appended to the path, and the 1024 bytes go out as two chunks whose size line is hex
// 200 (512), followed by the empty closing chunk. code receives the response status.
TEST(Upload, FileOf1024BytesGoesAsTwoChunksOf512) {
  TempDir d;
  const std::string data = Pattern(1024);
  WriteFile(d / "f.bin", data);
  MemChannel ch("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  int code = 0;
  ASSERT_TRUE(HTTP::PutFromFile(&ch, "h", "/update/upload?tid=1&gid=2", d.Path().c_str(), "f.bin", &code));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(ch.Out(),
            "PUT /update/upload?tid=1&gid=2&file=f.bin HTTP/1.1\r\nHost: h\r\n"
            "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
            "200\r\n" + data.substr(0, 512) + "\r\n200\r\n" + data.substr(512) + "\r\n0\r\n\r\n");
}

// The request body is parsed back chunk by chunk. Every chunk except the last must hold 512 bytes,
// the pieces must join to the file, and their count must be (200000 + 511) / 512 = 391.
TEST(Upload, ChunksStay512BytesAcrossBigReads) {
  TempDir d;
  const size_t n = 200000;
  WriteFile(d / "big", Pattern(n));
  MemChannel ch("HTTP/1.1 204 No Content\r\n\r\n");
  int code = 0;
  ASSERT_TRUE(HTTP::PutFromFile(&ch, "h", "/u", d.Path().c_str(), "big", &code));
  EXPECT_EQ(code, 204);
  const std::string& out = ch.Out();
  // Skip past the request header so that at points to the first chunk-size line.
  size_t at = out.find("\r\n\r\n") + 4;
  std::string body;
  size_t chunks = 0;
  for (;;) {
    const size_t eol = out.find("\r\n", at);
    const size_t size = std::stoul(out.substr(at, eol - at), nullptr, 16);
    if (size == 0) break;
    // Only a chunk that ends before the end of the file must be full; the last holds 200000 -
    // 390*512 = 320 bytes.
    if (body.size() + size < n) {
      EXPECT_EQ(size, 512u);
    }
    body += out.substr(eol + 2, size);
    at = eol + 2 + size + 2;
    ++chunks;
  }
  EXPECT_EQ(body, Pattern(n));
  EXPECT_EQ(chunks, (n + 511) / 512);
}

// A buffer goes out as one chunk: 18 is the hex of its 24-byte length, and the closing chunk
// follows.
TEST(Upload, BufferGoesAsOneChunk) {
  MemChannel ch("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  int code = 0;
  ASSERT_TRUE(HTTP::PutFromBuffer(&ch, "h", "/u?x=1", "1234;ver.071221;12-12-26", "ver.info", &code));
  EXPECT_NE(ch.Out().find("PUT /u?x=1&file=ver.info HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(ch.Out().find("\r\n\r\n18\r\n1234;ver.071221;12-12-26\r\n0\r\n\r\n"), std::string::npos);
}

// A missing source fails before any byte is sent, and code is reset to 0 from its preset 7.
TEST(Upload, MissingFileSendsNothing) {
  TempDir d;
  MemChannel ch;
  int code = 7;
  EXPECT_FALSE(HTTP::PutFromFile(&ch, "h", "/u", d.Path().c_str(), "none", &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ch.Out(), "");
}

// PutFromAny takes the FilePt and the SendFile producer directly, so an unreadable stream can be
// passed in. The failed read makes it return false with code 0 and no closing chunk, so the body
// stays unterminated instead of looking like a complete shorter file.
TEST(Upload, ReadErrorOfTheUploadedFileLeavesTheBodyUnfinished) {
  TempDir d;
  // A directory opens as a stream but every read of it fails.
  HTTP::FilePt pt;
  pt.name = d.Path();
  pt.file = std::fopen(d.Path().c_str(), "rb");
  ASSERT_NE(pt.file, nullptr);
  MemChannel ch("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  HTTP::FileInfo fi = HTTP::FileParams(nullptr, "x", false, nullptr);
  int code = 7;
  EXPECT_FALSE(HTTP::PutFromAny(&ch, "h", fi, HTTP::SendFile, &pt, &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ch.Out().find("0\r\n\r\n"), std::string::npos);
}

// Only the total length, the prefix through the second ';' and the dashes at 18 and 21 are
// compared.
TEST(Version, TextCarriesIdVersionAndDate) {
  const std::string v = HTTP::VerBuffer("1234");
  ASSERT_EQ(v.size(), std::string("1234;ver.071221;12-12-26").size());
  EXPECT_EQ(v.substr(0, 16), "1234;ver.071221;");
  EXPECT_EQ(v[18], '-');
  EXPECT_EQ(v[21], '-');
}

// The resume dialogue, answer by answer: what lies in the directory before, what the server
// answers, and what the directory holds after.
struct ResumeCase {
  const char* name;
  const char* partial;  // content of a.zip.tmp before, or null for none
  int recLen;           // the record's length (0: none)
  std::string answers;  // the server's responses in order
  // The value GetToFile must return.
  bool ok;
  // The value GetToFile must store in its fresh flag.
  bool fresh;
  const char* final;    // content of a.zip after, or null for none
  const char* left;     // content of a.zip.tmp after, or null for none
  int requests;         // GET requests sent
  // Whether the first request carries a Range line.
  bool firstHasRange;
};

// Builds one server answer. A 204 gets no body and no framing line. chunked sends the whole body
// as one chunk plus the closing chunk. Otherwise Content-Length frames the body.
std::string Ans(int code, const std::string& body, bool chunked = false) {
  std::string s = "HTTP/1.1 " + std::to_string(code) + " X\r\n";
  if (code == 204) return s + "\r\n";
  if (chunked) return s + "Transfer-Encoding: chunked\r\n\r\n" + Hex(static_cast<unsigned>(body.size())) + "\r\n" + body + "\r\n0\r\n\r\n";
  return s + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(Download, ResumeDialogue) {
  const ResumeCase cases[] = {
      {"PlainGet200", nullptr, 0, Ans(200, "WHOLE"), true, true, "WHOLE", nullptr, 1, false},
      {"PlainGet200Chunked", nullptr, 0, Ans(200, "WHOLE", true), true, true, "WHOLE", nullptr, 1, false},
      {"Partial206Appends", "WHO", 0, Ans(206, "LE"), true, true, "WHOLE", nullptr, 1, true},
      {"Partial200Rewrites", "xyz", 0, Ans(200, "WHOLE"), true, true, "WHOLE", nullptr, 1, true},
      {"Partial204RenamesAsItIs", "WHOLE", 0, Ans(204, ""), true, true, "WHOLE", nullptr, 1, true},
      {"Partial205StartsOver", "xyz", 0, Ans(205, "") + Ans(200, "WHOLE"), true, true, "WHOLE", nullptr, 2, true},
      {"Record204IsCurrent", nullptr, 5, Ans(204, ""), true, false, nullptr, nullptr, 1, true},
      {"Record200Downloads", nullptr, 5, Ans(200, "NEWER"), true, true, "NEWER", nullptr, 1, true},
      {"Record206WithoutPartialAsksAgain", nullptr, 5, Ans(206, "LE") + Ans(200, "WHOLE"), true, true, "WHOLE", nullptr, 2, true},
      {"ErrorPage404LeavesNoFile", nullptr, 0, Ans(404, "<html>not found</html>"), false, false, nullptr, nullptr, 1, false},
      {"ErrorPage500KeepsThePartial", "WHO", 0, Ans(500, "<html>oops</html>"), false, false, nullptr, "WHO", 1, true},
      {"Plain204IsNoFile", nullptr, 0, Ans(204, ""), false, false, nullptr, nullptr, 1, false},
      {"Unasked206IsNotWritten", nullptr, 0, Ans(206, "LE"), false, false, nullptr, nullptr, 1, false},
      {"CutIn200KeepsWhatCame", nullptr, 0, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nWHO", false, false, nullptr, "WHO", 1, false},
      {"CutIn206KeepsWhatCame", "WH", 0, "HTTP/1.1 206 P\r\nContent-Length: 3\r\n\r\nO", false, false, nullptr, "WHO", 1, true},
      {"Record206Then206Fails", nullptr, 5, Ans(206, "LE") + Ans(206, "LE"), false, false, nullptr, nullptr, 2, true},
  };
  // Each case runs in a fresh directory, and fresh starts at the opposite of the expected value so
  // the check proves GetToFile wrote it. For example, in Partial206Appends the tmp file holds
  // "WHO", the request asks from byte 3, "LE" is appended and the result is renamed to a.zip. When
  // a record length is set but no partial file exists, a 206 has nothing to extend: it is asked
  // again once, and a second 206 fails.
  for (const ResumeCase& c : cases) {
    TempDir d;
    if (c.partial != nullptr) WriteFile(d / "a.zip.tmp", c.partial);
    HTTP::FileStat rec;
    rec.pccName = "a.zip";
    rec.pccTmpPostfix = ".tmp";
    rec.iLen = c.recLen;
    rec.usCrc = 0x1234;
    MemChannel ch(c.answers);
    int code = 0;
    bool fresh = !c.fresh;
    const bool ok = HTTP::GetToFile(&ch, "h", "/update/download?tid=1&gid=0", d.Path().c_str(), &rec, &code, &fresh);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(fresh, c.fresh) << c.name;
    if (c.final != nullptr)
      EXPECT_EQ(ReadFile(d / "a.zip"), c.final) << c.name;
    else
      EXPECT_FALSE(FileExists(d / "a.zip")) << c.name;
    if (c.left != nullptr)
      EXPECT_EQ(ReadFile(d / "a.zip.tmp"), c.left) << c.name;
    else
      EXPECT_FALSE(FileExists(d / "a.zip.tmp")) << c.name;
    const std::string& out = ch.Out();
    int gets = 0;
    for (size_t at = out.find("GET "); at != std::string::npos; at = out.find("GET ", at + 1)) ++gets;
    EXPECT_EQ(gets, c.requests) << c.name;
    const size_t firstEnd = out.find("\r\n\r\n");
    // Only the header of the first request, which ends at firstEnd, is searched for Range.
    EXPECT_EQ(out.substr(0, firstEnd).find("Range: bytes=") != std::string::npos, c.firstHasRange) << c.name;
    // Every request names the file the same way, the CRC included when a length was known.
    EXPECT_EQ(out.find("GET /update/download?tid=1&gid=0&file=a.zip"), 0u) << c.name;
    // Every answer, error bodies included, must be read to its end so that the connection can
    // carry another exchange.
    EXPECT_EQ(ch.Left(), 0u) << c.name << ": the answers were read to their end";
  }
}

// The Range start and crc come from the 3000-byte partial file, not from the record's 99. The
// expected crc is BitCrc of the file, and the 206 body is appended before the rename.
TEST(Download, RangeCarriesThePartialFilesLengthAndCrc) {
  TempDir d;
  const std::string part = Pattern(3000);
  WriteFile(d / "a.zip.tmp", part);
  HTTP::FileStat rec;
  rec.pccName = "a.zip";
  rec.pccTmpPostfix = ".tmp";
  rec.iLen = 99;  // a partial file wins over the record
  MemChannel ch(Ans(206, "end"));
  int code = 0;
  ASSERT_TRUE(HTTP::GetToFile(&ch, "srv:80", "/update/download?tid=1&gid=0", d.Path().c_str(), &rec, &code));
  EXPECT_EQ(code, 206);
  EXPECT_EQ(ch.Out(), "GET /update/download?tid=1&gid=0&file=a.zip&crc=" + Hex(BitCrc(part)) +
                          " HTTP/1.1\r\nHost: srv:80\r\nRange: bytes=3000-\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(ReadFile(d / "a.zip"), part + "end");
}

// The overload that takes a plain name writes the body straight over "old" in that file, with no
// Range line and no crc.
TEST(Download, NameFormWritesStraightIntoTheFile) {
  TempDir d;
  WriteFile(d / "script.txt", "old");
  MemChannel ch(Ans(200, "!E \n"));
  int code = 0;
  ASSERT_TRUE(HTTP::GetToFile(&ch, "h", "/update/download?tid=1&gid=0", d.Path().c_str(), "script.txt", false, &code));
  EXPECT_EQ(code, 200);
  EXPECT_EQ(ReadFile(d / "script.txt"), "!E \n");
  EXPECT_EQ(ch.Out(), "GET /update/download?tid=1&gid=0&file=script.txt HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\n\r\n");
}

// An error status still completes the exchange, so the call returns true with code 404, but the
// file keeps "old".
TEST(Download, ErrorPageDoesNotOverwriteTheFile) {
  TempDir d;
  WriteFile(d / "script.txt", "old");
  MemChannel ch(Ans(404, "<html/>"));
  int code = 0;
  EXPECT_TRUE(HTTP::GetToFile(&ch, "h", "/d", d.Path().c_str(), "script.txt", false, &code));
  EXPECT_EQ(code, 404);
  EXPECT_EQ(ReadFile(d / "script.txt"), "old");
}

// a.zip.tmp is a symbolic link to another file. GetToFile must fail rather than write the 200 body
// through it, so the target still reads "keep".
TEST(Download, FileIsNeverWrittenThroughASymbolicLink) {
  TempDir d;
  WriteFile(d / "target", "keep");
  ASSERT_EQ(symlink((d / "target").c_str(), (d / "a.zip.tmp").c_str()), 0);
  HTTP::FileStat rec;
  rec.pccName = "a.zip";
  rec.pccTmpPostfix = ".tmp";
  MemChannel ch(Ans(200, "EVIL"));
  int code = 0;
  EXPECT_FALSE(HTTP::GetToFile(&ch, "h", "/d", d.Path().c_str(), &rec, &code));
  EXPECT_EQ(ReadFile(d / "target"), "keep");
}

}  // namespace
