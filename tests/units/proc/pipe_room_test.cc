#include "units/proc/pipe_room.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr size_t kPage = 4096;

// A non-blocking pipe of the default size, and the account of what went into it.
class RealPipe {
 public:
  RealPipe() {
    ok_ = pipe2(fds_, O_NONBLOCK | O_CLOEXEC) == 0;
    if (ok_) pages_ = static_cast<long>(fcntl(fds_[1], F_GETPIPE_SZ)) / static_cast<long>(page_);
  }
  ~RealPipe() {
    if (ok_) {
      close(fds_[0]);
      close(fds_[1]);
    }
  }
  RealPipe(const RealPipe&) = delete;
  RealPipe& operator=(const RealPipe&) = delete;

  bool ok() const { return ok_ && pages_ > 0; }
  long pages() const { return pages_; }
  size_t Queued() const {
    int n = 0;
    return ioctl(fds_[0], FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
  }
  // The pages in use by the account; -1 when it cannot tell.
  long Used() { return room.PagesInUse(Queued()); }
  // One write of n bytes: what the kernel took (0: none).
  size_t Write(size_t n) {
    const std::string bytes(n, 'w');
    const ssize_t w = write(fds_[1], bytes.data(), n);
    return w > 0 ? static_cast<size_t>(w) : 0;
  }
  size_t Read(size_t n) {
    std::string buf(n, '\0');
    const ssize_t r = read(fds_[0], &buf[0], n);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  int write_end() const { return fds_[1]; }

  PipeRoom room{kPage};

 private:
  int fds_[2] = {-1, -1};
  bool ok_ = false;
  size_t page_ = kPage;
  long pages_ = 0;
};

TEST(PipeRoomTest, AWriteTakesThePagesItSpansFromAPageOfItsOwn) {
  PipeRoom room(kPage);
  struct Case {
    size_t len;
    size_t pages;
  } cases[] = {{1, 1}, {4095, 1}, {4096, 1}, {4097, 2}, {8192, 2}, {16388, 5}, {65539, 17}};
  for (const Case& c : cases) EXPECT_EQ(room.PagesFor(c.len), c.pages) << c.len;
}

TEST(PipeRoomTest, PagesAreFreedAsTheReaderPassesThem) {
  PipeRoom room(kPage);
  room.Wrote(100);
  room.Wrote(3 * kPage + 10);
  const size_t all = 100 + 3 * kPage + 10;
  EXPECT_EQ(room.PagesInUse(all), 1 + 4);
  EXPECT_EQ(room.PagesInUse(all - 99), 1 + 4) << "the small write not yet read through";
  EXPECT_EQ(room.PagesInUse(all - 100), 4);
  EXPECT_EQ(room.PagesInUse(all - 100 - kPage + 1), 4) << "its first page not yet passed";
  EXPECT_EQ(room.PagesInUse(all - 100 - kPage), 3);
  EXPECT_EQ(room.PagesInUse(10), 1);
  EXPECT_EQ(room.PagesInUse(0), 0);
  room.Wrote(kPage + 1);
  EXPECT_EQ(room.PagesInUse(kPage + 1), 2) << "afresh after the pipe was empty";
}

TEST(PipeRoomTest, BytesItDidNotRecordMakeItUnknownUntilThePipeIsEmpty) {
  PipeRoom room(kPage);
  room.Wrote(10);
  EXPECT_EQ(room.PagesInUse(11), -1) << "another writer's byte";
  EXPECT_EQ(room.PagesInUse(5), 1);
  room.Wrote(20);
  EXPECT_EQ(room.PagesInUse(26), -1) << "more than the writes left unread";
  EXPECT_EQ(room.PagesInUse(0), 0);
  room.Wrote(20);
  EXPECT_EQ(room.PagesInUse(20), 1);
}

TEST(PipeRoomTest, TooManyUnreadWritesToFollowMakeItUnknownUntilThePipeIsEmpty) {
  PipeRoom room(kPage);
  for (int i = 0; i < 5000; ++i) room.Wrote(1);
  EXPECT_EQ(room.PagesInUse(5000), -1);
  EXPECT_EQ(room.PagesInUse(1), -1);
  EXPECT_EQ(room.PagesInUse(0), 0);
  room.Wrote(1);
  EXPECT_EQ(room.PagesInUse(1), 1);
}

// The account against the kernel: whenever it says a write fits, the pipe takes it whole in
// one write, however earlier writes (merged into pages or not) and partial reads left it.
TEST(PipeRoomTest, AWriteThatFitsByTheAccountGoesIntoARealPipeWhole) {
  RealPipe pipe;
  ASSERT_TRUE(pipe.ok());
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> pick(0, 99);
  const std::vector<size_t> large = {4097, 5000, 6004, 8192, 8193, 12004, 16388, 30000, 65539};
  int whole = 0;
  int refused = 0;
  for (int step = 0; step < 20000; ++step) {
    const int what = pick(rng);
    if (what < 40) {
      // Reads of every size, down to a byte: pages stay partly read.
      const size_t n = what < 10 ? 1 : static_cast<size_t>(pick(rng)) * 137 + 1;
      pipe.room.PagesInUse(pipe.Queued());
      pipe.Read(n);
    } else if (what < 70) {
      const size_t n = static_cast<size_t>(pick(rng)) * 41 + 1;  // small: at most a page
      const size_t took = pipe.Write(n);
      ASSERT_TRUE(took == 0 || took == n) << "the kernel writes a small block whole";
      pipe.room.Wrote(took);
    } else {
      const size_t n = large[static_cast<size_t>(pick(rng)) % large.size()];
      const long used = pipe.Used();
      ASSERT_GE(used, 0) << "every byte was recorded";
      // More than the pipe has, when small writes that the kernel packed count a page each.
      const long free = pipe.pages() - used;
      if (free < static_cast<long>(pipe.room.PagesFor(n))) {
        ++refused;
        continue;
      }
      const size_t took = pipe.Write(n);
      ASSERT_EQ(took, n) << "step " << step << ": " << free << " pages free by the account";
      pipe.room.Wrote(took);
      ++whole;
    }
  }
  EXPECT_GT(whole, 1000);
  EXPECT_GT(refused, 100);
}

// The pipe of the default size (16 pages) holds a large write while small ones wait unread.
TEST(PipeRoomTest, SmallUnreadWritesLeaveRoomForALargeOne) {
  RealPipe pipe;
  ASSERT_TRUE(pipe.ok());
  for (size_t n : {60, 200, 30}) {
    ASSERT_EQ(pipe.Write(n), n);
    pipe.room.Wrote(n);
  }
  ASSERT_GE(pipe.pages() - pipe.Used(), static_cast<long>(pipe.room.PagesFor(12004)));
  EXPECT_EQ(pipe.Write(12004), 12004u);
}

}  // namespace
