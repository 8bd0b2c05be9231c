#include "units/proc/pipedata.h"

#include <string>

#include "gtest/gtest.h"

namespace {

std::string Read(PipeData& p, short room = 1000) {
  std::string buf(static_cast<size_t>(room), '\0');
  int n = p.ReadBlock(&buf[0], room);
  return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string(n < 0 ? "<dropped>" : "");
}

TEST(PipeDataTest, BlocksComeOutInOrderAndBufferRewinds) {
  PipeData p;
  EXPECT_EQ(Read(p), "");
  EXPECT_EQ(p.WriteBlock("abc", 3), 3);
  EXPECT_EQ(p.WriteBlock("defgh", 5), 5);
  EXPECT_EQ(Read(p), "abc");
  EXPECT_EQ(Read(p), "defgh");
  EXPECT_EQ(Read(p), "");
  // Everything read: the next write starts again at 0, so a buffer's worth fits again.
  std::string big(30000, 'z');
  EXPECT_EQ(p.WriteBlock(big.data(), 30000), 30000);
  EXPECT_EQ(p.WriteBlock(big.data(), 19152), 19152);  // 30002 + 19154 = 49156
  EXPECT_TRUE(Read(p, 30000) == big);
}

TEST(PipeDataTest, WriteThatDoesNotFitIsRefusedWhole) {
  PipeData p;
  std::string big(30000, 'b');
  EXPECT_EQ(p.WriteBlock(big.data(), 30000), 30000);
  EXPECT_EQ(p.WriteBlock(big.data(), 30000), -1);  // 60004 > 49156
  EXPECT_EQ(p.WriteBlock(big.data(), 19152), 19152);  // exactly fills the buffer
  EXPECT_EQ(p.WriteBlock("", 0), -1);
  EXPECT_TRUE(Read(p, 30000) == big);
  EXPECT_TRUE(Read(p, 30000) == big.substr(0, 19152));
}

TEST(PipeDataTest, BadArgumentsAreRefused) {
  PipeData p;
  EXPECT_EQ(p.WriteBlock("x", -1), -1);
  EXPECT_EQ(p.WriteBlock(nullptr, 2), -1);
  EXPECT_EQ(p.WriteBlock(nullptr, 0), 0);  // an empty block
  EXPECT_EQ(Read(p), "");
}

TEST(PipeDataTest, BlockLongerThanReadersRoomIsDroppedNotTruncated) {
  PipeData p;
  EXPECT_EQ(p.WriteBlock("0123456789", 10), 10);
  EXPECT_EQ(p.WriteBlock("ok", 2), 2);
  EXPECT_EQ(Read(p, 4), "<dropped>");
  EXPECT_EQ(Read(p, 4), "ok");
}

}  // namespace
