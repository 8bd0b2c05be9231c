#include "log/log_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "testutil/wait_until.h"
#include "units/files/flock_helpers.h"
#include "units/files/temp_dir.h"

namespace {

using kiv_log::HasMark;
using kiv_log::MakeMark;
using kiv_log::MarkKind;
using kiv_log::ObjectId;
using kiv_log::ObjectOf;
using kiv_log::OwnMark;
using kiv_test::WaitUntil;

// What a row's child reports: whether HasMark took the descriptor for the log's, or why it
// could not tell.
constexpr int kNotTheLogs = 0;
constexpr int kTheLogs = 1;
constexpr int kNoBirthTime = 98;
constexpr int kInodeNotReused = 99;

// How the log made its descriptor, as log_output.cc does for each kind of output.
enum class Origin {
  kNamedFile,     // a log file opened by name: a description of its own
  kPipe,          // standard output a pipe, opened again through /proc
  kTerminal,      // standard output a terminal, opened again through /proc
  kSharedStdout,  // standard output a file: the program's description, a close-on-exec duplicate
};

// What happened to the log's descriptor (or its number) before the look.
enum class Change {
  kNone,
  kMarkedOnEndedThread,     // made and marked on a thread that has ended since
  kInForkedChild,           // looked at in a child while its parent lives
  kInGrandchild,            // looked at in a grandchild after its parent (the marker) ended
  kOpenedByName,            // the program's own open of the same object on the number
  kTerminalOwnedAsync,      // the program's terminal by name, with an owner and O_ASYNC
  kTerminalOtherSignal,     // as kTerminalOwnedAsync, and a signal number of its own
  kPlainDup,                // the program's dup() of its descriptor on the number
  kCloexecDup,              // the program's close-on-exec duplicate of it on the number
  kNewFileOnFreedInode,     // a new file that got the log file's freed inode number
  kClosed,
};

const char* const kLogFile = "x.log";
const char* const kStdoutFile = "out.txt";

// The log's descriptor and mark, and the program's descriptor of the same object.
struct Made {
  int fd = -1;
  OwnMark mark;
  int program_fd = -1;
  int master = -1;  // a terminal's other side, kept open
  std::string name;  // the object's name, for an open by name
};

bool Make(Origin origin, Made* made) {
  int fd = -1;
  bool own = true;
  switch (origin) {
    case Origin::kNamedFile:
      made->name = kLogFile;
      fd = kiv_log::AboveStandard(::open(kLogFile, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_APPEND, 0640));
      break;
    case Origin::kPipe: {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return false;
      made->program_fd = p[1];  // the reading end stays open: a pipe with a reader
      made->name = "/proc/self/fd/" + std::to_string(p[1]);
      fd = kiv_log::OwnDescriptionOf(p[1]);
      break;
    }
    case Origin::kTerminal: {
      made->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (made->master < 0 || grantpt(made->master) != 0 || unlockpt(made->master) != 0) return false;
      made->name = ptsname(made->master);
      made->program_fd = ::open(made->name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (made->program_fd < 0) return false;
      fd = kiv_log::OwnDescriptionOf(made->program_fd);
      break;
    }
    case Origin::kSharedStdout: {
      std::fflush(stdout);
      const int out = ::open(kStdoutFile, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      if (out < 0 || dup2(out, STDOUT_FILENO) != STDOUT_FILENO) return false;
      ::close(out);
      made->program_fd = STDOUT_FILENO;
      made->name = kStdoutFile;
      fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      own = false;
      break;
    }
  }
  made->fd = fd;
  if (fd <= STDERR_FILENO || !MakeMark(fd, own, &made->mark)) return false;
  // Where the kernel lets a description carry a signal number, that is the mark.
  return made->mark.oKind == (own ? MarkKind::kSignal : MarkKind::kCloexec);
}

// Puts descriptor from on number (close-on-exec as cloexec says) and closes from.
bool PutOn(int from, int number, bool cloexec) {
  if (from < 0) return false;
  if (from == number) return fcntl(number, F_SETFD, cloexec ? FD_CLOEXEC : 0) == 0;
  const bool put = dup3(from, number, cloexec ? O_CLOEXEC : 0) == number;
  ::close(from);
  return put;
}

// Waits (bounded) until the coarse clock file systems stamp new files with has passed the
// birth of oId, so that a file made from now on is born later than the one oId names.
bool ClockPastBirthOf(const ObjectId& oId) {
  return WaitUntil(
      [&] {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        return now.tv_sec > oId.llBirthSec ||
               (now.tv_sec == oId.llBirthSec && now.tv_nsec > static_cast<long>(oId.uBirthNsec));
      },
      5000, 1);
}

// The log's file is removed and its last descriptor closed; the program makes files (as a
// Python program does: close-on-exec, appending) until one gets the freed inode number, and
// puts it on the log's number.
int NewFileOnFreedInode(Made* made) {
  if (!made->mark.oObject.fBirth) return kNoBirthTime;
  if (made->program_fd == STDOUT_FILENO) {
    // The program's standard output goes elsewhere first: the log's number is then the file's
    // last descriptor.
    const int other = ::open("/dev/null", O_WRONLY);
    if (other < 0 || dup2(other, STDOUT_FILENO) != STDOUT_FILENO) return 40;
    ::close(other);
  }
  if (unlink(made->name.c_str()) != 0 || ::close(made->fd) != 0) return 41;
  if (!ClockPastBirthOf(made->mark.oObject)) return 42;
  for (int i = 0; i < 20000; ++i) {
    const int file = ::open("journal.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat st;
    if (file < 0 || fstat(file, &st) != 0) return 43;
    if (st.st_ino == made->mark.oObject.ullIno) {
      return PutOn(file, made->fd, true) ? -1 : 44;
    }
    ::close(file);
    unlink("journal.txt");
  }
  return kInodeNotReused;
}

// In a child of the child, the grandchild's look once the marker has ended.
int LookInGrandchild(Origin origin) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 50;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return 51;
  const pid_t marker = fork();
  if (marker < 0) return 52;
  if (marker == 0) {
    ::close(report[0]);
    Made made;
    if (!Make(origin, &made)) _exit(53);
    const pid_t self = getpid();
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      // Reparented to the subreaper once the marker has gone.
      if (!WaitUntil([&] { return getppid() != self; }, 20000)) _exit(0);
      const char look = HasMark(made.fd, made.mark) ? kTheLogs : kNotTheLogs;
      _exit(write(report[1], &look, 1) == 1 ? 0 : 1);
    }
    _exit(grandchild < 0 ? 54 : 0);
  }
  ::close(report[1]);
  int status = 0;
  if (waitpid(marker, &status, 0) != marker || !WIFEXITED(status)) return 55;
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  char look = 56;
  if (!ReadableWithin(report[0], 20000) || read(report[0], &look, 1) != 1) look = 57;
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  return look;
}

// The row, in a child of the test: kTheLogs or kNotTheLogs, else why it could not tell.
int RunRow(Origin origin, Change change, int flags) {
  // A terminal with an owner and O_ASYNC signals its owner; the test's process must not end
  // for it.
  signal(SIGIO, SIG_IGN);
  signal(SIGRTMIN + 1, SIG_IGN);
  if (change == Change::kInGrandchild) return LookInGrandchild(origin);
  Made made;
  if (change == Change::kMarkedOnEndedThread) {
    bool ok = false;
    pid_t tid = 0;
    std::thread marker([&] {
      ok = Make(origin, &made);
      tid = static_cast<pid_t>(syscall(SYS_gettid));
    });
    marker.join();
    if (!ok) return 20;
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    if (!WaitUntil([&] { return access(task.c_str(), F_OK) != 0; }, 10000)) return 21;
  } else if (!Make(origin, &made)) {
    return 22;
  }
  const int number = made.fd;
  switch (change) {
    case Change::kNone:
    case Change::kMarkedOnEndedThread:
    case Change::kInGrandchild:
      break;
    case Change::kInForkedChild: {
      const pid_t child = fork();
      if (child == 0) _exit(HasMark(number, made.mark) ? kTheLogs : kNotTheLogs);
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 23;
      return WEXITSTATUS(status);
    }
    case Change::kOpenedByName:
      if (!PutOn(::open(made.name.c_str(), flags), number, (flags & O_CLOEXEC) != 0)) return 24;
      break;
    case Change::kTerminalOwnedAsync:
    case Change::kTerminalOtherSignal: {
      const int own = ::open(made.name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (own < 0 || fcntl(own, F_SETOWN, getpid()) != 0 ||
          fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_ASYNC) != 0) {
        return 25;
      }
      if (change == Change::kTerminalOtherSignal && fcntl(own, F_SETSIG, SIGRTMIN + 1) != 0) return 26;
      if (!PutOn(own, number, true)) return 27;
      break;
    }
    case Change::kPlainDup:
      if (dup2(made.program_fd, number) != number) return 28;
      break;
    case Change::kCloexecDup:
      if (::close(number) != 0 ||
          fcntl(made.program_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) != number) {
        return 29;
      }
      break;
    case Change::kNewFileOnFreedInode: {
      const int got = NewFileOnFreedInode(&made);
      if (got >= 0) return got;
      break;
    }
    case Change::kClosed:
      if (::close(number) != 0) return 30;
      break;
  }
  return HasMark(number, made.mark) ? kTheLogs : kNotTheLogs;
}

class LogIdentityTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

// Each row is a descriptor made one way and whether the log takes it for its own. Every row
// runs in a child of its own (each changes its standard output, descriptors and signals).
TEST_F(LogIdentityTest, TheLogTakesOnlyItsOwnDescriptorForItsOwn) {
  const struct {
    const char* name;
    Origin origin;
    Change change;
    int flags;  // kOpenedByName: the program's open
    bool logs;
  } rows[] = {
      {"NamedFileAsMade", Origin::kNamedFile, Change::kNone, 0, true},
      {"PipeAsMade", Origin::kPipe, Change::kNone, 0, true},
      {"TerminalAsMade", Origin::kTerminal, Change::kNone, 0, true},
      {"SharedStdoutAsMade", Origin::kSharedStdout, Change::kNone, 0, true},
      // A desk may load the library on a thread that ends, and log from any thread.
      {"NamedFileMarkedOnEndedThread", Origin::kNamedFile, Change::kMarkedOnEndedThread, 0, true},
      {"PipeMarkedOnEndedThread", Origin::kPipe, Change::kMarkedOnEndedThread, 0, true},
      {"TerminalMarkedOnEndedThread", Origin::kTerminal, Change::kMarkedOnEndedThread, 0, true},
      {"SharedStdoutMarkedOnEndedThread", Origin::kSharedStdout, Change::kMarkedOnEndedThread, 0,
       true},
      // A desk's child (a printer helper) logs through what it inherited.
      {"NamedFileInForkedChild", Origin::kNamedFile, Change::kInForkedChild, 0, true},
      {"PipeInForkedChild", Origin::kPipe, Change::kInForkedChild, 0, true},
      {"TerminalInForkedChild", Origin::kTerminal, Change::kInForkedChild, 0, true},
      {"SharedStdoutInForkedChild", Origin::kSharedStdout, Change::kInForkedChild, 0, true},
      {"NamedFileInGrandchildOfEndedMarker", Origin::kNamedFile, Change::kInGrandchild, 0, true},
      {"PipeInGrandchildOfEndedMarker", Origin::kPipe, Change::kInGrandchild, 0, true},
      {"TerminalInGrandchildOfEndedMarker", Origin::kTerminal, Change::kInGrandchild, 0, true},
      {"SharedStdoutInGrandchildOfEndedMarker", Origin::kSharedStdout, Change::kInGrandchild, 0,
       true},
      // The program's own description of the same object (every descriptor of a Python
      // program is close-on-exec), also with the very flags the log's has.
      {"LogFileOpenedByName", Origin::kNamedFile, Change::kOpenedByName, O_WRONLY | O_APPEND,
       false},
      {"LogFileOpenedByNameCloexec", Origin::kNamedFile, Change::kOpenedByName,
       O_WRONLY | O_APPEND | O_CLOEXEC, false},
      {"LogFileOpenedToRead", Origin::kNamedFile, Change::kOpenedByName, O_RDONLY | O_CLOEXEC,
       false},
      {"LogFileOpenedWithTheLogsFlags", Origin::kNamedFile, Change::kOpenedByName,
       O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC, false},
      {"PipeOpenedAgainWithTheLogsFlags", Origin::kPipe, Change::kOpenedByName,
       O_WRONLY | O_NONBLOCK | O_CLOEXEC, false},
      {"TerminalOpenedByName", Origin::kTerminal, Change::kOpenedByName,
       O_RDWR | O_NOCTTY | O_CLOEXEC, false},
      // A desk that wants SIGIO on its terminal's input.
      {"TerminalWithOwnerAndAsync", Origin::kTerminal, Change::kTerminalOwnedAsync, 0, false},
      {"TerminalWithOtherSignal", Origin::kTerminal, Change::kTerminalOtherSignal, 0, false},
      {"PipeDuplicatedCloexec", Origin::kPipe, Change::kCloexecDup, 0, false},
      {"TerminalDuplicatedCloexec", Origin::kTerminal, Change::kCloexecDup, 0, false},
      {"SharedStdoutDuplicated", Origin::kSharedStdout, Change::kPlainDup, 0, false},
      // Known: on a description the log shares with the program, only close-on-exec tells the
      // log's descriptor, so the program's own close-on-exec duplicate, or its own open of the
      // file by name close-on-exec, cannot be told from it.
      {"SharedStdoutDuplicatedCloexec", Origin::kSharedStdout, Change::kCloexecDup, 0, true},
      {"SharedStdoutOpenedByNameCloexec", Origin::kSharedStdout, Change::kOpenedByName,
       O_WRONLY | O_APPEND | O_CLOEXEC, true},
      // Device and inode are the freed file's; the birth time is the new one's.
      {"NamedFileNewFileOnFreedInode", Origin::kNamedFile, Change::kNewFileOnFreedInode, 0, false},
      {"SharedStdoutNewFileOnFreedInode", Origin::kSharedStdout, Change::kNewFileOnFreedInode, 0,
       false},
      {"NamedFileClosed", Origin::kNamedFile, Change::kClosed, 0, false},
      {"PipeClosed", Origin::kPipe, Change::kClosed, 0, false},
      {"TerminalClosed", Origin::kTerminal, Change::kClosed, 0, false},
      {"SharedStdoutClosed", Origin::kSharedStdout, Change::kClosed, 0, false},
  };
  for (const auto& row : rows) {
    const std::string here = dir_ / row.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const int got = ExitStatusWithin(60000, [&] {
      if (chdir(here.c_str()) != 0) return 10;
      return RunRow(row.origin, row.change, row.flags);
    });
    if (got == kNoBirthTime || got == kInodeNotReused) {
      std::printf("%s: skipped (%s)\n", row.name,
                  got == kNoBirthTime ? "the file system keeps no birth time"
                                      : "the file system gave the inode number to no new file");
      continue;
    }
    EXPECT_EQ(got, row.logs ? kTheLogs : kNotTheLogs)
        << row.name << (got > kTheLogs ? ": the row could not be made" : "");
  }
}

TEST(LogIdentityPartsTest, ObjectOfAndNamesOnClosedDescriptors) {
  TempDir dir;
  const std::string path = dir / "a.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ObjectId id;
  ASSERT_TRUE(ObjectOf(fd, &id));
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(id.ullDev, static_cast<unsigned long long>(st.st_dev));
  EXPECT_EQ(id.ullIno, static_cast<unsigned long long>(st.st_ino));
  EXPECT_TRUE(kiv_log::Names(fd, id));
  // Another descriptor of the same file names the same object: the object alone is no mark.
  const int again = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(again, 0);
  EXPECT_TRUE(kiv_log::Names(again, id));
  ::close(again);
  ASSERT_EQ(::close(fd), 0);
  ObjectId closed;
  EXPECT_FALSE(ObjectOf(fd, &closed));
  EXPECT_FALSE(ObjectOf(-1, &closed));
  EXPECT_FALSE(kiv_log::Names(fd, id));
  EXPECT_FALSE(kiv_log::Names(fd, ObjectId()));
  EXPECT_FALSE(kiv_log::Names(-1, ObjectId()));
  EXPECT_FALSE(kiv_log::IsCloexec(fd));
  OwnMark mark;
  EXPECT_FALSE(MakeMark(fd, true, &mark));
  EXPECT_FALSE(HasMark(-1, mark));
}

// Only a close-on-exec descriptor can carry the log's mark: a program's dup() never is one.
TEST(LogIdentityPartsTest, MakeMarkRefusesADescriptorThatIsNotCloseOnExec) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  OwnMark mark;
  EXPECT_FALSE(MakeMark(p[1], true, &mark));
  EXPECT_FALSE(MakeMark(p[1], false, &mark));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(LogIdentityPartsTest, OpenForWritingTellsTheAccessMode) {
  TempDir dir;
  const std::string path = dir / "a.txt";
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  const struct {
    const char* name;
    int fd;
    bool writing;
  } cases[] = {
      {"ReadOnly", ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644), false},
      {"WriteOnly", ::open(path.c_str(), O_WRONLY | O_CLOEXEC), true},
      {"ReadWrite", ::open(path.c_str(), O_RDWR | O_CLOEXEC), true},
      {"PipeReadEnd", p[0], false},
      {"PipeWriteEnd", p[1], true},
  };
  for (const auto& c : cases) {
    ASSERT_GE(c.fd, 0) << c.name;
    EXPECT_EQ(kiv_log::OpenForWriting(c.fd), c.writing) << c.name;
  }
  for (const auto& c : cases) ::close(c.fd);
  EXPECT_FALSE(kiv_log::OpenForWriting(p[1])) << "closed";
  EXPECT_FALSE(kiv_log::OpenForWriting(-1));
}

// A program that closed its standard three opens them again expecting the lowest numbers: a
// descriptor the log got there is moved above them (close-on-exec), and the low number freed.
TEST(LogIdentityPartsTest, AboveStandardMovesADescriptorOffTheStandardThree) {
  TempDir dir;
  const std::string path = dir / "a.txt";
  const int status = ExitStatusWithin(30000, [&] {
    std::fflush(stdout);
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    const int low = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (low != STDIN_FILENO) return 2;
    struct stat before;
    if (fstat(low, &before) != 0) return 3;
    const int high = kiv_log::AboveStandard(low);
    if (high <= STDERR_FILENO) return 4;
    if (fcntl(low, F_GETFD) != -1 || errno != EBADF) return 5;  // the low number is free
    if (!kiv_log::IsCloexec(high)) return 6;
    struct stat after;
    if (fstat(high, &after) != 0 || after.st_ino != before.st_ino) return 7;
    // Above the three already: the descriptor itself; none: none.
    if (kiv_log::AboveStandard(high) != high || kiv_log::AboveStandard(-1) != -1) return 8;
    // No number above the three to be had: -1 with errno, and the low number freed all the same.
    const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (other != STDIN_FILENO) return 9;
    ::close(high);
    struct rlimit three = {3, 3};
    if (setrlimit(RLIMIT_NOFILE, &three) != 0) return 10;
    errno = 0;
    if (kiv_log::AboveStandard(other) != -1 || errno != EINVAL) return 11;
    if (fcntl(other, F_GETFD) != -1) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
