// The index file: its bytes, the sizes it accepts, damage it catches, and its search order.
#include "proxy/store/fhasheap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>

#include "proxy/common/test_files.h"
#include "proxy/store/vmidxfield.h"

namespace {

using kiv_test::BitCrc16;
using kiv_test::FileSize;
using kiv_test::ReadFile;
using kiv_test::TempDir;
using kiv_test::WriteFile;

// Each test here stores index records of tVMIdxField, which the first test shows pack into 44
// bytes, so a file of n records with its trailer is 44n+2 bytes.
typedef fhasheap<tVMIdxField> Heap;

// Fills every key byte with one value, so a record's key is named by a single number; Rec(7, ...)
// has a key of twenty 7s, the same key the search tests build with memset.
tVMIdxField Rec(uint8_t key, uint64_t status, uint64_t len, uint64_t num) {
  tVMIdxField f;
  std::memset(f.oHash, key, sizeof f.oHash);
  f.oData.ulStatus = status;
  f.oData.ulExLen = len;
  f.oData.ulNum = num;
  return f;
}

// Serializes through Pack into a buffer of exactly kBytes, so tests can compare the expected file
// contents byte for byte with what the heap wrote.
std::string Packed(const tVMIdxField& f) {
  uint8_t mb[tVMIdxField::kBytes];
  f.Pack(mb);
  return std::string(reinterpret_cast<char*>(mb), sizeof mb);
}

// Builds the file the heap should hold: the record area, then its 16-bit check sum from the
// independent bitwise CRC, high byte first. One record gives 44 + 2 = 46 bytes.
std::string WithTrailer(const std::string& records) {
  const unsigned short crc = BitCrc16(records);
  return records + static_cast<char>(crc >> 8) + static_cast<char>(crc & 0xFF);
}

// Key in bytes 0 to 19, then status, length and number, each 8 bytes with the least significant
// byte first: status 0x0102030405060708 is stored as 08 07 ... 01 at bytes 20 to 27, and length
// 0x1122 as 22 11 followed by six zeros.
TEST(IndexRecord, FieldsAreLittleEndianAfterTheKey) {
  tVMIdxField f = Rec(0xAB, 0x0102030405060708ull, 0x1122, 0x33);
  const std::string b = Packed(f);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(b.substr(0, 20), std::string(20, '\xAB'));
  EXPECT_EQ(b.substr(20, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(b.substr(28, 8), std::string("\x22\x11\0\0\0\0\0\0", 8));
  EXPECT_EQ(b.substr(36, 8), std::string("\x33\0\0\0\0\0\0\0", 8));
  tVMIdxField g;
  // Unpacking and packing again must give the same 44 bytes, so no field is lost or moved in
  // either direction.
  g.Unpack(reinterpret_cast<const uint8_t*>(b.data()));
  EXPECT_EQ(Packed(g), b);
}

TEST(IndexFile, TwoAppendsGiveTwoRecordsAndTheirCrc) {
  TempDir tmp;
  const std::string name = tmp / "t.idx";
  Heap h;
  // Opening a name that does not exist yet gives an empty file with no trailer: an empty index is
  // 0 bytes, not 2.
  ASSERT_TRUE(h.Open(name.c_str()));
  EXPECT_EQ(FileSize(name), 0);
  const tVMIdxField a = Rec(1, 257, 300, 1), b = Rec(2, 258, 400, 2);
  // Append returns the new record's 1-based number and rewrites the trailer each time, so the file
  // is sound after every append.
  EXPECT_EQ(h.Append(a), 1);
  EXPECT_EQ(ReadFile(name), WithTrailer(Packed(a)));
  EXPECT_EQ(h.Append(b), 2);
  const std::string bytes = ReadFile(name);
  // Two records and one trailer: 2 × 44 + 2 = 90.
  ASSERT_EQ(bytes.size(), 90u);
  EXPECT_EQ(bytes, WithTrailer(Packed(a) + Packed(b)));
  EXPECT_EQ(h.GetFieldsN(), 2);
  // The data end is where the trailer starts, 2 × 44 = 88, not the file length.
  EXPECT_EQ(h.GetDataEnd(), 88);
  EXPECT_TRUE(h.Check());
}

// Each case writes 44 × records + extra bytes, plus 2 when trailer is set, and says whether Open
// must accept that file.
struct SizeCase {
  const char* name;
  size_t records;  // whole records written
  size_t extra;    // bytes of a partial record after them
  bool trailer;    // a correct trailer follows
  bool opens;
};

class IndexSize : public ::testing::TestWithParam<SizeCase> {};

// Only 0 bytes, or 44n + 2 bytes whose last two bytes are the check sum of the rest, may open. Any
// other size leaves the heap unusable.
TEST_P(IndexSize, OpensOnlyWhenWhole) {
  const SizeCase& c = GetParam();
  TempDir tmp;
  std::string records;
  for (size_t i = 0; i < c.records; ++i)
    records += Packed(Rec(static_cast<uint8_t>(i), i, 50, i + 1));
  records += std::string(c.extra, 'x');
  const std::string file = c.trailer ? WithTrailer(records) : records;
  WriteFile(tmp / "t.idx", file);
  Heap h;
  EXPECT_EQ(h.Open((tmp / "t.idx").c_str()), c.opens) << c.name << " (" << file.size() << " bytes)";
  if (c.opens)
    EXPECT_EQ(h.GetFieldsN(), static_cast<Heap::tPos>(c.records));
  else
    EXPECT_FALSE(h.IsUsable());
}

// The 2-byte case is the check sum of nothing: zero records with a trailer is refused, since only
// 0 bytes means empty. The last case has the right length for two records, but its last two bytes
// are 'xx' and not their check sum.
INSTANTIATE_TEST_SUITE_P(
    Sizes, IndexSize,
    ::testing::Values(SizeCase{"0 bytes: empty", 0, 0, false, true},
                      SizeCase{"1 byte", 0, 1, false, false},
                      SizeCase{"2 bytes: a trailer alone", 0, 0, true, false},
                      SizeCase{"45 bytes: record and one byte", 1, 1, false, false},
                      SizeCase{"46 bytes: one record", 1, 0, true, true},
                      SizeCase{"47 bytes: one record, trailer and a byte", 1, 1, true, false},
                      SizeCase{"90 bytes: two records", 2, 0, true, true},
                      SizeCase{"90 bytes without a matching trailer", 2, 2, false, false}));

// Every single damaged byte of a two-record index is caught by the trailer.
TEST(IndexFile, EveryFlippedByteIsCaught) {
  TempDir tmp;
  const std::string name = tmp / "t.idx";
  const std::string good = WithTrailer(Packed(Rec(1, 257, 300, 1)) + Packed(Rec(2, 258, 400, 2)));
  // Covers all 90 positions: both keys, every field and both trailer bytes.
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // XOR with 0x5A changes four bits, so each copy differs from the good file in exactly that one
    // byte.
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    WriteFile(name, bad);
    Heap h;
    EXPECT_FALSE(h.Open(name.c_str())) << "byte " << i;
  }
}

TEST(IndexFile, RefusesWhatNoRecordFileCouldMatch) {
  TempDir tmp;
  const std::string name = tmp / "t.idx";
  // One record more than a record file can count; the length alone refuses it.
  WriteFile(name, "");
  // truncate fills the empty file with zero bytes up to 65536 records and a trailer.
  ASSERT_EQ(truncate(name.c_str(), (65536LL * 44) + 2), 0);
  Heap h;
  EXPECT_FALSE(h.Open(name.c_str()));
  // The same heap object that just failed must also fail cleanly on a directory path.
  EXPECT_FALSE(h.Open(tmp.Path().c_str()));  // a directory
}

TEST(IndexFile, BackwardSearchGoesOnFromTheRecordFoundLast) {
  TempDir tmp;
  Heap h;
  ASSERT_TRUE(h.Open((tmp / "t.idx").c_str()));
  // Records 1 to 5 have keys 7, 8, 7, 9, 7. Only the key matters to the search, so the number is
  // left 0.
  for (uint8_t k : {7, 8, 7, 9, 7}) h.Append(Rec(k, k, 10, 0));
  uint8_t key[20];
  std::memset(key, 7, sizeof key);
  // eFindNew with eFindBack starts at the last record, 5. Each eFindBack without eFindNew goes on
  // below the previous hit: 3, then 1, then -1 at the start.
  EXPECT_EQ(h.Find(key, 20, Heap::eFindNew | Heap::eFindBack), 5);
  EXPECT_EQ(h.Find(key, 20, Heap::eFindBack), 3);
  EXPECT_EQ(h.Find(key, 20, Heap::eFindBack), 1);
  EXPECT_EQ(h.Find(key, 20, Heap::eFindBack), -1);
  // Running off the end is an answer, not a failure: the heap stays usable.
  EXPECT_TRUE(h.IsUsable());
  // Forward from the first record gives the same hits in the other order: 1, 3, 5, then -1.
  EXPECT_EQ(h.Find(key, 20, Heap::eFindNew | Heap::eFindFwd), 1);
  EXPECT_EQ(h.Find(key, 20, Heap::eFindFwd), 3);
  EXPECT_EQ(h.Find(key, 20, Heap::eFindFwd), 5);
  EXPECT_EQ(h.Find(key, 20, Heap::eFindFwd), -1);
  // A 19-byte key never matches a 20-byte key, even when its bytes are a prefix of it.
  EXPECT_EQ(h.Find(key, 19, Heap::eFindNew | Heap::eFindBack), -1);
  EXPECT_EQ(h.Find(key, 20, Heap::eFindNew), -1);  // no direction
  std::memset(key, 6, sizeof key);
  EXPECT_EQ(h.Find(key, 20, Heap::eFindNew | Heap::eFindBack), -1);
}

TEST(IndexFile, ReadTakesANumberOrTheSearchPosition) {
  TempDir tmp;
  Heap h;
  ASSERT_TRUE(h.Open((tmp / "t.idx").c_str()));
  // Record k has status k × 100, so the status read back shows which record was loaded.
  for (uint8_t k : {1, 2, 3}) h.Append(Rec(k, k * 100, 10, k));
  tVMIdxField f;
  EXPECT_EQ(h.Read(f, 2), 2);
  EXPECT_EQ(f.oData.ulStatus, 200u);
  // Read with 0 takes the current position; after reading record 2 that is still record 2.
  EXPECT_EQ(h.Read(f, 0), 2);  // a read leaves the position at the start of its record
  uint8_t key[20];
  std::memset(key, 3, sizeof key);
  // A successful Find moves the position, so the next Read(f, 0) loads record 3, the hit.
  EXPECT_EQ(h.Find(key, 20, Heap::eFindNew | Heap::eFindBack), 3);
  EXPECT_EQ(h.Read(f, 0), 3);
  EXPECT_EQ(f.oData.ulStatus, 300u);
  // Numbers outside 1 to 3 fail: 4 is past the last record, and -1 is negative.
  EXPECT_EQ(h.Read(f, 4), -1);
  EXPECT_EQ(h.Read(f, -1), -1);
}

TEST(IndexFile, RewriteInTheMiddleKeepsTheFileSound) {
  TempDir tmp;
  const std::string name = tmp / "t.idx";
  Heap h;
  ASSERT_TRUE(h.Open(name.c_str()));
  const tVMIdxField a = Rec(1, 1, 10, 1), b = Rec(2, 2, 20, 2), c = Rec(3, 3, 30, 3);
  h.Append(a);
  h.Append(b);
  h.Append(c);
  // Same key, length and number as b, with only a different status, so only record 2's status
  // bytes and the trailer may change.
  const tVMIdxField b2 = Rec(2, 2 | 0x1000000, 20, 2);
  EXPECT_EQ(h.ReWrite(b2, 2), 2);
  EXPECT_EQ(ReadFile(name), WithTrailer(Packed(a) + Packed(b2) + Packed(c)));
  h.Close();
  ASSERT_TRUE(h.Open(name.c_str()));
  EXPECT_EQ(h.GetFieldsN(), 3);
  // Appending after a reopen continues the check sum read from the file.
  h.Append(a);
  EXPECT_EQ(ReadFile(name), WithTrailer(Packed(a) + Packed(b2) + Packed(c) + Packed(a)));
}

// The trailer follows each rewrite without a pass over the area: every place of a file longer
// than one CRC call takes (65535 bytes), checked against an independent bitwise CRC.
TEST(IndexFile, RewritesAnywhereInALargeFileKeepTheTrailerRight) {
  TempDir tmp;
  const std::string name = tmp / "t.idx";
  Heap h;
  ASSERT_TRUE(h.Open(name.c_str()));
  // The file is far longer than 65535 bytes. Record k starts at (k-1) × 44, so record 1490 fills
  // bytes 65516 to 65559 and crosses that boundary.
  const int n = 2000;  // 88,000 bytes of records
  std::string area;
  for (int i = 1; i <= n; ++i) {
    const tVMIdxField f = Rec(static_cast<uint8_t>(i), 257, 10, static_cast<uint64_t>(i));
    ASSERT_EQ(h.Append(f), i);
    area += Packed(f);
  }
  // First and last records, one that crosses the boundary, the last one twice in a row (1999 is
  // next to 2000), and record 1 again after the rest.
  for (int k : {1, 2, 745, 1490, 1999, 2000, 1}) {
    // The status mixes in k, so each rewrite stores a value unlike the original and unlike every
    // other rewrite.
    const tVMIdxField f = Rec(static_cast<uint8_t>(k), 257 | 0x2000000 | (k << 4), 10,
                              static_cast<uint64_t>(k));
    ASSERT_EQ(h.ReWrite(f, k), k);
    // Keeps a mirror of the record area, so every later comparison also checks that all earlier
    // rewrites stayed in place.
    area.replace(static_cast<size_t>(k - 1) * 44, 44, Packed(f));
    ASSERT_EQ(ReadFile(name), WithTrailer(area)) << k;
  }
  h.Close();
  // A reopen runs the full check over 88,000 bytes, and it must agree with the trailer the
  // rewrites kept up.
  ASSERT_TRUE(h.Open(name.c_str()));
  EXPECT_EQ(h.GetFieldsN(), n);
}

TEST(IndexFile, DropLastPutsThePreviousFileBack) {
  TempDir tmp;
  const std::string name = tmp / "t.idx";
  Heap h;
  ASSERT_TRUE(h.Open(name.c_str()));
  h.Append(Rec(1, 1, 10, 1));
  const std::string one = ReadFile(name);
  h.Append(Rec(2, 2, 10, 2));
  // Dropping the last record must bring back the earlier file exactly, including the trailer of
  // the shorter area.
  ASSERT_TRUE(h.DropLast());
  EXPECT_EQ(ReadFile(name), one);
  ASSERT_TRUE(h.DropLast());
  // Dropping the only record leaves 0 bytes, the empty form, not a lone trailer.
  EXPECT_EQ(FileSize(name), 0);
  // With no record left, DropLast fails, but the heap stays usable.
  EXPECT_FALSE(h.DropLast());
  EXPECT_TRUE(h.IsUsable());
}

// A write that the file system refuses: the index becomes unusable, the file keeps its records.
TEST(IndexFile, FailedAppendLeavesTheStoredRecordsReadable) {
  TempDir tmp;
  const std::string name = tmp / "t.idx";
  Heap h;
  ASSERT_TRUE(h.Open(name.c_str()));
  h.Append(Rec(1, 1, 10, 1));
  h.Append(Rec(2, 2, 10, 2));
  const std::string before = ReadFile(name);

  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the test
  // process.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Two records and their trailer take 90 bytes. A third would need 134.
  small.rlim_cur = 100;  // room for two records and their trailer, not for a third
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Heap::tPos r = h.Append(Rec(3, 3, 10, 3));
  // The limit is restored before any check, so a failing expectation cannot leave later tests with
  // a 100-byte limit.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

  EXPECT_EQ(r, -1);
  EXPECT_FALSE(h.IsUsable());
  tVMIdxField f;
  EXPECT_EQ(h.Read(f, 1), -1);
  // The failed append must leave the exact earlier bytes on disk, and a fresh heap must still open
  // them as two records.
  EXPECT_EQ(ReadFile(name), before);
  Heap again;
  ASSERT_TRUE(again.Open(name.c_str()));
  EXPECT_EQ(again.GetFieldsN(), 2);
}

}  // namespace
