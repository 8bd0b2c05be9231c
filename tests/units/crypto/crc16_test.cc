/*
 * Checks the table-driven CRC-16 routines against fixed values and a bit-by-bit reference, then
 * the file wrapper that computes, appends, checks and repairs a two-byte trailer. flatcrc16 takes
 * a seed, so a CRC can be carried from one piece to the next. flatcrc16zeros advances a CRC over a
 * run of zero bytes without feeding them. TrueFileCrc writes every file to the same path f.idx, so
 * each Make replaces the file before it.
 */
#include "units/crypto/crc16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "units/crypto/temp_dir.h"

namespace {

// The length is cast to unsigned short, so callers keep strings under 65536 bytes.
unsigned short Crc(const std::string& s, unsigned short seed = 0) {
  return flatcrc16(s.data(), static_cast<unsigned short>(s.size()), seed);
}

// CRC-16/XMODEM, bit by bit: an implementation independent of the table.
unsigned short Xmodem(const std::string& s) {
  unsigned crc = 0;
  for (unsigned char c : s) {
    // Each byte enters the top eight bits and the eight shifts divide by 0x1021 one bit at a time;
    // & 0xFFFF drops the bit shifted past bit 15, since unsigned is wider than 16 bits.
    crc ^= static_cast<unsigned>(c) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
  }
  return static_cast<unsigned short>(crc);
}

}  // namespace

TEST(FlatCrc16, KnownValues) {
  EXPECT_EQ(Crc("123456789"), 0xBEEF);
  EXPECT_EQ(Crc("abc"), 0x1EE4);
  EXPECT_EQ(Crc(""), 0);
  // With a null buffer the seed comes back unchanged, even for a nonzero length.
  EXPECT_EQ(flatcrc16(nullptr, 10, 0x1234), 0x1234);
  EXPECT_EQ(musCrc16Tab[0], 0x0000);
  // Each entry is the CRC of one byte value, and the CRC is linear: entry 3 is entries 1 and 2
  // XORed, 0x1021 ^ 0x2042 = 0x3063.
  EXPECT_EQ(musCrc16Tab[1], 0x1021);
  EXPECT_EQ(musCrc16Tab[2], 0x2042);
  EXPECT_EQ(musCrc16Tab[3], 0x3063);
  EXPECT_EQ(musCrc16Tab[255], 0x1EF0);
}

TEST(FlatCrc16, EqualsXmodemOfTheMessageWithTwoZeroBytes) {
  // The published check value of CRC-16/XMODEM.
  EXPECT_EQ(Xmodem("123456789"), 0x31C3);
  const std::vector<std::string> messages = {"123456789", "abc", "", "The quick brown fox",
                                             std::string(300, '\xA5')};
  // flatcrc16 is the augmented form, so it matches XMODEM only after two zero bytes. Crc of
  // "123456789" followed by 00 00 must give 0x31C3, while the message alone gives 0xBEEF.
  for (const std::string& m : messages) EXPECT_EQ(Crc(m + std::string(2, '\0')), Xmodem(m)) << m;
}

TEST(FlatCrc16, ContinuesAtEverySplitPoint) {
  std::string buf;
  for (int i = 0; i < 97; ++i) buf.push_back(static_cast<char>(i * 37 + 11));
  const unsigned short whole = Crc(buf);
  // Split 0 seeds with Crc("") = 0, and split 97 feeds an empty tail to a seed of the whole CRC,
  // so both ends check that an empty piece changes nothing.
  for (size_t split = 0; split <= buf.size(); ++split)
    EXPECT_EQ(Crc(buf.substr(split), Crc(buf.substr(0, split))), whole) << split;
}

TEST(FlatCrc16Zeros, EqualsFeedingTheZeroBytes) {
  for (unsigned short seed : {0x0000, 0x0001, 0x8000, 0xBEEF, 0xFFFF}) {
    for (unsigned long long n : {0ull, 1ull, 2ull, 3ull, 44ull, 255ull, 256ull, 1000ull, 44ull * 9999}) {
      const std::string zeros(static_cast<size_t>(n), '\0');
      unsigned short fed = seed;
      // 44 * 9999 = 439956 zero bytes is too long for one call, so they are fed in 30000-byte
      // chunks, each CRC seeding the next.
      for (size_t at = 0; at < zeros.size(); at += 30000)
        fed = Crc(zeros.substr(at, 30000), fed);
      EXPECT_EQ(flatcrc16zeros(seed, n), fed) << seed << " " << n;
    }
  }
}

TEST(FlatCrc16Zeros, FollowsARewriteInsideAnArea) {
  // The CRC of an area after some of its bytes changed: the old CRC moved by the CRC of the
  // change, shifted over the bytes after it.
  std::string area;
  for (int i = 0; i < 5000; ++i) area.push_back(static_cast<char>(i * 131 + 7));
  const unsigned short crc = Crc(area);
  for (size_t off : {size_t{0}, size_t{44}, size_t{2500}, size_t{4956}}) {
    std::string changed = area;
    std::string delta(44, '\0');
    for (size_t k = 0; k < 44; ++k) {
      changed[off + k] = static_cast<char>(changed[off + k] ^ (k + 1));
      delta[k] = static_cast<char>(area[off + k] ^ changed[off + k]);
    }
    // At off 4956 the delta ends the 5000-byte area, so it is advanced over 0 bytes and
    // flatcrc16zeros returns its seed unchanged, as the n = 0 case above requires.
    const unsigned short moved =
        crc ^ flatcrc16zeros(Crc(delta), changed.size() - off - delta.size());
    EXPECT_EQ(moved, Crc(changed)) << off;
  }
}

class TrueFileCrc : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  std::string Make(const std::vector<unsigned char>& bytes) {
    const std::string path = dir.File("f.idx");
    WriteFileBytes(path, bytes);
    return path;
  }
  static std::vector<unsigned char> Bytes(const char* s) {
    return std::vector<unsigned char>(s, s + std::strlen(s));
  }
  TempDir dir;
};

TEST_F(TrueFileCrc, PlainCrcOfAFile) {
  bool ok = false;
  EXPECT_EQ(truefilecrc16(Make(Bytes("123456789")).c_str(), 0, &ok), 0xBEEF);
  EXPECT_TRUE(ok);
}

TEST_F(TrueFileCrc, AppendThenCheck) {
  const std::string path = Make(Bytes("123456789"));
  bool ok = false;
  // Mode 2 appends the CRC high byte first, BE then EF. Mode 1 then returns the CRC of the bytes
  // before the trailer.
  EXPECT_EQ(truefilecrc16(path.c_str(), 2, &ok), 0xBEEF);
  EXPECT_TRUE(ok);
  const std::vector<unsigned char> want = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0xBE, 0xEF};
  EXPECT_EQ(ReadFileBytes(path), want);
  EXPECT_EQ(truefilecrc16(path.c_str(), 1, &ok), 0xBEEF);
  EXPECT_TRUE(ok);
  EXPECT_EQ(truefilecrc16(path.c_str(), 1), 0xBEEF);  // the flag is optional
}

TEST_F(TrueFileCrc, RepairThenCheck) {
  const std::string path = Make({'1', '2', '3', '4', '5', '6', '7', '8', '9', 0x00, 0x01});
  bool ok = true;
  // A trailer of 00 01 does not match, so the check fails. Mode 3 rewrites the trailer in place,
  // the size stays 11, and the next check passes.
  EXPECT_EQ(truefilecrc16(path.c_str(), 1, &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(truefilecrc16(path.c_str(), 3, &ok), 0xBEEF);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadFileBytes(path).size(), 11u);
  EXPECT_EQ(truefilecrc16(path.c_str(), 1, &ok), 0xBEEF);
  EXPECT_TRUE(ok);
}

TEST_F(TrueFileCrc, ZeroCrcFileValidates) {
  // 51 4A D4 has the CRC 0; with its trailer 00 00 it is a sound file.
  bool ok = false;
  // Here a return of 0 cannot tell success from failure; only ok can.
  EXPECT_EQ(truefilecrc16(Make({0x51, 0x4A, 0xD4, 0x00, 0x00}).c_str(), 1, &ok), 0);
  EXPECT_TRUE(ok);
  ok = false;
  EXPECT_EQ(truefilecrc16(Make(std::vector<unsigned char>(46, 0)).c_str(), 1, &ok), 0);
  EXPECT_TRUE(ok);
  // ... while a damaged one with the same return value does not.
  EXPECT_EQ(truefilecrc16(Make({0x51, 0x4A, 0xD5, 0x00, 0x00}).c_str(), 1, &ok), 0);
  EXPECT_FALSE(ok);
}

TEST_F(TrueFileCrc, LengthLimit) {
  // A CRC-trailed file followed by bytes that the limit leaves out.
  const std::string path =
      Make({'1', '2', '3', '4', '5', '6', '7', '8', '9', 0xBE, 0xEF, 'x', 'y'});
  bool ok = false;
  const long eleven = 11;
  // A limit of 11 covers the nine content bytes and the trailer, leaving out x and y.
  EXPECT_EQ(truefilecrc16len(path.c_str(), 1, &eleven, &ok), 0xBEEF);
  EXPECT_TRUE(ok);
  EXPECT_EQ(truefilecrc16(path.c_str(), 1, &ok), 0);  // the whole file is not sound
  EXPECT_FALSE(ok);
  const long huge = 1000;  // above the size: the whole file
  EXPECT_EQ(truefilecrc16len(path.c_str(), 0, &huge, &ok), truefilecrc16(path.c_str(), 0));
  const long negative = -1;
  EXPECT_EQ(truefilecrc16len(path.c_str(), 0, &negative, &ok), 0);
  EXPECT_FALSE(ok);
  // Repairing with a limit writes the slot that a check with the same limit reads.
  const std::string other = Make({'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 'x', 'y'});
  // With the limit, mode 3 writes the trailer at offsets 9 and 10 rather than at the end, so the
  // last byte stays 'y'.
  EXPECT_EQ(truefilecrc16len(other.c_str(), 3, &eleven, &ok), 0xBEEF);
  EXPECT_EQ(truefilecrc16len(other.c_str(), 1, &eleven, &ok), 0xBEEF);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadFileBytes(other).back(), 'y');
}

TEST_F(TrueFileCrc, Failures) {
  bool ok = true;
  EXPECT_EQ(truefilecrc16(dir.File("missing").c_str(), 0, &ok), 0);
  EXPECT_FALSE(ok);
  const std::string empty = Make({});
  EXPECT_EQ(truefilecrc16(empty.c_str(), 2, &ok), 0);  // nothing to cover: nothing written
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ReadFileBytes(empty).empty());
  EXPECT_EQ(truefilecrc16(Make({0xBE, 0xEF}).c_str(), 1, &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(truefilecrc16(Make(Bytes("abc")).c_str(), 4, &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(truefilecrc16(nullptr, 0, &ok), 0);
  EXPECT_EQ(truefilecrc16(dir.File("").c_str(), 0, &ok), 0);  // a directory
  EXPECT_FALSE(ok);
}
