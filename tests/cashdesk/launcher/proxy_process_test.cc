// The started proxy process: stopping it (with its group) so that its pipe can be looked at,
// and letting it go on; also when the cash desk ignores SIGCHLD or waits for its children
// itself. A child forked from the cash desk leaves it to its starter.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cashdesk/cashdesk_test_util.h"
#include "cashdesk/launcher/launcher.h"
#include "testutil/proc_children.h"
#include "units/files/flock_helpers.h"

namespace {

using kiv_test::ProcState;

struct StopCase {
  const char* name;
  bool ignore_sigchld;  // the cash desk ignores SIGCHLD
  bool waited_here;     // the cash desk's own wait takes the stop report first
};

class ProxyProcessStopTest : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    if (GetParam().ignore_sigchld) old_ = signal(SIGCHLD, SIG_IGN);
    lock_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock_, 0);
  }
  void TearDown() override {
    close(lock_);
    if (GetParam().ignore_sigchld) signal(SIGCHLD, old_);
  }
  std::unique_ptr<ProxyProcess> Start(const std::vector<tString>& argv) {
    return ProxyProcess::Start(argv, -1, -1, lock_);
  }

  int lock_ = -1;
  sighandler_t old_ = SIG_DFL;
};

TEST_P(ProxyProcessStopTest, StopsAndGoesOn) {
  // A child of its own (in its group) that keeps running too.
  auto proxy = Start({"/bin/sh", "-c", "sleep 60 & wait"});
  ASSERT_TRUE(proxy);
  const pid_t pid = proxy->Pid();
  ASSERT_TRUE(proxy->Stop(20000));
  EXPECT_EQ(ProcState(pid), 'T');
  if (GetParam().waited_here && !GetParam().ignore_sigchld) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
  }
  EXPECT_TRUE(proxy->Stop(20000)) << "seen stopped again";
  EXPECT_FALSE(proxy->HasEnded());
  proxy->Resume();
  EXPECT_TRUE(cashdesk_test::WaitFor([&] { return ProcState(pid) != 'T'; }));
  EXPECT_FALSE(proxy->WaitFor(0));
  EXPECT_TRUE(proxy->End());
  EXPECT_TRUE(cashdesk_test::WaitFor([&] {
    const char state = ProcState(pid);
    return state == '?' || state == 'Z';
  }));
}

TEST_P(ProxyProcessStopTest, EndedProcessCountsAsStopped) {
  auto proxy = Start({"/bin/true"});
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return proxy->HasEnded(); }));
  EXPECT_TRUE(proxy->Stop(0));
  proxy->Resume();
  EXPECT_TRUE(proxy->WaitFor(0));
}

INSTANTIATE_TEST_SUITE_P(Desks, ProxyProcessStopTest,
                         ::testing::Values(StopCase{"Plain", false, false},
                                           StopCase{"SigchldIgnored", true, false},
                                           StopCase{"StopReportTakenByTheDesk", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A child the cash desk forks has a copy of the handle: the proxy is not its child, and
// nothing it does with the copy may pass for the proxy's end, signal it or reap it.
TEST(ProxyProcessForkTest, ForkedCopyLeavesTheProxyToItsStarter) {
  struct Case {
    const char* name;
    int (*use)(std::unique_ptr<ProxyProcess>& copy);  // 0 as expected
  } cases[] = {
      {"Looks",
       [](std::unique_ptr<ProxyProcess>& p) { return p->WaitFor(0) || p->HasEnded() ? 1 : 0; }},
      {"Ends", [](std::unique_ptr<ProxyProcess>& p) { return p->End() ? 1 : 0; }},
      {"Destroys",
       [](std::unique_ptr<ProxyProcess>& p) {
         p.reset();
         return 0;
       }},
  };
  const int lock = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = ProxyProcess::Start({"/bin/sleep", "120"}, -1, -1, lock);
    ASSERT_TRUE(proxy);
    const pid_t pid = proxy->Pid();
    EXPECT_EQ(ExitStatusWithin(20000, [&] { return c.use(proxy); }), 0);
    const char state = ProcState(pid);
    EXPECT_TRUE(state != '?' && state != 'Z') << "the proxy still runs: " << state;
    // Its starter's own end is as ever: it ends and reaps it.
    EXPECT_FALSE(proxy->HasEnded());
    EXPECT_TRUE(proxy->End());
    EXPECT_EQ(ProcState(pid), '?');
  }
  close(lock);
}

}  // namespace
