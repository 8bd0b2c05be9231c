// kiv_vm's flavour of the logger: the same lines, but open never rotates.
#include "gtest/gtest.h"
#include "log/log_test_util.h"
#include "log/slogger.h"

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

}  // namespace
