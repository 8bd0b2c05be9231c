#include "log/slogger.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "log/log_test_util.h"
#include "log/terminal_job.h"
#include "testutil/wait_until.h"
#include "units/base/ticks.h"
#include "units/files/flock.h"
#include "units/files/flock_helpers.h"
#include "units/files/paths.h"
#include "units/files/private_tmpfs.h"

namespace {

using kiv_test::WaitUntil;

// The number in line between prefix and suffix, when the line ends with
// "<prefix><digits><suffix>"; -1 otherwise.
long long NumberBetween(const std::string& line, const std::string& prefix,
                        const std::string& suffix) {
  const size_t at = line.find(prefix);
  if (at == std::string::npos || line.size() < suffix.size() ||
      line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return -1;
  }
  const size_t from = at + prefix.size();
  const size_t to = line.size() - suffix.size();
  if (to <= from || to - from > 12) return -1;
  long long n = 0;
  for (size_t i = from; i < to; ++i) {
    if (line[i] < '0' || line[i] > '9') return -1;
    n = n * 10 + (line[i] - '0');
  }
  return n;
}

class SLoggerTest : public ::testing::Test {
 protected:
  std::string Text() { return ReadFile(log_); }
  TempDir dir_;
  std::string log_ = dir_ / "stdout.txt";
};

TEST_F(SLoggerTest, NamedLoggerWritesLongFormAtLevelZero) {
  {
    SLogger log(log_.c_str(), false);
    EXPECT_EQ(log.GetLevel(), 0);
    log.Write(300, "KIV_DT: %s=%d", "answer", 42);
  }
  EXPECT_TRUE(StampThen(Text(), " " + PidTag() + " L[0:300] : KIV_DT: answer=42\r\n")) << Text();
}

// The stamp is the local time of the write, as strftime's "%Y-%m-%d %H.%M.%S" gives it.
TEST_F(SLoggerTest, StampIsTheLocalTimeOfTheWrite) {
  const time_t before = time(nullptr);
  {
    SLogger log(log_.c_str(), false);
    log.Write(300, "now");
  }
  const time_t after = time(nullptr);
  const std::string stamp = Text().substr(0, 19);
  bool found = false;
  for (time_t t = before; t <= after && !found; ++t) {
    struct tm local;
    char expected[32];
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    ASSERT_EQ(strftime(expected, sizeof expected, "%Y-%m-%d %H.%M.%S", &local), 19u);
    found = stamp == expected;
  }
  EXPECT_TRUE(found) << stamp;
}

TEST_F(SLoggerTest, LevelDecidesFormAndWhatIsWritten) {
  struct Case {
    int logger;
    int line;
    const char* writer;  // empty: nothing written
  } cases[] = {
      {150, 150, " : "},         {150, 149, ""},        {150, 300, " : "},
      {50, 50, " L[50:50] : "}, {51, 60, " : "},     {0, -5, ""},
      {0, 0, " L[0:0] : "},
  };
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    {
      SLogger log(log_.c_str(), true);
      log.SetLevel(c.logger);
      log.Write(c.line, "x");
    }
    if (*c.writer == '\0') {
      EXPECT_EQ(Text(), "") << c.logger << " " << c.line;
    } else {
      EXPECT_TRUE(StampThen(Text(), " " + PidTag() + c.writer + "x\r\n")) << c.logger << " " << c.line << ": " << Text();
    }
  }
}

TEST_F(SLoggerTest, DataInHexRawAndEmpty) {
  struct Case {
    const char* msg;
    std::string data;
    bool hex;
    const char* text;  // nullptr: no line
  } cases[] = {
      {"RQ: ", std::string("\x1B\x41", 2), true, "RQ: 1B41"},
      {"RQ: ", "", true, nullptr},
      {"PL: ", "100%s%d", false, "PL: 100%s%d"},                       // no format expansion
      {"B: ", std::string("A\x1B" "B\r\n", 5), false, R"(B: A\x1BB\x0D\x0A)"},  // escaped
      {"Z: ", std::string("a\0b", 3), false, R"(Z: a\x00b)"},           // nothing lost after NUL
      {"H: ", std::string("\x00\xFF", 2), true, "H: 00FF"},
  };
  for (const Case& c : cases) {
    std::remove(log_.c_str());
    {
      SLogger log(log_.c_str(), true);
      log.Data(300, c.msg, c.data.data(), static_cast<int>(c.data.size()), c.hex);
    }
    if (c.text == nullptr) {
      EXPECT_EQ(Text(), "");
    } else {
      std::string t = Text();
      ASSERT_GE(t.size(), 2u);
      EXPECT_EQ(t.substr(t.find(" : ") + 3), std::string(c.text) + "\r\n");
    }
  }
}

TEST_F(SLoggerTest, ControlBytesCannotForgeALine) {
  {
    SLogger log(log_.c_str(), true);
    log.Write(300, "user=%s", "x\r\n2026-01-01 00.00.00 {00000001} : forged");
  }
  std::vector<std::string> lines = LogLines(Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"(user=x\x0D\x0A2026-01-01)"), std::string::npos) << lines[0];
}

TEST_F(SLoggerTest, LongLineIsWrittenWhole) {
  std::string big(100000, 'q');
  {
    SLogger log(log_.c_str(), true);
    log.Write(300, "%s", big.c_str());
  }
  std::vector<std::string> lines = LogLines(Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - big.size()), big);
}

TEST_F(SLoggerTest, AppendKeepsAndClearTruncates) {
  WriteFile(log_, "old line\r\n");
  { SLogger(log_.c_str(), false).Write(1, "new"); }
  EXPECT_EQ(LogLines(Text()).size(), 2u);
  { SLogger(log_.c_str(), true).Write(1, "only"); }
  EXPECT_EQ(LogLines(Text()).size(), 1u);
}

TEST_F(SLoggerTest, UnopenableFileLeavesLoggerSilentAndTouchesNoLock) {
  std::string bad = dir_ / "no/such/dir/x.log";
  SLogger log(bad.c_str(), false);
  EXPECT_FALSE(log.Enabled(1000));
  log.Write(300, "lost");
  log.Data(300, "D", "ab", 2, true);
  EXPECT_FALSE(Exists(bad + ".lck"));
}

TEST_F(SLoggerTest, LineWaitsForTheLockFileAndLeavesNoneBehind) {
  std::string lck = log_ + ".lck";
  SLogger log(log_.c_str(), true);
  log.SetLockWaits(60000, 1000, 60000);  // the holder here lets go only when the test does
  ASSERT_EQ(putflock(lck.c_str()), 0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    log.Write(300, "after the lock");
    done = true;
  });
  SleepMS(200);
  EXPECT_FALSE(done.load()) << "wrote without the lock";
  EXPECT_EQ(Text(), "");
  EXPECT_EQ(remflock(lck.c_str()), 0);
  writer.join();
  EXPECT_NE(Text().find("after the lock"), std::string::npos);
  EXPECT_FALSE(Exists(lck));
}

TEST_F(SLoggerTest, LockThatCannotBeMadeIsReportedAndLineStillWritten) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  std::string lck = log_ + ".lck";
  ASSERT_EQ(mkdir(lck.c_str(), 0755), 0);  // a lock file can never be made there
  SLogger log((dir_ / "other.log").c_str(), true);
  log.SetLockWaits(30, 30);
  log.open(log_.c_str(), true);
  log.Write(300, "written anyway");
  EXPECT_NE(Text().find("written anyway\r\n"), std::string::npos);
  log.Write(300, "and again");
  EXPECT_NE(Text().find("and again\r\n"), std::string::npos);
  std::vector<std::string> emergency = LogLines(ReadFile(dir_ / "kiv_expt.log"));
  ASSERT_EQ(emergency.size(), 2u);  // the size check at open, then the lines' lock, once
  EXPECT_NE(emergency[0].find("Can`t lock '" + lck + "' - skip log checksize"), std::string::npos);
  EXPECT_TRUE(StampThen(emergency[1], " " + PidTag() + " : Can`t lock '" + lck +
                                          "' - skip block log: Is a directory"))
      << emergency[1];
}

// Two writers of one log: the second waits for the lock while the clock turns to the next
// second. Its line must not carry the earlier time: the shared log would go back in time.
TEST_F(SLoggerTest, LineWaitingForTheLockIsStampedWhenItGetsIt) {
  const std::string lck = log_ + ".lck";
  SLogger log(log_.c_str(), true);
  log.SetLockWaits(60000, 1000, 60000);  // the holder here lets go only when the test does
  ASSERT_EQ(putflock(lck.c_str()), 0);
  // The writer waits for the lock by trying it again and again: every try opens the file.
  const int tries = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(tries, 0);
  ASSERT_GE(inotify_add_watch(tries, lck.c_str(), IN_OPEN), 0);
  const time_t asked = time(nullptr);
  std::thread writer([&] { log.Write(300, "waited"); });
  EXPECT_TRUE(ReadableWithin(tries, 20000)) << "the writer never tried the lock";
  close(tries);
  while (time(nullptr) <= asked) SleepMS(10);
  const time_t released = time(nullptr);
  EXPECT_EQ(remflock(lck.c_str()), 0);
  writer.join();
  char earliest[32];
  struct tm local;
  ASSERT_NE(localtime_r(&released, &local), nullptr);
  ASSERT_GT(strftime(earliest, sizeof(earliest), "%Y-%m-%d %H.%M.%S", &local), 0u);
  const std::vector<std::string> lines = LogLines(Text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_GE(lines[0].substr(0, 19), std::string(earliest)) << lines[0];
}

// Another process keeps the log's lock file, as one stopped in the middle of a line does
// (flock(1) holds it here). Lines wait for it no longer than the bound and are left out
// rather than torn; the emergency log says once which line is missing and why. Later lines
// give up at once while the same holder keeps it, and how many there were is noted once the
// lock is free again.
TEST_F(SLoggerTest, LockHeldTooLongCostsTheBoundOnceAndTheMissingLinesAreNoted) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  const std::string lck = log_ + ".lck";
  SLogger log(log_.c_str(), true);
  OutsideFlock holder;
  ASSERT_TRUE(holder.Start(lck));
  // Threads of one process (the proxy logs from several) meet the held lock together.
  constexpr int kThreads = 3;
  std::atomic<int> returned{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, &returned, t] {
      log.Write(300, "[Stalled] thread %d", t);
      ++returned;
    });
  }
  const bool bounded = WaitUntil([&] { return returned == kThreads; }, 30000);
  if (!bounded) holder.Release();  // lets them go, so that the test can end
  for (std::thread& w : writers) w.join();
  ASSERT_TRUE(bounded) << "lines wait for as long as another process holds the lock";
  // Each of these would cost a whole wait if it waited again: together they take less.
  constexpr int kLater = 40;
  const int64_t start = MonotonicMs();
  for (int i = 0; i < kLater; ++i) log.Data(300, "[Later] ", "ab", 2, false);
  EXPECT_LT(MonotonicMs() - start, static_cast<int64_t>(SLogger::kHeldLockWaitMs));
  EXPECT_EQ(Text(), "") << "a line written without the lock";
  holder.Release();
  log.Write(300, "[Free] again");
  const std::vector<std::string> lines = LogLines(Text());
  ASSERT_EQ(lines.size(), 1u) << Text();
  EXPECT_TRUE(StampThen(lines[0], " " + PidTag() + " L[0:300] : [Free] again")) << lines[0];

  const std::vector<std::string> notes = LogLines(ReadFile(dir_ / "kiv_expt.log"));
  ASSERT_EQ(notes.size(), 2u) << "one note when the lines stop, one when they go on";
  const std::string head =
      " " + PidTag() + " : Can`t lock '" + lck + "' - skip block log: held by another process for ";
  EXPECT_TRUE(StampThen(notes[0].substr(0, 19 + head.size()), head)) << notes[0];
  EXPECT_GE(NumberBetween(notes[0], head, " ms; line not logged: level 300 [Stalled]"),
            static_cast<long long>(SLogger::kHeldLockWaitMs))
      << notes[0];
  EXPECT_GE(NumberBetween(notes[1], " : Lock '" + lck + "' free again after ",
                          " ms; lines not logged: " + std::to_string(kThreads + kLater)),
            static_cast<long long>(SLogger::kHeldLockWaitMs))
      << notes[1];
}

// Nothing in the place of the log's files makes a logger call wait for another process: a
// FIFO without a reader where the log, its lock file or the emergency log should be is never
// opened waiting. Each case runs in a child of its own, so that a wait shows as such.
TEST_F(SLoggerTest, FifoInPlaceOfALogFileHoldsNoCallUp) {
  struct Case {
    const char* fifo;
    bool line_logged;   // the line reaches x.log
    const char* note;   // a note in kiv_expt.log (nullptr: the emergency log is the FIFO)
  } cases[] = {
      {"x.log", false, " : [Fifo] note"},  // the log cannot be opened: the logger is silent
      {"x.log.lck", true, " : Can`t lock 'x.log.lck' - skip block log: No such device or address"},
      {"kiv_expt.log", true, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string here = dir_ / ("case" + std::to_string(n++));
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((here + "/" + c.fifo).c_str(), 0640), 0);
    const int status = ExitStatusWithin(30000, [&] {
      if (chdir(here.c_str()) != 0) return 3;
      SLogger log("x.log", false);
      log.SetLockWaits(100, 100);
      log.Write(300, "[Fifo] line");
      SLogger::AppendToFLog(nullptr, "[Fifo] note");
      return 0;
    });
    EXPECT_EQ(status, 0) << c.fifo << (status == -1 ? ": a call waited for a reader" : "");
    if (c.line_logged) {
      EXPECT_NE(ReadFile(here + "/x.log").find(" : [Fifo] line\r\n"), std::string::npos) << c.fifo;
    }
    if (c.note != nullptr) {
      EXPECT_NE(ReadFile(here + "/kiv_expt.log").find(c.note), std::string::npos)
          << c.fifo << ": " << ReadFile(here + "/kiv_expt.log");
    }
  }
}

// A log that is a FIFO read by a collector slower than the writer: once the pipe is full each
// line waits for room, as a line waits for a slow disk, and none is lost or noted as lost.
TEST_F(SLoggerTest, FifoLogReadSlowlyGetsEveryLineInOrder) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  const std::string fifo = dir_ / "x.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0640), 0);
  // The collector is there before the log opens (a FIFO without a reader fails the open).
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  SLogger log(fifo.c_str(), false);
  ASSERT_EQ(fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK), 0);

  constexpr int kLines = 3000;
  const std::string filler(80, 'x');  // 3000 lines of over 100 bytes: far more than a pipe holds
  std::string got;
  std::thread collector([&] {
    // Lets the pipe fill up first, then takes a little at a time.
    WaitUntil([&] {
      int queued = 0;
      return ioctl(reader, FIONREAD, &queued) == 0 && queued >= 60000;
    }, 60000);
    char buf[512];
    for (;;) {
      const ssize_t n = ::read(reader, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // end of file: the logger has closed the log
      got.append(buf, static_cast<size_t>(n));
      usleep(200);
    }
  });
  for (int i = 0; i < kLines; ++i) log.Write(300, "[Fifo] line %d %s", i, filler.c_str());
  log.close();
  collector.join();
  ::close(reader);

  const std::vector<std::string> lines = LogLines(got);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kLines)) << "lines lost";
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(StampThen(lines[i], " " + PidTag() + " L[0:300] : [Fifo] line " +
                                        std::to_string(i) + " " + filler))
        << lines[i];
  }
  EXPECT_EQ(ReadFile(dir_ / "kiv_expt.log"), "");
}

// A FIFO at path and a non-blocking reader of it, there before a log opens it (a FIFO without
// a reader fails the open); -1 when either cannot be made.
int FifoWithReader(const std::string& path) {
  if (mkfifo(path.c_str(), 0640) != 0) return -1;
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// Reads what the descriptor holds now, without waiting.
std::string Drain(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// SIGPIPE as a cash desk may have it when the library logs in its process.
enum class PipeSignal { kDefault, kIgnored, kHandled };

std::atomic<int> g_sigpipes_handled{0};
void CountSigpipe(int) { ++g_sigpipes_handled; }

bool SetPipeSignal(PipeSignal how) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = how == PipeSignal::kDefault   ? SIG_DFL
                      : how == PipeSignal::kIgnored ? SIG_IGN
                                                    : CountSigpipe;
  return sigaction(SIGPIPE, &action, nullptr) == 0;
}

// True when SIGPIPE is neither pending nor left blocked in this thread.
bool NoSigpipeLeft() {
  sigset_t pending, mask;
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 0 &&
         pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGPIPE) == 0;
}

// What a log's lines go through to their reader. A foreign pipe is standard output that another
// user made (a supervisor starting the cash desk under a user of its own): the process cannot
// open it again.
// A terminal's output stops at the operator's Ctrl-S, or when the window or remote session
// behind it stops reading.
enum class LogPipe {
  kFifo,
  kStdoutPipe,
  kStdoutForeignPipe,
  kStdoutSocket,
  kStdoutStoppedTerminal,
  kStdoutUnreadTerminal,
};

// The user a foreign pipe's writer becomes.
constexpr uid_t kOtherUser = 65534;

// Only root can make a process another user's.
bool CanBeAnotherUser() { return geteuid() == 0; }

// Makes this process kOtherUser's for good; false when it cannot. The directory it works in
// must let that user make files (kiv_expt.log, stdout.lck).
bool BecomeAnotherUser() {
  return setgroups(0, nullptr) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0;
}

// The program's buffered output: what a cash desk has printed with stdio and not flushed yet
// (no newline, so that a line-buffered stream keeps it too).
constexpr char kDeskOutput[] = "[desk's own answer, not flushed]";

// Drops the child's buffered output when the child's body returns: it is the program's own, and
// a sanitizer's _exit would otherwise write it into a reader that has gone or stalled.
struct DeskOutputDropped {
  ~DeskOutputDropped() { __fpurge(stdout); }
};

// Makes standard output a pipe or a stream socket (its sending side as small as the system
// allows, so that a few lines fill it) and returns its reading end, non-blocking; -1 on
// failure. For a foreign pipe the process then becomes another user, who cannot open the
// pipe again. Whatever the process had buffered for its standard output before goes out first.
int StdoutInto(LogPipe via) {
  std::fflush(stdout);
  if (via == LogPipe::kStdoutStoppedTerminal || via == LogPipe::kStdoutUnreadTerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
    const int terminal = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || dup2(terminal, STDOUT_FILENO) < 0) return -1;
    ::close(terminal);
    // The operator's Ctrl-S (XOFF): the output stops until Ctrl-Q.
    if (via == LogPipe::kStdoutStoppedTerminal && tcflow(STDOUT_FILENO, TCOOFF) != 0) return -1;
    return fcntl(master, F_SETFL, O_NONBLOCK) == 0 ? master : -1;
  }
  int fds[2];
  const bool socket = via == LogPipe::kStdoutSocket;
  if ((socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : pipe(fds)) != 0) {
    return -1;
  }
  const int small = 4096;
  if (socket && setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small) != 0) return -1;
  if (dup2(fds[1], STDOUT_FILENO) < 0) return -1;
  ::close(fds[1]);
  if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return -1;
  if (via == LogPipe::kStdoutForeignPipe) {
    if (!BecomeAnotherUser()) return -1;
    // The case shows what it says only if the pipe cannot be opened again.
    const int again = ::open("/proc/self/fd/1", O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (again >= 0) return -1;
  }
  return fds[0];
}

// A case directory for a child of its own; one that becomes another user gets to write there.
bool CaseDir(const std::string& path, LogPipe via) {
  return mkdir(path.c_str(), 0755) == 0 &&
         (via != LogPipe::kStdoutForeignPipe || chmod(path.c_str(), 0777) == 0);
}

// The log is a FIFO (or standard output is a pipe or socket) and its reader goes away, as a log
// collector that ends or is restarted does. No line may end the process, whatever SIGPIPE's
// disposition and whatever the program has buffered for its standard output; the lines are
// lost, noted once, and a FIFO's new reader gets lines again. Each case runs in a child of its
// own.
TEST_F(SLoggerTest, LogWhoseReaderIsGoneCostsItsLinesNeverTheProcess) {
  struct Case {
    const char* name;
    LogPipe via;
    PipeSignal signal;
  } cases[] = {
      {"FifoSigpipeDefault", LogPipe::kFifo, PipeSignal::kDefault},
      {"FifoSigpipeIgnored", LogPipe::kFifo, PipeSignal::kIgnored},
      {"FifoSigpipeHandled", LogPipe::kFifo, PipeSignal::kHandled},
      {"StdoutSigpipeDefault", LogPipe::kStdoutPipe, PipeSignal::kDefault},
      {"StdoutSigpipeHandled", LogPipe::kStdoutPipe, PipeSignal::kHandled},
      {"StdoutForeignPipeSigpipeDefault", LogPipe::kStdoutForeignPipe, PipeSignal::kDefault},
      {"StdoutSocketSigpipeDefault", LogPipe::kStdoutSocket, PipeSignal::kDefault},
  };
  for (const Case& c : cases) {
    if (c.via == LogPipe::kStdoutForeignPipe && !CanBeAnotherUser()) {
      std::printf("%s: skipped (only root can run it as another user)\n", c.name);
      continue;
    }
    const std::string here = dir_ / c.name;
    ASSERT_TRUE(CaseDir(here, c.via));
    const bool via_stdout = c.via != LogPipe::kFifo;
    const int status = ExitStatusWithin(30000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0 || !SetPipeSignal(c.signal)) return 3;
      int reader = -1;
      if (via_stdout) {
        reader = StdoutInto(c.via);
        if (reader < 0) return 4;
      } else {
        reader = FifoWithReader("x.log");
        if (reader < 0) return 5;
      }
      SLogger log(via_stdout ? "stdout" : "x.log", false);
      log.Write(300, "[Gone] before");
      if (Drain(reader).find(" : [Gone] before\r\n") == std::string::npos) return 6;
      ::close(reader);
      // The program has printed and not flushed: that is its own to write out, not the log's.
      if (via_stdout) std::fputs(kDeskOutput, stdout);
      for (int i = 0; i < 3; ++i) log.Write(300, "[Gone] line %d", i);
      if (g_sigpipes_handled != 0) return 7;
      if (!NoSigpipeLeft()) return 8;
      if (via_stdout) return 0;
      // A collector started again reads the lines from then on.
      reader = ::open("x.log", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (reader < 0) return 9;
      log.Write(300, "[Gone] back");
      if (Drain(reader).find(" : [Gone] back\r\n") == std::string::npos) return 10;
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name << (status == 128 + SIGPIPE ? ": ended by SIGPIPE" : "");
    const std::vector<std::string> notes = LogLines(ReadFile(here + "/kiv_expt.log"));
    ASSERT_EQ(notes.size(), 1u) << c.name << ": noted once";
    EXPECT_NE(notes[0].find(std::string(" : Can`t write log '") +
                            (via_stdout ? "stdout" : "x.log") + "': Broken pipe"),
              std::string::npos)
        << c.name << ": " << notes[0];
  }
}

// The log is a FIFO whose collector holds it open and reads nothing (it hangs). Once the pipe
// is full, a line waits for room no longer than the log's bound (3 s) and is left out; later
// lines do not wait again until one goes through, so one stall costs a few seconds, not a
// wait per line. What goes to the FIFO stays whole lines; the emergency log notes the first
// line left out and, once lines go through again, how many were.
TEST_F(SLoggerTest, LogWhoseReaderStopsCostsTheBoundOnceAndTheMissingLinesAreNoted) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  const std::string fifo = dir_ / "x.log";
  const int reader = FifoWithReader(fifo);
  ASSERT_GE(reader, 0);
  SLogger log(fifo.c_str(), false);
  const std::string filler(80, 'f');
  const std::string notes_file = dir_ / "kiv_expt.log";
  // Far more lines than the pipe holds; the writing stops at the first left out.
  int written = 0;
  while (written < 10000 && ReadFile(notes_file).empty()) {
    log.Write(300, "[Full] line %d %s", written++, filler.c_str());
  }
  ASSERT_FALSE(ReadFile(notes_file).empty()) << "every line found room";
  constexpr int kLater = 40;
  const int64_t start = MonotonicMs();
  for (int i = 0; i < kLater; ++i) log.Write(300, "[Later] %d %s", i, filler.c_str());
  EXPECT_LT(MonotonicMs() - start, static_cast<int64_t>(SLogger::kHeldLockWaitMs))
      << "the later lines waited again";

  // The collector reads again: what it gets are whole lines in order, up to the one left out.
  const std::vector<std::string> got = LogLines(Drain(reader));
  ASSERT_EQ(got.size(), static_cast<size_t>(written - 1));
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(StampThen(got[i], " " + PidTag() + " L[0:300] : [Full] line " +
                                      std::to_string(i) + " " + filler))
        << got[i];
  }
  log.Write(300, "[Free] again");
  const std::vector<std::string> after = LogLines(Drain(reader));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_TRUE(StampThen(after[0], " " + PidTag() + " L[0:300] : [Free] again")) << after[0];
  ::close(reader);

  const std::vector<std::string> notes = LogLines(ReadFile(notes_file));
  ASSERT_EQ(notes.size(), 2u) << "one note when the lines stop, one when they go on";
  const std::string head = " " + PidTag() + " : Can`t write log '" + fifo + "': no room for ";
  EXPECT_TRUE(StampThen(notes[0].substr(0, 19 + head.size()), head)) << notes[0];
  EXPECT_GE(NumberBetween(notes[0], head, " ms; line not logged: level 300 [Full]"),
            static_cast<long long>(SLogger::kHeldLockWaitMs))
      << notes[0];
  EXPECT_GE(NumberBetween(notes[1], " : Log '" + fifo + "' written again after ",
                          " ms; lines not logged: " + std::to_string(1 + kLater)),
            static_cast<long long>(SLogger::kHeldLockWaitMs))
      << notes[1];
}

// The same for standard output into a pipe or socket that nobody reads (a service's journal
// that hangs), a pipe that the process cannot open again included, and a terminal whose output
// is stopped or not read: the process's lines are bounded as for a FIFO, and the program's own
// descriptor stays as it was (blocking), its buffered output in its buffer.
TEST_F(SLoggerTest, StdoutWhoseReaderStopsHoldsNoWriterUp) {
  struct Case {
    const char* name;
    LogPipe via;
  } cases[] = {{"Pipe", LogPipe::kStdoutPipe},
               {"ForeignPipe", LogPipe::kStdoutForeignPipe},
               {"Socket", LogPipe::kStdoutSocket},
               {"StoppedTerminal", LogPipe::kStdoutStoppedTerminal},
               {"UnreadTerminal", LogPipe::kStdoutUnreadTerminal}};
  for (const Case& c : cases) {
    if (c.via == LogPipe::kStdoutForeignPipe && !CanBeAnotherUser()) {
      std::printf("%s: skipped (only root can run it as another user)\n", c.name);
      continue;
    }
    const std::string here = dir_ / c.name;
    ASSERT_TRUE(CaseDir(here, c.via));
    const int status = ExitStatusWithin(60000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0) return 3;
      const int reader = StdoutInto(c.via);
      if (reader < 0) return 4;
      const int flags = fcntl(STDOUT_FILENO, F_GETFL);
      SLogger log("stdout", false);
      // The program's own output waits in its buffer: the log must not push it into the
      // stalled reader.
      std::fputs(kDeskOutput, stdout);
      const std::string filler(80, 's');
      for (int i = 0; i < 2000; ++i) log.Write(300, "[Full] line %d %s", i, filler.c_str());
      if (fcntl(STDOUT_FILENO, F_GETFL) != flags) return 5;
      if (__fpending(stdout) != sizeof(kDeskOutput) - 1) return 6;
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name
                         << (status == -1 ? ": a line waited for the reader without bound" : "");
    const std::vector<std::string> notes = LogLines(ReadFile(here + "/kiv_expt.log"));
    ASSERT_EQ(notes.size(), 2u) << c.name;
    EXPECT_NE(notes[0].find(" : Can`t write log 'stdout': no room for "), std::string::npos)
        << c.name << ": " << notes[0];
    EXPECT_NE(notes[1].find(" : Log 'stdout' still full at close after "), std::string::npos)
        << c.name << ": " << notes[1];
  }
}

// A line longer than the room the stopped reader left goes in part; the next line that goes
// through begins on a line of its own.
TEST_F(SLoggerTest, LineCutShortByAStoppedReaderIsEndedBeforeTheNextOne) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  const std::string fifo = dir_ / "x.log";
  const int reader = FifoWithReader(fifo);
  ASSERT_GE(reader, 0);
  // One page: the smallest pipe there is.
  const int size = fcntl(reader, F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  SLogger log(fifo.c_str(), false);
  log.SetLockWaits(60000, 1000, 200);
  const std::string text(3 * static_cast<size_t>(size), 'L');
  log.Write(300, "[Long] %s", text.c_str());
  const std::string part = Drain(reader);
  ASSERT_EQ(part.size(), static_cast<size_t>(size)) << "as much as the pipe took";
  log.Write(300, "[After] line");
  const std::vector<std::string> lines = LogLines(part + Drain(reader));
  ASSERT_EQ(lines.size(), 2u);
  const std::string head = " " + PidTag() + " L[0:300] : [Long] ";
  EXPECT_TRUE(StampThen(lines[0].substr(0, 19 + head.size()), head)) << lines[0];
  EXPECT_EQ(lines[0].find_first_not_of('L', 19 + head.size()), std::string::npos) << lines[0];
  EXPECT_TRUE(StampThen(lines[1], " " + PidTag() + " L[0:300] : [After] line")) << lines[1];
  ::close(reader);
}

// Standard output as a cash desk may have it when the library's log opens on it.
enum class Out { kFile, kTerminal, kPipe, kForeignPipe, kSocket, kFull, kNull, kClosed };

struct OutKind {
  const char* name;
  Out out;
  // Writing the program's buffered output can neither raise SIGPIPE nor wait for a reader:
  // the log writes it out first, so that its lines stay in order with it. A terminal can
  // wait (its output stopped), and stdio line-buffers it anyway.
  bool keeps_order;
};

const OutKind kOutKinds[] = {
    {"File", Out::kFile, true},         {"Terminal", Out::kTerminal, false},
    {"Pipe", Out::kPipe, false},        {"ForeignPipe", Out::kForeignPipe, false},
    {"Socket", Out::kSocket, false},    {"DevFull", Out::kFull, false},
    {"Closed", Out::kClosed, false},
};

// Makes standard output of the kind (in the working directory) and returns a non-blocking
// descriptor that reads what goes to it; -1 where nothing can be read back (/dev/full,
// closed); -2 on failure.
int StdoutOfKind(Out out) {
  std::fflush(stdout);
  int fd = -1;
  int reader = -1;
  switch (out) {
    case Out::kFile:
      fd = ::open("out.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      reader = ::open("out.txt", O_RDONLY | O_CLOEXEC);
      break;
    case Out::kTerminal: {
      reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (reader < 0 || grantpt(reader) != 0 || unlockpt(reader) != 0) return -2;
      fd = ::open(ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
      struct termios raw;
      // As the bytes are: no CR added before LF.
      if (fd < 0 || tcgetattr(fd, &raw) != 0) return -2;
      cfmakeraw(&raw);
      if (tcsetattr(fd, TCSANOW, &raw) != 0) return -2;
      break;
    }
    case Out::kPipe:
      return StdoutInto(LogPipe::kStdoutPipe);
    case Out::kForeignPipe:
      return StdoutInto(LogPipe::kStdoutForeignPipe);
    case Out::kSocket:
      return StdoutInto(LogPipe::kStdoutSocket);
    case Out::kFull:
      fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      break;
    case Out::kNull:
      fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      break;
    case Out::kClosed:
      return ::close(STDOUT_FILENO) == 0 ? -1 : -2;
  }
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) return -2;
  ::close(fd);
  if (reader >= 0 && fcntl(reader, F_SETFL, O_NONBLOCK) != 0) return -2;
  return reader;
}

// Runs body(reader) in a child of its own for every kind of standard output, in a directory
// of the kind's own; returns the exit statuses by kind (-1: it did not end within 30 s).
template <typename Body>
std::vector<std::pair<const OutKind*, int>> ForEveryStdout(const TempDir& dir, Body body) {
  std::vector<std::pair<const OutKind*, int>> statuses;
  for (const OutKind& kind : kOutKinds) {
    if (kind.out == Out::kForeignPipe && !CanBeAnotherUser()) {
      std::printf("%s: skipped (only root can run it as another user)\n", kind.name);
      continue;
    }
    const std::string here = dir / kind.name;
    if (!CaseDir(here, kind.out == Out::kForeignPipe ? LogPipe::kStdoutForeignPipe
                                                     : LogPipe::kStdoutPipe)) {
      statuses.emplace_back(&kind, -3);
      continue;
    }
    statuses.emplace_back(&kind, ExitStatusWithin(30000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0) return 2;
      const int reader = StdoutOfKind(kind.out);
      return reader == -2 ? 3 : body(kind, reader);
    }));
  }
  return statuses;
}

// Where writing the program's buffered output could raise SIGPIPE or wait for a reader (a
// pipe, a socket, a terminal, a device it cannot tell), the log leaves it in the program's
// buffer; into a regular file it writes it out first, so that its lines stay in order with it.
TEST_F(SLoggerTest, StdoutLogWritesOutTheProgramsBufferedOutputOnlyWhereThatCannotHarm) {
  for (const auto& [kind, status] : ForEveryStdout(dir_, [](const OutKind& k, int reader) {
         SLogger log("stdout", false);
         if (k.out == Out::kClosed) return log.Enabled(300) ? 4 : 0;
         std::fputs(kDeskOutput, stdout);
         log.Write(300, "[Kind] line");
         const size_t pending = __fpending(stdout);
         if (k.keeps_order != (pending == 0)) return 5;
         if (reader < 0) return 0;
         const std::string got = Drain(reader);
         const std::string line = " " + PidTag() + " L[0:300] : [Kind] line\r\n";
         const std::string before = k.keeps_order ? std::string(kDeskOutput) : std::string();
         if (got.substr(0, before.size()) != before) return 6;
         if (!StampThen(got.substr(before.size()), line)) return 7;
         return 0;
       })) {
    EXPECT_EQ(status, 0) << kind->name
                         << (status == 5 ? (kind->keeps_order ? ": the program's output was kept"
                                                              : ": the program's output was written")
                                         : "");
  }
}

// The program closes its standard output and opens a file, which takes descriptor 1: the
// log's lines still go where standard output was when the log opened, never into that file.
// A standard output closed at open means no log at all.
TEST_F(SLoggerTest, StdoutLogWritesOnlyThroughTheDescriptorItTookAtOpen) {
  const auto statuses = ForEveryStdout(dir_, [](const OutKind& k, int reader) {
    SLogger log("stdout", false);
    if (k.out != Out::kClosed && ::close(STDOUT_FILENO) != 0) return 4;
    const int journal =
        ::open("journal.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);  // the program's own file
    if (journal != STDOUT_FILENO) return 5;
    log.Write(300, "[Kind] after descriptor 1 was taken again");
    log.close();
    if (ReadFile("journal.txt") != "") return 6;
    if (reader >= 0 && Drain(reader).find(" : [Kind] after descriptor 1 was taken again\r\n") ==
                           std::string::npos) {
      return 7;
    }
    return 0;
  });
  for (const auto& [kind, status] : statuses) {
    EXPECT_EQ(status, 0) << kind->name << (status == 6 ? ": lines went into the program's file" : "");
    const std::vector<std::string> notes =
        LogLines(ReadFile(dir_ / kind->name + "/kiv_expt.log"));
    if (kind->out == Out::kFull) {
      ASSERT_EQ(notes.size(), 1u) << kind->name;
      EXPECT_NE(notes[0].find(" : Can`t write log 'stdout': No space left on device"),
                std::string::npos)
          << notes[0];
    } else {
      EXPECT_EQ(notes.size(), 0u) << kind->name << ": " << (notes.empty() ? "" : notes[0]);
    }
  }
}

// The descriptors this process has open now.
std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (const struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

// The one descriptor open now that was not in before; -1 when there is not exactly one.
int TheNewDescriptor(const std::set<int>& before) {
  int found = -1;
  for (const int fd : OpenDescriptors()) {
    if (before.count(fd) != 0) continue;
    if (found >= 0) return -1;
    found = fd;
  }
  return found;
}

// True when the two descriptors name the same object (device and inode).
bool SameObject(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// What a program puts where the log's descriptor was, once it has closed it: nothing, a file
// of its own (a journal), a pipe, a socket (to its back office).
enum class Reuse { kNothing, kFile, kPipe, kSocket };

struct ReuseKind {
  const char* name;
  Reuse reuse;
};

const ReuseKind kReuseKinds[] = {{"Closed", Reuse::kNothing},
                                 {"File", Reuse::kFile},
                                 {"Pipe", Reuse::kPipe},
                                 {"Socket", Reuse::kSocket}};

// Makes the reuse kind's object as descriptor fd (closed before); returns a descriptor that
// reads what goes into it, non-blocking (for a file, one that reads it from its start), or -1
// for nothing; -2 on failure.
int ReuseNumber(int fd, Reuse reuse) {
  int made = -1;
  int reader = -1;
  switch (reuse) {
    case Reuse::kNothing:
      return -1;
    case Reuse::kFile:
      made = ::open("desk.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
      reader = ::open("desk.txt", O_RDONLY | O_CLOEXEC);
      break;
    case Reuse::kPipe:
    case Reuse::kSocket: {
      int ends[2];
      const int rc = reuse == Reuse::kPipe ? pipe2(ends, O_CLOEXEC)
                                           : socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
      if (rc != 0) return -2;
      made = ends[1];
      reader = ends[0];
      break;
    }
  }
  if (made < 0 || reader < 0) return -2;
  if (reader == fd) {
    // The lowest free number: moved out of the way of what is to stand there.
    const int moved = fcntl(reader, F_DUPFD_CLOEXEC, fd + 1);
    ::close(reader);
    reader = moved;
  }
  if (made != fd && (dup2(made, fd) != fd || ::close(made) != 0)) return -2;
  return reader >= 0 && fcntl(reader, F_SETFL, O_NONBLOCK) == 0 ? reader : -2;
}

// Where a log's lines go: a file or a FIFO by its name, or standard output of a kind.
enum class LogWhere { kFile, kFifo, kStdout };

struct LogKind {
  LogWhere where;
  Out out;  // what standard output is (kStdout)
  bool OnStdout() const { return where == LogWhere::kStdout; }
};

constexpr LogKind kFileLog{LogWhere::kFile, Out::kFile};
constexpr LogKind kFifoLog{LogWhere::kFifo, Out::kFile};
constexpr LogKind StdoutLog(Out out) { return {LogWhere::kStdout, out}; }

struct LogKindCase {
  const char* name;
  LogKind kind;
};

// The logs a program may have, each with what reads its lines back.
const LogKindCase kLogKinds[] = {
    {"File", kFileLog},
    {"Fifo", kFifoLog},
    {"StdoutFile", StdoutLog(Out::kFile)},
    {"StdoutTerminal", StdoutLog(Out::kTerminal)},
    {"StdoutPipe", StdoutLog(Out::kPipe)},
    {"StdoutForeignPipe", StdoutLog(Out::kForeignPipe)},
    {"StdoutSocket", StdoutLog(Out::kSocket)},
    {"StdoutDevice", StdoutLog(Out::kNull)},
};

// The log of the kind made ready in the working directory: the name to open it by, and a
// non-blocking descriptor that reads its lines (-1: read the file "x.log" back instead; a
// device, /dev/null, is not read back); false on failure.
bool PrepareLog(const LogKind& log, std::string* name, int* reader) {
  *name = log.OnStdout() ? "stdout" : "x.log";
  *reader = -1;
  switch (log.where) {
    case LogWhere::kFile:
      return true;
    case LogWhere::kFifo:
      *reader = FifoWithReader("x.log");
      return *reader >= 0;
    case LogWhere::kStdout:
      *reader = StdoutOfKind(log.out);
      return *reader >= 0 || (*reader == -1 && log.out == Out::kNull);
  }
  return false;
}

// The lines that went to the log so far.
std::string LogRead(int reader) { return reader >= 0 ? Drain(reader) : ReadFile("x.log"); }

// Runs body(kind, name, reader) in a child of its own for every log kind, in a directory of its
// own under dir; the exit statuses by case name (-1: not ended within 30 s).
template <typename Body>
std::vector<std::pair<std::string, int>> ForEveryLog(const TempDir& dir, const std::string& tag,
                                                     Body body) {
  std::vector<std::pair<std::string, int>> statuses;
  for (const LogKindCase& log : kLogKinds) {
    const std::string name = std::string(log.name) + tag;
    const bool foreign = log.kind.OnStdout() && log.kind.out == Out::kForeignPipe;
    if (foreign && !CanBeAnotherUser()) {
      std::printf("%s: skipped (only root can run it as another user)\n", name.c_str());
      continue;
    }
    const std::string here = dir / name;
    if (!CaseDir(here, foreign ? LogPipe::kStdoutForeignPipe : LogPipe::kFifo)) {
      statuses.emplace_back(name, -3);
      continue;
    }
    statuses.emplace_back(name, ExitStatusWithin(30000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0) return 2;
      std::string log_name;
      int reader = -1;
      if (!PrepareLog(log.kind, &log_name, &reader)) return 3;
      return body(log.kind, log_name, reader);
    }));
  }
  return statuses;
}

// The program closes the log's descriptor (as a daemon closes every descriptor from 3 up) and
// puts a file, a pipe or a socket of its own in its number, or nothing. No line goes into what
// took the number; the log goes on, opened again by its name, or for standard output taken
// again from descriptor 1, which still names it; a process started now gets the log's
// descriptor, not the number; closing the log leaves the program's object open. The first
// descriptor lost is noted once.
TEST_F(SLoggerTest, LogDescriptorTheProgramClosedAndReusedIsNeverWrittenNorClosed) {
  for (const ReuseKind& reuse : kReuseKinds) {
    const auto statuses = ForEveryLog(dir_, reuse.name, [&](const LogKind& kind, const std::string& name,
                                                             int reader) {
      const std::set<int> before = OpenDescriptors();
      SLogger log(name.c_str(), false);
      const int number = TheNewDescriptor(before);
      if (number <= STDERR_FILENO) return 4;
      log.Write(300, "[Before] line");
      if (::close(number) != 0) return 5;
      const int taken = ReuseNumber(number, reuse.reuse);
      if (taken == -2) return 6;
      log.Write(300, "[After] line");
      log.Write(300, "[After] another line");
      int child_fd = -2;
      const bool for_child = log.StdoutForChild(&child_fd);
      if (for_child != kind.OnStdout()) return 7;
      if (for_child && (child_fd < 0 || !SameObject(child_fd, STDOUT_FILENO) ||
                        (taken >= 0 && child_fd == number))) {
        return 8;
      }
      log.close();
      // The program's object is open and its own: written by the program alone.
      if (taken >= 0) {
        if (fcntl(number, F_GETFD) < 0) return 9;
        if (::write(number, "desk\n", 5) != 5) return 10;
        if (Drain(taken) != "desk\n") return 11;
      }
      if (kind.OnStdout() && kind.out == Out::kNull) return 0;
      const std::string lines = LogRead(reader);
      if (lines.find(" : [Before] line\r\n") == std::string::npos) return 12;
      if (lines.find(" : [After] line\r\n") == std::string::npos) return 13;
      if (lines.find(" : [After] another line\r\n") == std::string::npos) return 14;
      return 0;
    });
    for (const auto& [name, status] : statuses) {
      EXPECT_EQ(status, 0) << name
                           << (status == 11 ? ": lines went into the program's object"
                               : status == 9 ? ": the log closed the program's descriptor"
                               : status == 13 ? ": the log did not go on"
                                              : "");
      const std::vector<std::string> notes = LogLines(ReadFile(dir_ / name + "/kiv_expt.log"));
      ASSERT_EQ(notes.size(), 1u) << name;
      const bool stdout_log = name.rfind("Stdout", 0) == 0;
      const std::string head =
          std::string(" : Log '") + (stdout_log ? "stdout" : "x.log") + "': descriptor ";
      const std::string how = stdout_log ? "is no longer the log's; took standard output again as "
                                         : "is no longer the log's; opened again as ";
      EXPECT_NE(notes[0].find(head), std::string::npos) << name << ": " << notes[0];
      EXPECT_NE(notes[0].find(how), std::string::npos) << name << ": " << notes[0];
    }
  }
}

// The log's descriptor is lost and the log cannot have its object again: descriptor 1 names
// something else too, or the name cannot be opened (a FIFO without a reader, a directory
// removed). From then on there is no log, noted once; nothing goes into the program's objects
// and none is closed; a process started now gets no descriptor of the log's.
TEST_F(SLoggerTest, LogThatCannotBeHadAgainEndsNotedOnce) {
  struct Case {
    const char* name;
    LogKind kind;
    const char* why;  // the note's reason
  } cases[] = {
      {"StdoutFileReplaced", StdoutLog(Out::kFile), "standard output is no longer the log's"},
      {"StdoutPipeReplaced", StdoutLog(Out::kPipe), "standard output is no longer the log's"},
      {"StdoutTerminalClosed", StdoutLog(Out::kTerminal),
       "standard output is no longer the log's"},
      {"FifoWithoutReader", kFifoLog,
       "it cannot be opened again (No such device or address)"},
      {"FileWhoseDirectoryWent", kFileLog,
       "it cannot be opened again (No such file or directory)"},
  };
  for (const Case& c : cases) {
    const std::string here = dir_ / c.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const int status = ExitStatusWithin(30000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0 || mkdir("logs", 0755) != 0) return 2;
      std::string name;
      int reader = -1;
      if (!PrepareLog(c.kind, &name, &reader)) return 3;
      if (c.kind.where == LogWhere::kFile) name = "logs/x.log";
      const std::set<int> before = OpenDescriptors();
      SLogger log(name.c_str(), false);
      const int number = TheNewDescriptor(before);
      if (number <= STDERR_FILENO || !log.Enabled(300)) return 4;
      if (::close(number) != 0) return 5;
      const int journal = ReuseNumber(number, Reuse::kFile);
      if (journal < 0) return 6;
      if (c.kind.where == LogWhere::kFifo) {
        ::close(reader);
        reader = -1;
      } else if (c.kind.where == LogWhere::kFile) {
        if (unlink("logs/x.log") != 0 || rmdir("logs") != 0) return 7;
      } else if (c.kind.out == Out::kTerminal) {
        if (::close(STDOUT_FILENO) != 0) return 7;
      } else {
        const int other = ::open("other.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (other < 0 || dup2(other, STDOUT_FILENO) < 0) return 7;
        ::close(other);
      }
      for (int i = 0; i < 3; ++i) log.Write(300, "[Lost] line %d", i);
      if (log.Enabled(300)) return 8;
      int child_fd = -2;
      if (log.StdoutForChild(&child_fd) != c.kind.OnStdout() || child_fd != -1) return 9;
      log.close();
      if (fcntl(number, F_GETFD) < 0) return 10;
      if (Drain(journal) != "" || ReadFile("other.txt") != "") return 11;
      if (reader >= 0 && Drain(reader).find("[Lost]") != std::string::npos) return 12;
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name;
    // (A directory gone costs the lock file too, which is noted apart.)
    std::vector<std::string> notes;
    for (const std::string& note : LogLines(ReadFile(here + "/kiv_expt.log"))) {
      if (note.find(" : Log '") != std::string::npos) notes.push_back(note);
    }
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_NE(notes[0].find(" is no longer the log's; " + std::string(c.why) +
                            ": nothing is logged"),
              std::string::npos)
        << c.name << ": " << notes[0];
  }
}

// Threads of the program log at once just after its descriptor was lost: one of them takes the
// log again, the others write through what it took, and every line goes to the log whole.
TEST_F(SLoggerTest, LostDescriptorIsTakenAgainOnceWhileThreadsLog) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  const std::set<int> before = OpenDescriptors();
  SLogger log("x.log", false);
  const int number = TheNewDescriptor(before);
  ASSERT_GT(number, STDERR_FILENO);
  ASSERT_EQ(::close(number), 0);
  const int journal = ReuseNumber(number, Reuse::kFile);
  ASSERT_GE(journal, 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.Write(300, "[Thread] %d line %d", t, i);
    });
  }
  for (std::thread& w : writers) w.join();
  log.close();
  EXPECT_EQ(Drain(journal), "");
  ::close(journal);
  ::close(number);
  const std::vector<std::string> lines = LogLines(ReadFile("x.log"));
  EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  const std::string head = " " + PidTag() + " L[0:300] : [Thread] ";
  for (const std::string& line : lines) {
    EXPECT_TRUE(StampThen(line.substr(0, 19 + head.size()), head)) << line;
  }
  EXPECT_EQ(LogLines(ReadFile("kiv_expt.log")).size(), 1u) << ReadFile("kiv_expt.log");
}

// Standard output was a regular file when the log opened. The program's buffered output goes
// out before a line only while descriptor 1 is still that file: not into another file, nor
// into a pipe whose reader has gone (SIGPIPE at its default would end the program), nor when
// it is closed.
TEST_F(SLoggerTest, ProgramsOutputIsWrittenOutOnlyIntoTheFileTheLogOpened) {
  enum class Now { kSameFile, kSameFileAgain, kOtherFile, kPipeWithoutReader, kClosed };
  struct Case {
    const char* name;
    Now now;
    bool flushed;
  } cases[] = {
      {"SameFile", Now::kSameFile, true},
      {"SameFileOpenedAgain", Now::kSameFileAgain, true},
      {"OtherFile", Now::kOtherFile, false},
      {"PipeWithoutReader", Now::kPipeWithoutReader, false},
      {"Closed", Now::kClosed, false},
  };
  for (const Case& c : cases) {
    const std::string here = dir_ / c.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const int status = ExitStatusWithin(30000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0 || !SetPipeSignal(PipeSignal::kDefault)) return 2;
      const int reader = StdoutOfKind(Out::kFile);
      if (reader < 0) return 3;
      SLogger log("stdout", false);
      int now = -1;
      switch (c.now) {
        case Now::kSameFile:
          break;
        case Now::kSameFileAgain:
          now = ::open("out.txt", O_WRONLY | O_APPEND);
          break;
        case Now::kOtherFile:
          now = ::open("other.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
          break;
        case Now::kPipeWithoutReader: {
          int ends[2];
          if (pipe(ends) != 0) return 4;
          ::close(ends[0]);
          now = ends[1];
          break;
        }
        case Now::kClosed:
          if (::close(STDOUT_FILENO) != 0) return 4;
          break;
      }
      if (now >= 0 && (dup2(now, STDOUT_FILENO) < 0 || ::close(now) != 0)) return 5;
      std::fputs(kDeskOutput, stdout);
      log.Write(300, "[Now] line");
      if ((__fpending(stdout) == 0) != c.flushed) return 6;
      const std::string got = Drain(reader);
      const std::string before = c.flushed ? std::string(kDeskOutput) : std::string();
      if (got.compare(0, before.size(), before) != 0) return 7;
      if (!StampThen(got.substr(before.size()), " " + PidTag() + " L[0:300] : [Now] line\r\n")) {
        return 8;
      }
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name
                         << (status == 128 + SIGPIPE ? ": ended by SIGPIPE"
                             : status == 6 ? (c.flushed ? ": the program's output was kept"
                                                        : ": the program's output was written")
                                           : "");
  }
}

// ---------------------------------------------------------------------------- the log's own
// descriptor against the program's descriptors of the same object

// Stops standard output's reader as the log meets it: a pipe filled up and no longer read, a
// terminal held by XOFF. reader: the pipe's reading end; false on failure. A file never stops.
bool StopReader(Out out) {
  if (out == Out::kTerminal) return tcflow(STDOUT_FILENO, TCOOFF) == 0;
  if (out != Out::kPipe) return true;
  // Filled through a description of its own, so that the program's keeps its flags.
  const int filler = ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (filler < 0) return false;
  static const char kChunk[4096] = {};
  while (::write(filler, kChunk, sizeof kChunk) > 0) {
  }
  const bool full = errno == EAGAIN;
  ::close(filler);
  return full;
}

// Lets standard output's reader go on (reader: what reads it, non-blocking); what was read
// meanwhile is dropped.
bool ResumeReader(Out out, int reader) {
  if (out == Out::kTerminal) return tcflow(STDOUT_FILENO, TCOON) == 0;
  if (out == Out::kPipe) Drain(reader);
  return true;
}

// Puts a descriptor of the program's own on number (closed before): what the program opens
// is the lowest free number, and the log's was the lowest above the standard three when it
// opened, so here it lands where the log's was. from is duplicated (as dup(1) does: no
// close-on-exec, unless flags has O_CLOEXEC), or with from -1 path is opened (flags), as a
// program opens a file. -1 on failure.
int ProgramsOwnOn(int number, int from, const char* path = nullptr, int flags = 0) {
  const int dup_how = (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD;
  const int made = from >= 0 ? fcntl(from, dup_how, number) : ::open(path, flags, 0644);
  if (made == number) return made;
  if (made < 0) return -1;
  // Something lower was free: moved where the log's descriptor was.
  const int moved = fcntl(made, dup_how, number);
  ::close(made);
  return moved == number ? moved : -1;
}

// True when fd is open and its description's status flags are still flags.
bool OpenWithFlags(int fd, int flags) {
  const int now = fcntl(fd, F_GETFL);
  return now >= 0 && (now & (O_ACCMODE | O_APPEND | O_NONBLOCK)) == flags;
}

// The program closes the log's descriptor and puts its own descriptor of the same object on
// that number: a duplicate of standard output (dup(1)), its terminal opened again by name, the
// log file opened to read it; also close-on-exec ones, as a program that opens everything so
// makes them. The log writes no line through it (a blocking one would hold a line for as long
// as the reader stops: the case stops it), hands it to no child, closes it never, and goes on
// through a descriptor of its own: standard output taken again, or the log file opened again.
// Each case runs in a child of its own.
TEST_F(SLoggerTest, LogNeverTakesTheProgramsDescriptorOfTheSameObjectForItsOwn) {
  enum class Own { kDupOfStdout, kTerminalByName, kLogFileToRead };
  struct Case {
    const char* name;
    LogKind log;
    Own own;
    int cloexec;  // O_CLOEXEC, or 0
  } cases[] = {
      {"DupOfStdoutFile", StdoutLog(Out::kFile), Own::kDupOfStdout, 0},
      {"DupOfStdoutPipe", StdoutLog(Out::kPipe), Own::kDupOfStdout, 0},
      {"CloexecDupOfStdoutPipe", StdoutLog(Out::kPipe), Own::kDupOfStdout, O_CLOEXEC},
      {"DupOfStdoutTerminal", StdoutLog(Out::kTerminal), Own::kDupOfStdout, 0},
      {"TerminalByName", StdoutLog(Out::kTerminal), Own::kTerminalByName, 0},
      {"CloexecTerminalByName", StdoutLog(Out::kTerminal), Own::kTerminalByName, O_CLOEXEC},
      {"LogFileToRead", kFileLog, Own::kLogFileToRead, 0},
      {"CloexecLogFileToRead", kFileLog, Own::kLogFileToRead, O_CLOEXEC},
      {"CloexecStdoutFileToRead", StdoutLog(Out::kFile), Own::kLogFileToRead, O_CLOEXEC},
  };
  for (const Case& c : cases) {
    const std::string here = dir_ / c.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const int status = ExitStatusWithin(30000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0) return 2;
      std::string name;
      int reader = -1;
      if (!PrepareLog(c.log, &name, &reader)) return 3;
      const std::set<int> before = OpenDescriptors();
      SLogger log(name.c_str(), false);
      const int number = TheNewDescriptor(before);
      if (number <= STDERR_FILENO) return 4;
      log.Write(300, "[Before] line");
      if (::close(number) != 0) return 5;
      int own = -1;
      int own_flags = O_RDONLY;
      switch (c.own) {
        case Own::kDupOfStdout:
          own = ProgramsOwnOn(number, STDOUT_FILENO, nullptr, c.cloexec);
          own_flags = fcntl(STDOUT_FILENO, F_GETFL) & (O_ACCMODE | O_APPEND | O_NONBLOCK);
          break;
        case Own::kTerminalByName:
          own = ProgramsOwnOn(number, -1, ttyname(STDOUT_FILENO), O_RDWR | O_NOCTTY | c.cloexec);
          own_flags = O_RDWR;
          break;
        case Own::kLogFileToRead:
          own = ProgramsOwnOn(number, -1, c.log.OnStdout() ? "out.txt" : "x.log",
                              O_RDONLY | c.cloexec);
          break;
      }
      if (own < 0) return 6;
      // A line through the program's blocking descriptor would wait here until the end.
      if (!StopReader(c.log.out)) return 7;
      log.Write(300, "[Stopped] line");
      if (!ResumeReader(c.log.out, reader)) return 8;
      log.Write(300, "[After] line");
      int child_fd = -2;
      if (log.StdoutForChild(&child_fd) != c.log.OnStdout()) return 9;
      if (c.log.OnStdout() && (child_fd < 0 || child_fd == number)) return 10;
      log.close();
      if (!OpenWithFlags(number, own_flags)) return 11;
      if (LogRead(reader).find(" : [After] line\r\n") == std::string::npos) return 12;
      return 0;
    });
    EXPECT_EQ(status, 0) << c.name
                         << (status == -1   ? ": a line waited through the program's descriptor"
                             : status == 10 ? ": the program's descriptor went to a child"
                             : status == 11 ? ": the log closed or changed the program's descriptor"
                             : status == 12 ? ": the log did not go on"
                                            : "");
    const std::vector<std::string> notes = LogLines(ReadFile(here + "/kiv_expt.log"));
    ASSERT_FALSE(notes.empty()) << c.name;
    const std::string how = c.log.OnStdout() ? "took standard output again as "
                                             : "opened again as ";
    EXPECT_NE(notes[0].find(" is no longer the log's; " + how), std::string::npos)
        << c.name << ": " << notes[0];
  }
}

// The program changes the flags of its standard output (non-blocking, appending) while the log
// is on it: the log's description of its own (a pipe, a terminal) keeps its flags, and where
// it shares the program's (a file, a socket) the change is the program's to make. The lines go
// on, no descriptor of the log's is left behind (one at most where one must be given up in
// doubt), and the program's descriptor keeps the flags the program gave it.
TEST_F(SLoggerTest, ProgramChangingItsStandardOutputFlagsCostsAtMostOneDescriptor) {
  struct Case {
    const char* name;
    Out out;
    int flags;            // what the program sets
    int most_left_behind;  // descriptors of the log's left open after close, at most
  } cases[] = {
      {"FileAppending", Out::kFile, O_WRONLY | O_APPEND, 1},
      {"FileNonBlocking", Out::kFile, O_WRONLY | O_APPEND | O_NONBLOCK, 1},
      {"PipeNonBlocking", Out::kPipe, O_WRONLY | O_NONBLOCK, 0},
      {"TerminalNonBlocking", Out::kTerminal, O_RDWR | O_NONBLOCK, 0},
      {"SocketNonBlocking", Out::kSocket, O_RDWR | O_NONBLOCK, 1},
  };
  for (const Case& c : cases) {
    const std::string here = dir_ / c.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const int status = ExitStatusWithin(30000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0) return 2;
      const int reader = StdoutOfKind(c.out);
      if (reader < 0) return 3;
      // The file is opened appending by StdoutOfKind; a plain one first, to see the change.
      if (c.out == Out::kFile && fcntl(STDOUT_FILENO, F_SETFL, 0) != 0) return 3;
      const std::set<int> before = OpenDescriptors();
      SLogger log("stdout", false);
      log.Write(300, "[Before] line");
      if (fcntl(STDOUT_FILENO, F_SETFL, c.flags) != 0) return 4;
      for (int i = 0; i < 3; ++i) log.Write(300, "[After] line %d", i);
      const std::string got = Drain(reader);
      for (int i = 0; i < 3; ++i) {
        if (got.find(" : [After] line " + std::to_string(i) + "\r\n") == std::string::npos) {
          return 5;
        }
      }
      log.close();
      if (!OpenWithFlags(STDOUT_FILENO, c.flags)) return 6;
      const std::set<int> after = OpenDescriptors();
      const int left = static_cast<int>(after.size()) - static_cast<int>(before.size());
      return left >= 0 && left <= c.most_left_behind ? 0 : 10 + left;
    });
    EXPECT_EQ(status, 0) << c.name
                         << (status == 5 ? ": the lines did not go on"
                             : status >= 10 ? ": descriptors left behind: " +
                                                  std::to_string(status - 10)
                                            : "");
  }
}

// A new file made by the program on the same file system may get the inode number of the log's
// file once that file is removed and its last descriptor closed (an operator's rm, a rotation
// that deletes old files, and a program that closes every descriptor from 3 up). Device and
// inode then name the new file; its birth time (and the flags the log set) tell it from the
// log's. No line goes into it, and it stays open after the log is closed. The number is made to
// come back by making and removing files until it does (bounded): the case is skipped where the
// file system never gives it back. A close-on-exec journal on standard output's number has every
// flag the log's duplicate of a shared standard output has: there the birth time alone tells the
// two apart (skipped where the file system keeps none).
TEST_F(SLoggerTest, NewFileWithTheLogFilesInodeNumberIsNeverTheLogs) {
  enum class Where { kNamedFile, kStdoutFile };
  struct Case {
    const char* name;
    Where where;
    bool cloexec;  // the journal is opened close-on-exec, as everything a Python program opens
  } cases[] = {{"NamedFile", Where::kNamedFile, false},
               {"StdoutFile", Where::kStdoutFile, false},
               {"NamedFileCloexecJournal", Where::kNamedFile, true},
               {"StdoutFileCloexecJournal", Where::kStdoutFile, true}};
  constexpr int kNoReuse = 99;
  constexpr int kNoBirth = 98;
  for (const Case& c : cases) {
    const std::string here = dir_ / c.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const int status = ExitStatusWithin(60000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0) return 2;
      const bool on_stdout = c.where == Where::kStdoutFile;
      if (on_stdout) {
        // Only the log may hold the file once it is removed: no reader of the test's.
        const int reader = StdoutOfKind(Out::kFile);
        if (reader < 0) return 3;
        ::close(reader);
      }
      const std::string logged = on_stdout ? "out.txt" : "x.log";
      const std::set<int> before = OpenDescriptors();
      SLogger log(on_stdout ? "stdout" : "x.log", false);
      const int number = TheNewDescriptor(before);
      if (number <= STDERR_FILENO) return 4;
      log.Write(300, "[Before] line");
      struct stat old_file;
      if (stat(logged.c_str(), &old_file) != 0) return 5;
      // The program hands its standard output elsewhere, the file is removed, and the program
      // closes the log's number: the file's last descriptor.
      if (on_stdout) {
        const int other = ::open("other.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (other < 0 || dup2(other, STDOUT_FILENO) < 0) return 6;
        ::close(other);
      }
      if (unlink(logged.c_str()) != 0 || ::close(number) != 0) return 7;
      int journal = -1;
      const int journal_flags = O_WRONLY | O_CREAT | O_APPEND | (c.cloexec ? O_CLOEXEC : 0);
      for (int i = 0; i < 20000 && journal < 0; ++i) {
        const int made = ::open("journal.txt", journal_flags, 0644);
        struct stat st;
        if (made < 0 || fstat(made, &st) != 0) return 8;
        if (st.st_ino == old_file.st_ino && st.st_dev == old_file.st_dev) {
          journal = made;
        } else {
          ::close(made);
          unlink("journal.txt");
        }
      }
      if (journal < 0) return kNoReuse;
      struct statx born;
      if (c.cloexec && (statx(journal, "", AT_EMPTY_PATH, STATX_BTIME, &born) != 0 ||
                        (born.stx_mask & STATX_BTIME) == 0)) {
        return kNoBirth;
      }
      if (journal != number) {
        if (dup3(journal, number, c.cloexec ? O_CLOEXEC : 0) != number) return 9;
        ::close(journal);
      }
      for (int i = 0; i < 3; ++i) log.Write(300, "[After] line %d", i);
      int child_fd = -2;
      log.StdoutForChild(&child_fd);
      if (child_fd == number) return 10;
      log.close();
      if (fcntl(number, F_GETFD) < 0) return 11;
      if (ReadFile("journal.txt") != "") return 12;
      if (!on_stdout && ReadFile("x.log").find(" : [After] line 2\r\n") == std::string::npos) {
        return 13;
      }
      return 0;
    });
    if (status == kNoReuse || status == kNoBirth) {
      std::printf("%s: skipped (%s)\n", c.name,
                  status == kNoReuse ? "the file system gave the inode number to no new file"
                                     : "the file system keeps no birth time");
      continue;
    }
    EXPECT_EQ(status, 0) << c.name
                         << (status == 12   ? ": log lines went into the new file"
                             : status == 11 ? ": the log closed the new file"
                             : status == 10 ? ": the new file went to a child"
                                            : "");
  }
}

// The thread of this process that reads the syscall of tid, as /proc shows it: the number of
// the call it waits in, or -1.
long SyscallOf(pid_t tid) {
  const std::string text = ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))
             ? -1
             : std::atol(text.c_str());
}

// A line waits for room in a pipe nobody reads; meanwhile another thread of the program closes
// the log's number and opens a file there. When room comes the line is checked again: it goes
// to the pipe through standard output taken again, not into the file.
TEST_F(SLoggerTest, LineThatWaitedForRoomIsCheckedAgainBeforeItIsWritten) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  const int status = ExitStatusWithin(30000, [&] {
    DeskOutputDropped dropped;
    const int reader = StdoutOfKind(Out::kPipe);
    if (reader < 0) return 2;
    const std::set<int> before = OpenDescriptors();
    SLogger log("stdout", false);
    const int number = TheNewDescriptor(before);
    if (number <= STDERR_FILENO || !StopReader(Out::kPipe)) return 3;
    std::atomic<pid_t> writer_tid{0};
    std::thread writer([&] {
      writer_tid = static_cast<pid_t>(syscall(SYS_gettid));
      log.Write(300, "[Waited] line");
    });
    // In its wait for room (poll) once its thread sits in that call.
    const bool waiting = WaitUntil(
        [&] {
          const long call = writer_tid != 0 ? SyscallOf(writer_tid) : -1;
          return call == SYS_poll || call == SYS_ppoll;
        },
        10000, 1);
    const int journal = ::open("journal.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    const bool swapped = journal >= 0 && dup2(journal, number) == number;
    // Room: the line goes on (possibly while the pipe is still being read).
    std::string got = Drain(reader);
    writer.join();
    if (!waiting) return 4;
    if (!swapped) return 5;
    if (ReadFile("journal.txt") != "") return 6;
    if (!WaitUntil([&] {
          got += Drain(reader);
          return got.find(" : [Waited] line\r\n") != std::string::npos;
        }, 5000)) {
      return 7;
    }
    return 0;
  });
  EXPECT_EQ(status, 0) << (status == 6 ? "the line went into the file the program opened" : "");
}

// A relative log name is the directory it was first opened in: a program that changes its
// directory and then closes the log's descriptor finds the log (and its lock file) where they
// were, nothing in the new directory.
TEST_F(SLoggerTest, RelativeLogStaysInTheDirectoryItWasOpenedIn) {
  const std::string first = dir_ / "first";
  const std::string second = dir_ / "second";
  ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  const int status = ExitStatusWithin(30000, [&] {
    if (chdir(first.c_str()) != 0) return 2;
    const std::set<int> before = OpenDescriptors();
    SLogger log("x.log", false);
    const int number = TheNewDescriptor(before);
    if (number <= STDERR_FILENO) return 3;
    log.Write(300, "[First] line");
    if (chdir(second.c_str()) != 0 || ::close(number) != 0) return 4;
    log.Write(300, "[Second] line");
    log.close();
    return 0;
  });
  ASSERT_EQ(status, 0);
  const std::vector<std::string> lines = LogLines(ReadFile(first + "/x.log"));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(first + "/x.log");
  EXPECT_NE(lines[1].find(" : [Second] line"), std::string::npos) << lines[1];
  EXPECT_FALSE(Exists(second + "/x.log"));
  EXPECT_FALSE(Exists(second + "/x.log.lck"));
}

// The cash desk's own flavour writes to its terminal as the desk's own output does: a desk in
// the background of its terminal under TOSTOP is stopped by a line as by its own output, unless
// it ignores or blocks SIGTTOU, and then the line goes through.
TEST_F(SLoggerTest, DeskInTheBackgroundUnderTostopIsStoppedByALineAsByItsOwnOutput) {
  const struct {
    const char* name;
    StopSignal signal;
    BackgroundEnd end;
  } cases[] = {{"Default", StopSignal::kDefault, BackgroundEnd::kStopped},
               {"Ignored", StopSignal::kIgnored, BackgroundEnd::kExited},
               {"Blocked", StopSignal::kBlocked, BackgroundEnd::kExited}};
  for (const auto& c : cases) {
    std::string shown;
    EXPECT_EQ(LogFromTheBackground(dir_.path(), c.signal, &shown), c.end) << c.name;
    if (c.end == BackgroundEnd::kExited) {
      EXPECT_NE(shown.find(" : [Background] line\r\n"), std::string::npos) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------- one wait a stall

// The emergency log in dir says a stall began (its first note holds first) and, once a line
// went through, how many lines it cost (missed): two notes, no more.
void ExpectStallNoted(const std::string& dir, const std::string& first, int missed) {
  const std::vector<std::string> notes = LogLines(ReadFile(dir + "/kiv_expt.log"));
  ASSERT_EQ(notes.size(), 2u) << ReadFile(dir + "/kiv_expt.log");
  EXPECT_NE(notes[0].find(first), std::string::npos) << notes[0];
  const std::string counted = " ms; lines not logged: " + std::to_string(missed);
  EXPECT_EQ(notes[1].compare(notes[1].size() - std::min(notes[1].size(), counted.size()),
                             std::string::npos, counted),
            0)
      << notes[1];
}

// A process whose wait for the lock file ran out leaves its next lines out without waiting,
// whoever holds the lock then (a stopped holder that gave it up, and another that took it at
// once, cost no new wait), until a line gets the lock again.
TEST_F(SLoggerTest, LockWaitThatRanOutCostsNoFurtherWaitWhoeverHoldsTheLockNext) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  const std::string lck = log_ + ".lck";
  SLogger log(log_.c_str(), true);
  OutsideFlock first;
  ASSERT_TRUE(first.Start(lck));
  const int64_t start = MonotonicMs();
  log.Write(300, "[Held] first");
  EXPECT_GE(MonotonicMs() - start, static_cast<int64_t>(SLogger::kHeldLockWaitMs));
  // The lock changes hands between two lines of the log.
  first.Release();
  OutsideFlock second;
  ASSERT_TRUE(second.Start(lck));
  const int64_t later = MonotonicMs();
  log.Write(300, "[Held] second");
  log.Write(300, "[Held] third");
  EXPECT_LT(MonotonicMs() - later, static_cast<int64_t>(SLogger::kHeldLockWaitMs))
      << "a new holder cost a new wait";
  second.Release();
  log.Write(300, "[Free] again");
  const std::vector<std::string> lines = LogLines(Text());
  ASSERT_EQ(lines.size(), 1u) << Text();
  EXPECT_NE(lines[0].find(" : [Free] again"), std::string::npos);
  ExpectStallNoted(dir_.path(), "' - skip block log: held by another process for ", 3);
}

// A process whose output is known stalled (a line waited for room in vain) waits no more for
// the lock file either: another process holding it (as one does while it waits for room
// itself) costs its next lines nothing. The lines left out so are counted with the stall.
TEST_F(SLoggerTest, OutputKnownStalledWaitsNoMoreForTheLock) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  const int status = ExitStatusWithin(60000, [&] {
    DeskOutputDropped dropped;
    if (chdir(dir_.path().c_str()) != 0) return 2;
    const int reader = StdoutOfKind(Out::kPipe);
    if (reader < 0) return 3;
    SLogger log("stdout", false);
    if (!StopReader(Out::kPipe)) return 4;
    const int64_t start = MonotonicMs();
    log.Write(300, "[Stalled] first");
    if (MonotonicMs() - start < static_cast<int64_t>(SLogger::kHeldLockWaitMs)) return 5;
    OutsideFlock holder;
    if (!holder.Start("stdout.lck")) return 6;
    const int64_t later = MonotonicMs();
    for (int i = 0; i < 5; ++i) log.Write(300, "[Stalled] later %d", i);
    if (MonotonicMs() - later >= static_cast<int64_t>(SLogger::kHeldLockWaitMs)) return 7;
    holder.Release();
    Drain(reader);
    log.Write(300, "[Room] again");
    return Drain(reader).find(" : [Room] again\r\n") != std::string::npos ? 0 : 8;
  });
  EXPECT_EQ(status, 0) << (status == 7 ? "lines waited for the lock with the output stalled" : "");
  ExpectStallNoted(dir_.path(), " : Can`t write log 'stdout': no room for ", 6);
}

// In a span without waits no line waits for a lock file held by a stopped process, or for a
// reader that leaves no room: each is kept, with its own stamp, and so is every later line of
// the span, and once the span closes they are written in their order. A stall that ended
// meanwhile costs no line and no note; one that lasts costs the kept lines the normal bound
// once, after the span, and they are counted as left out.
TEST_F(SLoggerTest, LinesOfANoWaitSpanWaitForNothingAndAreWrittenInOrderAfterIt) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  enum class Stall { kLockHeld, kNoRoom };
  struct Case {
    const char* name;
    Stall stall;
    bool lasts;        // still there when the span closes
    const char* note;  // the stall's first note, when it lasts
  } cases[] = {
      {"LockHeldEnds", Stall::kLockHeld, false, nullptr},
      {"NoRoomEnds", Stall::kNoRoom, false, nullptr},
      {"LockHeldLasts", Stall::kLockHeld, true,
       " : Can`t lock 'stdout.lck' - skip block log: held by another process for "},
      {"NoRoomLasts", Stall::kNoRoom, true, " : Can`t write log 'stdout': no room for "},
  };
  constexpr int kSpanLines = 5;
  for (const Case& c : cases) {
    const std::string here = dir_ / c.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const int status = ExitStatusWithin(60000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0) return 2;
      const int reader = StdoutOfKind(Out::kPipe);
      if (reader < 0) return 3;
      SLogger log("stdout", false);
      OutsideFlock holder;
      if (c.stall == Stall::kLockHeld ? !holder.Start("stdout.lck") : !StopReader(Out::kPipe)) {
        return 4;
      }
      {
        SLogger::NoWaitSpan span;
        span.Open(&log);
        const int64_t start = MonotonicMs();
        for (int i = 0; i < kSpanLines; ++i) log.Write(300, "[Span] line %d", i);
        // Far below the bound: nothing waited.
        if (MonotonicMs() - start >= static_cast<int64_t>(SLogger::kHeldLockWaitMs) / 3) return 5;
        if (!c.lasts) {
          // The kept lines carry the time they came, not the time they go.
          const time_t came = time(nullptr);
          while (time(nullptr) == came) SleepMS(10);
          holder.Release();
          Drain(reader);
        }
      }
      log.Write(300, "[After] line");
      if (c.lasts) {
        holder.Release();
        Drain(reader);
        log.Write(300, "[Through] line");
      }
      const std::vector<std::string> got = LogLines(Drain(reader));
      if (c.lasts) {
        return got.size() == 1 && got[0].find(" : [Through] line") != std::string::npos ? 0 : 6;
      }
      if (got.size() != kSpanLines + 1) return 7;
      for (int i = 0; i < kSpanLines; ++i) {
        if (got[i].find(" : [Span] line " + std::to_string(i)) == std::string::npos) return 8;
      }
      if (got.back().find(" : [After] line") == std::string::npos) return 9;
      return got.front().substr(0, 19) < got.back().substr(0, 19) ? 0 : 10;
    });
    EXPECT_EQ(status, 0) << c.name << (status == 5 ? ": a line in the span waited" : "");
    if (c.lasts) {
      ExpectStallNoted(here, c.note, kSpanLines + 1);
      const std::string first = LogLines(ReadFile(here + "/kiv_expt.log")).front();
      EXPECT_GE(NumberBetween(first, c.note, " ms; line not logged: level 300 [Span]"),
                static_cast<long long>(SLogger::kHeldLockWaitMs))
          << first;
    } else {
      EXPECT_FALSE(Exists(here + "/kiv_expt.log")) << c.name << ": " << ReadFile(here + "/kiv_expt.log");
    }
  }
}

// A span without waits changes nothing for a log that keeps up: its lines all go, whole.
TEST_F(SLoggerTest, NoWaitSpanLosesNoLineOfALogThatKeepsUp) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  SLogger log(log_.c_str(), true);
  SLogger::NoWaitSpan span;
  span.Open(&log);
  span.Open(&log);  // once is enough
  EXPECT_TRUE(span.IsOpen());
  for (int i = 0; i < 20; ++i) log.Write(300, "[Span] line %d", i);
  span.Close();
  span.Close();
  EXPECT_FALSE(span.IsOpen());
  EXPECT_EQ(LogLines(Text()).size(), 20u);
  EXPECT_FALSE(Exists(dir_ / "kiv_expt.log"));
}

// A reader of a pipe stops. A line that waited for room in vain begins a stall; a shorter line
// that still fits into what is left of the pipe's last page goes, but ends nothing: the next
// longer line does not wait again. Once the reader has read again, a line ends the stall.
TEST_F(SLoggerTest, ShortLineThatFitsIntoAStoppedPipeEndsNoStall) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  const std::string fifo = dir_ / "x.log";
  const int reader = FifoWithReader(fifo);
  ASSERT_GE(reader, 0);
  // One page, so that the room left is known to the byte.
  ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
  SLogger log(fifo.c_str(), false);
  // A line is its text and 44 bytes: stamp, " {pid} L[0:300] : ", CR LF.
  const auto text_of = [](size_t line_len, char fill) { return std::string(line_len - 44, fill); };
  const std::string hundred = text_of(100, 'h');
  for (int i = 0; i < 40; ++i) log.Write(300, "%s", hundred.c_str());  // 4000 of 4096 bytes
  const std::string long_text = "[Long] " + text_of(200, 'l').substr(7);
  int64_t start = MonotonicMs();
  log.Write(300, "%s", long_text.c_str());
  ASSERT_GE(MonotonicMs() - start, static_cast<int64_t>(SLogger::kHeldLockWaitMs))
      << "the pipe had room for the long line";
  log.Write(300, "[Short] %s", text_of(60, 's').substr(8).c_str());  // 60 of the 96 left
  start = MonotonicMs();
  log.Write(300, "%s", long_text.c_str());
  EXPECT_LT(MonotonicMs() - start, static_cast<int64_t>(SLogger::kHeldLockWaitMs))
      << "a short line that fitted ended the stall";
  const std::vector<std::string> got = LogLines(Drain(reader));
  ASSERT_EQ(got.size(), 41u);
  EXPECT_NE(got.back().find(" : [Short] sss"), std::string::npos) << got.back();
  log.Write(300, "[Free] again");
  EXPECT_NE(Drain(reader).find(" : [Free] again\r\n"), std::string::npos);
  ::close(reader);
  const std::vector<std::string> notes = LogLines(ReadFile(dir_ / "kiv_expt.log"));
  ASSERT_EQ(notes.size(), 2u) << ReadFile(dir_ / "kiv_expt.log");
  EXPECT_NE(notes[0].find(": no room for "), std::string::npos) << notes[0];
  EXPECT_NE(notes[1].find("' written again after "), std::string::npos) << notes[1];
  EXPECT_NE(notes[1].find(" ms; lines not logged: 2"), std::string::npos) << notes[1];
}

// ---------------------------------------------------------------------------- the log's mark and
// the process's descriptors

// A program that opens the log on a thread that ends and writes every line from a thread of its
// own (a desk that loads the library on first use and runs each payment on a worker, a
// language binding): the log's descriptor stays the log's for the life of the process, so the
// process keeps exactly the descriptors it kept after the first line, whatever threads have
// ended, and closing the log gives its descriptor back. Nothing is taken again, nothing noted.
TEST_F(SLoggerTest, LogsDescriptorOutlivesTheThreadsThatOpenedAndWroteIt) {
  const struct {
    const char* name;
    Out out;         // standard output (kFile: a named log instead)
    bool on_stdout;
  } cases[] = {{"NamedFile", Out::kFile, false},
               {"StdoutPipe", Out::kPipe, true},
               {"StdoutTerminal", Out::kTerminal, true}};
  constexpr int kLines = 40;
  for (const auto& c : cases) {
    const std::string here = dir_ / c.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const int status = ExitStatusWithin(60000, [&] {
      DeskOutputDropped dropped;
      if (chdir(here.c_str()) != 0) return 2;
      const int reader = StdoutOfKind(c.on_stdout ? c.out : Out::kFile);
      if (reader == -2) return 3;
      const std::set<int> before = OpenDescriptors();
      SLogger* log = nullptr;
      std::thread([&] { log = new SLogger(c.on_stdout ? "stdout" : "x.log", false); }).join();
      std::thread([&] { log->Write(300, "[Worker] first"); }).join();
      const size_t kept = OpenDescriptors().size();
      for (int i = 0; i < kLines; ++i) {
        std::thread([&] { log->Write(300, "[Worker] line %d", i); }).join();
        if (reader >= 0 && c.on_stdout) Drain(reader);
      }
      if (OpenDescriptors().size() != kept) return 4;
      std::thread([&] { delete log; }).join();
      if (OpenDescriptors() != before) return 5;
      if (!c.on_stdout && LogLines(ReadFile("x.log")).size() != kLines + 1) return 6;
      return Exists("kiv_expt.log") ? 7 : 0;
    });
    EXPECT_EQ(status, 0) << c.name
                         << (status == 4   ? ": descriptors kept grew with the lines"
                             : status == 5 ? ": descriptors left behind after the log closed"
                             : status == 7 ? ": " + ReadFile(here + "/kiv_expt.log")
                                           : "");
  }
}

// The program puts a read-only descriptor of its standard output's file on descriptor 1 and on
// the log's number (as a supervisor's stdout=open(os.devnull) gives, or a program that opens
// its output file to read it back). Every write would fail: the log tries standard output once
// more, finds it cannot be written, and ends, noted once; no descriptor is taken per line.
TEST_F(SLoggerTest, StdoutThatCannotBeWrittenIsGivenUpOnceNotTakenPerLine) {
  const int status = ExitStatusWithin(30000, [&] {
    DeskOutputDropped dropped;
    if (chdir(dir_.path().c_str()) != 0) return 2;
    const int reader = StdoutOfKind(Out::kFile);
    if (reader < 0) return 3;
    const std::set<int> before = OpenDescriptors();
    SLogger log("stdout", false);
    const int number = TheNewDescriptor(before);
    if (number <= STDERR_FILENO) return 4;
    log.Write(300, "[Before] line");
    const int read_only = ::open("out.txt", O_RDONLY | O_CLOEXEC);
    if (read_only < 0 || dup3(read_only, number, O_CLOEXEC) != number ||
        dup2(read_only, STDOUT_FILENO) != STDOUT_FILENO) {
      return 5;
    }
    ::close(read_only);
    const size_t kept = OpenDescriptors().size();
    for (int i = 0; i < 20; ++i) log.Write(300, "[After] line %d", i);
    if (OpenDescriptors().size() > kept) return 6;
    if (log.Enabled(300)) return 7;
    return ReadFile("out.txt").find("[After]") == std::string::npos ? 0 : 8;
  });
  EXPECT_EQ(status, 0) << (status == 6 ? "descriptors taken per line" : "");
  const std::vector<std::string> notes = LogLines(ReadFile(dir_ / "kiv_expt.log"));
  ASSERT_EQ(notes.size(), 1u) << ReadFile(dir_ / "kiv_expt.log");
  EXPECT_NE(notes[0].find(" : Log 'stdout': descriptor "), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("standard output is not open for writing: nothing is logged"),
            std::string::npos)
      << notes[0];
}

// ---------------------------------------------------------------------------- a lock file that
// cannot be had for want of descriptors

// A program whose every descriptor is taken (its limit reached by files of its own): the log's
// lock file cannot be opened (EMFILE). That is a stall like any other: a line waits for it no
// longer than the bound, later lines not at all, and inside a span not at all: its lines are
// kept. Once the program has closed descriptors, lines go again; the count is noted (the
// begin could not be: the emergency log cannot be opened either).
TEST_F(SLoggerTest, LockFileThatCannotBeOpenedForWantOfDescriptorsIsAStallWithinTheBound) {
  const struct {
    const char* name;
    bool in_span;
  } cases[] = {{"Outside", false}, {"InSpan", true}};
  for (const auto& c : cases) {
    const std::string here = dir_ / c.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    const int status = ExitStatusWithin(30000, [&] {
      if (chdir(here.c_str()) != 0) return 2;
      SLogger log("x.log", false);
      log.Write(300, "[Before] line");
      const std::set<int> open_now = OpenDescriptors();
      struct rlimit limit;
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
      limit.rlim_cur = static_cast<rlim_t>(*open_now.rbegin() + 8);
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
      std::vector<int> filled;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filled.push_back(fd);
      if (errno != EMFILE) return 5;
      const int64_t start = MonotonicMs();
      SLogger::NoWaitSpan span;
      if (c.in_span) span.Open(&log);
      log.Write(300, "[Full] first");
      const int64_t first = MonotonicMs() - start;
      log.Write(300, "[Full] second");
      const int64_t both = MonotonicMs() - start;
      if (c.in_span ? both >= 1000 : first > static_cast<int64_t>(SLogger::kHeldLockWaitMs) + 1000) {
        return 6;
      }
      if (!c.in_span && both - first >= 1000) return 7;
      for (const int fd : filled) ::close(fd);
      span.Close();
      log.Write(300, "[Free] again");
      const std::string text = ReadFile("x.log");
      const size_t after = text.find("[Free] again");
      if (after == std::string::npos) return 8;
      if (c.in_span) {
        const size_t one = text.find("[Full] first"), two = text.find("[Full] second");
        return one < two && two < after ? 0 : 9;
      }
      return text.find("[Full]") == std::string::npos ? 0 : 10;
    });
    EXPECT_EQ(status, 0) << c.name
                         << (status == 6 || status == 7 ? ": a line waited past its bound" : "")
                         << (status == 9 ? ": the span's lines were lost or out of order" : "");
    const std::vector<std::string> notes = LogLines(ReadFile(here + "/kiv_expt.log"));
    if (c.in_span) {
      EXPECT_TRUE(notes.empty()) << c.name << ": " << ReadFile(here + "/kiv_expt.log");
    } else {
      ASSERT_EQ(notes.size(), 1u) << ReadFile(here + "/kiv_expt.log");
      EXPECT_NE(notes[0].find(" : Lock 'x.log.lck' had again after "),
                std::string::npos)
          << notes[0];
      EXPECT_NE(notes[0].find(" ms; lines not logged: 2"), std::string::npos) << notes[0];
    }
  }
}

// ---------------------------------------------------------------------------- fork

// A program with threads forks while one of them logs without pause, as a cash desk forks its
// printer helpers. Every child writes a line and ends, closing its log or deleting it (as exit()
// deletes the global logger): none may hang on a lock of the log that the other thread held at
// the fork, and the fork itself never waits long. Every line in the log is whole. (The children
// end with _exit: a sanitizer's exit would check the whole process for leaks in every child.)
TEST_F(SLoggerTest, ChildForkedWhileAnotherThreadLogsNeverHangs) {
  enum class End { kClose, kDelete };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"Close", End::kClose}, {"Delete", End::kDelete}};
  constexpr int kForks = 300;
  constexpr int kChildMs = 8000;
  for (const auto& c : cases) {
    const std::string here = dir_ / c.name;
    ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
    std::atomic<int> hung{0};
    int64_t slowest = 0;
    const int status = ExitStatusWithin(600000, [&] {
      if (chdir(here.c_str()) != 0) return 2;
      SLogger* log = new SLogger("x.log", false);
      std::atomic<bool> done{false};
      std::thread writer([&] {
        while (!done) log->Write(300, "[Parent] line with some text to take a while");
      });
      for (int i = 0; i < kForks; ++i) {
        const int64_t forked_at = MonotonicMs();
        const pid_t child = fork();
        if (child < 0) break;
        if (child == 0) {
          log->Write(300, "[Child] line %d", i);
          if (c.end == End::kDelete) {
            delete log;
          } else {
            log->close();
          }
          _exit(0);
        }
        int child_status = 0;
        pid_t got = 0;
        while (got == 0 && MonotonicMs() - forked_at < kChildMs) {
          got = waitpid(child, &child_status, WNOHANG);
          if (got == 0) SleepMS(1);
        }
        if (got == 0) {
          ++hung;
          kill(child, SIGKILL);
          waitpid(child, nullptr, 0);
        }
        slowest = std::max(slowest, MonotonicMs() - forked_at);
      }
      done = true;
      writer.join();
      delete log;
      if (hung != 0) return 10 + std::min(hung.load(), 100);
      // Each child is one fork and one line: seconds would be a wait on the log.
      return slowest < kChildMs ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << c.name
                         << (status >= 10 ? ": children hung: " + std::to_string(status - 10) : "");
    const std::vector<std::string> lines = LogLines(ReadFile(here + "/x.log"));
    int children = 0;
    for (const std::string& line : lines) {
      ASSERT_TRUE(StampAnyPidThen(line, " L[0:300] : [Parent] line with some text to take a while") ||
                  line.find(" L[0:300] : [Child] line ") == 30)
          << c.name << ": " << line;
      if (line.find("[Child]") != std::string::npos) ++children;
    }
    EXPECT_GE(children, kForks / 2) << c.name << ": the children's lines";
  }
}

// A log on a small tmpfs of its own (see private_tmpfs.h), written by a child process whose
// working directory, and so its emergency log, lies elsewhere.
class FullDiskTest : public SLoggerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
  }
  template <typename Body>
  int InTmpfs(const std::string& options, Body body) {
    return InPrivateTmpfs(mount_, options, [&](const std::string& fs) {
      return chdir(work_.c_str()) == 0 ? body(fs) : 9;
    });
  }
  std::vector<std::string> Emergency() { return LogLines(ReadFile(work_ + "/kiv_expt.log")); }

  std::string mount_ = dir_ / "mnt";
  std::string work_ = dir_ / "work";
};

// A log on a full disk: the lock file is made but its text cannot be written, and no line
// fits either. The writer is not held up, and the emergency log says why, once.
TEST_F(FullDiskTest, LogOnAFullDiskDoesNotHoldItsWriterUp) {
  const int result = InTmpfs("size=64k", [](const std::string& fs) {
    const std::string name = fs + "/kiv_comm.log";
    SLogger log(name.c_str(), false);
    // Shorter than the system's, so that a writer that retries gives itself away in time.
    log.SetLockWaits(3000, 1000);
    if (!FillUp(fs)) return 10;
    for (int i = 0; i < 5; ++i) log.Write(300, "line %d", i);
    if (fgetsize(name.c_str()) != 0) return 11;  // nothing half written
    // Space again: lines go in, under a lock with its text.
    if (unlink((fs + "/filler").c_str()) != 0) return 12;
    log.Write(300, "after");
    const std::vector<std::string> lines = LogLines(ReadFile(name));
    if (lines.size() != 1 || lines[0].find(" : after") == std::string::npos) return 13;
    if (Exists(name + ".lck")) return 14;
    return 0;
  });
  if (result == kNoPrivateTmpfs) GTEST_SKIP() << "no private tmpfs (not root?)";
  ASSERT_EQ(result, 0);
  const std::string lck = mount_ + "/kiv_comm.log.lck";
  const std::vector<std::string> emergency = Emergency();
  ASSERT_EQ(emergency.size(), 2u);
  EXPECT_NE(emergency[0].find(" : Lock '" + lck +
                              "' held without its process id: No space left on device"),
            std::string::npos)
      << emergency[0];
  EXPECT_NE(emergency[1].find(" : Can`t write log '" + mount_ +
                              "/kiv_comm.log': No space left on device"),
            std::string::npos)
      << emergency[1];
}

// No inode left: the lock file cannot even be made. The first line tries for a second at
// most, later ones once; all go out without the lock.
TEST_F(FullDiskTest, LockFileThatCannotBeMadeForLackOfSpaceIsNotRetriedForTheLockWait) {
  const int result = InTmpfs("size=1m,nr_inodes=16", [](const std::string& fs) {
    const std::string name = fs + "/kiv_comm.log";
    SLogger log(name.c_str(), false);
    log.SetLockWaits(4000, 1000);
    if (!UseUpInodes(fs)) return 10;
    const tTicks start = TicksGet();
    for (int i = 0; i < 5; ++i) log.Write(300, "line %d", i);
    // Bounded by the one-second retry of the first line, far from five lock waits.
    if (TicksEnd(start, 4000)) return 11;
    if (LogLines(ReadFile(name)).size() != 5) return 12;
    return 0;
  });
  if (result == kNoPrivateTmpfs) GTEST_SKIP() << "no private tmpfs (not root?)";
  ASSERT_EQ(result, 0);
  const std::vector<std::string> emergency = Emergency();
  ASSERT_EQ(emergency.size(), 1u);
  EXPECT_NE(emergency[0].find(" : Can`t lock '" + mount_ +
                              "/kiv_comm.log.lck' - skip block log: No space left on device"),
            std::string::npos) << emergency[0];
}

TEST_F(SLoggerTest, StdoutLoggerUsesStdoutLckAndLeavesStdoutOpen) {
  std::string captured = dir_ / "captured";
  pid_t child = fork();
  if (child == 0) {
    if (chdir(dir_.path().c_str()) != 0 || freopen(captured.c_str(), "wb", stdout) == nullptr) _exit(3);
    {
      SLogger log("stdout", false);
      log.Write(7, "to stdout");
      if (Exists("stdout.lck")) _exit(4);
    }
    std::printf("still open\n");
    std::fflush(stdout);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = ReadFile(captured);
  EXPECT_TRUE(StampThen(out, " " + PidTag(child) + " L[0:7] : to stdout\r\nstill open\n")) << out;
}

TEST_F(SLoggerTest, ItIsMeKnowsLiveLoggersAndReportsOthers) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  alignas(SLogger) unsigned char storage[sizeof(SLogger)];
  SLogger* log = new (storage) SLogger(log_.c_str(), false);
  EXPECT_TRUE(SLogger::ItIsMe(log, 0));
  log->~SLogger();
  EXPECT_FALSE(SLogger::ItIsMe(log, 0));
  EXPECT_FALSE(SLogger::ItIsMe(nullptr, 0));
  std::vector<std::string> emergency = LogLines(ReadFile(dir_ / "kiv_expt.log"));
  ASSERT_EQ(emergency.size(), 2u);
  EXPECT_NE(emergency[0].find(" : Addr 0x"), std::string::npos) << emergency[0];
  EXPECT_NE(emergency[0].find(" - is not (SLogger*)"), std::string::npos);
}

TEST_F(SLoggerTest, LevelLettersFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    char letter;
    int level;
    bool print_lines;
  } cases[] = {
      {"L", 'L', 200, false}, {"H", 'H', 100, false}, {"P", 'P', 100, true},
      {"M", 'M', 150, false}, {"Q", 'Q', 150, false}, {nullptr, 'M', 150, false},
      {"Lx", 'L', 200, false},
  };
  SLogger log(log_.c_str(), false);
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      unsetenv("KIV_L_LEVEL");
    } else {
      setenv("KIV_L_LEVEL", c.value, 1);
    }
    log.LogPL = true;
    EXPECT_EQ(SLogger::GetGlobLogLevel(), c.letter);
    SLogger::SetGlobLogLevel(&log);
    EXPECT_EQ(log.GetLevel(), c.level) << (c.value ? c.value : "unset");
    EXPECT_EQ(log.LogPL, c.print_lines);
  }
  SLogger::PutGlobLogLevel('H');
  EXPECT_STREQ(std::getenv("KIV_L_LEVEL"), "H");
  unsetenv("KIV_L_LEVEL");
}

TEST_F(SLoggerTest, EmergencyLineFormatAndFailure) {
  std::string file = dir_ / "emergency.log";
  EXPECT_TRUE(SLogger::AppendToFLog(file.c_str(), "code %d", 7));
  EXPECT_TRUE(SLogger::AppendToFLog(file.c_str(), "again"));
  std::vector<std::string> lines = LogLines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(StampThen(lines[0], " " + PidTag() + " : code 7")) << lines[0];
  EXPECT_TRUE(StampThen(lines[1], " " + PidTag() + " : again")) << lines[1];
  EXPECT_EQ(ReadFile(file).substr(ReadFile(file).size() - 2), "\r\n");
  EXPECT_FALSE(SLogger::AppendToFLog((dir_ / "no/dir/e.log").c_str(), "x"));
}

// Rotation at open (this flavour).
class RotationTest : public SLoggerTest {
 protected:
  void Open(const std::string& name, unsigned long limit) {
    SLogger log((dir_ / "unused.log").c_str(), false);
    log.SetMaxSize(limit);
    log.SetLockWaits(30, 30);
    log.open(name.c_str(), false);
    log.Write(1, "fresh");
  }
};

TEST_F(RotationTest, OneByteOverLimitRotatesReplacingOlderRotation) {
  std::string live = dir_ / "kiv_comm.log";
  std::string rotated = dir_ / "kiv_com2.log";
  WriteFile(live, std::string(101, 'a'));
  WriteFile(rotated, "older rotation");
  Open(live, 100);
  EXPECT_EQ(ReadFile(rotated), std::string(101, 'a'));
  EXPECT_EQ(LogLines(ReadFile(live)).size(), 1u);
  EXPECT_FALSE(Exists(live + ".lck"));
}

TEST_F(RotationTest, ExactlyTheLimitIsKept) {
  std::string live = dir_ / "kiv_comm.log";
  WriteFile(live, std::string(100, 'a'));
  Open(live, 100);
  EXPECT_FALSE(Exists(dir_ / "kiv_com2.log"));
  EXPECT_EQ(ReadFile(live).substr(0, 100), std::string(100, 'a'));
}

TEST_F(RotationTest, ZeroLimitRotatesAnyNonEmptyLog) {
  std::string live = dir_ / "kiv_comm.log";
  Open(live, 0);  // empty: kept
  EXPECT_FALSE(Exists(dir_ / "kiv_com2.log"));
  Open(live, 0);  // one line now: rotated
  EXPECT_TRUE(Exists(dir_ / "kiv_com2.log"));
}

// The rotation name always differs from the log's own name: a log named so that replacing
// its fifth character from the end by "2" changes nothing still rotates (and the old text is
// never lost).
TEST_F(RotationTest, LogWhoseRotationNameWouldBeItselfRotatesElsewhere) {
  struct Case {
    const char* live;
    const char* rotated;
  } cases[] = {
      {"kiv_com2.log", "kiv_com22.log"},  // the fifth character from the end is "2"
      {"a.l", "2a.l"},                    // shorter than five characters
      {"x/.log", "x/2.log"},              // four, in a subdirectory: it stays there
      {"x/ab.lg", "x/2b.lg"},             // five: the usual rule, inside the file name
  };
  ASSERT_EQ(mkdir((dir_ / "x").c_str(), 0755), 0);
  for (const Case& c : cases) {
    const std::string live = dir_ / c.live;
    WriteFile(live, std::string(500, 'a'));
    Open(live, 100);
    EXPECT_EQ(ReadFile(dir_ / c.rotated), std::string(500, 'a')) << c.live;
    EXPECT_EQ(LogLines(ReadFile(live)).size(), 1u) << c.live;
  }
}

TEST_F(RotationTest, UnlockableSizeCheckIsSkippedAndReported) {
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  std::string live = dir_ / "kiv_comm.log";
  WriteFile(live, std::string(500, 'a'));
  ASSERT_EQ(mkdir((live + ".lck").c_str(), 0755), 0);
  Open(live, 100);
  EXPECT_FALSE(Exists(dir_ / "kiv_com2.log"));
  EXPECT_NE(ReadFile(dir_ / "kiv_expt.log").find("Can`t lock '" + live + ".lck' - skip log checksize"),
            std::string::npos);
}

// At load a lock file another process holds costs the size check no more than the open's
// wait; a holder that kept it that long counts as stalled, so the lines after the open give
// up at once rather than waiting for it again. The logger closed while it still holds says
// how many lines it lacks.
TEST_F(RotationTest, HeldLockSkipsTheSizeCheckAndItsLinesDoNotWaitForTheSameHolderAgain) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  InDir here(dir_.path());
  ASSERT_TRUE(here.ok());
  const std::string live = dir_ / "kiv_comm.log";
  const std::string lck = live + ".lck";
  WriteFile(live, std::string(500, 'a'));
  OutsideFlock holder;
  ASSERT_TRUE(holder.Start(lck));
  std::atomic<bool> done{false};
  std::thread loader([&] {
    SLogger log((dir_ / "unused.log").c_str(), false);
    log.SetMaxSize(100);
    // A line would wait a minute for this holder, were it not known as stalled.
    log.SetLockWaits(60000, 1000, 60000);
    log.open(live.c_str(), false);
    log.Write(300, "[Load] first");
    log.Write(300, "[Load] second");
    done = true;
  });
  const bool bounded = WaitUntil([&] { return done.load(); }, 30000);
  if (!bounded) holder.Release();
  loader.join();
  ASSERT_TRUE(bounded) << "the load waits for as long as another process holds the lock";
  EXPECT_FALSE(Exists(dir_ / "kiv_com2.log"));
  EXPECT_EQ(ReadFile(live), std::string(500, 'a'));
  const std::vector<std::string> notes = LogLines(ReadFile(dir_ / "kiv_expt.log"));
  ASSERT_EQ(notes.size(), 3u) << ReadFile(dir_ / "kiv_expt.log");
  EXPECT_GE(NumberBetween(notes[0],
                          " : Can`t lock '" + lck +
                              "' - skip log checksize: held by another process for ",
                          " ms"),
            1000)
      << notes[0];
  EXPECT_GE(NumberBetween(notes[1],
                          " : Can`t lock '" + lck +
                              "' - skip block log: held by another process for ",
                          " ms; line not logged: level 300 [Load]"),
            1000)
      << notes[1];
  EXPECT_GE(NumberBetween(notes[2], " : Lock '" + lck + "' still held at close after ",
                          " ms; lines not logged: 2"),
            1000)
      << notes[2];
}

}  // namespace
