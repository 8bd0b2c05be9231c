// A writer meeting a full pipe waits for the reader instead of cutting a block.
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "units/base/ticks.h"
#include "units/proc/pipe_test_util.h"

namespace {

TEST(UnnamedPipesThreadsTest, WriterToFullPipeWaitsForRoomAndWritesWhole) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  // Blocks that fit PIPE_BUF go out all or nothing: filling with them leaves no partial block.
  const std::string small = Pattern(4000, 5);
  pair.parent.SetTimeouts(20, 0);
  int queued = 0;
  while (pair.parent.WriteBlock(small.data(), 4000, UnnamedPipes::eBTver0) == 4000) ++queued;
  ASSERT_GT(queued, 0);
  pair.parent.SetTimeouts(30000, 0);
  const std::string big = Pattern(16384, 3);
  int last = 0;
  std::thread writer([&] { last = pair.parent.WriteBlock(big.data(), 16384, UnnamedPipes::eBTver0); });
  SleepMS(100);  // the writer is now waiting for room
  for (int i = 0; i < queued; ++i) ASSERT_TRUE(ReadOne(pair.child, UnnamedPipes::eBTver0) == small) << i;
  EXPECT_TRUE(ReadOne(pair.child, UnnamedPipes::eBTver0) == big);
  writer.join();
  EXPECT_EQ(last, 16384);
}

TEST(UnnamedPipesThreadsTest, BlocksBothWaysBetweenThreads) {
  PipePair pair;
  ASSERT_TRUE(pair.ok);
  pair.child.SetTimeouts(0, 30000);
  pair.parent.SetTimeouts(0, 30000);
  constexpr int kRounds = 300;
  std::thread echo([&] {
    std::string buf(16384, '\0');
    for (int i = 0; i < kRounds; ++i) {
      int n = pair.child.ReadBlock(&buf[0], 16384, UnnamedPipes::eBTver0);
      pair.child.WriteBlock(buf.data(), n, UnnamedPipes::eBTver0);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    const std::string data = Pattern(static_cast<size_t>((i * 997) % 16385), static_cast<unsigned>(i));
    ASSERT_EQ(pair.parent.WriteBlock(data.data(), static_cast<int>(data.size()), UnnamedPipes::eBTver0),
              static_cast<int>(data.size()));
    ASSERT_EQ(ReadOne(pair.parent, UnnamedPipes::eBTver0), data) << i;
  }
  echo.join();
}

}  // namespace
