// kiv_vm's flavour of the logger: the same lines, but open never rotates.
#include "gtest/gtest.h"
#include "log/log_test_util.h"
#include "log/slogger.h"
#include "log/terminal_job.h"

namespace {

TEST(SLoggerProxyTest, OversizedLogIsNeverRotated) {
  TempDir dir;
  std::string live = dir / "kiv_comm.log";
  WriteFile(live, std::string(500, 'a'));
  {
    SLogger log((dir / "unused.log").c_str(), false);
    log.SetMaxSize(0);
    log.open(live.c_str(), false);
    log.Write(1, "appended");
  }
  EXPECT_FALSE(Exists(dir / "kiv_com2.log"));
  EXPECT_EQ(ReadFile(live).substr(0, 500), std::string(500, 'a'));
  EXPECT_NE(ReadFile(live).find("appended\r\n"), std::string::npos);
}

// kiv_vm runs in a process group of its own, so on the cash desk's terminal it is a background
// writer. With TOSTOP set its lines still go to the terminal and never stop it, whatever it
// does with SIGTTOU itself.
TEST(SLoggerProxyTest, TerminalInTheBackgroundUnderTostopNeverStopsTheLine) {
  const struct {
    const char* name;
    StopSignal signal;
  } cases[] = {{"Default", StopSignal::kDefault},
               {"Ignored", StopSignal::kIgnored},
               {"Blocked", StopSignal::kBlocked}};
  TempDir dir;
  for (const auto& c : cases) {
    std::string shown;
    EXPECT_EQ(LogFromTheBackground(dir.path(), c.signal, &shown), BackgroundEnd::kExited) << c.name;
    EXPECT_NE(shown.find(" : [Background] line\r\n"), std::string::npos) << c.name << ": " << shown;
  }
}

}  // namespace
