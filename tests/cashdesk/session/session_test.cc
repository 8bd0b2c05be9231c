// The cash-desk session against the proxy stand-in: each test scripts the stand-in's pipe
// side, runs steps through the same entry as eftp_do and looks at the results, the answer
// buffer, what the stand-in received and the files left behind.
#include "cashdesk/session/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cashdesk/cashdesk_test_util.h"
#include "cashdesk/results/results.h"
#include "log/global_log_to.h"
#include "testutil/proc_children.h"

namespace {

using cashdesk_test::Hex;
using cashdesk_test::Msg;
using cashdesk_test::TestHome;

const std::string kTid = "0001234567";
const std::string kLoginScript =
    R"([{"hello": true}, {"read": true}, {"send": {"wid": "31"}}, {"close": "#0"}])";

// The cp1251 bytes of "XAЗавершено с ошибкой".
const std::string kXA1251 =
    "XA\xC7\xE0\xE2\xE5\xF0\xF8\xE5\xED\xEE \xF1 \xEE\xF8\xE8\xE1\xEA\xEE\xE9";

tVeltaSWaits Waits(tTicks hello_ms = 20000, tTicks answer_ms = 20000, tTicks launch_ms = 7000) {
  tVeltaSWaits w;
  w.ulHelloMs = w.ulHelloWallMs = hello_ms;
  w.ulAnswerMs = w.ulAnswerWallMs = answer_ms;
  w.ulLaunchMs = launch_ms;
  return w;
}

// A cash desk with one session on a test home.
class Desk {
 public:
  explicit Desk(const TestHome& home, const tVeltaSWaits& waits = Waits(),
                const char* config = "some.cfg") {
    tVeltaSOptions options;
    options.oOwnDir = home.Bin();
    options.oWaits = waits;
    session_ = new VeltaSMan(config, options);
    std::memset(out_, 0, sizeof(out_));
  }
  ~Desk() { VeltaSDestroy(session_); }
  // After the test destroyed the session itself.
  void Forget() { session_ = nullptr; }

  // A step with a request (or none); the answer buffer is used unless with_out is false.
  int Do(const std::string* request, bool with_out = true, FUN_IDLE idle = nullptr,
         void* data = nullptr) {
    std::string copy = request != nullptr ? *request : std::string();
    copy.resize(copy.size() + 16);  // room past the message, as a cash desk's buffer has
    return VeltaSDo(session_, request != nullptr ? &copy[0] : nullptr, with_out ? out_ : nullptr,
                    idle, data);
  }
  int Do(const std::string& request) { return Do(&request); }
  int Fetch() { return Do(nullptr); }

  // The message in the answer buffer, as long as its header says.
  std::string Out() const {
    char found = 0;
    const tLen len = EFTPParsDLen(reinterpret_cast<const tByte*>(out_ + 12), 2, &found);
    return std::string(out_, 14 + (found ? len : 0));
  }
  char* buffer() { return out_; }
  VeltaSMan* session() { return session_; }

 private:
  VeltaSMan* session_;
  char out_[16384];
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    // No pause between operations unless a test asks for one.
    home_.Write("eftpos.cfg", "[COMMON]\nDefaultOkTimeout=0\nDefaultNOkTimeout=0\n"
                              "TimeoutAfter-30-Ok=0\nTimeoutAfter-30-NOk=0\n");
  }
  void Config(const std::string& till) { home_.Write("veltamgl.cfg", till); }

  TestHome home_;
};

TEST_F(SessionTest, LoginRunsToItsClosingMessage) {
  home_.Scenario("[" + kLoginScript + "]");
  Desk desk(home_);
  const std::string login = Msg("30", kTid, "");
  ASSERT_EQ(desk.Do(login), 0);
  EXPECT_EQ(desk.Out(), Msg("31", kTid, ""));
  EXPECT_TRUE(desk.session()->Running());

  const std::string before = desk.Out();
  EXPECT_EQ(desk.Fetch(), 9);
  EXPECT_EQ(desk.Out(), before) << "the closing message is not handed out";
  EXPECT_FALSE(desk.session()->Running());

  ASSERT_EQ(home_.Blocks().size(), 1u);
  EXPECT_EQ(home_.Blocks()[0], login);
  EXPECT_TRUE(home_.LockFiles().empty()) << "every lock file is removed after the operation";
}

TEST_F(SessionTest, ProxyGetsItsArgumentsAsWordsWhateverThePathHolds) {
  home_.Scenario("[" + kLoginScript + "]");
  Desk desk(home_, Waits(), "my \"odd\" path.cfg 0000000099");
  ASSERT_EQ(desk.Do(Msg("30", kTid, "")), 0);
  ASSERT_EQ(desk.Fetch(), 9);
  const std::string start = home_.Events().at(0).line;
  EXPECT_NE(start.find(R"("argv": ["3#4", "\"my \"odd\" path.cfg 0000000099\"", "0001234567"])"),
            std::string::npos)
      << start;
}

TEST_F(SessionTest, ProxyHoldsTheTerminalLockAndNotTheSystemLocks) {
  home_.Scenario(
      R"([[{"hello": true}, {"read": true}, {"probe_locks": true}, {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("30", kTid, "")), 9);
  std::string locks;
  for (const auto& e : home_.Events()) {
    if (e.event == "locks") locks = e.line;
  }
  EXPECT_NE(locks.find(R"("cid1234567.lck": true)"), std::string::npos) << locks;
  EXPECT_NE(locks.find(R"("mainlock.lck": false)"), std::string::npos) << locks;
  EXPECT_NE(locks.find(R"("updtlock.lck": false)"), std::string::npos) << locks;
  EXPECT_TRUE(home_.LockFiles().empty());
}

TEST_F(SessionTest, AllZeroTerminalIdUsesLockFileCid0) {
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"probe_locks": true}, {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("30", "0000000000", "")), 9);
  bool seen = false;
  for (const auto& e : home_.Events()) {
    seen |= e.event == "locks" && e.line.find(R"("cid0.lck": true)") != std::string::npos;
  }
  EXPECT_TRUE(seen);
}

TEST_F(SessionTest, ProxyInheritsOnlyItsPipeEnds) {
  // A descriptor of the cash desk that is not close-on-exec must not reach the proxy.
  const int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ASSERT_EQ(dup2(stray, 77), 77);
  close(stray);
  home_.Scenario("[" + kLoginScript + "]");
  {
    Desk desk(home_);
    ASSERT_EQ(desk.Do(Msg("30", kTid, "")), 0);
    ASSERT_EQ(desk.Fetch(), 9);
  }
  close(77);
  std::string fds;
  for (const auto& e : home_.Events()) {
    if (e.event == "fds") fds = e.line;
  }
  // The "open" list alone: the record's other fields (the process id) may hold "77" too.
  const size_t open = fds.find("\"open\": [");
  ASSERT_NE(open, std::string::npos) << fds;
  const std::string open_list = fds.substr(open, fds.find(']', open) - open + 1);
  EXPECT_NE(open_list.find("[0, 1, 2, 3, 4"), std::string::npos) << fds;
  EXPECT_EQ(open_list.find(" 77"), std::string::npos) << fds;
}

struct ClosingCase {
  const char* closing;
  bool oldret;
  int result;
  const char* message_data;  // the data of the "5X" left in the buffer; nullptr: the last answer
};

class ClosingTest : public SessionTest, public ::testing::WithParamInterface<ClosingCase> {};

TEST_P(ClosingTest, EndsWithItsResult) {
  const ClosingCase& c = GetParam();
  Config(std::string("[TILL]\nCP=1251\nOLDRET=") + (c.oldret ? "true" : "false") + "\n");
  home_.Scenario(std::string(R"([[{"hello": true}, {"read": true}, {"send": {"wid": "50"}},)") +
                 R"( {"close": ")" + c.closing + R"("}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  EXPECT_EQ(desk.Out(), Msg("50", kTid, ""));
  EXPECT_EQ(desk.Fetch(), c.result);
  if (c.message_data == nullptr) {
    EXPECT_EQ(desk.Out(), Msg("50", kTid, ""));
  } else {
    EXPECT_EQ(desk.Out(), Msg("5X", kTid, c.message_data));
  }
  EXPECT_FALSE(desk.session()->Running());
}

INSTANTIATE_TEST_SUITE_P(
    Closings, ClosingTest,
    ::testing::Values(ClosingCase{"#0", false, 9, nullptr}, ClosingCase{"#0", true, 9, nullptr},
                      ClosingCase{"#1", false, 9, kXA1251.c_str()},
                      ClosingCase{"#2", false, 9, kXA1251.c_str()},
                      ClosingCase{"#1", true, 10, nullptr}, ClosingCase{"#2", true, 10, nullptr}));

TEST_F(SessionTest, EnglishResultMessagesOutsideCodePage1251) {
  Config("[TILL]\nCP=866\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"close": "#1"}]])");
  Desk desk(home_);
  EXPECT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 9);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "XAbad final"));
}

TEST_F(SessionTest, ProxyErrorAnswerGetsItsNationalText) {
  home_.Scenario(
      R"([[{"hello": true}, {"read": true},)"
      R"( {"send": {"wid": "5X", "tid": "", "data": "M1Communication with the terminal is not"}},)"
      R"( {"close": "#1"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  // "??????????" in an answer is replaced by the session's terminal id; M1 is rewritten.
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "M1\xCD\xE5\xF2 \xF1\xE2\xFF\xE7\xE8 \xF1 "
                                        "\xF2\xE5\xF0\xEC\xE8\xED\xE0\xEB\xEE\xEC"));
}

TEST_F(SessionTest, RequestWithinThePauseIsRefused) {
  home_.Write("eftpos.cfg", "[COMMON]\nTimeoutAfter-30-Ok=600\n");
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario("[" + kLoginScript + "]");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("30", kTid, "")), 0);
  ASSERT_EQ(desk.Fetch(), 9);
  EXPECT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 10);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "I3Timeout violation between inquiries from cash desk"));
  EXPECT_EQ(home_.Runs(), 1) << "no proxy for a refused request";
  // The refusal does not renew the pause's time stamp, but it is still in force.
  EXPECT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 10);
}

TEST_F(SessionTest, DirectoryInPlaceOfThePauseFileLeavesTheDefaultPauses) {
  // The INI reader would take the directory's size for a file's and ask for more memory than
  // there is: the file is refused as unreadable instead, and the defaults hold.
  std::filesystem::remove(home_.Path() + "eftpos.cfg");
  ASSERT_TRUE(std::filesystem::create_directory(home_.Path() + "eftpos.cfg"));
  home_.Scenario("[" + kLoginScript + "]");
  Desk desk(home_);
  EXPECT_EQ(desk.session()->Pause().lReqTOlimCok, 8);
  EXPECT_EQ(desk.session()->Pause().lReqTOlimCbad, 8);
  ASSERT_EQ(desk.Do(Msg("30", kTid, "")), 0);
  EXPECT_EQ(desk.Fetch(), 9);
}

TEST_F(SessionTest, RequestWithinThePauseGetsResultMessageByDefault) {
  home_.Write("eftpos.cfg", "[COMMON]\nTimeoutAfter-30-Ok=600\n");
  home_.Scenario("[" + kLoginScript + "]");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("30", kTid, "")), 0);
  ASSERT_EQ(desk.Fetch(), 9);
  EXPECT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 9);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, kXA1251));
}

TEST_F(SessionTest, BadEndPauseFollowsResultTen) {
  home_.Write("eftpos.cfg", "[COMMON]\nDefaultOkTimeout=0\nTimeoutAfter-10-NOk=600\n");
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"close": "#1"}], )" + kLoginScript +
                 "]");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 10);
  EXPECT_EQ(desk.session()->Pause().lReqTOlimW, 600);
  EXPECT_EQ(desk.Do(Msg("30", kTid, "")), 10);
  EXPECT_EQ(home_.Runs(), 1);
}

TEST_F(SessionTest, GoodEndWithoutPauseTakesTheNextRequestAtOnce) {
  home_.Scenario("[" + kLoginScript + "]");
  Desk desk(home_);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(desk.Do(Msg("30", kTid, "")), 0) << i;
    ASSERT_EQ(desk.Fetch(), 9) << i;
  }
  EXPECT_EQ(home_.Runs(), 3);
}

struct RefusalCase {
  const char* name;
  bool oldret;
  int result;
  const char* english;  // with CP 866
};

class RefusalTest : public SessionTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, NoRequestWhileIdle) {
  const RefusalCase& c = GetParam();
  Config(std::string("[TILL]\nCP=866\nOLDRET=") + (c.oldret ? "true" : "false") + "\n");
  Desk desk(home_);
  EXPECT_EQ(desk.Fetch(), c.result);
  if (!c.oldret) {
    EXPECT_EQ(desk.Out().substr(14), c.english);
  }
  EXPECT_EQ(home_.Runs(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusalTest,
                         ::testing::Values(RefusalCase{"default", false, 9,
                                                       "X4wrong param combination for current status"},
                                           RefusalCase{"oldret", true, 4, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, TerminalIdThatCouldNameAPathIsRefused) {
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario("[" + kLoginScript + "]");
  Desk desk(home_);
  for (const std::string& tid : {std::string("../../etc/"), std::string("00000 1234"),
                                std::string("??????????"), std::string("0000/12345"),
                                std::string("12345\n7890")}) {
    EXPECT_EQ(desk.Do(Msg("30", tid, "")), 4) << tid;
  }
  EXPECT_EQ(home_.Runs(), 0);
  EXPECT_TRUE(home_.LockFiles().empty());
}

TEST_F(SessionTest, AnotherTerminalDuringAnOperationIsRefusedAndTheOperationGoesOn) {
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(
      R"([[{"hello": true}, {"read": true}, {"send": {"wid": "50"}}, {"read": true},)"
      R"( {"send": {"wid": "60", "data": "0"}}, {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  EXPECT_EQ(desk.Do(Msg("52", "0000000042", "")), 5);
  EXPECT_TRUE(desk.session()->Running());
  EXPECT_EQ(desk.Do(Msg("52", kTid, "")), 0);
  EXPECT_EQ(desk.Out(), Msg("60", kTid, "0"));
  EXPECT_EQ(desk.Fetch(), 9);
  ASSERT_EQ(home_.Blocks().size(), 2u) << "the refused request never reached the proxy";
  EXPECT_EQ(home_.Blocks()[1], Msg("52", kTid, ""));
}

TEST_F(SessionTest, AnotherTerminalGetsX5ByDefault) {
  Config("[TILL]\nCP=866\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"send": {"wid": "50"}},)"
                 R"( {"read": true, "timeout_ms": 500}, {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  EXPECT_EQ(desk.Do(Msg("52", "0000000042", "")), 9);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "X5working with another tid"));
  EXPECT_EQ(desk.Fetch(), 9);
}

struct Reentry {
  VeltaSMan* session;
  int inner = -100;
  int calls = 0;
};

int CallAgain(void* data) {
  auto* r = static_cast<Reentry*>(data);
  if (r->calls++ == 0) {
    char out[16384];
    r->inner = VeltaSDo(r->session, nullptr, out, nullptr, nullptr);
  }
  return 0;
}

TEST_F(SessionTest, SecondCallWhileOneRunsGetsSeven) {
  Config("[TILL]\nBREAK=true\nOLDRET=true\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"sleep_ms": 200},)"
                 R"( {"send": {"wid": "50"}}, {"close": "#0"}]])");
  Desk desk(home_);
  Reentry reentry{desk.session()};
  EXPECT_EQ(desk.Do(nullptr, true, nullptr, nullptr), 4);  // idle, no request
  const std::string sale = Msg("10", kTid, "000000000100");
  EXPECT_EQ(desk.Do(&sale, true, CallAgain, &reentry), 0);
  EXPECT_EQ(reentry.inner, 7);
  EXPECT_EQ(desk.Out(), Msg("50", kTid, ""));
  EXPECT_EQ(desk.Fetch(), 9);
}

int CountCalls(void* data) {
  ++*static_cast<int*>(data);
  return 0;
}

// The calls of a counting idle function while a sale waits 100 ms for its answer.
struct IdleCase {
  const char* name;
  const char* cfg;  // veltamgl.cfg; none when null
  int least;        // calls at least
  int most;   // calls at most
};

class IdleFunctionTest : public SessionTest, public ::testing::WithParamInterface<IdleCase> {};

// Without BREAK the idle function is not used at all. With it the desk still looks at the pipe
// every millisecond (without an idle function it waits longer between looks): a 100 ms wait
// calls it many times, not a few.
TEST_P(IdleFunctionTest, CallsDuringASlowAnswer) {
  if (GetParam().cfg != nullptr) Config(GetParam().cfg);
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"sleep_ms": 100},)"
                 R"( {"send": {"wid": "50"}}, {"close": "#0"}]])");
  Desk desk(home_);
  int calls = 0;
  const std::string sale = Msg("10", kTid, "000000000100");
  EXPECT_EQ(desk.Do(&sale, true, CountCalls, &calls), 0);
  EXPECT_GE(calls, GetParam().least);
  EXPECT_LE(calls, GetParam().most);
  EXPECT_EQ(desk.Fetch(), 9);
}

INSTANTIATE_TEST_SUITE_P(
    Break, IdleFunctionTest,
    ::testing::Values(IdleCase{"NotUsedWithoutBreak", nullptr, 0, 0},
                      IdleCase{"RunsThroughoutTheWaitWithBreak", "[TILL]\nBREAK=true\n", 10,
                               1 << 30}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return info.param.name; });

int AskBreak(void*) { return 1; }

TEST_F(SessionTest, IdleFunctionAsksForABreak) {
  Config("[TILL]\nBREAK=true\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"send": {"wid": "50"}},)"
                 R"( {"read": true}, {"sleep_ms": 100}, {"send": {"wid": "34", "data": "0"}},)"
                 R"( {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  EXPECT_EQ(desk.Do(nullptr, true, AskBreak, nullptr), 0);
  EXPECT_EQ(desk.Out(), Msg("34", kTid, "0"));
  ASSERT_EQ(home_.Blocks().size(), 2u);
  EXPECT_EQ(home_.Blocks()[1], Msg("33", kTid, ""));
  EXPECT_EQ(desk.Fetch(), 9);
}

TEST_F(SessionTest, SendWithoutAnswerBufferReturnsAtOnce) {
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"read": true},)"
                 R"( {"send": {"wid": "38", "data": "10001"}}, {"close": "#0"}]])");
  Desk desk(home_);
  const std::string first = Msg("37", kTid, "00001");
  EXPECT_EQ(desk.Do(&first, false), 0);
  const std::string second = Msg("37", kTid, "10001");
  EXPECT_EQ(desk.Do(&second, true), 0);
  EXPECT_EQ(desk.Out(), Msg("38", kTid, "10001"));
  EXPECT_EQ(desk.Fetch(), 9);
  EXPECT_EQ(home_.Blocks(), (std::vector<std::string>{first, second}));
}

// ---------------------------------------------------------------------------- faults

struct FaultCase {
  const char* name;
  const char* run;  // the stand-in's steps
};

class ProxyEndsWithoutClosingTest : public SessionTest,
                                    public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProxyEndsWithoutClosingTest, EndsAsBrokenOffAndFreesTheSession) {
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(std::string("[") + GetParam().run + ", " + kLoginScript + "]");
  // Waits far longer than the test may take: only the proxy's end can end them.
  Desk desk(home_, Waits(600000, 600000));
  const auto start = std::chrono::steady_clock::now();
  int result = desk.Do(Msg("10", kTid, "000000000100"));
  while (result == 0) result = desk.Fetch();
  EXPECT_EQ(result, 10);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_FALSE(desk.session()->Running());
  EXPECT_TRUE(home_.LockFiles().empty());
  // The session takes the next operation.
  EXPECT_EQ(desk.Do(Msg("30", kTid, "")), 0);
  EXPECT_EQ(desk.Fetch(), 9);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ProxyEndsWithoutClosingTest,
    ::testing::Values(
        FaultCase{"ExitBeforeHello", R"([{"exit": 0}])"},
        FaultCase{"CrashBeforeHello", R"([{"crash": true}])"},
        FaultCase{"ExitAfterHello", R"([{"hello": true}, {"read": true}, {"exit": 0}])"},
        FaultCase{"CrashAfterAnAnswer",
                  R"([{"hello": true}, {"read": true}, {"send": {"wid": "50"}}, {"crash": true}])"},
        FaultCase{"CrashInTheMiddleOfABlock",
                  R"([{"hello": true}, {"read": true}, {"raw_hex": "171e0035"}, {"crash": true}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, MissingProxyProgramGivesEight) {
  Config("[TILL]\nOLDRET=true\n");
  std::filesystem::remove(home_.Bin() + "kiv_vm");
  Desk desk(home_);
  EXPECT_EQ(desk.Do(Msg("30", kTid, "")), 8);
  EXPECT_FALSE(desk.session()->Running());
  EXPECT_TRUE(home_.LockFiles().empty());
}

TEST_F(SessionTest, LateHelloStartsTheRequestAndIsNeverAnAnswer) {
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(R"([[{"sleep_ms": 1500}, {"hello": true}, {"read": true},)"
                 R"( {"send": {"wid": "31"}}, {"close": "#0"}]])");
  Desk desk(home_, Waits(300, 20000));
  const std::string login = Msg("30", kTid, "");
  EXPECT_EQ(desk.Do(login), 65535);
  EXPECT_TRUE(desk.session()->Running());
  // The next call finds the late "HELLO", writes the request and returns its answer.
  Desk* d = &desk;
  int result = 65535;
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return (result = d->Fetch()) != 65535; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(desk.Out(), Msg("31", kTid, ""));
  EXPECT_EQ(desk.Fetch(), 9);
  EXPECT_EQ(home_.Blocks(), std::vector<std::string>{login});
}

TEST_F(SessionTest, NoAnswerInTimeLeavesTheOperationRunning) {
  Config("[TILL]\nCP=866\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"sleep_ms": 1500},)"
                 R"( {"send": {"wid": "31"}}, {"close": "#0"}]])");
  Desk desk(home_, Waits(20000, 300));
  EXPECT_EQ(desk.Do(Msg("30", kTid, "")), 9);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "XLnot recv resp"));
  EXPECT_TRUE(desk.session()->Running());
  Desk* d = &desk;
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return d->Fetch() == 0; }));
  EXPECT_EQ(desk.Out(), Msg("31", kTid, ""));
  EXPECT_EQ(desk.Fetch(), 9);
}

// ---------------------------------------------------------------------------- given up

const char kStoppedAfterItsFirstAnswer[] =
    R"([{"hello": true}, {"read": true}, {"send": {"wid": "50"}},)"
    R"( {"sleep_ms": 1200}, {"send": {"wid": "5X", "data": "M3OLD"}}, {"close": "#1"}])";

// The blocks the stand-in read, with the run that read each.
std::vector<std::pair<int, std::string>> ReadByRun(const TestHome& home) {
  std::vector<std::pair<int, std::string>> read;
  for (const auto& e : home.Events()) {
    if (e.event == "block") read.emplace_back(e.run, cashdesk_test::Unhex(e.hex));
  }
  return read;
}

// True once the stand-in's run has reached its mark step of that name.
bool Marked(const TestHome& home, int run, const std::string& name) {
  for (const auto& e : home.Events()) {
    if (e.run == run && e.event == "mark" &&
        e.line.find("\"name\": \"" + name + "\"") != std::string::npos) {
      return true;
    }
  }
  return false;
}

// True when the process is gone: reaped, or a zombie no one has reaped yet.
bool Gone(int pid) {
  const char state = kiv_test::ProcState(pid);
  return state == '?' || state == 'Z';
}

// The process id the stand-in's run logged at its start; -1 when that run has not started.
int RunPid(const TestHome& home, int run) {
  for (const auto& e : home.Events()) {
    if (e.run == run && e.event == "start") return e.pid;
  }
  return -1;
}

// The process id of the first proxy the session's log says it ended; -1 when none.
int EndedProxy(const std::string& log) {
  const std::string mark = "[VeltaS] Proxy ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    char* end = nullptr;
    const long pid = std::strtol(log.c_str() + at + mark.size(), &end, 10);
    if (pid > 0 && std::strncmp(end, " ended", 6) == 0) return static_cast<int>(pid);
  }
  return -1;
}

// How many times part stands in text.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// SIGCHLD ignored, as some cash desks have it, for the length of a test: children are then
// reaped by the system.
class IgnoredSigchld {
 public:
  explicit IgnoredSigchld(bool on) : on_(on) {
    if (on_) old_ = signal(SIGCHLD, SIG_IGN);
  }
  ~IgnoredSigchld() {
    if (on_) signal(SIGCHLD, old_);
  }
  IgnoredSigchld(const IgnoredSigchld&) = delete;
  IgnoredSigchld& operator=(const IgnoredSigchld&) = delete;

 private:
  bool on_;
  sighandler_t old_ = SIG_DFL;
};

// A first operation whose proxy the desk gives up on (OLDRET: 65535) after it has read its
// request, then a second request of the same terminal while the first proxy has written
// nothing: that proxy is ended, and the request goes to a new proxy and gets its answers only.
struct GivenUpCase {
  const char* name;
  const char* first;    // the first run's steps
  bool stop;            // the first run is stopped (SIGSTOP) once it has read its request
  bool ignore_sigchld;  // the cash desk ignores SIGCHLD
};

class GivenUpProxyTest : public SessionTest, public ::testing::WithParamInterface<GivenUpCase> {};

TEST_P(GivenUpProxyTest, NextRequestGetsANewProxyAndOnlyItsAnswers) {
  IgnoredSigchld ignored(GetParam().ignore_sigchld);
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(std::string("[") + GetParam().first +
                 R"(, [{"hello": true}, {"read": true}, {"send": {"wid": "50"}},)"
                 R"( {"send": {"wid": "5X", "data": "05NEW"}}, {"close": "#0"}]])");
  Desk desk(home_, Waits(1000, 500));
  TestHome* home = &home_;
  const std::string first = Msg("10", kTid, "000000000100");
  const std::string second = Msg("10", kTid, "000000000200");
  if (GetParam().stop) {
    ASSERT_EQ(desk.Do(first), 0);
    EXPECT_EQ(desk.Out(), Msg("50", kTid, ""));
    ASSERT_TRUE(cashdesk_test::WaitFor([&] { return home->Blocks().size() == 1; }));
    ASSERT_EQ(kill(RunPid(home_, 0), SIGSTOP), 0);
    EXPECT_EQ(desk.Fetch(), 65535);
  } else {
    EXPECT_EQ(desk.Do(first), 65535);
  }
  EXPECT_TRUE(desk.session()->Running());
  const int old_pid = RunPid(home_, 0);
  ASSERT_GT(old_pid, 0);

  // A slow start of the new proxy may cost a wait or two: later steps collect its answers.
  Desk* d = &desk;
  int result = desk.Do(second);
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return result != 65535 || (result = d->Fetch()) != 65535; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(desk.Out(), Msg("50", kTid, ""));
  EXPECT_EQ(desk.Fetch(), 0);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "05NEW"));
  EXPECT_EQ(desk.Fetch(), 9);

  EXPECT_TRUE(Gone(old_pid)) << "the proxy given up on is ended";
  EXPECT_EQ(ReadByRun(home_), (std::vector<std::pair<int, std::string>>{{0, first}, {1, second}}))
      << "the new request reaches the new proxy only";
  EXPECT_TRUE(home_.LockFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, GivenUpProxyTest,
    ::testing::Values(
        GivenUpCase{"AnswersLate",
                    R"([{"hello": true}, {"read": true}, {"sleep_ms": 1200},)"
                    R"( {"send": {"wid": "55"}}, {"send": {"wid": "5X", "data": "M3OLD"}},)"
                    R"( {"close": "#1"}])",
                    false, false},
        GivenUpCase{"StoppedAfterItsFirstAnswer", kStoppedAfterItsFirstAnswer, true, false},
        GivenUpCase{"StoppedAfterItsFirstAnswerSigchldIgnored", kStoppedAfterItsFirstAnswer,
                    true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A cash desk whose SIGCHLD handler reaps with a blocking wait(), as many do (without
// SA_NOCLDSTOP): a request after "XL" must not run that handler for anything but the given-up
// proxy's end. The steps run in a process of their own, bounded, so that a hung desk shows as a
// failure rather than a hung test.
void ReapInHandler(int) {
  const int saved = errno;
  wait(nullptr);
  errno = saved;
}

TEST_F(SessionTest, DeskReapingInItsOwnSigchldHandlerGetsTheNextRequestThroughAfterXL) {
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"sleep_ms": 120000}],)"
                 R"( [{"hello": true}, {"read": true}, {"send": {"wid": "50"}}, {"close": "#0"}]])");
  TestHome* home = &home_;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = ReapInHandler;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    int code = 0;
    {
      Desk desk(*home, Waits(20000, 300));
      Desk* d = &desk;
      // The next step that is not an answer wait run out (65535 when none came in time).
      auto next = [&](int first) {
        int result = first;
        cashdesk_test::WaitFor([&] { return result != 65535 || (result = d->Fetch()) != 65535; },
                               std::chrono::milliseconds(60000));
        return result;
      };
      if (desk.Do(Msg("10", kTid, "000000000100")) != 65535) code = 2;
      // Sent once: the new proxy's answer may come an answer wait or more late, and steps
      // without a request collect it.
      const int result = code == 0 ? next(desk.Do(Msg("10", kTid, "000000000200"))) : 0;
      if (code == 0 && result == 65535) code = 3;
      if (code == 0 && (result != 0 || desk.Out() != Msg("50", kTid, ""))) code = 4;
      if (code == 0 && next(65535) != 9) code = 5;
    }
    _exit(code);
  }
  int status = -1;
  const bool ended = cashdesk_test::WaitFor(
      [&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::milliseconds(90000));
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // The proxies it left behind.
    for (int run = 0; run < home_.Runs(); ++run) kill(RunPid(home_, run), SIGKILL);
  }
  ASSERT_TRUE(ended) << "the cash desk hung";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(home_.Runs(), 2);
  EXPECT_TRUE(Gone(RunPid(home_, 0))) << "the proxy given up on was ended";
  EXPECT_TRUE(home_.LockFiles().empty());
}

TEST_F(SessionTest, RequestWithinThePauseLeavesTheGivenUpOperationToBeCollected) {
  Config("[TILL]\nOLDRET=true\n");
  home_.Write("eftpos.cfg", "[COMMON]\nDefaultOkTimeout=600\nDefaultNOkTimeout=600\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"sleep_ms": 1200},)"
                 R"( {"send": {"wid": "50"}}, {"close": "#0"}]])");
  Desk desk(home_, Waits(20000, 300));
  const std::string first = Msg("10", kTid, "000000000100");
  EXPECT_EQ(desk.Do(first), 65535);
  EXPECT_EQ(desk.Do(Msg("10", kTid, "000000000200")), 10);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "I3Timeout violation between inquiries from cash desk"));
  EXPECT_TRUE(desk.session()->Running());
  Desk* d = &desk;
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return d->Fetch() == 0; }));
  EXPECT_EQ(desk.Out(), Msg("50", kTid, "")) << "the late answer is still collected";
  EXPECT_EQ(desk.Fetch(), 9);
  EXPECT_EQ(home_.Blocks(), std::vector<std::string>{first});
  EXPECT_EQ(home_.Runs(), 1);
}

// A first operation given up on (OLDRET: 65535) whose proxy then writes to the pipe, all of an
// answer or a part of one, before the cash desk's next request of the same terminal. That
// request, and every one after it while anything of the old operation waits unread in the
// pipe, is refused (12) and reaches no proxy; the old answer is collected whole. Once the old
// answers are collected, the next request looks again: a proxy that has written nothing since
// is ended and the request starts a new operation; one that has written its closing message
// meanwhile gets the request refused once more, until that is collected too.
// The next step that is not an answer wait run out: first, or else the result of the calls
// without a request that follow it.
int NextStep(Desk& desk, int first) {
  int result = first;
  EXPECT_TRUE(cashdesk_test::WaitFor(
      [&] { return result != 65535 || (result = desk.Fetch()) != 65535; }));
  return result;
}

struct LateWaitCase {
  const char* name;
  size_t cut;           // the answer's bytes (framed) written before the request; 0: all
  bool ignore_sigchld;  // the cash desk ignores SIGCHLD
  bool closes;          // after the answer, the old proxy writes its closing message
};

class LateAnswerWaitsTest : public SessionTest, public ::testing::WithParamInterface<LateWaitCase> {
};

TEST_P(LateAnswerWaitsTest, RequestIsRefusedOnlyWhileOldAnswersWaitUnread) {
  const LateWaitCase& c = GetParam();
  IgnoredSigchld ignored(c.ignore_sigchld);
  Config("[TILL]\nOLDRET=true\n");
  // The answer "60" with the data "0", all of it or cut in two, as the pipe carries it.
  const std::string frame = std::string("\x17\x0F\x00", 3) + Msg("60", kTid, "0") + "\x17";
  std::string written = R"({"send": {"wid": "60", "data": "0"}})";
  std::string rest = R"({"sleep_ms": 1})";
  if (c.cut != 0) {
    written = R"({"raw_hex": ")" + Hex(frame.substr(0, c.cut)) + R"("})";
    rest = R"({"raw_hex": ")" + Hex(frame.substr(c.cut)) + R"("})";
  }
  home_.Scenario(std::string(R"([[{"hello": true}, {"read": true}, {"wait_file": "go"}, )") +
                 written + R"(, {"mark": "written"}, {"wait_file": "go2"}, )" + rest +
                 R"(, {"wait_file": "go3"}, {"close": "#0"}],)" +
                 R"( [{"hello": true}, {"read": true}, {"send": {"wid": "5X", "data": "05NEW"}},)" +
                 R"( {"close": "#1"}]])");
  Desk desk(home_, Waits(20000, 300));
  TestHome* home = &home_;
  const std::string first = Msg("10", kTid, "000000000100");
  const std::string second = Msg("10", kTid, "000000000200");
  ASSERT_EQ(desk.Do(first), 65535);
  home_.Write("go", "");
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return Marked(*home, 0, "written"); }));
  const int old_pid = RunPid(home_, 0);

  EXPECT_EQ(desk.Do(second), 12);
  EXPECT_EQ(desk.Out(), std::string(14, '\0')) << "nothing written into the buffer";
  EXPECT_TRUE(desk.session()->Running());
  EXPECT_EQ(desk.Do(second), 12) << "refused again while the answer waits unread";
  home_.Write("go2", "");
  EXPECT_EQ(NextStep(desk, 65535), 0);
  EXPECT_EQ(desk.Out(), Msg("60", kTid, "0")) << "the late answer, whole";
  if (c.closes) {
    home_.Write("go3", "");
    ASSERT_TRUE(cashdesk_test::WaitFor([&] {
      for (const auto& e : home->Events()) {
        if (e.run == 0 && e.event == "end") return true;
      }
      return false;
    }));
    EXPECT_EQ(desk.Do(second), 12) << "its closing message waits unread";
    EXPECT_EQ(desk.Fetch(), 9);
  }

  EXPECT_EQ(NextStep(desk, desk.Do(second)), 0);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "05NEW"));
  EXPECT_EQ(NextStep(desk, 65535), 10);
  EXPECT_EQ(ReadByRun(home_), (std::vector<std::pair<int, std::string>>{{0, first}, {1, second}}))
      << "the second request reached only the second proxy";
  bool ended = false;
  for (const auto& e : home_.Events()) ended |= e.run == 0 && e.event == "end";
  EXPECT_EQ(ended, c.closes) << "the first proxy ran to its own end only when it had closed";
  EXPECT_TRUE(Gone(old_pid));
  EXPECT_TRUE(home_.LockFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Writes, LateAnswerWaitsTest,
    ::testing::Values(LateWaitCase{"WholeAnswer", 0, false, false},
                      LateWaitCase{"WholeAnswerSigchldIgnored", 0, true, false},
                      LateWaitCase{"PartOfAnAnswer", 5, false, false},
                      LateWaitCase{"OnlyItsStartByte", 1, false, false},
                      LateWaitCase{"WholeAnswerThenItsEnd", 0, false, true},
                      LateWaitCase{"WholeAnswerThenItsEndSigchldIgnored", 0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The first proxy of the tests below: it reads its request, is given up on (each of its
// answers waits for a file the test writes), then answers a request that reaches it with
// "05OLD". The second proxy answers its request with "05NEW".
std::string OldThenNewRuns(const std::string& late_answers) {
  return R"([[{"hello": true}, {"read": true}, )" + late_answers +
         R"(, {"read": true, "timeout_ms": 120000}, {"send": {"wid": "5X", "data": "05OLD"}},)"
         R"( {"close": "#1"}],)"
         R"( [{"hello": true}, {"read": true}, {"send": {"wid": "5X", "data": "05NEW"}},)"
         R"( {"close": "#1"}]])";
}

// Sends the first request, which the old proxy of OldThenNewRuns reads and leaves unanswered
// ("XL"), then lets it send its late answer and waits until it has; the old proxy's process
// id, or -1.
int GiveUpWithALateAnswer(TestHome& home, Desk& desk, const std::string& first) {
  EXPECT_EQ(desk.Do(first), 65535);
  const int old_pid = RunPid(home, 0);
  home.Write("go", "");
  const TestHome* seen = &home;
  if (!cashdesk_test::WaitFor([&] { return Marked(*seen, 0, "late"); })) return -1;
  return old_pid;
}

// "XL", then a request gets "XP", a call takes the late answer, and a request sent at once is
// refused by the pause. That refusal changes nothing: the "XP" still counts, so the request
// after the pause ends the old proxy and starts its own operation. (A request longer than
// 16384 bytes is refused on the same path, but no header can declare that much data.)
TEST_F(SessionTest, RequestRefusedWithinThePauseLeavesAnEarlierXPCounting) {
  Config("[TILL]\nOLDRET=true\n");
  // Long enough that the request right after the late answer falls within it.
  home_.Write("eftpos.cfg", "[COMMON]\nDefaultOkTimeout=2\nDefaultNOkTimeout=2\n");
  home_.Scenario(OldThenNewRuns(
      R"({"wait_file": "go"}, {"send": {"wid": "55"}}, {"mark": "late"})"));
  Desk desk(home_, Waits(20000, 300));
  const std::string first = Msg("10", kTid, "000000000100");
  const std::string second = Msg("10", kTid, "000000000200");
  const int old_pid = GiveUpWithALateAnswer(home_, desk, first);
  ASSERT_GT(old_pid, 0);
  ASSERT_EQ(desk.Do(second), 12);
  ASSERT_EQ(desk.Fetch(), 0);
  EXPECT_EQ(desk.Out(), Msg("55", kTid, ""));

  ASSERT_EQ(desk.Do(second), 10);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "I3Timeout violation between inquiries from cash desk"));
  EXPECT_TRUE(desk.session()->Running());
  EXPECT_EQ(home_.Runs(), 1);
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return !desk.session()->Pause().Refuses(); }));

  EXPECT_EQ(NextStep(desk, desk.Do(second)), 0);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, "05NEW"));
  EXPECT_EQ(NextStep(desk, 65535), 10);
  EXPECT_EQ(ReadByRun(home_), (std::vector<std::pair<int, std::string>>{{0, first}, {1, second}}))
      << "the request reached only the new proxy";
  EXPECT_TRUE(Gone(old_pid));
  EXPECT_TRUE(home_.LockFiles().empty());
}

// A second "XL" of the same operation, and where the request after it goes. An "XP" got
// before the second "XL" still counts; without one, a request sent once a call has taken the
// late answer goes to the old operation; a request sent before any call has taken an answer
// since the second "XL", with nothing waiting, starts its own operation.
struct SecondXLCase {
  const char* name;
  bool xp;           // a request gets "XP" before the first late answer is taken
  bool second_late;  // a call takes a late answer after the second "XL"
  bool to_old;       // the request then goes to the old operation
};

class SecondXLTest : public SessionTest, public ::testing::WithParamInterface<SecondXLCase> {};

TEST_P(SecondXLTest, RequestGoesWhereItsCaseSays) {
  const SecondXLCase& c = GetParam();
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(OldThenNewRuns(
      R"({"wait_file": "go"}, {"send": {"wid": "55"}}, {"mark": "late"},)"
      R"( {"wait_file": "go2"}, {"send": {"wid": "60", "data": "0"}}, {"mark": "late2"})"));
  Desk desk(home_, Waits(20000, 300));
  const std::string first = Msg("10", kTid, "000000000100");
  const std::string second = Msg("10", kTid, "000000000200");
  const int old_pid = GiveUpWithALateAnswer(home_, desk, first);
  ASSERT_GT(old_pid, 0);
  if (c.xp) {
    ASSERT_EQ(desk.Do(second), 12);
  }
  ASSERT_EQ(desk.Fetch(), 0);
  EXPECT_EQ(desk.Out(), Msg("55", kTid, ""));
  ASSERT_EQ(desk.Fetch(), 65535) << "the second XL";
  if (c.second_late) {
    home_.Write("go2", "");
    const TestHome* home = &home_;
    ASSERT_TRUE(cashdesk_test::WaitFor([&] { return Marked(*home, 0, "late2"); }));
    ASSERT_EQ(desk.Fetch(), 0);
    EXPECT_EQ(desk.Out(), Msg("60", kTid, "0"));
  }

  EXPECT_EQ(NextStep(desk, desk.Do(second)), 0);
  EXPECT_EQ(desk.Out(), Msg("5X", kTid, c.to_old ? "05OLD" : "05NEW"));
  EXPECT_EQ(NextStep(desk, 65535), 10);
  EXPECT_EQ(ReadByRun(home_),
            (std::vector<std::pair<int, std::string>>{{0, first}, {c.to_old ? 0 : 1, second}}));
  EXPECT_EQ(home_.Runs(), c.to_old ? 1 : 2);
  EXPECT_TRUE(Gone(old_pid));
  EXPECT_TRUE(home_.LockFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SecondXLTest,
    ::testing::Values(SecondXLCase{"XPBeforeItStillCounts", true, true, false},
                      SecondXLCase{"WithoutXPTheLateAnswerTakenLeadsToTheOldOperation", false,
                                   true, true},
                      SecondXLCase{"NothingTakenSinceItNorWaitingStartsANewOperation", false,
                                   false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The cash desk sends its request again while the proxy's "HELLO" is late: the proxy has read
// nothing, so the request waits for its "HELLO" too (replacing the one before) instead of
// giving the proxy up.
TEST_F(SessionTest, RequestAgainWhileHelloIsLateGoesToTheSameProxy) {
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(R"([[{"wait_file": "hello"}, {"hello": true}, {"read": true},)"
                 R"( {"send": {"wid": "31"}}, {"close": "#0"}],)"
                 R"( [{"hello": true}, {"read": true}, {"send": {"wid": "5X", "data": "05NEW"}},)"
                 R"( {"close": "#1"}]])");
  Desk desk(home_, Waits(300, 20000));
  const std::string first = Msg("30", kTid, "");
  const std::string second = Msg("30", kTid, "1");
  EXPECT_EQ(desk.Do(first), 65535);
  EXPECT_EQ(desk.Do(second), 65535);
  EXPECT_EQ(desk.Do(second), 65535);
  EXPECT_TRUE(desk.session()->Running());
  home_.Write("hello", "");
  Desk* d = &desk;
  int result = 65535;
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return (result = d->Do(second)) != 65535; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(desk.Out(), Msg("31", kTid, ""));
  EXPECT_EQ(desk.Fetch(), 9);
  EXPECT_EQ(home_.Runs(), 1) << "one proxy, however long its HELLO took";
  EXPECT_EQ(home_.Blocks(), std::vector<std::string>{second}) << "the latest request only";
}

// A proxy that never says "HELLO" is ended once its terminal channel's set-up is bound to be
// over (here TO 500 ms and a margin of 300 ms), not before; the operation ends as one whose
// proxy ended without "HELLO", and the next request starts a new proxy.
struct NoHelloCase {
  const char* name;
  const char* global;  // [PROXY] of veltamgl.cfg
  const char* own;     // the terminal's own 1234567.cfg; none when null
};

class ProxyWithoutHelloTest : public SessionTest,
                              public ::testing::WithParamInterface<NoHelloCase> {};

TEST_P(ProxyWithoutHelloTest, IsEndedAfterItsChannelsSetUp) {
  const NoHelloCase& c = GetParam();
  Config(std::string("[TILL]\nOLDRET=true\n[PROXY]\n") + c.global);
  if (c.own != nullptr) home_.Write("1234567.cfg", std::string("[PROXY]\n") + c.own);
  home_.Scenario(R"([[{"sleep_ms": 120000}], )" + kLoginScript + "]");
  tVeltaSWaits waits = Waits(200, 20000);
  waits.ulSetUpMarginMs = 300;
  Desk desk(home_, waits);
  const std::string login = Msg("30", kTid, "");
  const auto start = std::chrono::steady_clock::now();
  Desk* d = &desk;
  TestHome* home = &home_;
  // The first HELLO wait is shorter than the set-up bound: that call only gives up waiting.
  EXPECT_EQ(desk.Do(login), 65535);
  // The bound acts at a later call only: the stand-in, however slowly it starts, has taken
  // its run before a call may end it.
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return home->Runs() == 1; }));
  int result = 65535;
  // As a cash desk that sends its request again after each wait that ran out.
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return (result = d->Do(login)) != 65535; }));
  EXPECT_EQ(result, 10);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800))
      << "not before its channel could have been set up";
  EXPECT_FALSE(desk.session()->Running());
  EXPECT_TRUE(Gone(RunPid(home_, 0)));
  EXPECT_EQ(home_.Runs(), 1);
  EXPECT_TRUE(home_.LockFiles().empty());

  // The bound is read at each start: the new proxy's channel may take ten minutes to set up,
  // so that however slowly it starts it says "HELLO" before it could be ended. Its start may
  // take a HELLO wait or more.
  Config("[TILL]\nOLDRET=true\n[PROXY]\nTYPE=IP\nADDR=127.0.0.1:9\nTO=600000\n");
  if (c.own != nullptr) home_.Write("1234567.cfg", "[PROXY]\nTO=600000\n");
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return (result = d->Do(login)) != 65535; }));
  EXPECT_EQ(result, 0);
  EXPECT_EQ(desk.Out(), Msg("31", kTid, ""));
  EXPECT_EQ(desk.Fetch(), 9);
  EXPECT_EQ(ReadByRun(home_), (std::vector<std::pair<int, std::string>>{{1, login}}));
}

INSTANTIATE_TEST_SUITE_P(
    Channels, ProxyWithoutHelloTest,
    ::testing::Values(NoHelloCase{"Configured", "TYPE=IP\nADDR=127.0.0.1:9\nTO=500\n", nullptr},
                      // The terminal's own file is loaded over veltamgl.cfg, by the proxy too.
                      NoHelloCase{"TerminalsOwnFile", "TYPE=IP\nADDR=127.0.0.1:9\nTO=600000\n",
                                  "TO=500\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy whose terminal channel's set-up is short (NULL: none; the margin here 300 ms) but
// which takes longer than that to say "HELLO": it is not ended before a whole HELLO wait has
// run out. One that says it within that wait gets its request: it says it 800 ms after its
// own start, so past the set-up bound however soon it starts, and its wait is long enough for
// however slowly it starts. One that never says it is ended when the wait (here 1500 ms) runs
// out, and the step ends as for a proxy without "HELLO".
struct SlowHelloCase {
  const char* name;
  int hello_after_ms;    // after the stand-in's own start; -1: never
  tTicks hello_wait_ms;  // the session's HELLO wait
  int result;
};

class SlowHelloTest : public SessionTest, public ::testing::WithParamInterface<SlowHelloCase> {};

TEST_P(SlowHelloTest, ProxyIsNotEndedBeforeTheHelloWaitRunsOut) {
  const SlowHelloCase& c = GetParam();
  Config("[TILL]\nOLDRET=true\n[PROXY]\nTYPE=NULL\n");
  const std::string start = c.hello_after_ms < 0
                                ? std::string(R"({"sleep_ms": 120000})")
                                : R"({"sleep_ms": )" + std::to_string(c.hello_after_ms) + "}";
  home_.Scenario("[[" + start + R"(, {"hello": true}, {"read": true}, {"send": {"wid": "31"}},)"
                 R"( {"close": "#0"}]])");
  // The proxies the session started and ended, as its own log names them: a stand-in ended
  // before it got as far as logging its start is still seen.
  GlobalLogTo to(home_.Path() + "desk.log");
  tVeltaSWaits waits = Waits(c.hello_wait_ms, 20000);
  waits.ulSetUpMarginMs = 300;
  Desk desk(home_, waits);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(desk.Do(Msg("30", kTid, "")), c.result);
  if (c.result == 0) {
    EXPECT_EQ(desk.Out(), Msg("31", kTid, ""));
    EXPECT_EQ(desk.Fetch(), 9);
    EXPECT_EQ(home_.Runs(), 1);
  } else {
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(c.hello_wait_ms))
        << "not before the HELLO wait ran out";
    EXPECT_FALSE(desk.session()->Running());
    const int pid = EndedProxy(home_.Read("desk.log"));
    ASSERT_GT(pid, 0) << home_.Read("desk.log");
    EXPECT_TRUE(Gone(pid));
  }
  EXPECT_EQ(Count(home_.Read("desk.log"), "[VeltaS] Started: "), 1u) << "one proxy";
  EXPECT_TRUE(home_.LockFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Starts, SlowHelloTest,
                         ::testing::Values(SlowHelloCase{"HelloAfterTheSetUpBound", 800, 20000, 0},
                                           SlowHelloCase{"NeverHello", -1, 1500, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// Answers still in the pipe when the session is destroyed are read and logged whole, card
// data masked: a sale can be reconciled from the log.
TEST_F(SessionTest, AnswersLeftUnreadAtDestroyAreLoggedWholeAndMasked) {
  const std::string result = std::string("0") + "000000000100" + "643" + "20261214093000" +
                             "000000000000001" + "123456789012" + "00" + "ABC123\x1b" +
                             "4111111111111111=2512\x1b" + "VISA\x1b" + "APPROVED\x1b";
  home_.Scenario(std::string(R"([[{"hello": true}, {"read": true}, {"send": {"wid": "50"}},)") +
                 R"( {"send": {"wid": "60", "data_hex": ")" + Hex(result) + R"("}},)" +
                 R"( {"send": {"wid": "32", "data": "1THANK YOU"}}, {"close": "#0"}]])");
  const std::string log = home_.Path() + "desk.log";
  {
    GlobalLogTo to(log);
    Desk desk(home_);
    ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
    TestHome* home = &home_;
    ASSERT_TRUE(cashdesk_test::WaitFor([&] {
      for (const auto& e : home->Events()) {
        if (e.event == "end") return true;
      }
      return false;
    }));
  }
  const std::string text = home_.Read("desk.log");
  EXPECT_NE(text.find("[VeltaS] Discarded: 60" + kTid), std::string::npos) << text;
  EXPECT_NE(text.find("{x1B}VISA{x1B}APPROVED{x1B}"), std::string::npos) << text;
  EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << "card number in the clear";
  EXPECT_NE(text.find("[VeltaS] Discarded: 32" + kTid + "0A1THANK YOU"), std::string::npos);
  EXPECT_NE(text.find("[VeltaS] Discarded: #0??????????00"), std::string::npos);
  EXPECT_TRUE(home_.LockFiles().empty());
}

// eftp_destroy with a proxy that does not end (asleep, or stopped) and has started a child:
// bounded by the wait for a proxy's end, after which the proxy's whole process group goes.
class DestroyStuckProxyTest : public SessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DestroyStuckProxyTest, EndsTheProxyAndItsGroupInTime) {
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"child_ms": 120000},)"
                 R"( {"sleep_ms": 120000}, {"close": "#0"}]])");
  tVeltaSWaits waits = Waits(20000, 300);
  waits.ulProxyEndMs = 300;
  int pid = -1, child = -1;
  std::chrono::steady_clock::duration took{};
  {
    Desk desk(home_, waits);
    EXPECT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 65535);
    TestHome* home = &home_;
    ASSERT_TRUE(cashdesk_test::WaitFor([&] {
      for (const auto& e : home->Events()) {
        if (e.event == "child") {
          pid = e.pid;
          child = e.child;
        }
      }
      return child > 0;
    }));
    if (GetParam()) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    VeltaSDestroy(desk.session());
    took = std::chrono::steady_clock::now() - start;
    desk.Forget();
  }
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(Gone(pid));
  EXPECT_TRUE(cashdesk_test::WaitFor([&] { return Gone(child); })) << "the proxy's group goes";
  EXPECT_TRUE(home_.LockFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Proxies, DestroyStuckProxyTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "Stopped" : "Asleep");
                         });

TEST_F(SessionTest, AnswerToABreakIsAwaitedAsLongAsAnyAnswer) {
  Config("[TILL]\nBREAK=true\nOLDRET=true\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"send": {"wid": "50"}},)"
                 R"( {"read": true}, {"sleep_ms": 1200}, {"send": {"wid": "34", "data": "0"}},)"
                 R"( {"close": "#0"}]])");
  Desk desk(home_, Waits(20000, 300));
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  // The proxy answers the break only after the answer wait: the step gives up before that.
  EXPECT_EQ(desk.Do(nullptr, true, AskBreak, nullptr), 65535);
  EXPECT_TRUE(desk.session()->Running());
  Desk* d = &desk;
  ASSERT_TRUE(cashdesk_test::WaitFor([&] { return d->Fetch() == 0; }));
  EXPECT_EQ(desk.Out(), Msg("34", kTid, "0")) << "the answer to the break is still collected";
  EXPECT_EQ(desk.Fetch(), 9);
}

TEST_F(SessionTest, DamagedAnswersAreRefusedAndTheNextOneIsTaken) {
  const std::string good = Msg("50", kTid, "");
  home_.Scenario(std::string(R"([[{"hello": true}, {"read": true},)") +
                 R"( {"send_hex": "3530303030"},)"                        // shorter than a header
                 R"( {"send": {"wid": "52", "data": "AB", "length": 9}},)"  // length lies
                 R"( {"send_hex": "3530303030303030303030305a5a"},)"      // unreadable length
                 R"( {"send": {"wid": "52", "data": "AB", "length": 1}},)"  // length too short
                 R"( {"raw_hex": "0102030405"},)"                         // garbage
                 R"( {"hello": true},)"                                   // a second HELLO
                 R"( {"send_hex": ")" + Hex(good) + R"("}, {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  EXPECT_EQ(desk.Out(), good);
  EXPECT_EQ(desk.Fetch(), 9);
}

// A proxy that never stops writing blocks the session refuses must not hold the cash desk
// past its wait: the stand-in floods for 30 s, the waits are 300 ms.
struct FloodCase {
  const char* name;
  const char* run;
};

class RefusedBlockFloodTest : public SessionTest,
                              public ::testing::WithParamInterface<FloodCase> {};

TEST_P(RefusedBlockFloodTest, EndsTheWaitInItsTime) {
  Config("[TILL]\nOLDRET=true\n");
  home_.Scenario(std::string("[") + GetParam().run + "]");
  Desk desk(home_, Waits(300, 300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 65535);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_TRUE(desk.session()->Running()) << "the operation goes on, as after any late answer";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, RefusedBlockFloodTest,
    ::testing::Values(
        FloodCase{"BeforeHello", R"([{"flood_hex": "3530"}])"},
        FloodCase{"LateHellosAfterTheRequest",
                  R"([{"hello": true}, {"read": true}, {"flood_hex": "48454c4c4f"}])"},
        FloodCase{"ShortAnswersAfterTheRequest",
                  R"([{"hello": true}, {"read": true}, {"flood_hex": "3530303030"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, LongestAnswerIsCopiedWholeAndLongerOnesAreRefused) {
  // 12287 data bytes is the most a raw length field carries without reading as text.
  const std::string longest(12287, 'D');
  const std::string too_long(12288, 'E');
  home_.Scenario(std::string(R"([[{"hello": true}, {"read": true},)") +
                 R"( {"send": {"wid": "36", "data": ")" + too_long + R"("}},)" +
                 R"( {"send": {"wid": "36", "data": ")" + longest + R"("}}, {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  const std::string expected = Msg("36", kTid, longest);
  ASSERT_EQ(expected.size(), 14u + 12287u);
  EXPECT_EQ(std::string(desk.buffer(), expected.size()), expected);
  EXPECT_EQ(desk.buffer()[expected.size()], '\0');
  EXPECT_EQ(desk.Fetch(), 9);
}

// A message the library writes over a longer answer still in the buffer must end with a NUL,
// as every answer does: a cash desk that reads it as a string must not see the old answer's
// tail.
struct ShorterMessageCase {
  const char* name;
  const char* second;  // the stand-in's step after the long answer
  const char* data;    // the data of the "5X" the cash desk then finds
};

class ShorterMessageTest : public SessionTest,
                           public ::testing::WithParamInterface<ShorterMessageCase> {};

TEST_P(ShorterMessageTest, LeavesNoTailOfTheAnswerBefore) {
  const ShorterMessageCase& c = GetParam();
  const std::string long_answer(200, 'D');
  home_.Scenario(std::string(R"([[{"hello": true}, {"read": true},)") +
                 R"( {"send": {"wid": "36", "data": ")" + long_answer + R"("}}, )" + c.second +
                 "]]");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  ASSERT_EQ(desk.Out(), Msg("36", kTid, long_answer));
  desk.Fetch();
  const std::string expected = Msg("5X", kTid, c.data);
  ASSERT_EQ(desk.Out(), expected);
  EXPECT_EQ(desk.buffer()[expected.size()], '\0');
  EXPECT_EQ(std::string(desk.buffer()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ShorterMessageTest,
    ::testing::Values(
        // The result message of a bad end.
        ShorterMessageCase{"ResultMessage", R"({"close": "#1"})", kXA1251.c_str()},
        // A proxy error answer whose national text is longer than the English one.
        ShorterMessageCase{"NationalText", R"({"send": {"wid": "5X", "data": "M1x"}})",
                           "M1\xCD\xE5\xF2 \xF1\xE2\xFF\xE7\xE8 \xF1 "
                           "\xF2\xE5\xF0\xEC\xE8\xED\xE0\xEB\xEE\xEC"}),
    [](const auto& info) { return std::string(info.param.name); });

// The idle function may end the session: the call in progress finishes first, then the session
// is freed, its proxy waited for and its lock released.
struct DestroyFromIdle {
  VeltaSMan* session;
  int calls = 0;
};

int DestroyOnFirstCall(void* data) {
  auto* d = static_cast<DestroyFromIdle*>(data);
  if (d->calls++ == 0) VeltaSDestroy(d->session);
  return 0;
}

TEST_F(SessionTest, DestroyFromTheIdleFunctionFreesTheSessionAfterTheCall) {
  Config("[TILL]\nBREAK=true\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"send": {"wid": "50"}}, {"read": true},)"
                 R"( {"sleep_ms": 200}, {"send": {"wid": "60", "data": "0"}}, {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("10", kTid, "000000000100")), 0);
  DestroyFromIdle d{desk.session()};
  const std::string next = Msg("52", kTid, "");
  EXPECT_EQ(desk.Do(&next, true, DestroyOnFirstCall, &d), 0);
  EXPECT_EQ(desk.Out(), Msg("60", kTid, "0"));
  EXPECT_GE(d.calls, 1);
  EXPECT_FALSE(VeltaSMan::ItIsMe(desk.session()));
  EXPECT_TRUE(home_.LockFiles().empty()) << "the proxy was waited for and its lock released";
  // A later call with the stale handle is refused as not a session.
  EXPECT_EQ(desk.Fetch(), 9);
  EXPECT_EQ(desk.Out(), Msg("5X", "??????????", "XBwrong pointer"));
}

// ---------------------------------------------------------------------------- print lines

struct PrintLineCase {
  const char* name;
  const char* loglevel;  // [ENV] LOGLEVEL
  const char* wid;       // the request
  int lines;             // print lines "32" of the operation, the last marked "1"
  int first;             // the first line logged (1-based); 0: none
};

class PrintLineLogTest : public SessionTest, public ::testing::WithParamInterface<PrintLineCase> {};

TEST_P(PrintLineLogTest, LogsTheLinesItsLevelAsks) {
  const PrintLineCase& c = GetParam();
  Config(std::string("[ENV]\nLOGLEVEL=") + c.loglevel + "\n");
  std::string steps = R"([{"hello": true}, {"read": true})";
  std::vector<std::string> lines;
  for (int i = 1; i <= c.lines; ++i) {
    char data[32];
    std::snprintf(data, sizeof(data), "%cLINE %02d", i == c.lines ? '1' : '0', i);
    lines.push_back(data);
    steps += std::string(R"(, {"send": {"wid": "32", "data": ")") + data + R"("}})";
  }
  home_.Scenario("[" + steps + R"(, {"close": "#0"}]])");
  const std::string log = home_.Path() + "desk.log";
  GlobalLogTo to(log);
  {
    Desk desk(home_);
    ASSERT_EQ(desk.Do(Msg(c.wid, kTid, c.wid[0] == '1' ? "000000000100" : "")), 0);
    int result = 0;
    for (int i = 0; i < c.lines + 1 && result == 0; ++i) result = desk.Fetch();
    ASSERT_EQ(result, 9);
  }
  const std::string text = home_.Read("desk.log");
  std::vector<std::string> logged;
  for (size_t at = text.find("[VeltaS] : Cheque "); at != std::string::npos;
       at = text.find("[VeltaS] : Cheque ", at + 1)) {
    const size_t line_start = text.rfind("\r\n", at);
    const size_t begin = line_start == std::string::npos ? 0 : line_start + 2;
    logged.push_back(text.substr(begin, text.find("\r\n", at) - begin));
  }
  std::vector<std::string> want;
  for (int i = c.first; c.first > 0 && i <= c.lines; ++i) {
    char head[64];
    std::snprintf(head, sizeof(head), "[VeltaS] : Cheque %03d/%03d: ", i, c.lines);
    want.push_back(head + Msg("32", kTid, lines[static_cast<size_t>(i - 1)]));
  }
  ASSERT_EQ(logged.size(), want.size()) << text;
  for (size_t i = 0; i < want.size(); ++i) {
    // Stamp and process id, then the writer piece and the line.
    EXPECT_EQ(logged[i].substr(30), " : " + want[i]) << logged[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Levels, PrintLineLogTest,
    ::testing::Values(
        // An end of day keeps its last eight lines at level 150.
        PrintLineCase{"EndOfDayLastEight", "M", "21", 11, 4},
        PrintLineCase{"EndOfDayFewerThanEight", "M", "21", 3, 1},
        PrintLineCase{"EndOfDayBelowTheLoggersLevel", "L", "21", 11, 0},
        PrintLineCase{"SaleKeepsNone", "M", "10", 3, 0},
        // "P" anywhere in LOGLEVEL: every line at level 300, whatever the operation.
        PrintLineCase{"SaleWithP", "HP", "10", 3, 1},
        PrintLineCase{"EndOfDayWithP", "MP", "21", 11, 1},
        PrintLineCase{"LetterP", "P", "10", 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------- EFTACK

struct AckCase {
  const char* name;
  bool eftack;
  const char* login_data;     // the cash desk's login data
  const char* sent_data;      // what the proxy gets
  const char* answer_data;    // the terminal's login answer
  const char* desk_data;      // what the cash desk sees
  const char* pos_ln_flag;    // pos.ln [PROXY] EFTACK
};

class EftAckTest : public SessionTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(EftAckTest, LoginIsRewrittenAndTheFlagKept) {
  const AckCase& c = GetParam();
  Config(std::string("[PROXY]\nEFTACK=") + (c.eftack ? "true" : "false") + "\n");
  home_.Scenario(std::string(R"([[{"hello": true}, {"read": true}, {"send": {"wid": "31", "data": ")") +
                 c.answer_data + R"("}}, {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("30", kTid, c.login_data)), 0);
  EXPECT_EQ(desk.Out(), Msg("31", kTid, c.desk_data));
  EXPECT_EQ(desk.Fetch(), 9);
  ASSERT_EQ(home_.Blocks().size(), 1u);
  EXPECT_EQ(home_.Blocks()[0], Msg("30", kTid, c.sent_data));
  // In the terminal's own directory, made when missing: where the proxy keeps its store.
  const std::string pos_ln = home_.Read("1234567/pos.ln");
  EXPECT_NE(pos_ln.find(std::string("EFTACK = ") + c.pos_ln_flag), std::string::npos) << pos_ln;
  EXPECT_NE(pos_ln.find("[PROXY]"), std::string::npos) << pos_ln;
}

INSTANTIATE_TEST_SUITE_P(
    Logins, EftAckTest,
    ::testing::Values(AckCase{"PlainAcknowledged", true, "", "4", "41", "", "true"},
                      AckCase{"PlainNotAcknowledged", true, "", "4", "40", "", "false"},
                      AckCase{"ExtendedAcknowledged", true, "1", "5", "521", "12", "true"},
                      AckCase{"ExtendedLonger", true, "1", "5", "5210", "1210", "true"},
                      AckCase{"ExtendedNotAcknowledged", true, "1", "5", "520", "12", "false"},
                      AckCase{"OtherDataAsItStands", true, "7", "7", "41", "", "true"},
                      AckCase{"OffPassesAsItIs", false, "", "", "41", "41", "false"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, PosLnIsNotWrittenWhereTheAnswerIdWouldLead) {
  Config("[PROXY]\nEFTACK=true\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true},)"
                 R"( {"send": {"wid": "31", "tid": "00../../x", "data": "41"}}, {"close": "#0"}]])");
  Desk desk(home_);
  ASSERT_EQ(desk.Do(Msg("30", kTid, "")), 0);
  EXPECT_EQ(desk.Out(), Msg("31", "00../../x", ""));
  EXPECT_EQ(desk.Fetch(), 9);
  EXPECT_FALSE(home_.Exists("../x/pos.ln"));
  EXPECT_FALSE(home_.Exists("x/pos.ln"));
}

// ---------------------------------------------------------------------------- handles

TEST(SessionHandleTest, NoHandleAndBadHandleGetNineWithTheirMessage) {
  char out[16384];
  EXPECT_EQ(VeltaSDo(nullptr, nullptr, out, nullptr, nullptr), 9);
  EXPECT_EQ(std::string(out, 27), Msg("5X", "??????????", "X1pvSelf == 0"));
  int not_a_session[64] = {0};
  EXPECT_EQ(VeltaSDo(not_a_session, nullptr, out, nullptr, nullptr), 9);
  EXPECT_EQ(std::string(out, 29), Msg("5X", "??????????", "XBwrong pointer"));
  VeltaSDestroy(not_a_session);  // ignored
  VeltaSDestroy(nullptr);
}

TEST(SessionHandleTest, DestroyedSessionIsNoLongerLive) {
  TestHome home;
  tVeltaSOptions options;
  options.oOwnDir = home.Bin();
  void* session = new VeltaSMan(nullptr, options);
  EXPECT_TRUE(VeltaSMan::ItIsMe(session));
  VeltaSDestroy(session);
  EXPECT_FALSE(VeltaSMan::ItIsMe(session));
}

}  // namespace
