// Writing through a blocking pipe without waiting: a full pipe answers EAGAIN at once, a pipe
// with room takes what fits, a pipe without a reader answers EPIPE, and a device the kernel
// cannot be told about is named so. Each case runs in a child with an alarm, so that a write
// that waits ends the child instead of the test run.
#include "units/files/nowait_write.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

using WriteFn = ssize_t (*)(int, const void*, size_t);

struct Way {
  const char* name;
  WriteFn write;
};

const Way kWays[] = {{"NoWait", kiv_files::WriteNoWait},
                     {"WhenRoom", kiv_files::WriteWhenRoom}};

// Fills the blocking pipe's write end until it takes no byte more, and leaves it blocking.
bool Fill(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  const std::string page(4096, 'f');
  for (size_t size : {page.size(), size_t{1}}) {
    while (write(fd, page.data(), size) > 0) {
    }
  }
  const bool full = errno == EAGAIN;
  return fcntl(fd, F_SETFL, flags) == 0 && full;
}

// The kernel here can be told not to wait on a pipe.
bool NoWaitOnPipes() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const bool works = kiv_files::WriteNoWait(fds[1], "x", 1) == 1;
  close(fds[0]);
  close(fds[1]);
  return works;
}

// Runs body in a child that an alarm ends after 20 s; its exit status, or 128 + the signal.
template <typename Body>
int InChild(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class NoWaitWriteTest : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    if (GetParam().write == kiv_files::WriteNoWait && !NoWaitOnPipes()) {
      GTEST_SKIP() << "this kernel cannot be told not to wait on a pipe";
    }
  }
};

TEST_P(NoWaitWriteTest, FullPipeAnswersAtOnceAndTakesNothing) {
  const WriteFn write_fn = GetParam().write;
  const int status = InChild([write_fn] {
    int fds[2];
    if (pipe(fds) != 0 || !Fill(fds[1])) return 3;
    for (size_t len : {size_t{1}, size_t{PIPE_BUF}, size_t{3 * PIPE_BUF}}) {
      const std::string line(len, 'x');
      errno = 0;
      if (write_fn(fds[1], line.data(), line.size()) != -1 || errno != EAGAIN) return 4;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << (status == 128 + SIGALRM ? "the write waited for the reader" : "");
}

TEST_P(NoWaitWriteTest, PipeWithRoomTakesWhatFitsAndAWholeSmallWrite) {
  const WriteFn write_fn = GetParam().write;
  const int status = InChild([write_fn] {
    int fds[2];
    if (pipe(fds) != 0 || !Fill(fds[1])) return 3;
    // One page read off: room for one small write, whole, and no more.
    char page[4096];
    if (read(fds[0], page, sizeof page) != static_cast<ssize_t>(sizeof page)) return 4;
    const std::string line(100, 'y');
    if (write_fn(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
    // Much more than fits: some of it, never the whole, and never a wait.
    const std::string big(8 * PIPE_BUF, 'z');
    for (int i = 0; i < 3; ++i) {
      const ssize_t n = write_fn(fds[1], big.data(), big.size());
      if (n >= static_cast<ssize_t>(big.size()) || (n < 0 && errno != EAGAIN)) return 6;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << (status == 128 + SIGALRM ? "the write waited for the reader" : "");
}

TEST_P(NoWaitWriteTest, PipeWithoutReaderAnswersBrokenPipe) {
  const WriteFn write_fn = GetParam().write;
  const int status = InChild([write_fn] {
    signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (pipe(fds) != 0) return 3;
    close(fds[0]);
    errno = 0;
    if (write_fn(fds[1], "line\r\n", 6) != -1 || errno != EPIPE) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, NoWaitWriteTest, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& info) {
                           return std::string(info.param.name);
                         });

// A device that cannot be told not to wait is named so, and the look-first write then reaches
// it and gets its own error.
TEST(NoWaitWriteDeviceTest, FullDeviceIsRefusedByTheKernelAndFailsTheWriteWhenRoom) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  errno = 0;
  EXPECT_EQ(kiv_files::WriteNoWait(fd, "x", 1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  errno = 0;
  EXPECT_EQ(kiv_files::WriteWhenRoom(fd, "x", 1), -1);
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
}

}  // namespace
