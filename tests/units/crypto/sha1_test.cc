/*
 * Checks the SHA-1 routines against known digests and against their own properties. Split and
 * byte-wise updates must give the same digest, SHA1Final must zero the context, the bit count must
 * carry into its high word, and one transform of a hand-padded block must yield the digest's
 * words.
 */
#include "units/crypto/sha1.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Prints 20 digest bytes as 40 lowercase hex digits; two holds two digits and the terminator.
std::string Hex(const unsigned char* d) {
  std::string s;
  char two[3];
  for (int i = 0; i < 20; ++i) {
    std::snprintf(two, sizeof two, "%02x", d[i]);
    s += two;
  }
  return s;
}

const unsigned char* U(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string Hash(const std::string& m) {
  unsigned char d[20];
  SHA1Hash(U(m), static_cast<unsigned>(m.size()), d);
  return Hex(d);
}

std::string Sequence(size_t n) {
  std::string s;
  // Bytes 0, 1, 2 and so on in order, wrapping after 255.
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

const std::string kTwoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

}  // namespace

// Digests from Python's hashlib / sha1sum.
TEST(Sha1, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  };
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kTwoBlock,
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},  // 56 bytes: padding needs a second block
      {Sequence(64), "c6138d514ffa2135bfce0ed0b8fac65669917ec7"},  // exactly one block
      {std::string(56, 'x'), "901305367c259952f4e7af8323f480d59f81335b"},
      {"The quick brown fox jumps over the lazy dog", "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hash(c.message), c.digest) << c.message.size();
}

TEST(Sha1, PiecesAtEverySplitPointGiveTheSameDigest) {
  const std::string m = Sequence(200);
  const std::string whole = Hash(m);
  // a steps by 7 and b steps by 13 from a, placing the two cuts at many offsets, including empty
  // pieces where b equals a.
  for (size_t a = 0; a <= m.size(); a += 7) {
    for (size_t b = a; b <= m.size(); b += 13) {
      SHA1_CTX ctx;
      SHA1Init(&ctx);
      SHA1Update(&ctx, U(m), static_cast<unsigned>(a));
      SHA1Update(&ctx, U(m) + a, static_cast<unsigned>(b - a));
      SHA1Update(&ctx, U(m) + b, static_cast<unsigned>(m.size() - b));
      unsigned char d[20];
      SHA1Final(d, &ctx);
      ASSERT_EQ(Hex(d), whole) << a << "," << b;
    }
  }
}

TEST(Sha1, ByteByByte) {
  SHA1_CTX ctx;
  SHA1Init(&ctx);
  for (char c : kTwoBlock) SHA1Update(&ctx, reinterpret_cast<const unsigned char*>(&c), 1);
  unsigned char d[20];
  SHA1Final(d, &ctx);
  EXPECT_EQ(Hex(d), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(Sha1, FinalWipesTheContext) {
  SHA1_CTX ctx;
  SHA1Init(&ctx);
  SHA1Update(&ctx, U(kTwoBlock), static_cast<unsigned>(kTwoBlock.size()));
  unsigned char d[20];
  SHA1Final(d, &ctx);
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(&ctx);
  for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(raw[i], 0) << i;
}

TEST(Sha1, BitCountCarriesIntoTheHighWord) {
  SHA1_CTX ctx;
  SHA1Init(&ctx);
  ctx.count[0] = 0xFFFFFFF0u;  // as if 2^29 - 2 bytes had gone before
  const unsigned char four[4] = {1, 2, 3, 4};
  SHA1Update(&ctx, four, 4);
  // Four bytes add 32 bits: 0xFFFFFFF0 + 0x20 = 0x100000010, so the low word keeps 0x10 and 1
  // carries into count[1].
  EXPECT_EQ(ctx.count[0], 0x10u);
  EXPECT_EQ(ctx.count[1], 1u);
}

TEST(Sha1, TransformOfThePaddedBlock) {
  // "abc" padded by hand into one block: the chaining words become the digest.
  unsigned char block[64] = {'a', 'b', 'c', 0x80};
  // The length is 3 × 8 = 24 bits, stored in the last byte of the big-endian length field.
  block[63] = 24;  // bit count
  // The SHA-1 initial chaining values; after this one block, words 0 and 4 must equal the first
  // and last words of the "abc" digest.
  uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  SHA1Transform(state, block);
  EXPECT_EQ(state[0], 0xa9993e36u);
  EXPECT_EQ(state[4], 0x9cd0d89du);
}
