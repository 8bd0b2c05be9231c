// The launcher on a test home whose kiv_vm is a tiny shell script, with a scripted update
// installer: lock order and hand-over, the launch window, the terminal's lock, the start.
#include "cashdesk/launcher/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cashdesk/cashdesk_test_util.h"
#include "cashdesk/launcher/fake_installer.h"
#include "log/global_log_to.h"
#include "testutil/proc_children.h"
#include "units/files/flock.h"
#include "units/files/flock_helpers.h"
#include "units/files/private_tmpfs.h"
#include "units/files/temp_dir.h"
#include "units/proc/pipes.h"

extern char** environ;

namespace {

using cashdesk_test::TestHome;
using kiv_test::ProcState;
using std::chrono::milliseconds;

// Runs MonoS as the session does, with bin/ as the own directory.
int LaunchFrom(const std::string& bin, VeltaSGlData_tag& data, const std::string& tid,
               UnnamedPipes& pipes, tTicks window_ms = 7000) {
  if (!pipes.IsReady()) {
    EXPECT_TRUE(pipes.Open());
  }
  std::string tag = bin + "[MonoS]";
  std::string handle = pipes.Export();
  std::string path = "\"some.cfg\"";
  std::string id = tid;
  char* argv[] = {&tag[0], &handle[0], &path[0], &id[0], nullptr};
  data.oTimDms = window_ms;
  return MonoS(4, argv, &data);
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    g_fake_installer.Reset();
    // A proxy that notes its arguments and ends.
    Program("#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/../args.txt\"\nexit 0\n");
  }
  void Program(const std::string& text) {
    const std::string path = home_.Bin() + "kiv_vm";
    std::filesystem::remove(path);
    std::ofstream(path) << text;
    chmod(path.c_str(), 0755);
  }

  // Runs MonoS as the session does, with the test home's bin/ as the own directory.
  int Launch(VeltaSGlData_tag& data, const std::string& tid, UnnamedPipes& pipes,
             tTicks window_ms = 7000) {
    return LaunchFrom(home_.Bin(), data, tid, pipes, window_ms);
  }

  TestHome home_;
};

TEST(TerminalIdTest, OnlyLettersAndDigitsUpToTen) {
  EXPECT_TRUE(IsValidTerminalId("0001234567", 10));
  EXPECT_TRUE(IsValidTerminalId("AbC12", 5));
  EXPECT_TRUE(IsValidTerminalId("0", 1));
  EXPECT_FALSE(IsValidTerminalId("", 0));
  EXPECT_FALSE(IsValidTerminalId("00012345678", 11));
  EXPECT_FALSE(IsValidTerminalId("??????????", 10));
  EXPECT_FALSE(IsValidTerminalId("../x", 4));
  EXPECT_FALSE(IsValidTerminalId("12 34", 5));
  EXPECT_FALSE(IsValidTerminalId("12\0" "34", 5));
  EXPECT_FALSE(IsValidTerminalId(nullptr, 3));
}

TEST(LauncherInitTest, PathsAndTerminalLockName) {
  struct Case {
    const char* tid;  // nullptr: no fourth argument
    const char* cids;
  } cases[] = {{"0001234567", "1234567"}, {"0000000000", "0"}, {"00AB000001", "AB000001"},
               {nullptr, "absent"}};
  for (const Case& c : cases) {
    VeltaSGlData_tag data;
    std::string tag = "/opt/kiv/bin/[MonoS]";
    std::string handle = "8#5";
    std::string path = "-";
    std::string tid = c.tid != nullptr ? c.tid : "";
    char* argv[] = {&tag[0], &handle[0], &path[0], &tid[0], nullptr};
    data.Init(c.tid != nullptr ? 4 : 3, argv);
    EXPECT_EQ(data.oCIdS, c.cids);
    EXPECT_EQ(data.oCPath, "/opt/kiv/bin/");
    EXPECT_EQ(data.oRPath, "/opt/kiv/");
    EXPECT_EQ(data.oMainLck, "/opt/kiv/mainlock.lck");
    EXPECT_EQ(data.oUpdtLck, "/opt/kiv/updtlock.lck");
    EXPECT_EQ(data.oCIdLck, std::string("/opt/kiv/cid") + c.cids + ".lck");
    EXPECT_EQ(data.oUpdtM, "/opt/kiv/bin/kiv_vm");
    EXPECT_EQ(data.oUpdtE, "/opt/kiv/bin/kiv_vu");
    EXPECT_EQ(data.oUpdtD, "/opt/kiv/UPDATE_T/");
    EXPECT_EQ(data.oUpdtEn, "/opt/kiv/UPDATE_T/BIN/kiv_vu");
    EXPECT_EQ(data.iChildWrite, 8);
    EXPECT_EQ(data.iChildRead, 5);
    EXPECT_EQ(data.oParamS, c.tid != nullptr ? std::string(" 8#5 - ") + c.tid : " 8#5 -");
    std::vector<tString> want = {"/opt/kiv/bin/kiv_vm", "3#4", "-"};
    if (c.tid != nullptr) want.push_back(c.tid);
    EXPECT_EQ(data.oProxyArgV, want);
  }
}

TEST(LauncherInitTest, HandleTextMustBeTwoDescriptorsOrNone) {
  for (const char* text : {"8", "8#", "#5", "8#5x", "a#b", "8 #5", "99999999#1", "", "--", "-1"}) {
    VeltaSGlData_tag data;
    std::string tag = "/opt/kiv/bin/[MonoS]";
    std::string handle = text;
    std::string path = "-";
    std::string tid = "1";
    char* argv[] = {&tag[0], &handle[0], &path[0], &tid[0], nullptr};
    data.Init(4, argv);
    EXPECT_FALSE(data.fHandleOk) << text;
    EXPECT_EQ(data.iChildWrite, -1) << text;
  }
}

// "-" is the handle text of no pipes (the proxy's command-line mode): the proxy gets it as it
// is.
TEST(LauncherInitTest, HandleTextDashMeansNoPipes) {
  VeltaSGlData_tag data;
  std::string tag = "/opt/kiv/bin/kiv_dt";
  std::string handle = "-";
  std::string path = "some.cfg";
  std::string tid = "0001234567";
  char* argv[] = {&tag[0], &handle[0], &path[0], &tid[0], nullptr};
  data.Init(4, argv);
  EXPECT_TRUE(data.fHandleOk);
  EXPECT_EQ(data.iChildWrite, -1);
  EXPECT_EQ(data.iChildRead, -1);
  EXPECT_EQ(data.oProxyArgV,
            (std::vector<tString>{"/opt/kiv/bin/kiv_vm", "-", "some.cfg", "0001234567"}));
}

TEST_F(LauncherTest, StartsTheProxyWithItsArgumentsAndReleasesEverything) {
  VeltaSGlData_tag data;
  UnnamedPipes pipes;
  ASSERT_EQ(Launch(data, "0001234567", pipes), 0);
  ASSERT_TRUE(data.pvExHandle);
  EXPECT_TRUE(data.fLockCID);
  EXPECT_TRUE(isflock((home_.Path() + "cid1234567.lck").c_str()));
  EXPECT_FALSE(isflock((home_.Path() + "mainlock.lck").c_str()));
  EXPECT_FALSE(isflock((home_.Path() + "updtlock.lck").c_str()));
  EXPECT_EQ(g_fake_installer.find_calls, 1);
  EXPECT_TRUE(g_fake_installer.updt_held_in_find) << "the package check runs under updtlock.lck";
  EXPECT_EQ(DoAuthE(&data), 0);
  EXPECT_FALSE(data.pvExHandle);
  EXPECT_FALSE(data.fLockCID);
  EXPECT_EQ(home_.Read("args.txt"), "3#4 \"some.cfg\" 0001234567\n");
  EXPECT_TRUE(home_.LockFiles().empty());
}

TEST_F(LauncherTest, StartedLineShowsTheCommandLineAsGiven) {
  const std::string log = home_.Path() + "desk.log";
  GlobalLogTo to(log);
  poGSLog->SetLevel(100);
  VeltaSGlData_tag data;
  UnnamedPipes pipes;
  ASSERT_EQ(Launch(data, "0001234567", pipes), 0);
  DoAuthE(&data);
  const std::string handle = pipes.Export();
  const std::string text = home_.Read("desk.log");
  EXPECT_NE(text.find(" : [VeltaS] Cmd: " + home_.Bin() + "[MonoS] " + handle +
                      " \"some.cfg\" 0001234567\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" : [VeltaS] Started: " + home_.Bin() + "kiv_vm " + handle +
                      " \"some.cfg\" 0001234567 <Handle: 0x"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("3#4"), std::string::npos) << text;
}

TEST_F(LauncherTest, DashHandleStartsTheProxyWithoutPipes) {
  Program("#!/bin/sh\nlog=\"$(dirname \"$0\")/../args.txt\"\necho \"$@\" >> \"$log\"\n"
          "[ -e /proc/self/fd/3 ] && echo fd3 >> \"$log\"\n"
          "[ -e /proc/self/fd/4 ] && echo fd4 >> \"$log\"\n"
          "[ -e /proc/self/fd/5 ] && echo fd5 >> \"$log\"\nexit 0\n");
  // Descriptors 3 and 4 of the launcher's process are open (not close-on-exec) and must not
  // reach the proxy.
  const int keep3 = fcntl(3, F_GETFD) == -1 ? open("/dev/null", O_RDONLY) : -1;
  const int keep4 = fcntl(4, F_GETFD) == -1 ? open("/dev/null", O_RDONLY) : -1;
  VeltaSGlData_tag data;
  std::string tag = home_.Bin() + "[MonoS]";
  std::string handle = "-";
  std::string path = "\"some.cfg\"";
  std::string id = "0001234567";
  char* argv[] = {&tag[0], &handle[0], &path[0], &id[0], nullptr};
  EXPECT_EQ(MonoS(4, argv, &data), 0);
  EXPECT_TRUE(data.fLockCID);
  DoAuthE(&data);
  if (keep3 >= 0) close(keep3);
  if (keep4 >= 0) close(keep4);
  EXPECT_EQ(home_.Read("args.txt"), "- \"some.cfg\" 0001234567\nfd5\n");
  EXPECT_TRUE(home_.LockFiles().empty());
}

// The home on a full disk: every lock file is made, none can take its text. The locks are
// taken all the same and the proxy starts at once, not after the launch window.
TEST_F(LauncherTest, HomeOnAFullDiskStillStartsTheProxy) {
  TempDir mount;
  const std::string log = home_.Path() + "desk.log";
  const int result = InPrivateTmpfs(mount.path(), "size=256k", [&](const std::string& fs) {
    const std::string bin = fs + "/bin/";
    if (mkdir(bin.c_str(), 0755) != 0) return 9;
    {
      std::ofstream(bin + "kiv_vm") << "#!/bin/sh\nexit 0\n";
    }
    if (chmod((bin + "kiv_vm").c_str(), 0755) != 0) return 9;
    GlobalLogTo to(log);
    poGSLog->SetLevel(100);
    if (!FillUp(fs)) return 10;
    VeltaSGlData_tag data;
    UnnamedPipes pipes;
    if (LaunchFrom(bin, data, "0001234567", pipes, 60000) != 0) return 11;
    if (!data.fLockCID || !isflock((fs + "/cid1234567.lck").c_str())) return 12;
    DoAuthE(&data);
    for (const char* name : {"/mainlock.lck", "/updtlock.lck", "/cid1234567.lck"}) {
      if (access((fs + name).c_str(), F_OK) == 0) return 13;
    }
    return 0;
  });
  if (result == kNoPrivateTmpfs) GTEST_SKIP() << "no private tmpfs (not root?)";
  EXPECT_EQ(result, 0);
  const std::string text = home_.Read("desk.log");
  for (const char* name : {"mainlock.lck", "updtlock.lck", "cid1234567.lck"}) {
    EXPECT_NE(text.find(std::string(" : [VeltaS] Lock ") + mount.path() + "/" + name +
                        " held without its process id: No space left on device\r\n"),
              std::string::npos)
        << name << "\n" << text;
  }
}

TEST_F(LauncherTest, ProgramThatCannotStartGivesMinusFourAndHoldsNothing) {
  std::filesystem::remove(home_.Bin() + "kiv_vm");
  VeltaSGlData_tag data;
  UnnamedPipes pipes;
  EXPECT_EQ(Launch(data, "0001234567", pipes), -4);
  EXPECT_FALSE(data.pvExHandle);
  EXPECT_FALSE(data.fLockCID);
  EXPECT_TRUE(home_.LockFiles().empty());
}

TEST_F(LauncherTest, BadArgumentsStartNothing) {
  VeltaSGlData_tag data;
  UnnamedPipes pipes;
  EXPECT_EQ(Launch(data, "../x", pipes), -1);
  EXPECT_EQ(Launch(data, "", pipes), -1);
  std::string tag = home_.Bin() + "[MonoS]";
  std::string handle = "8#";
  std::string path = "-";
  std::string id = "1";
  char* argv[] = {&tag[0], &handle[0], &path[0], &id[0], nullptr};
  EXPECT_EQ(MonoS(4, argv, &data), -4);
  EXPECT_EQ(MonoS(3, argv, &data), -1);
  EXPECT_FALSE(home_.Exists("args.txt"));
  EXPECT_TRUE(home_.LockFiles().empty());
}

TEST_F(LauncherTest, WindowClosesWhenTheMainLockCannotBeMade) {
  std::filesystem::create_directory(home_.Path() + "mainlock.lck");
  GlobalLogTo to(home_.Path() + "desk.log");
  VeltaSGlData_tag data;
  UnnamedPipes pipes;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Launch(data, "0001234567", pipes, 300), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
  EXPECT_FALSE(home_.Exists("args.txt"));
  EXPECT_FALSE(home_.Exists("updtlock.lck"));
  // The line names the lock that could not be had, and why.
  EXPECT_NE(home_.Read("desk.log").find("[VeltaS] No lock within 300 ms: " + home_.Path() +
                                        "mainlock.lck: Is a directory\r\n"),
            std::string::npos)
      << home_.Read("desk.log");
}

TEST_F(LauncherTest, WindowClosesWhenTheUpdateLockCannotBeMade) {
  std::filesystem::create_directory(home_.Path() + "updtlock.lck");
  GlobalLogTo to(home_.Path() + "desk.log");
  VeltaSGlData_tag data;
  UnnamedPipes pipes;
  EXPECT_EQ(Launch(data, "0001234567", pipes, 300), 1);
  EXPECT_FALSE(home_.Exists("args.txt"));
  EXPECT_FALSE(home_.Exists("mainlock.lck"));
  EXPECT_NE(home_.Read("desk.log").find("[VeltaS] No lock within 300 ms: " + home_.Path() +
                                        "updtlock.lck: Is a directory\r\n"),
            std::string::npos)
      << home_.Read("desk.log");
}

TEST_F(LauncherTest, NeverHoldsTheMainLockWhileWaitingForTheUpdateLock) {
  // An installer holds updtlock.lck and, to hand it to the updater, needs mainlock.lck.
  const std::string main_lock = home_.Path() + "mainlock.lck";
  const std::string updt_lock = home_.Path() + "updtlock.lck";
  ASSERT_EQ(putflock(updt_lock.c_str()), 0);
  VeltaSGlData_tag data;
  UnnamedPipes pipes;
  auto launched =
      std::async(std::launch::async, [&] { return Launch(data, "1", pipes, 60000); });
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(launched.wait_for(milliseconds(0)), std::future_status::timeout)
      << "the launcher waits while updtlock.lck is held, within its window";
  // The hand-over: mainlock.lck must be free to take (bounded, so a fault fails, not hangs).
  const bool main_free = cashdesk_test::WaitFor([&] { return !isflock(main_lock.c_str()); },
                                                milliseconds(5000));
  EXPECT_TRUE(main_free);
  const bool main_taken = main_free && putflock(main_lock.c_str()) == 0;
  EXPECT_EQ(main_taken, main_free);
  remflock(updt_lock.c_str());
  if (main_taken) remflock(main_lock.c_str());
  ASSERT_EQ(launched.wait_for(milliseconds(20000)), std::future_status::ready);
  EXPECT_EQ(launched.get(), 0);
  DoAuthE(&data);
  EXPECT_TRUE(home_.LockFiles().empty());
}

// Another process keeps mainlock.lck or updtlock.lck (an installation, or a hung holder): the
// launch fails once its window has closed, as when the locks cannot be made, instead of
// waiting for as long as the holder keeps it.
TEST_F(LauncherTest, LockHeldByAnotherProcessFailsTheLaunchWhenTheWindowCloses) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  for (const char* held : {"updtlock.lck", "mainlock.lck"}) {
    SCOPED_TRACE(held);
    OutsideFlock holder;
    ASSERT_TRUE(holder.Start(home_.Path() + held));
    GlobalLogTo to(home_.Path() + "desk.log");
    VeltaSGlData_tag data;
    UnnamedPipes pipes;
    const auto start = std::chrono::steady_clock::now();
    auto launched = std::async(std::launch::async,
                               [&] { return Launch(data, "0001234567", pipes, 300); });
    const bool ended = launched.wait_for(milliseconds(20000)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the launcher waits for the lock past its window";
    holder.Release();  // lets a launcher that still waits go, so that the test ends
    EXPECT_EQ(launched.get(), ended ? 1 : 0);
    if (!ended) continue;
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
    EXPECT_FALSE(data.pvExHandle);
    EXPECT_FALSE(home_.Exists("args.txt"));
    for (const char* name : {"mainlock.lck", "updtlock.lck"}) {
      EXPECT_FALSE(isflock((home_.Path() + name).c_str())) << name << " is left held";
    }
    EXPECT_FALSE(home_.Exists("cid1234567.lck"));
    EXPECT_NE(home_.Read("desk.log").find("[VeltaS] No lock within 300 ms: " + home_.Path() +
                                          held + ": still held by another holder\r\n"),
              std::string::npos)
        << home_.Read("desk.log");
    std::filesystem::remove(home_.Path() + "desk.log");
  }
}

TEST_F(LauncherTest, SameTerminalWaitsForTheRunningOperation) {
  VeltaSGlData_tag first;
  UnnamedPipes first_pipes;
  ASSERT_EQ(Launch(first, "0001234567", first_pipes), 0);
  VeltaSGlData_tag second;
  UnnamedPipes second_pipes;
  ASSERT_TRUE(second_pipes.Open());
  auto launched =
      std::async(std::launch::async, [&] { return Launch(second, "1234567", second_pipes); });
  EXPECT_EQ(launched.wait_for(milliseconds(500)), std::future_status::timeout);
  DoAuthE(&first);
  ASSERT_EQ(launched.wait_for(milliseconds(20000)), std::future_status::ready);
  EXPECT_EQ(launched.get(), 0);
  DoAuthE(&second);
  EXPECT_TRUE(home_.LockFiles().empty());
}

TEST_F(LauncherTest, OtherTerminalsStartWhileOneRuns) {
  VeltaSGlData_tag first;
  UnnamedPipes first_pipes;
  ASSERT_EQ(Launch(first, "0001234567", first_pipes), 0);
  VeltaSGlData_tag second;
  UnnamedPipes second_pipes;
  ASSERT_TRUE(second_pipes.Open());
  auto launched =
      std::async(std::launch::async, [&] { return Launch(second, "0007654321", second_pipes); });
  ASSERT_EQ(launched.wait_for(milliseconds(20000)), std::future_status::ready);
  EXPECT_EQ(launched.get(), 0);
  DoAuthE(&second);
  DoAuthE(&first);
}

TEST_F(LauncherTest, WaitingPackageIsInstalledFirstThenTheProxyStarts) {
  g_fake_installer.packages = 1;
  VeltaSGlData_tag data;
  UnnamedPipes pipes;
  EXPECT_EQ(Launch(data, "0001234567", pipes), 0);
  EXPECT_EQ(g_fake_installer.unpack_calls, 1);
  EXPECT_EQ(g_fake_installer.find_calls, 2) << "the launcher starts over after an installation";
  DoAuthE(&data);
  EXPECT_TRUE(home_.LockFiles().empty());
}

// Another terminal works: waiting for it holding updtlock.lck would refuse every terminal, so
// the package is left for a later launch and this operation runs.
TEST_F(LauncherTest, WaitingPackageWithOtherTerminalsAtWorkIsLeftAndTheProxyStarts) {
  g_fake_installer.packages = 1;
  g_fake_installer.others_held = 1;
  GlobalLogTo to(home_.Path() + "desk.log");
  VeltaSGlData_tag data;
  UnnamedPipes pipes;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Launch(data, "0001234567", pipes, 60000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(30000))
      << "nothing is waited for";
  EXPECT_EQ(g_fake_installer.unpack_calls, 0);
  EXPECT_TRUE(data.pvExHandle);
  EXPECT_FALSE(data.fUpdImp) << "the installation is left, not forced";
  DoAuthE(&data);
  EXPECT_EQ(home_.Read("args.txt"), "3#4 \"some.cfg\" 0001234567\n");
  EXPECT_NE(home_.Read("desk.log").find("[VeltaS] Update left for a later launch: 1 terminal "
                                        "lock(s) held"),
            std::string::npos)
      << home_.Read("desk.log");
  EXPECT_TRUE(home_.LockFiles().empty());
}

// The terminal's own lock, held by another process's operation (a proxy that outlived its
// cash desk, or another cash desk of this terminal): the launcher waits for it holding neither
// mainlock.lck nor updtlock.lck, so other terminals start meanwhile; it starts once the lock is
// free, or gives kLaunchTerminalBusy after oCIdWaitMs.
TEST_F(LauncherTest, OwnTerminalsLockHeldElsewhereIsWaitedForHoldingNothingAndBounded) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  struct Case {
    const char* name;
    bool release;      // the other operation ends while the launcher waits
    tTicks wait_ms;    // oCIdWaitMs
    int result;
    const char* line;  // how the log says the wait ended
  } cases[] = {
      {"OtherOperationEnds", true, 120000, 0, "[VeltaS] Terminal's lock free after "},
      {"OtherOperationOutlastsTheWait", false, 1000, kLaunchTerminalBusy,
       "[VeltaS] Terminal's lock still held after "},
  };
  const std::string lock = home_.Path() + "cid1234567.lck";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_.Path() + "desk.log");
    std::filesystem::remove(home_.Path() + "args.txt");
    OutsideFlock other;
    ASSERT_TRUE(other.Start(lock));
    GlobalLogTo to(home_.Path() + "desk.log");
    poGSLog->SetLevel(100);
    VeltaSGlData_tag data;
    data.oCIdWaitMs = c.wait_ms;
    UnnamedPipes pipes;
    ASSERT_TRUE(pipes.Open());
    const auto start = std::chrono::steady_clock::now();
    auto launched = std::async(std::launch::async,
                               [&] { return Launch(data, "0001234567", pipes, 300); });
    const bool waiting = cashdesk_test::WaitFor(
        [&] {
          return home_.Read("desk.log").find("[VeltaS] Wait for the terminal's lock, held by "
                                             "another operation: " + lock) != std::string::npos;
        },
        milliseconds(20000));
    EXPECT_TRUE(waiting) << home_.Read("desk.log");
    if (waiting && c.release) {
      // Meanwhile, nothing of the launcher's keeps another terminal out, however short its
      // window.
      EXPECT_FALSE(isflock((home_.Path() + "updtlock.lck").c_str()));
      EXPECT_FALSE(isflock((home_.Path() + "mainlock.lck").c_str()));
      VeltaSGlData_tag another;
      UnnamedPipes another_pipes;
      EXPECT_EQ(Launch(another, "0007654321", another_pipes, 300), 0);
      DoAuthE(&another);
      EXPECT_EQ(launched.wait_for(milliseconds(0)), std::future_status::timeout);
    }
    if (c.release) other.Release();
    const bool ended = launched.wait_for(milliseconds(60000)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the launcher waits past its bound";
    other.Release();  // lets a launcher that still waits go, so that the test ends
    EXPECT_EQ(launched.get(), ended ? c.result : 0);
    if (!c.release) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(c.wait_ms));
      EXPECT_FALSE(data.pvExHandle);
      EXPECT_FALSE(data.fLockCID);
    }
    EXPECT_NE(home_.Read("desk.log").find(c.line), std::string::npos) << home_.Read("desk.log");
    DoAuthE(&data);
    EXPECT_EQ(home_.Read("args.txt").find("0001234567") != std::string::npos, c.release);
    EXPECT_FALSE(isflock(lock.c_str())) << "nothing is left held";
    // flock(1) leaves its file behind; the launcher's own are gone.
    std::filesystem::remove(lock);
    EXPECT_TRUE(home_.LockFiles().empty());
  }
}

TEST_F(LauncherTest, DestructorWaitsForTheProxyAndReleasesTheLock) {
  Program("#!/bin/sh\nsleep 0.3\nexit 0\n");
  UnnamedPipes pipes;
  {
    VeltaSGlData_tag data;
    ASSERT_EQ(Launch(data, "0001234567", pipes), 0);
  }
  EXPECT_TRUE(home_.LockFiles().empty());
}

// ---------------------------------------------------------------------------- a desk dies

// launcher_desk (a cash desk reduced to its launcher) as a process with its standard input
// and output on pipes of the test.
class DeskProcess {
 public:
  DeskProcess(const std::string& bin, const std::string& tid) {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string program = KIV_LAUNCHER_DESK;
    std::string dir = bin;
    std::string id = tid;
    char* argv[] = {&program[0], &dir[0], &id[0], nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    feed_ = in[1];
    reply_ = out[0];
  }
  ~DeskProcess() {
    if (feed_ >= 0) close(feed_);
    if (reply_ >= 0) close(reply_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  DeskProcess(const DeskProcess&) = delete;
  DeskProcess& operator=(const DeskProcess&) = delete;

  // The launcher's line "<result> <proxy pid>"; false when none came within limit.
  bool Started(int* result, pid_t* proxy, milliseconds limit = milliseconds(20000)) {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{reply_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
      char chunk[64];
      const ssize_t n = read(reply_, chunk, sizeof(chunk));
      if (n <= 0) return false;
      line.append(chunk, static_cast<size_t>(n));
    }
    *result = std::atoi(line.c_str());
    *proxy = static_cast<pid_t>(std::atoi(line.c_str() + line.find(' ')));
    return true;
  }
  // Kills the desk at once: it releases nothing itself.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int feed_ = -1;
  int reply_ = -1;
};

// Waits up to limit for pid, a child of this process, to end and reaps it.
bool Reaped(pid_t pid, milliseconds limit = milliseconds(20000)) {
  return cashdesk_test::WaitFor([pid] { return waitpid(pid, nullptr, WNOHANG) == pid; }, limit);
}

std::string LinkOf(const std::string& path) {
  char target[4096];
  const ssize_t n = readlink(path.c_str(), target, sizeof(target));
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The orphaned proxy comes to this process, so that its end can be waited for and nothing is
// left behind.
class OrphanedProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    g_fake_installer.Reset();
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }
  void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

  TestHome home_;  // bin/kiv_vm is the proxy stand-in
};

TEST_F(OrphanedProxyTest, ProxyOfAKilledDeskHoldsTheTerminalUntilItEnds) {
  // The first proxy works until the test lets it go; the second ends at once.
  home_.Scenario(R"([[{"wait_file": "release", "timeout_ms": 120000}], []])");
  const std::string lock = home_.Path() + "cid1234567.lck";
  DeskProcess desk(home_.Bin(), "0001234567");
  int result = 99;
  pid_t proxy = 0;
  ASSERT_TRUE(desk.Started(&result, &proxy));
  ASSERT_EQ(result, 0);
  ASSERT_GT(proxy, 0);
  EXPECT_EQ(LinkOf("/proc/" + std::to_string(proxy) + "/fd/5"), lock)
      << "the proxy keeps a descriptor of the terminal's lock file";

  desk.Kill();
  EXPECT_TRUE(home_.Exists("cid1234567.lck")) << "a killed desk removes nothing";
  EXPECT_TRUE(isflock(lock.c_str())) << "the orphaned proxy still holds the terminal";
  EXPECT_EQ(kill(proxy, 0), 0);

  VeltaSGlData_tag second;
  UnnamedPipes pipes;
  ASSERT_TRUE(pipes.Open());
  auto launched = std::async(std::launch::async,
                             [&] { return LaunchFrom(home_.Bin(), second, "0001234567", pipes); });
  EXPECT_EQ(launched.wait_for(milliseconds(500)), std::future_status::timeout)
      << "the second operation waits for the orphaned proxy";
  EXPECT_TRUE(isflock(lock.c_str()));

  home_.Write("release", "");
  EXPECT_TRUE(Reaped(proxy));
  ASSERT_EQ(launched.wait_for(milliseconds(20000)), std::future_status::ready);
  EXPECT_EQ(launched.get(), 0) << "the file the killed desk left behind does not block";
  EXPECT_TRUE(second.fLockCID);
  DoAuthE(&second);
  EXPECT_TRUE(home_.LockFiles().empty());

  // The second proxy started only after the first had ended.
  std::vector<std::string> order;
  for (const auto& e : home_.Events()) {
    if (e.event == "start" || e.event == "end") order.push_back(std::to_string(e.run) + e.event);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"0start", "0end", "1start", "1end"}));
}

// ---------------------------------------------------------------------------- a desk forks

class ForkedDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    g_fake_installer.Reset();
    // The proxy works until the test lets it go.
    home_.Scenario(R"([[{"wait_file": "release", "timeout_ms": 120000}]])");
  }

  TestHome home_;  // bin/kiv_vm is the proxy stand-in
};

// A child the cash desk forks (for a printer, a helper) ends its copy of the launcher's state
// on its way out: exit() runs a static state's destructor, an atexit handler may end a
// session. The proxy and the terminal's lock stay with the parent, whose own end afterwards
// still waits for the proxy, reaps it and releases the lock.
TEST_F(ForkedDeskTest, ChildLeavesTheProxyAndTheTerminalsLockToTheParent) {
  struct Case {
    const char* name;
    void (*end)(std::unique_ptr<VeltaSGlData_tag>& state);
  } cases[] = {
      {"DoAuthE", [](std::unique_ptr<VeltaSGlData_tag>& d) { DoAuthE(d.get()); }},
      {"EndProxyNowThenDoAuthE",
       [](std::unique_ptr<VeltaSGlData_tag>& d) {
         EndProxyNow(d.get());
         DoAuthE(d.get());
       }},
      {"StateDestroyed", [](std::unique_ptr<VeltaSGlData_tag>& d) { d.reset(); }},
  };
  const std::string lock = home_.Path() + "cid1234567.lck";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_.Path() + "release");
    std::filesystem::remove(home_.Path() + "desk.log");
    GlobalLogTo to(home_.Path() + "desk.log");
    poGSLog->SetLevel(100);
    auto data = std::make_unique<VeltaSGlData_tag>();
    UnnamedPipes pipes;
    ASSERT_EQ(LaunchFrom(home_.Bin(), *data, "0001234567", pipes), 0);
    const pid_t proxy = data->pvExHandle->Pid();

    EXPECT_EQ(ExitStatusWithin(60000,
                               [&] {
                                 c.end(data);
                                 return 0;
                               }),
              0);
    EXPECT_TRUE(home_.Exists("cid1234567.lck")) << "the child removed the parent's lock file";
    EXPECT_TRUE(isflock(lock.c_str())) << "the terminal is no longer held";
    const char state = ProcState(proxy);
    EXPECT_TRUE(state != '?' && state != 'Z') << "the proxy still runs: " << state;
    const std::string left = " : [VeltaS] Left to process " + std::to_string(getpid()) +
                             ", which started them: proxy " + std::to_string(proxy) + " lock " +
                             lock + "\r\n";
    EXPECT_NE(home_.Read("desk.log").find(left), std::string::npos) << home_.Read("desk.log");

    home_.Write("release", "");
    EXPECT_EQ(DoAuthE(data.get()), 0);
    EXPECT_EQ(ProcState(proxy), '?') << "waited for and reaped by the parent";
    EXPECT_FALSE(data->fLockCID);
    EXPECT_TRUE(home_.LockFiles().empty());
  }
}

TEST_F(OrphanedProxyTest, DeskThatEndsNormallyReleasesAfterItsProxy) {
  home_.Scenario(R"([[{"wait_file": "release", "timeout_ms": 120000}]])");
  const std::string lock = home_.Path() + "cid1234567.lck";
  pid_t proxy = 0;
  {
    DeskProcess desk(home_.Bin(), "1234567");
    int result = 99;
    ASSERT_TRUE(desk.Started(&result, &proxy));
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(isflock(lock.c_str()));
    home_.Write("release", "");
    // Closing its input lets the desk end the operation: it waits for the proxy, then
    // releases and removes the lock file.
  }
  EXPECT_FALSE(home_.Exists("cid1234567.lck"));
  EXPECT_EQ(home_.Runs(), 1);
}

}  // namespace
