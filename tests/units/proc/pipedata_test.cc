/*
 * Checks PipeData's block queue from a single thread: blocks come out in order, the buffer starts
 * again at 0 once all is read, a write that does not fit is refused whole, a block too long for
 * the reader's room is dropped, sizes above 32767 keep their length, and the readiness descriptor
 * is readable just while a block waits.
 */
#include "units/proc/pipedata.h"

#include <poll.h>

#include <string>

#include "gtest/gtest.h"

namespace {

// Room is a short, so this helper reaches at most 32767; -1 from ReadBlock shows as "<dropped>"
// and 0 as an empty string.
std::string Read(PipeData& p, short room = 1000) {
  std::string buf(static_cast<size_t>(room), '\0');
  int n = p.ReadBlock(&buf[0], room);
  return n > 0 ? buf.substr(0, static_cast<size_t>(n)) : std::string(n < 0 ? "<dropped>" : "");
}

TEST(PipeDataTest, BlocksComeOutInOrderAndBufferRewinds) {
  PipeData p;
  // An empty queue reads as nothing, not as a dropped block.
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
  // Nothing of a refused write is stored, so the 19152-byte write after it still exactly fills the
  // rest.
  EXPECT_EQ(p.WriteBlock(big.data(), 30000), -1);  // 60004 > 49156
  EXPECT_EQ(p.WriteBlock(big.data(), 19152), 19152);  // exactly fills the buffer
  // Even an empty block needs its 2 bytes of room, so it is refused once the buffer is exactly
  // full.
  EXPECT_EQ(p.WriteBlock("", 0), -1);
  EXPECT_TRUE(Read(p, 30000) == big);
  EXPECT_TRUE(Read(p, 30000) == big.substr(0, 19152));
}

TEST(PipeDataTest, BadArgumentsAreRefused) {
  PipeData p;
  EXPECT_EQ(p.WriteBlock("x", -1), -1);
  EXPECT_EQ(p.WriteBlock(nullptr, 2), -1);
  // A null pointer is accepted only with length 0.
  EXPECT_EQ(p.WriteBlock(nullptr, 0), 0);  // an empty block
  EXPECT_EQ(Read(p), "");
}

TEST(PipeDataTest, BlockLongerThanReadersRoomIsDroppedNotTruncated) {
  PipeData p;
  EXPECT_EQ(p.WriteBlock("0123456789", 10), 10);
  EXPECT_EQ(p.WriteBlock("ok", 2), 2);
  // The 10-byte block is taken and discarded rather than cut to 4, so the next read finds the
  // following block.
  EXPECT_EQ(Read(p, 4), "<dropped>");
  EXPECT_EQ(Read(p, 4), "ok");
}

// The DUZed thread reads with a 49152-byte buffer: as a 16-bit signed size that room was
// negative and every block was dropped.
TEST(PipeDataTest, ReaderRoomAbove32767IsNotNegative) {
  PipeData p;
  std::string block(40000, 'r');
  ASSERT_EQ(p.WriteBlock(block.data(), block.size()), 40000);
  std::string buf(49152, '\0');
  // Room is passed as a size_t here, beyond what the helper's short can carry.
  ASSERT_EQ(p.ReadBlock(&buf[0], buf.size()), 40000);
  EXPECT_TRUE(buf.substr(0, 40000) == block);
}

TEST(PipeDataTest, BlockLongerThan32767BytesKeepsItsLength) {
  PipeData p;
  std::string block(PipeData::kBlockMax, 'm');
  block[0] = 'a';
  block.back() = 'z';
  ASSERT_EQ(p.WriteBlock(block.data(), block.size()), static_cast<int>(PipeData::kBlockMax));
  EXPECT_EQ(p.WriteBlock("", 0), -1);  // the buffer is full
  std::string buf(PipeData::kBlockMax, '\0');
  ASSERT_EQ(p.ReadBlock(&buf[0], buf.size()), static_cast<int>(PipeData::kBlockMax));
  EXPECT_TRUE(buf == block);
  // One byte over kBlockMax is refused even though everything was read and the buffer is empty
  // again.
  EXPECT_EQ(p.WriteBlock(block.data(), PipeData::kBlockMax + 1), -1);
}

TEST(PipeDataTest, ReadyFdIsReadableExactlyWhileABlockWaits) {
  PipeData p;
  ASSERT_GE(p.ReadyFd(), 0);
  auto ready = [&] {
    pollfd f{p.ReadyFd(), POLLIN, 0};
    return ::poll(&f, 1, 0) == 1 && (f.revents & POLLIN) != 0;
  };
  EXPECT_FALSE(ready());
  p.WriteBlock("a", 1);
  EXPECT_TRUE(ready());
  p.WriteBlock("bc", 2);
  EXPECT_EQ(Read(p), "a");
  EXPECT_TRUE(ready());
  EXPECT_EQ(Read(p), "bc");
  EXPECT_FALSE(ready());
  // A block dropped for want of room still counts as taken.
  p.WriteBlock("0123456789", 10);
  EXPECT_EQ(Read(p, 4), "<dropped>");
  EXPECT_FALSE(ready());
  // After a rewind.
  p.WriteBlock("d", 1);
  EXPECT_TRUE(ready());
  EXPECT_EQ(Read(p), "d");
  EXPECT_FALSE(ready());
}

}  // namespace
