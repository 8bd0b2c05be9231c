/*
 * Tests of the byte scrambler. FullPC gives the key-stream value for an index. axcoder scrambles a
 * buffer in place with mode 1 and undoes it with mode 0, by XOR with the stream followed by
 * rotation. forcdef scrambles a file to a fixed length and writes it out as C source or as raw
 * bytes. The embedded CA set must unscramble to DER certificates.
 */
#include "units/chan/scrambler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "units/chan/builtin_ca.h"
#include "units/chan/chan_testutil.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// FullPC takes the index, the key length and the key. Indexes 0..7 cover four times the two-byte
// key, and each result is compared with the table.
TEST(FullPC, ReadsTheKeyAsNibblesAndSubtractsTheRound) {
  const char key[] = "\x12\x34";
  const int expected[] = {0x12, 0x23, 0x33, 0x40, 0x10, 0x21, 0x31, 0x3E};
  for (unsigned long a = 0; a < sizeof expected / sizeof expected[0]; ++a)
    EXPECT_EQ(FullPC(a, 2, key), expected[a]) << a;
}

// For the key "\x01xyz" the expected value is 0x01 - 2 masked to a byte, which is 0xFF.
TEST(FullPC, IndexTwiceTheKeyLengthIsFirstByteMinusTwo) {
  for (const char* key : {"kivBuiltinCA14", "A", "\x01xyz"}) {
    const unsigned long len = std::strlen(key);
    EXPECT_EQ(FullPC(2 * len, len, key), (static_cast<unsigned char>(key[0]) - 2) & 0xFF) << key;
  }
}

TEST(Axcoder, EmptyKeyLeavesTheBufferUnchanged) {
  char buf[] = "some bytes \x01\xff";
  char copy[sizeof buf];
  // sizeof buf counts the terminating NUL, so the copy and the compare include it.
  std::memcpy(copy, buf, sizeof buf);
  EXPECT_EQ(axcoder(buf, sizeof buf, "", 1), 0);
  EXPECT_EQ(0, std::memcmp(buf, copy, sizeof buf));
  EXPECT_EQ(axcoder(buf, sizeof buf, "", 0), 0);
  EXPECT_EQ(0, std::memcmp(buf, copy, sizeof buf));
}

TEST(Axcoder, ScramblesWithXorThenLeftRotation) {
  // Key "A": stream byte 0 is 0x41 (rotate by 1), byte 1 is 0x14 - 1 = 0x13 (rotate by 3).
  char buf[2] = {0, 0};
  axcoder(buf, 2, "A", 1);
  // 0x00 XOR 0x41 is 0x41, rotated left by 1 gives 0x82. 0x00 XOR 0x13 is 0x13, rotated left by 3
  // gives 0x98.
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 0x82);
  EXPECT_EQ(static_cast<unsigned char>(buf[1]), 0x98);
  axcoder(buf, 2, "A", 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0);
}

TEST(Axcoder, UnscrambleInvertsScrambleForAnyBufferAndKey) {
  std::mt19937 rng(12345);
  for (const char* key : {"kivBuiltinCA14", "A", "~~~~~~~~~~~~~~", "\x80\xff"}) {
    // Lengths 0 and 1 test the edges, and 2048 and 5000 run far past every key length. Only
    // buffers of 16 bytes or more are required to change when scrambled.
    for (size_t len : {0u, 1u, 15u, 16u, 2048u, 5000u}) {
      std::vector<char> data(len);
      for (char& c : data) c = static_cast<char>(rng());
      std::vector<char> work = data;
      axcoder(work.data(), work.size(), key, 1);
      if (len >= 16) {
        EXPECT_NE(work, data) << key << " " << len;
      }
      axcoder(work.data(), work.size(), key, 0);
      EXPECT_EQ(work, data) << key << " " << len;
    }
  }
}

TEST(Forcdef, WritesSourceTextPaddedToTheOutputLength) {
  chantest::TempDir dir;
  const std::string in = dir.file("in.bin"), out = dir.file("out.c");
  std::ofstream(in, std::ios::binary) << std::string("\x30\x82\x01", 3);
  // forcdef takes the input file, the output file, the key, the output length and a raw flag. The
  // 3 input bytes are padded with zeros to 5 before scrambling, as the expected text below is
  // built.
  EXPECT_EQ(forcdef(in.c_str(), out.c_str(), "Key", 5, 0), 0);

  char bytes[5] = {'\x30', '\x82', '\x01', 0, 0};
  axcoder(bytes, 5, "Key", 1);
  // The first line ends in \r\n. Every byte, the last included, is written as " 0x%02X,", and the
  // text ends with "};" and no newline.
  std::string expected = "const char *pccPass=\"Key\";\r\nunsigned char mucB[5]={";
  for (char b : bytes) {
    char hex[8];
    std::snprintf(hex, sizeof hex, " 0x%02X,", static_cast<unsigned char>(b));
    expected += hex;
  }
  expected += "};";
  EXPECT_EQ(ReadFile(out), expected);
}

TEST(Forcdef, RawOutputIsTheScrambledBytes) {
  chantest::TempDir dir;
  const std::string in = dir.file("in.bin"), out = dir.file("out.bin");
  std::ofstream(in, std::ios::binary) << "abc";
  // In raw mode the output is exactly 6 bytes, which unscramble to "abc" followed by three zero
  // bytes.
  forcdef(in.c_str(), out.c_str(), "kivBuiltinCA14", 6, 1);
  std::string got = ReadFile(out);
  ASSERT_EQ(got.size(), 6u);
  axcoder(&got[0], got.size(), "kivBuiltinCA14", 0);
  EXPECT_EQ(got, std::string("abc\0\0\0", 6));
}

// A missing input leaves no output file. The second call, whose output directory does not exist,
// checks nothing; it only has to return.
TEST(Forcdef, WritesNothingWhenAFileCannotBeOpened) {
  chantest::TempDir dir;
  const std::string out = dir.file("out.c");
  forcdef(dir.file("missing").c_str(), out.c_str(), "Key", 4, 0);
  EXPECT_FALSE(std::ifstream(out).good());
  const std::string in = dir.file("in.bin");
  std::ofstream(in) << "x";
  forcdef(in.c_str(), dir.file("no/such/dir/out.c").c_str(), "Key", 4, 0);
}

// Each embedded entry is scrambled with yaSSL::Algo as the key. Once unscrambled, its first byte
// must be 0x30.
TEST(BuiltinCaSet, UnscramblesToTheConfiguredCertificates) {
  ASSERT_GT(yaSSL::kBuiltinCaCount, 0u);
  EXPECT_GT(std::strlen(yaSSL::Algo), 0u);
  for (size_t i = 0; i < yaSSL::kBuiltinCaCount; ++i) {
    std::string der(reinterpret_cast<const char*>(yaSSL::kBuiltinCa[i].pucData),
                    yaSSL::kBuiltinCa[i].ulLen);
    axcoder(&der[0], der.size(), yaSSL::Algo, 0);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30) << "DER starts with a SEQUENCE";
  }
  // KIV_TEST_CA_DIR is empty when the build embeds configured CA files, and then the byte
  // comparison with the test CA is skipped.
  if (std::string(KIV_TEST_CA_DIR).empty()) GTEST_SKIP() << "built with configured CA files";
  // The default build embeds exactly the test CA of the build tree.
  chantest::TempDir dir;
  const std::string der_file = dir.file("ca.der");
  // openssl converts the test CA from PEM to DER, so the first embedded entry can be compared with
  // it byte for byte.
  ASSERT_TRUE(
      chantest::Run({"openssl", "x509", "-in", std::string(KIV_TEST_CA_DIR) + "/kiv_test_ca.pem",
                     "-outform", "DER", "-out", der_file}));
  std::string embedded(reinterpret_cast<const char*>(yaSSL::kBuiltinCa[0].pucData),
                       yaSSL::kBuiltinCa[0].ulLen);
  axcoder(&embedded[0], embedded.size(), yaSSL::Algo, 0);
  EXPECT_EQ(embedded, ReadFile(der_file));
}
