/*
 * Checks the byte-order helpers. Each copies a value from a source into a destination, reversing
 * its bytes for MemoryMotorola and keeping them as they lie for MemoryIBM, and returns what the
 * destination held before. Null sources, null destinations and odd sizes are traced case by case.
 */
#include "units/base/byte_order.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(ByteOrder, Words) {
  const unsigned char src[2] = {0x12, 0x34};
  unsigned char to[2] = {0xAA, 0xBB};
  unsigned short before;
  std::memcpy(&before, to, 2);
  // Reversed into to as 34 12; the return is to's old bytes AA BB read natively.
  EXPECT_EQ(trueword(to, src, MemoryMotorola), before);
  EXPECT_EQ(to[0], 0x34);
  EXPECT_EQ(to[1], 0x12);
  // IBM order copies 12 34 as it lies.
  EXPECT_EQ(trueword(to, src, MemoryIBM), 0x1234);  // native value of 34 12 on little-endian
  EXPECT_EQ(to[0], 0x12);
  EXPECT_EQ(to[1], 0x34);
  // No source: swapped in place with MemoryMotorola, untouched with MemoryIBM.
  trueword(to, nullptr, MemoryMotorola);
  EXPECT_EQ(to[0], 0x34);
  EXPECT_EQ(to[1], 0x12);
  trueword(to, nullptr, MemoryIBM);
  EXPECT_EQ(to[0], 0x34);
  // A null destination copies nothing and gives 0.
  EXPECT_EQ(trueword(nullptr, src, MemoryMotorola), 0);
  // Source and destination may be the same bytes.
  trueword(to, to, MemoryMotorola);
  EXPECT_EQ(to[0], 0x12);
}

TEST(ByteOrder, DwordsBytesAndStrings) {
  const unsigned char src[4] = {0x01, 0x02, 0x03, 0x04};
  unsigned char to[4] = {};
  // to held zeros, so the old value returned is 0.
  EXPECT_EQ(truedword(to, src, MemoryMotorola), 0u);
  const unsigned char want[4] = {0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(to, want, 4), 0);
  EXPECT_EQ(truedword(to, src, MemoryIBM), 0x01020304u);
  EXPECT_EQ(std::memcmp(to, src, 4), 0);
  truedword(to, nullptr, MemoryMotorola);
  EXPECT_EQ(std::memcmp(to, want, 4), 0);

  unsigned char b = 7;
  const unsigned char nine = 9;
  EXPECT_EQ(truebyte(&b, &nine, MemoryMotorola), 7);
  EXPECT_EQ(b, 9);
  EXPECT_EQ(truebyte(&b, nullptr, MemoryMotorola), 9);
  EXPECT_EQ(b, 9);

  unsigned char buf[6] = {1, 2, 3, 4, 5, 6};
  // Byte strings are never reversed; overlapping copies come out right.
  EXPECT_EQ(truememory(buf + 1, buf, 5, MemoryMotorola), buf + 1);
  const unsigned char shifted[6] = {1, 1, 2, 3, 4, 5};
  EXPECT_EQ(std::memcmp(buf, shifted, 6), 0);
  EXPECT_EQ(truememory(nullptr, buf, 3, MemoryIBM), nullptr);

  unsigned char t3[3] = {};
  // Three bytes is no word size: refused, yet copied plain.
  EXPECT_FALSE(truetype(t3, src, 3, MemoryMotorola));
  EXPECT_EQ(std::memcmp(t3, src, 3), 0);
  unsigned char t2[2] = {};
  EXPECT_TRUE(truetype(t2, src, 2, MemoryMotorola));
  EXPECT_EQ(t2[0], 0x02);
  EXPECT_TRUE(truetype(t3, src, 1, MemoryMotorola));
  // This test expects oMemoryCurrent to reverse the bytes as MemoryMotorola does.
  EXPECT_TRUE(truetype(to, src, 4, oMemoryCurrent));
  EXPECT_EQ(std::memcmp(to, want, 4), 0);
}

TEST(ByteOrder, CareMemcpyCopiesTheShorterLength) {
  char dst[4] = {'x', 'x', 'x', 'x'};
  // Only min(2, 6) = 2 bytes land, "ab", and the rest of dst stays as it was.
  EXPECT_EQ(carememcpy(dst, 2, "abcdef", 6), dst);
  EXPECT_EQ(std::memcmp(dst, "abxx", 4), 0);
  EXPECT_EQ(carememcpy(dst, 4, "Z", 1), dst);
  EXPECT_EQ(std::memcmp(dst, "Zbxx", 4), 0);
  // A null source copies nothing and still returns dst.
  EXPECT_EQ(carememcpy(dst, 4, nullptr, 4), dst);
}
