#include "units/files/flock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "gtest/gtest.h"
#include "units/files/flock_helpers.h"
#include "units/files/temp_dir.h"

namespace {

std::string Expected(int fd) {
  char text[64];
  std::snprintf(text, sizeof(text), "%d\r\n%d", static_cast<int>(getpid()), fd);
  return text;
}

// The descriptor the lock file names (it is written there for people, not read back).
int FdNamedIn(const std::string& path) {
  std::string text = ReadFile(path);
  size_t sep = text.find("\r\n");
  return sep == std::string::npos ? -1 : std::atoi(text.c_str() + sep + 2);
}

TEST(FlockTest, NewLockFileHoldsPidCrLfFd) {
  TempDir dir;
  std::string lck = dir / "mainlock.lck";
  ASSERT_EQ(putflock(lck.c_str()), 0);
  int fd = FdNamedIn(lck);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadFile(lck), Expected(fd));
  // The descriptor is open on the lock file and does not cross execv.
  EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  struct stat by_fd, by_name;
  ASSERT_EQ(fstat(fd, &by_fd), 0);
  ASSERT_EQ(stat(lck.c_str(), &by_name), 0);
  EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
  EXPECT_TRUE(isflock(lck.c_str()));

  EXPECT_EQ(remflock(lck.c_str()), 0);
  EXPECT_FALSE(Exists(lck));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(isflock(lck.c_str()));
}

TEST(FlockTest, OldLongerContentIsTruncated) {
  TempDir dir;
  std::string lck = dir / "updtlock.lck";
  WriteFile(lck, "99999999\r\n99999 left over by a crash");
  ASSERT_EQ(putflock(lck.c_str()), 0);
  EXPECT_EQ(ReadFile(lck), Expected(FdNamedIn(lck)));
  EXPECT_EQ(remflock(lck.c_str()), 0);
}

TEST(FlockTest, SymlinkIsRefused) {
  TempDir dir;
  std::string target = dir / "precious";
  WriteFile(target, "keep me");
  std::string lck = dir / "cid1.lck";
  ASSERT_EQ(symlink(target.c_str(), lck.c_str()), 0);
  EXPECT_EQ(putflock(lck.c_str()), 1);
  EXPECT_EQ(ReadFile(target), "keep me");
}

TEST(FlockTest, UncreatableFileFails) {
  TempDir dir;
  EXPECT_EQ(putflock((dir / "no/such/dir.lck").c_str()), 1);
  EXPECT_EQ(putflock(nullptr), 1);
  EXPECT_EQ(putflock(""), 1);
}

TEST(FlockTest, IsflockOfMissingOrFreeFileIsFalse) {
  TempDir dir;
  std::string lck = dir / "x.lck";
  EXPECT_FALSE(isflock(lck.c_str()));
  WriteFile(lck, "123\r\n4");
  EXPECT_FALSE(isflock(lck.c_str()));
  EXPECT_FALSE(isflock(nullptr));
}

TEST(FlockTest, StaleFileIsRemovedWithoutTouchingTheDescriptorItNames) {
  TempDir dir;
  std::string lck = dir / "stale.lck";
  // A descriptor of ours that the stale file happens to name: it must stay open.
  int mine = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(mine, 0);
  WriteFile(lck, std::to_string(getpid()) + "\r\n" + std::to_string(mine));
  EXPECT_EQ(remflock(lck.c_str()), 0);
  EXPECT_FALSE(Exists(lck));
  EXPECT_NE(fcntl(mine, F_GETFD), -1);
  close(mine);
  EXPECT_EQ(remflock(lck.c_str()), -1);  // nothing left to remove
}

TEST(FlockTest, OutsideHolderIsSeenAndNeverRemoved) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  TempDir dir;
  std::string lck = dir / "cid42.lck";
  OutsideFlock outside;
  ASSERT_TRUE(outside.Start(lck));
  EXPECT_TRUE(isflock(lck.c_str()));
  EXPECT_EQ(remflock(lck.c_str()), -1);
  EXPECT_TRUE(Exists(lck));
  outside.Release();
  EXPECT_FALSE(isflock(lck.c_str()));
}

TEST(FlockTest, PutflockWaitsForOutsideHolder) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  TempDir dir;
  std::string lck = dir / "verslist.upd.lck";
  OutsideFlock outside;
  ASSERT_TRUE(outside.Start(lck));
  std::atomic<int> result{99};
  std::thread taker([&] { result = putflock(lck.c_str()); });
  SleepMS(200);
  EXPECT_EQ(result.load(), 99) << "took a lock that flock(1) holds";
  outside.Release();
  taker.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ReadFile(lck), Expected(FdNamedIn(lck)));
  EXPECT_EQ(remflock(lck.c_str()), 0);
}

TEST(FlockTest, SecondProcessWaitsUntilFirstReleases) {
  TempDir dir;
  std::string lck = dir / "mainlock.lck";
  int go[2];
  int report[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(report), 0);
  // Forked before the lock is taken: a forked copy of the holding descriptor would hold the
  // lock too (the started programs of the system exec at once, which closes it).
  pid_t child = fork();
  if (child == 0) {
    close(go[1]);
    close(report[0]);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(4);
    int rc = putflock(lck.c_str());
    char got = rc == 0 ? 'Y' : 'N';
    if (write(report[1], &got, 1) != 1) _exit(3);
    _exit(rc == 0 && remflock(lck.c_str()) == 0 ? 0 : 2);
  }
  close(go[0]);
  close(report[1]);
  ASSERT_EQ(putflock(lck.c_str()), 0);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_FALSE(ReadableWithin(report[0], 300)) << "child took a held lock";
  EXPECT_EQ(remflock(lck.c_str()), 0);
  ASSERT_TRUE(ReadableWithin(report[0], 20000));
  char got = 0;
  EXPECT_EQ(read(report[0], &got, 1), 1);
  EXPECT_EQ(got, 'Y');
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(report[0]);
  close(go[1]);
  EXPECT_FALSE(Exists(lck));
}

TEST(FlockTest, LockIsNotInheritedByStartedProgram) {
  TempDir dir;
  std::string lck = dir / "cid7.lck";
  ASSERT_EQ(putflock(lck.c_str()), 0);
  int fd = FdNamedIn(lck);
  pid_t child = fork();
  if (child == 0) {
    // After execv the descriptor must be gone.
    std::string probe = "test -e /proc/self/fd/" + std::to_string(fd);
    execl("/bin/sh", "sh", "-c", probe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(remflock(lck.c_str()), 0);
}

}  // namespace
