// Sessions of two terminals driven from two threads at once, as a cash desk with two
// terminals may do; run under ThreadSanitizer too.
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cashdesk/cashdesk_test_util.h"
#include "cashdesk/session/session.h"

namespace {

using cashdesk_test::Msg;
using cashdesk_test::TestHome;

TEST(SessionThreadsTest, TwoTerminalsInTwoThreads) {
  TestHome home;
  ASSERT_TRUE(home.ok());
  home.Write("eftpos.cfg", "[COMMON]\nDefaultOkTimeout=0\nDefaultNOkTimeout=0\n");
  home.Write("standin.json", R"({"by_wid": {"10": [{"sleep_ms": 200}, {"send": {"wid": "50"}},)"
                             R"( {"close": "#0"}]}})");
  tVeltaSOptions options;
  options.oOwnDir = home.Bin();
  // Sessions are made on one thread (eftp_create sets the environment), then used apart.
  void* sessions[2] = {new VeltaSMan(nullptr, options), new VeltaSMan(nullptr, options)};
  const std::string tids[2] = {"0000000001", "0000000002"};
  int results[2][3] = {{-1, -1, -1}, {-1, -1, -1}};
  std::thread workers[2];
  for (int t = 0; t < 2; ++t) {
    workers[t] = std::thread([&, t] {
      for (int round = 0; round < 3; ++round) {
        char out[16384];
        std::string sale = Msg("10", tids[t], "000000000100");
        int r = VeltaSDo(sessions[t], &sale[0], out, nullptr, nullptr);
        if (r == 0 && std::string(out, 14) == Msg("50", tids[t], "")) {
          r = VeltaSDo(sessions[t], nullptr, out, nullptr, nullptr);
        }
        results[t][round] = r;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (int t = 0; t < 2; ++t) {
    for (int round = 0; round < 3; ++round) EXPECT_EQ(results[t][round], 9) << t << round;
    VeltaSDestroy(sessions[t]);
  }
  EXPECT_EQ(home.Runs(), 6);
  EXPECT_TRUE(home.LockFiles().empty());
}

}  // namespace
