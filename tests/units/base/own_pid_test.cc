#include "units/base/own_pid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(OwnPid, IsTheProcessId) { EXPECT_EQ(OwnPid(), getpid()); }

// A child made by fork() must not sign its lines with its parent's id.
TEST(OwnPid, ChildOfForkAsksAgain) {
  ASSERT_EQ(OwnPid(), getpid());  // known to the parent before the fork
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(OwnPid() == getpid() && OwnPid() != getppid() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
