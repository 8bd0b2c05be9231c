// The started proxy process: ending it with its group, and seeing it ended; also when the cash
// desk ignores SIGCHLD or reaps its children itself. A child forked from the cash desk leaves it
// to its starter.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cashdesk/cashdesk_test_util.h"
#include "cashdesk/launcher/launcher.h"
#include "testutil/proc_children.h"
#include "units/files/flock_helpers.h"

namespace {

using kiv_test::ProcState;

struct DeskCase {
  const char* name;
  bool ignore_sigchld;  // the cash desk ignores SIGCHLD
  bool reaped_here;     // the cash desk's own wait reaps the proxy first
};

class ProxyProcessEndTest : public ::testing::TestWithParam<DeskCase> {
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

bool Gone(pid_t pid) {
  const char state = ProcState(pid);
  return state == '?' || state == 'Z';
}

// The group's other member, the shell's child, once the shell has started it; -1 when it
// never did.
pid_t ChildOf(pid_t pid) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  pid_t child = -1;
  cashdesk_test::WaitFor([&] {
    std::ifstream in(path);
    return static_cast<bool>(in >> child);
  });
  return child;
}

TEST_P(ProxyProcessEndTest, EndsItAndItsGroup) {
  // A child of its own (in its group) that keeps running too.
  auto proxy = Start({"/bin/sh", "-c", "sleep 60 & wait"});
  ASSERT_TRUE(proxy);
  const pid_t pid = proxy->Pid();
  const pid_t child = ChildOf(pid);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(proxy->HasEnded());
  EXPECT_FALSE(proxy->WaitFor(0));
  if (GetParam().reaped_here) {
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(proxy->HasEnded()) << "reaped by the desk: ended";
  }
  EXPECT_TRUE(proxy->End());
  EXPECT_TRUE(proxy->HasEnded());
  EXPECT_TRUE(Gone(pid));
  if (!GetParam().reaped_here) {
    EXPECT_TRUE(cashdesk_test::WaitFor([&] { return Gone(child); })) << "its group went too";
  } else {
    kill(child, SIGKILL);
  }
}

TEST_P(ProxyProcessEndTest, EndedProcessIsSeenEndedAndReaped) {
  auto proxy = Start({"/bin/true"});
  ASSERT_TRUE(proxy);
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return proxy->HasEnded(); }));
  EXPECT_TRUE(proxy->WaitFor(0));
  EXPECT_TRUE(proxy->End()) << "nothing left to end";
  EXPECT_TRUE(Gone(proxy->Pid()));
}

INSTANTIATE_TEST_SUITE_P(Desks, ProxyProcessEndTest,
                         ::testing::Values(DeskCase{"Plain", false, false},
                                           DeskCase{"SigchldIgnored", true, false},
                                           DeskCase{"ReapedByTheDesk", false, true}),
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
