/*
 * Exercises a record file, which can also be read as an in-memory image. Each record has a length
 * field on both sides and, on request, a CRC of its own. A trailer after the last record holds the
 * record count and ends in a CRC of the whole file. logAppend writes over the old trailer,
 * logCheck walks the file and answers the count, logTest answers one record's length and logRead
 * copies its data. Golden byte strings pin the exact layout, and the tests flip bits, cut files
 * and forge fields to show each kind of damage is refused.
 */
#include "units/crypto/record_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "units/crypto/temp_dir.h"

namespace {

// Any other version passed to a call makes a file written with this one fail, as WrongVersion
// shows.
constexpr unsigned short kVer = 0xBABE;

using Bytes = std::vector<unsigned char>;

// Golden files, computed by an independent implementation (Python).
const Bytes kOneRecord = {0x00, 0x09, 0x41, 0x42, 0x43, 0x1A, 0xA6, 0x00,
                          0x09, 0x00, 0x01, 0xBA, 0xBE, 0x0D, 0x4F};
const Bytes kTwoRecords = {0x00, 0x09, 0x41, 0x42, 0x43, 0x1A, 0xA6, 0x00, 0x09, 0x00, 0x08, 0x44,
                           0x45, 0x44, 0x45, 0x00, 0x08, 0x00, 0x02, 0xBA, 0xBE, 0x88, 0x1D};
const Bytes kNoRecordCrc = {0x00, 0x07, 0x41, 0x42, 0x43, 0x00, 0x07,
                            0x00, 0x01, 0x12, 0x34, 0x68, 0xBE};

class RecordFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }

  std::string Path() const { return dir.File("store.dta"); }
  // The path is kept in path_ so the returned pointer outlives this call; Path().c_str() on the
  // temporary string would dangle.
  const char* P() {
    path_ = Path();
    return path_.c_str();
  }
  // By default each record gets its own CRC and is written with kVer. The tests expect 1 on
  // success and 0 on refusal.
  unsigned short Append(const std::string& data, char crcRec = 1, unsigned short ver = kVer) {
    return logAppend(P(), data.data(), static_cast<unsigned short>(data.size()), ver, flatcrc16,
                     crcRec);
  }
  unsigned short Check(unsigned short ver = kVer) { return logCheck(P(), ver, flatcrc16); }
  void Write(const Bytes& b) { WriteFileBytes(Path(), b); }

  TempDir dir;

 private:
  std::string path_;
};

}  // namespace

TEST_F(RecordFile, FirstAppendCreatesTheGoldenFile) {
  EXPECT_EQ(Append("ABC"), 1);
  EXPECT_EQ(ReadFileBytes(Path()), kOneRecord);
}

// The second record starts where the first trailer began, so the file ends up with both records
// and a single trailer.
TEST_F(RecordFile, SecondAppendStartsOverTheOldTrailer) {
  ASSERT_EQ(Append("ABC"), 1);
  EXPECT_EQ(Append("DE"), 1);
  EXPECT_EQ(ReadFileBytes(Path()), kTwoRecords);
}

TEST_F(RecordFile, AppendWithoutRecordCrc) {
  // With crcRec 0 no record CRC is written, and reads then pass crcRec 0 to match.
  EXPECT_EQ(Append("ABC", 0, 0x1234), 1);
  EXPECT_EQ(ReadFileBytes(Path()), kNoRecordCrc);
  EXPECT_EQ(logCheck(P(), 0x1234, flatcrc16), 1);
  char buf[3];
  EXPECT_EQ(logRead(P(), buf, 3, 0, 0x1234, flatcrc16, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "ABC");
}

TEST_F(RecordFile, CheckCountsRecords) {
  Write(kTwoRecords);
  EXPECT_EQ(Check(), 2);
  EXPECT_EQ(logCheck(P(), kVer, nullptr), 2);  // structure and count only
}

TEST_F(RecordFile, WrongVersion) {
  Write(kTwoRecords);
  EXPECT_EQ(Check(0xBABF), 0);
  EXPECT_EQ(logTest(P(), 0, 0xBABF, flatcrc16, 1), 0);
}

TEST_F(RecordFile, EveryFlippedBitIsDetected) {
  // All 23 × 8 = 184 single-bit flips must make logCheck fail.
  for (size_t byte = 0; byte < kTwoRecords.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes damaged = kTwoRecords;
      damaged[byte] ^= static_cast<unsigned char>(1u << bit);
      Write(damaged);
      EXPECT_EQ(Check(), 0) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST_F(RecordFile, EveryShortFileIsRefused) {
  for (size_t len = 1; len < kTwoRecords.size(); ++len) {
    Write(Bytes(kTwoRecords.begin(), kTwoRecords.begin() + static_cast<long>(len)));
    EXPECT_EQ(Check(), 0) << len;
    // Only cuts shorter than 10 bytes are also expected to break the read of record 0.
    if (len < 10) {
      EXPECT_EQ(logTest(P(), 0, kVer, flatcrc16, 1), 0) << len;
    }
  }
}

TEST_F(RecordFile, EmptyFileHasNoRecords) {
  Write({});
  // An empty file is sound and answers 1, since 0 means failure, yet it has no record 0 to measure
  // or read.
  EXPECT_EQ(Check(), 1);
  EXPECT_EQ(logTest(P(), 0, kVer, flatcrc16, 1), 0);
  char buf[4];
  EXPECT_EQ(logRead(P(), buf, 4, 0, kVer, flatcrc16, 1), 0);
}

TEST_F(RecordFile, MissingFile) {
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(logTest(P(), 0, kVer, flatcrc16, 1), 0);
  struct stat st;
  EXPECT_NE(stat(P(), &st), 0);  // reading never creates it
}

TEST_F(RecordFile, FiveByteFile) {
  Write({0x00, 0x01, 0xBA, 0xBE, 0x00});
  EXPECT_EQ(Check(), 0);
  EXPECT_EQ(Append("X"), 0);  // nor is anything appended to it
  EXPECT_EQ(ReadFileBytes(Path()).size(), 5u);
}

TEST_F(RecordFile, ReadAndMeasure) {
  Write(kTwoRecords);
  // logTest answers a record's data length: 3 for record 0, 2 for record 1.
  EXPECT_EQ(logTest(P(), 0, kVer, flatcrc16, 1), 3);
  EXPECT_EQ(logTest(P(), 1, kVer, flatcrc16, 1), 2);
  char one[1];
  EXPECT_EQ(logRead(P(), one, 1, 1, kVer, flatcrc16, 1), 0);  // buffer too small
  char two[2];
  EXPECT_EQ(logRead(P(), two, 2, 1, kVer, flatcrc16, 1), 2);
  EXPECT_EQ(std::string(two, 2), "DE");
  char big[16];
  EXPECT_EQ(logRead(P(), big, 16, 0, kVer, flatcrc16, 1), 3);
  EXPECT_EQ(std::string(big, 3), "ABC");
  EXPECT_EQ(logRead(P(), big, 16, 2, kVer, flatcrc16, 1), 0);  // beyond the count
  // A null buffer with a nonzero size is refused.
  EXPECT_EQ(logRead(P(), nullptr, 16, 0, kVer, flatcrc16, 1), 0);
}

TEST_F(RecordFile, ReadVerifiesTheWantedRecordOnly) {
  Bytes damaged = kTwoRecords;
  damaged[11] ^= 0x01;  // a data byte of record 1
  Write(damaged);
  EXPECT_EQ(logTest(P(), 0, kVer, flatcrc16, 1), 3);  // the file CRC is not read here
  // Record 1's CRC no longer matches its data, so both measuring and reading it fail.
  EXPECT_EQ(logTest(P(), 1, kVer, flatcrc16, 1), 0);
  char buf[2];
  EXPECT_EQ(logRead(P(), buf, 2, 1, kVer, flatcrc16, 1), 0);
}

TEST_F(RecordFile, ReadRefusesABrokenRecordBeforeTheWantedOne) {
  Bytes damaged = kTwoRecords;
  damaged[8] ^= 0x01;  // the second length field of record 0
  Write(damaged);
  EXPECT_EQ(logTest(P(), 0, kVer, flatcrc16, 1), 3);
  // Record 0 still measures 3, but record 1, reached past the damaged field, is refused.
  EXPECT_EQ(logTest(P(), 1, kVer, flatcrc16, 1), 0);
}

TEST_F(RecordFile, LengthsPointingOutsideTheFileAreRefused) {
  // Values from 0 to 0xFFFF go into record 0's leading length field. None matches the real frame:
  // each is either too short for the frame's own fields or reaches past the 15-byte file.
  for (unsigned short len : {0, 1, 3, 4, 5, 0x10, 0xFFFF}) {
    Bytes damaged = kOneRecord;
    damaged[0] = static_cast<unsigned char>(len >> 8);
    damaged[1] = static_cast<unsigned char>(len);
    Write(damaged);
    EXPECT_EQ(Check(), 0) << len;
    EXPECT_EQ(logTest(P(), 0, kVer, flatcrc16, 1), 0) << len;
  }
}

TEST_F(RecordFile, ZeroLengthRecordReadsAsOne) {
  EXPECT_EQ(logAppend(P(), nullptr, 0, kVer, flatcrc16, 1), 1);
  EXPECT_EQ(Append("xyz"), 1);
  EXPECT_EQ(Check(), 2);
  // A zero-length record answers 1, so the answer cannot be taken for the 0 of failure; logRead
  // with a size-0 buffer does the same.
  EXPECT_EQ(logTest(P(), 0, kVer, flatcrc16, 1), 1);
  char buf[1];
  EXPECT_EQ(logRead(P(), buf, 0, 0, kVer, flatcrc16, 1), 1);
  EXPECT_EQ(logTest(P(), 1, kVer, flatcrc16, 1), 3);
}

TEST_F(RecordFile, FileCrcOfZeroValidates) {
  // One record of 5A 09 23 makes the file CRC 0: an ordinary value, not a failure.
  EXPECT_EQ(Append(std::string("\x5A\x09\x23", 3)), 1);
  const Bytes file = ReadFileBytes(Path());
  ASSERT_EQ(file.size(), 15u);
  // The file CRC in bytes 13 and 14 is zero, and both the check and the next append must accept
  // it.
  EXPECT_EQ(file[13], 0);
  EXPECT_EQ(file[14], 0);
  EXPECT_EQ(Check(), 1);
  EXPECT_EQ(Append("DE"), 1);
  EXPECT_EQ(Check(), 2);
}

TEST_F(RecordFile, RecordCrcOfZeroValidates) {
  EXPECT_EQ(Append(std::string("\x51\x4A\xD4", 3)), 1);
  const Bytes file = ReadFileBytes(Path());
  // The record CRC after the three data bytes is zero here, and the read must still accept it.
  EXPECT_EQ(file[5], 0);
  EXPECT_EQ(file[6], 0);
  char buf[3];
  EXPECT_EQ(logRead(P(), buf, 3, 0, kVer, flatcrc16, 1), 3);
  EXPECT_EQ(Check(), 1);
}

TEST_F(RecordFile, RecordsBeyondTheLengthFieldAreRefused) {
  // One byte over kRecordMaxDataWithCrc is refused before the file exists, while the largest size
  // round-trips whole through logTest and logRead.
  const std::string largest(kRecordMaxDataWithCrc, 'r');
  EXPECT_EQ(Append(std::string(kRecordMaxDataWithCrc + 1, 'r')), 0);
  struct stat st;
  EXPECT_NE(stat(P(), &st), 0);  // refused before anything was created
  ASSERT_EQ(Append(largest), 1);
  EXPECT_EQ(Check(), 1);
  EXPECT_EQ(logTest(P(), 0, kVer, flatcrc16, 1), kRecordMaxDataWithCrc);
  std::string back(kRecordMaxDataWithCrc, '\0');
  EXPECT_EQ(logRead(P(), &back[0], static_cast<unsigned short>(back.size()), 0, kVer, flatcrc16, 1),
            kRecordMaxDataWithCrc);
  EXPECT_EQ(back, largest);

  const std::string other = dir.File("nocrc.dta");
  const std::string fits(kRecordMaxDataNoCrc, 'n');
  EXPECT_EQ(logAppend(other.c_str(), fits.data(),
                      static_cast<unsigned short>(kRecordMaxDataNoCrc + 1), kVer, flatcrc16, 0),
            0);
  EXPECT_EQ(logAppend(other.c_str(), fits.data(), static_cast<unsigned short>(fits.size()), kVer,
                      flatcrc16, 0),
            1);
  EXPECT_EQ(logCheck(other.c_str(), kVer, flatcrc16), 1);
  EXPECT_EQ(Check(), 1);  // the first file is untouched by the refusal
}

TEST_F(RecordFile, AFullFileRefusesAnotherRecord) {
  Bytes full = kOneRecord;
  full[9] = 0xFF;  // a trailer claiming the largest count
  full[10] = 0xFF;
  Write(full);
  EXPECT_EQ(Append("X"), 0);
  // A refused append leaves the file byte for byte as it was.
  EXPECT_EQ(ReadFileBytes(Path()), full);
}

TEST_F(RecordFile, WithoutCrcFunction) {
  // With no CRC function the CRC slots are written as zeros; passing nullptr to logCheck and
  // logTest checks structure only.
  EXPECT_EQ(logAppend(P(), "ABC", 3, kVer, nullptr, 1), 1);
  const Bytes want = {0x00, 0x09, 0x41, 0x42, 0x43, 0x00, 0x00, 0x00,
                      0x09, 0x00, 0x01, 0xBA, 0xBE, 0x00, 0x00};
  EXPECT_EQ(ReadFileBytes(Path()), want);
  EXPECT_EQ(logCheck(P(), kVer, nullptr), 1);
  EXPECT_EQ(logTest(P(), 0, kVer, nullptr, 1), 3);
  EXPECT_EQ(Check(), 0);  // with a CRC function the missing CRCs show
}

TEST_F(RecordFile, ModesAndArguments) {
  Write(kTwoRecords);
  // 0 and 8 are not modes logWork accepts, so both answer 0.
  EXPECT_EQ(logWork(P(), nullptr, 0, 0, kVer, 0, flatcrc16, 1), 0);
  EXPECT_EQ(logWork(P(), nullptr, 0, 0, kVer, 8, flatcrc16, 1), 0);
  EXPECT_EQ(logWork(P(), nullptr, 0, 0, kVer, eLogCheck, flatcrc16, 1), 2);
  // With no buffer and size 0, eLogRead answers the record's length as logTest does: 2 for record
  // 1.
  EXPECT_EQ(logWork(P(), nullptr, 0, 1, kVer, eLogRead, flatcrc16, 1), 2);
  EXPECT_EQ(logCheck(nullptr, kVer, flatcrc16), 0);
  EXPECT_EQ(logAppend(P(), nullptr, 3, kVer, flatcrc16, 1), 0);
  EXPECT_EQ(Check(), 2);
}

// A FIFO with no writer would block an open, and a directory has no bytes to read, so each call
// must answer 0 at once.
TEST_F(RecordFile, NonRegularFilesAreRefusedWithoutBlocking) {
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(logCheck(fifo.c_str(), kVer, flatcrc16), 0);
  EXPECT_EQ(logAppend(fifo.c_str(), "A", 1, kVer, flatcrc16, 1), 0);
  EXPECT_EQ(truefilecrc16(fifo.c_str(), 0), 0);
  const std::string sub = dir.File("sub");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_EQ(logCheck(sub.c_str(), kVer, flatcrc16), 0);
  EXPECT_EQ(logAppend(sub.c_str(), "A", 1, kVer, flatcrc16, 1), 0);
}

TEST_F(RecordFile, ManyRecordsRoundTrip) {
  // Record i holds i copies of byte i, so record 0 is empty and record 199 holds 199 bytes.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(Append(std::string(static_cast<size_t>(i), static_cast<char>(i))), 1) << i;
  EXPECT_EQ(Check(), 200);
  for (int i : {1, 57, 199}) {
    std::string buf(static_cast<size_t>(i), '\0');
    ASSERT_EQ(logRead(P(), &buf[0], static_cast<unsigned short>(i), static_cast<unsigned short>(i),
                      kVer, flatcrc16, 1),
              i);
    EXPECT_EQ(buf, std::string(static_cast<size_t>(i), static_cast<char>(i)));
  }
}

TEST(RewindMy, FlushesAndRewinds) {
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("hello", f);
  rewind_my(f);
  char buf[6] = {};
  EXPECT_EQ(std::fread(buf, 1, 5, f), 5u);
  EXPECT_STREQ(buf, "hello");
  std::fclose(f);
  rewind_my(nullptr);
}

// The image functions answer as the file functions do on a file of the same bytes: sound files,
// every damaged and every cut one.
TEST_F(RecordFile, ImageInMemoryReadsAsTheFileOfItsBytes) {
  // Four base images, then for each byte of kTwoRecords a copy with bit 4 flipped and a prefix of
  // that length. The length-0 prefix is a second empty image.
  std::vector<Bytes> images = {kOneRecord, kTwoRecords, kNoRecordCrc, Bytes()};
  for (size_t byte = 0; byte < kTwoRecords.size(); ++byte) {
    Bytes damaged = kTwoRecords;
    damaged[byte] ^= 0x10;
    images.push_back(damaged);
    images.emplace_back(kTwoRecords.begin(), kTwoRecords.begin() + static_cast<long>(byte));
  }
  for (size_t i = 0; i < images.size(); ++i) {
    const Bytes& b = images[i];
    Write(b);
    EXPECT_EQ(logCheckImage(b.data(), b.size(), kVer, flatcrc16), Check()) << i;
    for (unsigned short rec = 0; rec < 3; ++rec) {
      for (char crcRec = 0; crcRec < 2; ++crcRec) {
        // A null buffer of size 0 measures the record, so it must match logTest.
        EXPECT_EQ(logReadImage(b.data(), b.size(), nullptr, 0, rec, kVer, flatcrc16, crcRec),
                  logTest(P(), rec, kVer, flatcrc16, crcRec))
            << i << " record " << rec;
        // Both buffers start zeroed, so comparing all 16 bytes also shows that neither side writes
        // more than the other.
        char fromImage[16] = {};
        char fromFile[16] = {};
        const unsigned short n =
            logReadImage(b.data(), b.size(), fromImage, sizeof fromImage, rec, kVer, flatcrc16,
                         crcRec);
        EXPECT_EQ(n, logRead(P(), fromFile, sizeof fromFile, rec, kVer, flatcrc16, crcRec)) << i;
        EXPECT_EQ(std::string(fromImage, sizeof fromImage), std::string(fromFile, sizeof fromFile))
            << i << " record " << rec;
      }
    }
  }
}
