#include "units/files/flock.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "gtest/gtest.h"
#include "units/files/flock_helpers.h"
#include "units/files/private_tmpfs.h"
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

// A holder may leave word for the next one: the file stays (not held), every later taker
// keeps the word in it and gives it to whoever asks, until a holder releases it without word,
// which removes the file as ever. A holder that ends without releasing leaves the word too.
TEST(FlockTest, WordLeftForTheNextHolderIsKeptUntilAReleaseWithout) {
  TempDir dir;
  const std::string lck = dir / "kiv_comm.log.lck";
  const std::string word = "full 1 2 3 4 5\r\nfull 6 7 8 9 10";
  std::string got = "stale";
  ASSERT_EQ(tryflockx(lck.c_str(), nullptr, &got), 0);
  EXPECT_EQ(got, "");
  ASSERT_EQ(remflockx(lck.c_str(), word), 0);
  ASSERT_TRUE(Exists(lck)) << "left for the next holder";
  EXPECT_FALSE(isflock(lck.c_str()));
  EXPECT_EQ(ReadFile(lck).substr(ReadFile(lck).find("\r\n", ReadFile(lck).find("\r\n") + 2)),
            "\r\n" + word);

  // A taker that does not ask keeps it all the same.
  ASSERT_EQ(putflock(lck.c_str()), 0);
  EXPECT_EQ(ReadFile(lck), Expected(FdNamedIn(lck)) + "\r\n" + word);
  EXPECT_EQ(remflockx(lck.c_str(), word), 0);

  // A holder that ends without letting go leaves it.
  const int status = ExitStatusWithin(20000, [&] {
    std::string seen;
    return tryflockx(lck.c_str(), nullptr, &seen) == 0 && seen == word ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(tryflockx(lck.c_str(), nullptr, &got), 0);
  EXPECT_EQ(got, word);
  // Released without word: gone, and the next taker finds none.
  EXPECT_EQ(remflockx(lck.c_str(), ""), 0);
  EXPECT_FALSE(Exists(lck));
  ASSERT_EQ(tryflockx(lck.c_str(), nullptr, &got), 0);
  EXPECT_EQ(got, "");
  EXPECT_EQ(remflock(lck.c_str()), 0);

  // Word beyond its bound is cut to it.
  ASSERT_EQ(tryflockx(lck.c_str(), nullptr, &got), 0);
  ASSERT_EQ(remflockx(lck.c_str(), std::string(5000, 'w')), 0);
  ASSERT_EQ(tryflockx(lck.c_str(), nullptr, &got), 0);
  EXPECT_EQ(got, std::string(4096, 'w'));
  EXPECT_EQ(remflock(lck.c_str()), 0);
  // Only a holder leaves word.
  EXPECT_EQ(remflockx(lck.c_str(), word), -1);
  EXPECT_FALSE(Exists(lck));
}

// The lock file's time is its holder's take, also when it was left long ago with word in it:
// how long a lock has been held shows from the file alone.
TEST(FlockTest, LockFilesTimeIsItsHoldersTake) {
  TempDir dir;
  const std::string lck = dir / "kiv_comm.log.lck";
  std::string got;
  ASSERT_EQ(tryflockx(lck.c_str(), nullptr, &got), 0);
  ASSERT_EQ(remflockx(lck.c_str(), "full 1 2 3 4 5"), 0);
  const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, lck.c_str(), long_ago, 0), 0);
  const time_t before = time(nullptr);
  ASSERT_EQ(tryflockx(lck.c_str(), nullptr, &got), 0);
  struct stat st;
  ASSERT_EQ(stat(lck.c_str(), &st), 0);
  EXPECT_GE(st.st_mtime, before - 1);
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

// tryflockr never waits: a lock another holder has (a process, or this process through
// another putflock) gives 2 and leaves nothing held; a free one is taken as putflock takes it.
TEST(FlockTest, TryflockrTakesAFreeLockAndNeverWaitsForAHeldOne) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  TempDir dir;
  std::string lck = dir / "updtlock.lck";
  OutsideFlock outside;
  ASSERT_TRUE(outside.Start(lck));
  int why = 0;
  EXPECT_EQ(tryflockr(lck.c_str(), &why), 2);
  EXPECT_EQ(why, EWOULDBLOCK);
  EXPECT_FALSE(ownflock(lck.c_str()));
  outside.Release();
  EXPECT_EQ(tryflockr(lck.c_str(), &why), 0);
  EXPECT_EQ(why, 0);
  EXPECT_TRUE(ownflock(lck.c_str()));
  EXPECT_EQ(ReadFile(lck), Expected(FdNamedIn(lck)));
  EXPECT_EQ(tryflockr(lck.c_str(), &why), 2) << "held by this process's first take";
  EXPECT_EQ(remflock(lck.c_str()), 0);
  EXPECT_FALSE(Exists(lck));
  EXPECT_EQ(tryflockr((dir / "none/x.lck").c_str(), &why), 1);
  EXPECT_EQ(why, ENOENT);
}

// A FIFO in a lock file's place (made by mistake or on purpose) must not hold a taker until
// some other process opens its other end: the take fails at once, saying why.
TEST(FlockTest, FifoInPlaceOfALockFileIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir / "kiv_comm.log.lck";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
  struct Case {
    const char* call;
    int (*take)(const char* name, int* why);
  } cases[] = {
      {"putflockr", [](const char* name, int* why) { return putflockr(name, why); }},
      {"tryflockr", [](const char* name, int* why) { return tryflockr(name, why); }},
  };
  for (const Case& c : cases) {
    // 1: nothing held, ENXIO: no reader on the other end; anything else is a wrong answer.
    const int status = ExitStatusWithin(20000, [&] {
      int why = 0;
      const int rc = c.take(fifo.c_str(), &why);
      return rc == 1 && why == ENXIO && !ownflock(fifo.c_str()) ? 0 : 10 + rc;
    });
    EXPECT_EQ(status, 0) << c.call << (status == -1 ? ": waited for a reader" : "");
  }
  // A release by a process that holds nothing leaves it alone or removes it, without waiting.
  EXPECT_NE(ExitStatusWithin(20000, [&] { return remflock(fifo.c_str()) + 2; }), -1)
      << "remflock waited for a writer";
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

// unflock lets a lock go but leaves its file, and flockmoved tells afterwards whether anyone
// took it meanwhile by the lock-file convention, also one that let it go again already.
TEST(FlockTest, UnflockLeavesTheFileAndFlockmovedSeesEveryTakeByTheConvention) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> next;  // what the next holder does
    bool moved;
  } cases[] = {
      {"NobodyTakesIt", [](const std::string&) { return true; }, false},
      {"TakenAndKept", [](const std::string& l) { return putflock(l.c_str()) == 0; }, true},
      {"TakenAndLetGo",
       [](const std::string& l) { return putflock(l.c_str()) == 0 && remflock(l.c_str()) == 0; },
       true},
      {"ItsProcessIdWrittenOverTheStart",
       [](const std::string& l) {
         const int fd = open(l.c_str(), O_WRONLY);
         char text[32];
         const int n = std::snprintf(text, sizeof(text), "%d\r\n3", static_cast<int>(getpid()));
         const bool ok = fd >= 0 && flock(fd, LOCK_EX) == 0 && pwrite(fd, text, n, 0) == n;
         if (fd >= 0) close(fd);
         return ok;
       },
       true},
      {"ReplacedByAnotherFile",
       [](const std::string& l) { return unlink(l.c_str()) == 0 && putflock(l.c_str()) == 0; },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string lck = dir / "updtlock.lck";
    ASSERT_EQ(putflock(lck.c_str()), 0);
    const std::string text = ReadFile(lck);
    tFlockMark mark;
    ASSERT_EQ(unflock(lck.c_str(), &mark), 0);
    EXPECT_FALSE(ownflock(lck.c_str()));
    EXPECT_FALSE(isflock(lck.c_str()));
    EXPECT_EQ(ReadFile(lck), text) << "the file stays as it was";
    EXPECT_EQ(fcntl(FdNamedIn(lck), F_GETFD), -1) << "its descriptor is closed";
    EXPECT_FALSE(flockmoved(lck.c_str(), mark));
    ASSERT_EQ(ExitStatusWithin(20000, [&] { return c.next(lck) ? 0 : 1; }), 0);
    EXPECT_EQ(flockmoved(lck.c_str(), mark), c.moved);
    EXPECT_FALSE(isflock(lck.c_str())) << "the other process has ended";
  }
}

TEST(FlockTest, UnflockOfALockNotHeldChangesNothing) {
  TempDir dir;
  const std::string lck = dir / "updtlock.lck";
  tFlockMark mark;
  EXPECT_EQ(unflock(lck.c_str(), &mark), -1);
  EXPECT_FALSE(Exists(lck));
  EXPECT_EQ(unflock(nullptr, &mark), -1);
  ASSERT_EQ(ExitStatusWithin(20000, [&] { return putflock(lck.c_str()) == 0 ? 0 : 1; }), 0);
  const std::string text = ReadFile(lck);
  EXPECT_EQ(unflock(lck.c_str(), &mark), -1);
  EXPECT_EQ(ReadFile(lck), text);
}

// A child made by fork() inherits the table of held locks and copies of their descriptors,
// but none of the locks: whatever it does to them on its way out, the file and the lock stay
// its parent's, and only its own copy of the descriptor goes.
TEST(FlockTest, ForkedChildLeavesItsParentsLockToItsParent) {
  struct Case {
    const char* name;
    int (*end)(const char* name);  // what the child does with the name; 0 as expected
  } cases[] = {
      {"Remflock", [](const char* n) { return remflock(n) == -1 ? 0 : 1; }},
      {"Unflock",
       [](const char* n) {
         tFlockMark mark;
         return unflock(n, &mark) == -1 ? 0 : 1;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string lck = dir / "cid1234567.lck";
    ASSERT_EQ(putflock(lck.c_str()), 0);
    const std::string text = ReadFile(lck);
    const int fd = FdNamedIn(lck);
    EXPECT_EQ(ExitStatusWithin(20000,
                               [&] {
                                 if (ownflock(lck.c_str())) return 1;
                                 return dupflock(lck.c_str()) >= 0 ? 2 : 0;
                               }),
              0)
        << "the child holds it";
    EXPECT_EQ(ExitStatusWithin(20000,
                               [&] {
                                 if (c.end(lck.c_str()) != 0) return 1;
                                 // Its own copy of the descriptor is closed.
                                 return fcntl(fd, F_GETFD) != -1 ? 2 : 0;
                               }),
              0);
    EXPECT_TRUE(Exists(lck));
    EXPECT_EQ(ReadFile(lck), text);
    EXPECT_TRUE(isflock(lck.c_str())) << "still held";
    // The parent's own release is as ever.
    EXPECT_TRUE(ownflock(lck.c_str()));
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(remflock(lck.c_str()), 0);
    EXPECT_FALSE(Exists(lck));
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  }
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

TEST(FlockTest, DupflockGivesADescriptorOfAHeldLockOnly) {
  TempDir dir;
  std::string lck = dir / "cid3.lck";
  EXPECT_EQ(dupflock(nullptr), -1);
  EXPECT_EQ(dupflock(lck.c_str()), -1) << "not held";
  ASSERT_EQ(putflock(lck.c_str()), 0);
  int fd = dupflock(lck.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_NE(fd, FdNamedIn(lck)) << "a descriptor of its own";
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  struct stat dup_st, named_st;
  ASSERT_EQ(fstat(fd, &dup_st), 0);
  ASSERT_EQ(stat(lck.c_str(), &named_st), 0);
  EXPECT_TRUE(dup_st.st_dev == named_st.st_dev && dup_st.st_ino == named_st.st_ino);
  close(fd);
  EXPECT_TRUE(isflock(lck.c_str())) << "closing the duplicate leaves the lock held";
  EXPECT_EQ(remflock(lck.c_str()), 0);
  EXPECT_EQ(dupflock(lck.c_str()), -1) << "released";
}

TEST(FlockTest, OwnflockTellsLocksOfThisProcessFromOthers) {
  TempDir dir;
  std::string lck = dir / "cid5.lck";
  EXPECT_FALSE(ownflock(nullptr));
  EXPECT_FALSE(ownflock(lck.c_str()));
  ASSERT_EQ(putflock(lck.c_str()), 0);
  EXPECT_TRUE(ownflock(lck.c_str()));
  // Taken on another thread: this process holds it all the same.
  std::string other = dir / "cid6.lck";
  std::thread([&] { EXPECT_EQ(putflock(other.c_str()), 0); }).join();
  EXPECT_TRUE(ownflock(other.c_str()));
  EXPECT_EQ(remflock(other.c_str()), 0);
  EXPECT_EQ(remflock(lck.c_str()), 0);
  EXPECT_FALSE(ownflock(lck.c_str()));
  // Held by another process: held, but not this process's.
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  OutsideFlock holder;
  ASSERT_TRUE(holder.Start(lck));
  EXPECT_TRUE(isflock(lck.c_str()));
  EXPECT_FALSE(ownflock(lck.c_str()));
}

TEST(FlockTest, ProgramGivenTheDuplicateHoldsTheLockAfterItsStarterDied) {
  TempDir dir;
  std::string lck = dir / "cid4.lck";
  // The started program becomes this process's child once its starter is gone.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int feed[2];
  int report[2];
  ASSERT_EQ(pipe(feed), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t starter = fork();
  if (starter == 0) {
    // Takes the lock, starts cat with the duplicate as descriptor 5, and dies holding it.
    close(feed[1]);
    close(report[0]);
    if (putflock(lck.c_str()) != 0) _exit(2);
    int dup = dupflock(lck.c_str());
    if (dup < 0) _exit(3);
    pid_t cat = fork();
    if (cat == 0) {
      // Both first move above the fixed numbers, so that neither placement overwrites the
      // other's source whatever descriptors the test inherited, and dup2 never targets
      // itself (that would leave close-on-exec set).
      const int in = fcntl(feed[0], F_DUPFD, 10);
      const int held = fcntl(dup, F_DUPFD, 10);
      if (in < 0 || held < 0 || dup2(in, 0) != 0 || dup2(held, 5) != 5) _exit(126);
      execl("/bin/cat", "cat", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (write(report[1], &cat, sizeof(cat)) != static_cast<ssize_t>(sizeof(cat))) _exit(4);
    _exit(cat > 0 ? 0 : 5);
  }
  close(feed[0]);
  close(report[1]);
  pid_t cat = -1;
  ASSERT_TRUE(ReadableWithin(report[0], 20000));
  ASSERT_EQ(read(report[0], &cat, sizeof(cat)), static_cast<ssize_t>(sizeof(cat)));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(starter, &status, 0), starter);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_TRUE(Exists(lck)) << "the starter died without removing it";
  EXPECT_TRUE(isflock(lck.c_str())) << "cat holds it";
  auto taken = std::async(std::launch::async, [&] { return putflock(lck.c_str()); });
  EXPECT_EQ(taken.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  close(feed[1]);  // cat ends, and with it the lock
  EXPECT_EQ(waitpid(cat, &status, 0), cat);
  ASSERT_EQ(taken.wait_for(std::chrono::milliseconds(20000)), std::future_status::ready);
  EXPECT_EQ(taken.get(), 0) << "the file left behind is taken over";
  EXPECT_EQ(remflock(lck.c_str()), 0);
  EXPECT_FALSE(Exists(lck));
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A full disk: the lock file can be made (tmpfs makes it without a page) but not its text.
TEST(FlockTest, LockFileWhoseTextCannotBeWrittenForLackOfSpaceIsStillHeld) {
  TempDir mount;
  const int result = InPrivateTmpfs(mount.path(), "size=64k", [](const std::string& dir) {
    if (!FillUp(dir)) return 10;
    const std::string lck = dir + "/mainlock.lck";
    // Another process, forked before the lock is taken (a forked copy of the holding
    // descriptor would hold it too), tries to take it once told to.
    int go[2];
    if (pipe(go) != 0) return 9;
    const pid_t other = fork();
    if (other == 0) {
      char byte;
      close(go[1]);
      if (read(go[0], &byte, 1) != 1) _exit(2);
      _exit(putflock(lck.c_str()) == 0 ? 0 : 1);
    }
    close(go[0]);
    int why = -1;
    if (putflockr(lck.c_str(), &why) != 0) return 11;
    if (why != ENOSPC) return 12;
    if (!isflock(lck.c_str())) return 13;  // another descriptor cannot have it
    if (write(go[1], "g", 1) != 1) return 9;
    close(go[1]);
    SleepMS(100);
    if (waitpid(other, nullptr, WNOHANG) != 0) return 14;  // it waits, as for any lock
    if (remflock(lck.c_str()) != 0) return 15;
    int status = 0;
    if (waitpid(other, &status, 0) != other || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return 16;
    }
    if (putflock(lck.c_str()) != 0) return 17;  // the plain call says "taken" too
    if (remflock(lck.c_str()) != 0 || Exists(lck)) return 18;
    return 0;
  });
  if (result == kNoPrivateTmpfs) GTEST_SKIP() << "no private tmpfs (not root?)";
  EXPECT_EQ(result, 0);
}

TEST(FlockTest, PutflockrSaysWhyNothingWasTaken) {
  TempDir dir;
  int why = 0;
  EXPECT_EQ(putflockr((dir / "no/such/dir.lck").c_str(), &why), 1);
  EXPECT_EQ(why, ENOENT);
  ASSERT_EQ(mkdir((dir / "a.lck").c_str(), 0755), 0);
  EXPECT_EQ(putflockr((dir / "a.lck").c_str(), &why), 1);
  EXPECT_EQ(why, EISDIR);
  ASSERT_EQ(putflockr((dir / "b.lck").c_str(), &why), 0);
  EXPECT_EQ(why, 0);
  EXPECT_EQ(remflock((dir / "b.lck").c_str()), 0);
}

// A lock file made under a umask that leaves the group nothing, by root (kiv_dt run by hand),
// and left behind: any user of the directory's group takes it over.
TEST(FlockTest, LockFileLeftByAnotherUserIsTakenOverByTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr gid_t kDeskGroup = 43210;
  constexpr uid_t kDeskUser = 43211;
  TempDir dir;
  ASSERT_EQ(chown(dir.path().c_str(), 0, kDeskGroup), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0770), 0);
  const std::string lck = dir / "cid1234567.lck";
  const pid_t root = fork();
  if (root == 0) {
    umask(077);
    _exit(putflock(lck.c_str()) == 0 ? 0 : 1);  // ends holding it: the file stays
  }
  int status = 0;
  ASSERT_EQ(waitpid(root, &status, 0), root);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  struct stat st;
  ASSERT_EQ(stat(lck.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, kDeskGroup);

  const pid_t desk = fork();
  if (desk == 0) {
    const gid_t groups[] = {kDeskGroup};
    if (setgroups(1, groups) != 0 || setgid(kDeskGroup) != 0 || setuid(kDeskUser) != 0) _exit(2);
    if (access(dir.path().c_str(), X_OK) != 0) _exit(kNoPrivateTmpfs);  // TMPDIR out of reach
    if (putflock(lck.c_str()) != 0) _exit(3);
    _exit(remflock(lck.c_str()) == 0 ? 0 : 4);
  }
  ASSERT_EQ(waitpid(desk, &status, 0), desk);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoPrivateTmpfs) GTEST_SKIP() << "the test directory is out of reach";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Exists(lck));
}

}  // namespace
