// Two threads share a PipeData as the proxy's session and service threads do.
#include <poll.h>

#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "units/base/ticks.h"
#include "units/proc/pipedata.h"

namespace {

TEST(PipeDataThreadsTest, OneWriterOneReaderLoseNothing) {
  PipeData p;
  constexpr int kBlocks = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kBlocks;) {
      std::string data = std::to_string(i) + std::string(static_cast<size_t>(i % 300), 'w');
      if (p.WriteBlock(data.data(), static_cast<short>(data.size())) >= 0) {
        ++i;
      } else {
        std::this_thread::yield();  // full until the reader catches up
      }
    }
  });
  char buf[400];
  int next = 0;
  while (next < kBlocks) {
    int n = p.ReadBlock(buf, sizeof(buf));
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_GT(n, 0);
    std::string expected = std::to_string(next) + std::string(static_cast<size_t>(next % 300), 'w');
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), expected);
    ++next;
  }
  writer.join();
}

// A reader that sleeps on the readiness descriptor instead of polling the buffer misses no
// block: every write that finds the buffer empty wakes it.
TEST(PipeDataThreadsTest, ReaderWaitingOnReadyFdMissesNothing) {
  PipeData p;
  ASSERT_GE(p.ReadyFd(), 0);
  constexpr int kBlocks = 5000;
  std::thread writer([&] {
    for (int i = 0; i < kBlocks;) {
      const std::string data = std::to_string(i);
      if (p.WriteBlock(data.data(), data.size()) >= 0) {
        ++i;
        if (i % 64 == 0) std::this_thread::yield();
      } else {
        std::this_thread::yield();
      }
    }
  });
  char buf[32];
  int next = 0;
  while (next < kBlocks) {
    const int n = p.ReadBlock(buf, sizeof(buf));
    if (n == 0) {
      pollfd f{p.ReadyFd(), POLLIN, 0};
      ASSERT_EQ(::poll(&f, 1, 10000), 1) << "no wake-up after block " << next;
      continue;
    }
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), std::to_string(next));
    ++next;
  }
  writer.join();
}

}  // namespace
