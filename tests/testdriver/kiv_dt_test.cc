// kiv_dt as a process: copied with libkiv_vs.so into a test home whose kiv_vm is the proxy
// stand-in, run in <home>/work/ with each command-line form; the requests the stand-in
// received, the exit status and "stdout.txt" are checked.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cashdesk/cashdesk_test_util.h"

namespace {

using cashdesk_test::Msg;
using cashdesk_test::TestHome;

// Terminal id that every request carries when the command names 1234567, left padded with zeros to
// ten characters.
const std::string kTid = "0001234567";
// Each scenario run accepts a connection, reads one request, answers with one work id and closes
// with #0; the login run answers 31 and the operation run answers 50.
const char kLoginRun[] =
    R"([{"hello": true}, {"read": true}, {"send": {"wid": "31"}}, {"close": "#0"}])";
const char kOperationRun[] =
    R"([{"hello": true}, {"read": true}, {"send": {"wid": "50"}}, {"close": "#0"}])";

class KivDtTest : public ::testing::Test {
 protected:
  // Zero pauses in eftpos.cfg let each run end without sleeping; tests that check a pause rewrite
  // the file through Pauses.
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    std::filesystem::copy_file(KIV_DT_PATH, home_.Bin() + "kiv_dt");
    std::filesystem::copy_file(KIV_VS_PATH, home_.Bin() + "libkiv_vs.so");
    // kiv_dt reads ../eftpos.cfg from its working directory, the library <home>eftpos.cfg.
    Pauses("[COMMON]\nDefaultOkTimeout=0\nDefaultNOkTimeout=0\nTimeoutAfter-30-Ok=0\n"
           "TimeoutAfter-30-NOk=0\n");
  }
  void Pauses(const std::string& text) { home_.Write("eftpos.cfg", text); }

  // Starts kiv_dt with args in <home>/work/, its standard output thrown away, its standard
  // error into <home>/stderr.txt; its pid.
  pid_t Start(const std::vector<std::string>& args) {
    // argv points into words, so words must stay unchanged until execv runs in the child.
    std::vector<std::string> words = {home_.Bin() + "kiv_dt"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const std::string work = home_.Path() + "work";
    const std::string err = home_.Path() + "stderr.txt";
    const pid_t pid = fork();
    // In the child, a failed chdir exits 126 and a failed execv exits 127, and Run returns those
    // numbers as exit statuses. Standard error is truncated on each start, so Errors shows only
    // the latest run.
    if (pid == 0) {
      if (chdir(work.c_str()) != 0) _exit(126);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      const int errfd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(errfd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  // Runs kiv_dt with args; returns its exit status (-1 when it did not exit).
  int Run(const std::vector<std::string>& args) {
    const pid_t pid = Start(args);
    int status = 0;
    // -1 covers a failed fork, a failed wait, and a process ended by a signal.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  // Runs kiv_dt like Run until its output holds line, then ends it (its pause need not be
  // slept out); false when it ended or 60 s passed without the line.
  bool RunUntil(const std::vector<std::string>& args, const std::string& line) {
    const pid_t pid = Start(args);
    if (pid < 0) return false;
    // ended records that the process was reaped, so waitpid is not called again on a collected pid
    // and the kill below is skipped.
    bool ended = false;
    const bool seen = cashdesk_test::WaitFor(
        [&] {
          if (OutputHas(line)) return true;
          ended = ended || waitpid(pid, nullptr, WNOHANG) == pid;
          return ended;
        },
        std::chrono::milliseconds(60000));
    // Still running here means the line appeared first; SIGKILL cuts the pending pause short and
    // waitpid reaps the process.
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    // seen is also true when the process simply ended, so the output is checked once more for the
    // line.
    return seen && OutputHas(line);
  }
  // stdout.txt is the driver's own record in its working directory; its real standard output is
  // discarded by Start.
  std::string Output() const { return home_.Read("work/stdout.txt"); }
  std::string Errors() const { return home_.Read("stderr.txt"); }
  bool OutputHas(const std::string& text) const {
    return Output().find(text) != std::string::npos;
  }

  TestHome home_;
};

struct FormCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> requests;  // what the stand-in receives, in order
};

class KivDtFormTest : public KivDtTest, public ::testing::WithParamInterface<FormCase> {};

TEST_P(KivDtFormTest, SendsItsRequests) {
  const FormCase& c = GetParam();
  // Only a command whose first word is not an option starts with a login, so only then does the
  // scenario begin with a login run.
  const bool login = c.args.empty() || c.args[0][0] != '-';
  home_.Scenario(login ? std::string("[") + kLoginRun + ", " + kOperationRun + "]"
                       : std::string("[") + kOperationRun + "]");
  EXPECT_EQ(Run(c.args), 0) << Output();
  // Blocks lists the received requests in order, compared with requests built by Msg from work id,
  // terminal id and data.
  EXPECT_EQ(home_.Blocks(), c.requests);
  EXPECT_TRUE(OutputHas("KIV_DT: Finished.")) << Output();
}

const std::string kEsc = "\x1b";

// QuotedArguments shows enclosing double quotes removed. LongData carries "10007" plus 300 bytes
// in one request. ClassEightReversal without a corrected amount still ends with the escape byte.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, KivDtFormTest,
    ::testing::Values(
        FormCase{"LoginOnly", {"1234567"}, {Msg("30", kTid, "")}},
        FormCase{"Sale",
                 {"1234567", "0", "100"},
                 {Msg("30", kTid, ""), Msg("10", kTid, "000000000100")}},
        FormCase{"QuotedArguments",
                 {"\"1234567\"", "\"0\"", "\"100\""},
                 {Msg("30", kTid, ""), Msg("10", kTid, "000000000100")}},
        FormCase{"OfflineSale",
                 {"1234567", "6", "100", "12"},
                 {Msg("30", kTid, ""), Msg("16", kTid, "00000000010012    ")}},
        FormCase{"Reversal",
                 {"1234567", "A", "42", "100", "50"},
                 {Msg("30", kTid, ""), Msg("1A", kTid, "000000000042000000000100000000000050")}},
        FormCase{"EndOfDayWithoutLogin", {"-N", "1234567", "#"}, {Msg("21", kTid, "")}},
        FormCase{"Report", {"-N", "1234567", "*", "1"}, {Msg("25", kTid, "1")}},
        FormCase{"ClassEightReversal",
                 {"-x", "1234567", ":A", "4111", "100", "77", "VISA"},
                 {Msg("8A", kTid, "000000004111000000000100" "77    VISA" + kEsc)}},
        FormCase{"LongData",
                 {"-N", "1234567", "=", "1", "7", std::string(300, 'q')},
                 {Msg("37", kTid, "10007" + std::string(300, 'q'))}},
        FormCase{"DefaultTid", {}, {Msg("30", "0012345678", "")}},
        FormCase{"TenCharacterTid", {"-N", "1234567890", "?", "5"},
                 {Msg("20", "1234567890", "000000000005")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KivDtTest, DataRequestWithFlagZeroIsSentTwiceWithoutAnswerFirst) {
  // The scenario reads three requests before it answers, so both sends with flag 0 and the third
  // with flag 1 arrive on one connection; the answer 38 then ends with code 0.
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"read": true}, {"read": true},)"
                 R"( {"send": {"wid": "38", "data": "10001"}}, {"close": "#0"}]])");
  EXPECT_EQ(Run({"-N", "1234567", "=", "0", "1"}), 0) << Output();
  const std::string first = Msg("37", kTid, "00001");
  EXPECT_EQ(home_.Blocks(),
            (std::vector<std::string>{first, first, Msg("37", kTid, "10001")}));
  EXPECT_TRUE(OutputHas("KIV_DT: Code 0")) << Output();
}

TEST_F(KivDtTest, WrongArgumentCountStopsBeforeAnySession) {
  home_.Scenario(std::string("[") + kLoginRun + "]");
  // Exit status 2 marks unusable arguments; Runs staying 0 shows that no connection was made.
  EXPECT_EQ(Run({"1234567", "9"}), 2);
  EXPECT_TRUE(OutputHas("KIV_DT: only ref num may be present")) << Output();
  EXPECT_FALSE(OutputHas("KIV_DT: Started..")) << Output();
  EXPECT_EQ(home_.Runs(), 0);
}

const char kUsage[] =
    "usage: kiv_dt [-E | -N] [<terminal id> [<operation> [<argument> ...]]] [b<count>]\n";

// A terminal id of eleven characters once ran the sale on the terminal of its last ten.
TEST_F(KivDtTest, LongTerminalIdIsRefusedBeforeAnySession) {
  home_.Scenario(std::string("[") + kLoginRun + ", " + kOperationRun + "]");
  EXPECT_EQ(Run({"12345678901", "0", "100"}), 2);
  EXPECT_EQ(home_.Runs(), 0);
  // The reason goes to standard error followed by the usage, while stdout.txt gets the KIV_DT form
  // of the same refusal.
  EXPECT_EQ(Errors(), std::string("kiv_dt: the terminal id \"12345678901\" is longer than 10 "
                                  "characters\n") + kUsage);
  EXPECT_TRUE(OutputHas("KIV_DT: TId is longer than 10 characters: 12345678901")) << Output();
  EXPECT_FALSE(OutputHas("KIV_DT: Started..")) << Output();
}

// "--help" once meant "no login" and ran the operation that followed.
TEST_F(KivDtTest, HelpPrintsTheUsageAndRunsNothing) {
  home_.Scenario(std::string("[") + kOperationRun + "]");
  // Help exits 0 and writes only the usage, even though a full sale follows it.
  EXPECT_EQ(Run({"--help", "1234567", "0", "100"}), 0);
  EXPECT_EQ(Errors(), kUsage);
  EXPECT_EQ(home_.Runs(), 0);
  EXPECT_EQ(Output(), "") << "nothing ran, nothing to record";
}

TEST_F(KivDtTest, WrongArgumentsGiveTheReasonAndTheUsage) {
  home_.Scenario(std::string("[") + kLoginRun + "]");
  EXPECT_EQ(Run({"--nologin", "1234567", "0", "100"}), 2);
  EXPECT_EQ(Errors(), std::string("kiv_dt: unknown option --nologin\n") + kUsage);
  // The second run truncates stderr.txt again, so Errors holds only its own reason.
  EXPECT_EQ(Run({"1234567", "9"}), 2);
  EXPECT_EQ(Errors(), std::string("kiv_dt: only ref num may be present\n") + kUsage);
  EXPECT_EQ(home_.Runs(), 0);
}

TEST_F(KivDtTest, MissingPauseFileIsSaidAndTheDefaultPausesApply) {
  // Without eftpos.cfg the driver reports it in its output and on standard error, then uses the
  // default pauses: 8 s after any operation and 2 s after a login.
  std::filesystem::remove(home_.Path() + "eftpos.cfg");
  home_.Scenario(std::string("[") + kOperationRun + "]");
  const std::string said =
      "../eftpos.cfg not read (No such file or directory): default pauses, 8 s after an "
      "operation (8 s after a failed one), 2 s after a login";
  // The default pause (8 s) is not sat out: the line before it ends the wait.
  EXPECT_TRUE(RunUntil({"-N", "1234567", "0", "100"}, "KIV_DT: EFTPOS REQTO: 8s.")) << Output();
  EXPECT_TRUE(OutputHas("KIV_DT: " + said)) << Output();
  EXPECT_EQ(Errors(), "kiv_dt: " + said + "\n");
}

TEST_F(KivDtTest, PauseFileThatIsThereIsNotMentioned) {
  home_.Scenario(std::string("[") + kOperationRun + "]");
  // With the file present, no line names it and standard error stays empty.
  EXPECT_EQ(Run({"-N", "1234567", "0", "100"}), 0) << Output();
  EXPECT_EQ(Errors(), "");
  EXPECT_FALSE(OutputHas("eftpos.cfg")) << Output();
}

TEST_F(KivDtTest, WritesItsOutputWithCardDataMasked) {
  // "60": the fixed fields and the authorisation code, then card, card type and message.
  const std::string fixed = "0000000000100643202403150930000000000001234560000000000420012345";
  home_.Scenario(std::string("[") + kLoginRun +
                 R"(, [{"hello": true}, {"read": true}, {"send": {"wid": "50"}},)"
                 R"( {"send": {"wid": "60", "data": ")" + fixed +
                 R"(\u001b4111111111111111=2512\u001bVISA\u001bOK\u001b"}},)"
                 R"( {"send": {"wid": "32", "data": "1THANK YOU"}}, {"close": "#0"}]])");
  // The track has 30 bytes, so with the 12-byte amount the data length is 42, sent as "2A". In the
  // log, every track character except the last four card digits and '=' is starred: 13 stars cover
  // ';' and twelve digits, and 12 cover the eleven digits and '?' after '='.
  EXPECT_EQ(Run({"1234567", "0", "100", ";4111111111111111=25121011234?"}), 0) << Output();
  const std::string out = Output();
  EXPECT_EQ(out.find("4111111111111111"), std::string::npos) << out;
  // The card in the answer is masked the same way, with each escape byte written as {x1B}.
  EXPECT_TRUE(OutputHas("{x1B}************1111=****{x1B}VISA")) << out;
  EXPECT_TRUE(OutputHas("KIV_DT: Sending some request (1000012345672A000000000100*************"
                        "1111=************)"))
      << out;
  EXPECT_TRUE(OutputHas("L[0:300] : KIV_DT: Recevd (50000123456700)")) << out;
  // The result 9 follows the comma, and 0A is the length of the ten bytes "1THANK YOU".
  EXPECT_TRUE(OutputHas("KIV_DT: Finished (3200012345670A1THANK YOU,9)")) << out;
  // The line format of a level-0 logger: time stamp, process id, both levels.
  EXPECT_TRUE(OutputHas("} L[0:300] : KIV_DT: Started..\r\n")) << out;
}

TEST_F(KivDtTest, NationalTextsAreWrittenAsTheyAre) {
  // A slip line in code page 866 ("Итого"), then the proxy's I6 error, which the library
  // gives its national text in code page 1251 ("Не получен ответ от терминала").
  home_.Scenario(R"([[{"hello": true}, {"read": true},)"
                 R"( {"send": {"wid": "32", "data_hex": "3088e2aea3ae1b"}},)"
                 R"( {"send": {"wid": "5X", "data": "I6No answer"}}, {"close": "#1"}]])");
  // Closing with #1 after the error answer makes the driver exit with 5.
  EXPECT_EQ(Run({"-N", "1234567", "0", "100"}), 5) << Output();
  // Bytes above 0x7F are written unchanged while the escape byte is still shown as {x1B}; 07
  // counts the seven data bytes.
  EXPECT_TRUE(OutputHas("KIV_DT: Recevd (320001234567070\x88\xe2\xae\xa3\xae{x1B})")) << Output();
  // The text after I6 is the library's own, not the proxy's "No answer", making 31 bytes of data
  // and hence the length 1F.
  EXPECT_TRUE(OutputHas("KIV_DT: Recevd (5X00012345671FI6\xcd\xe5 \xef\xee\xeb\xf3\xf7\xe5\xed \xee\xf2\xe2\xe5\xf2 "
                        "\xee\xf2 \xf2\xe5\xf0\xec\xe8\xed\xe0\xeb\xe0)"))
      << Output();
  EXPECT_EQ(Output().find("{x8"), std::string::npos) << Output();
}

TEST_F(KivDtTest, ExtendedLoginTakesTheTerminalIdFromTheAnswer) {
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"send": {"wid": "31", "tid": "0000000042",)"
                 R"( "data": "12"}}, {"close": "#0"}], )" +
                 std::string(kOperationRun) + "]");
  // With -E and terminal id 0, the login goes out on 0000000000 with data "1". The terminal id in
  // the 31 answer, 0000000042, is then used for the sale of amount 7.
  EXPECT_EQ(Run({"-E", "0", "0", "7"}), 0) << Output();
  EXPECT_EQ(home_.Blocks(), (std::vector<std::string>{Msg("30", "0000000000", "1"),
                                                      Msg("10", "0000000042", "000000000007")}));
  EXPECT_TRUE(OutputHas("KIV_DT: Auto change TID from 0 to 0000000042")) << Output();
}

TEST_F(KivDtTest, BreakIsAskedOnceTheCountOfAnswersHasArrived) {
  // BREAK=true in veltamgl.cfg enables the break. With b3 the driver sends the 33 request after
  // the third 32 answer, and the scenario reads it before answering 34.
  home_.Write("veltamgl.cfg", "[TILL]\nBREAK=true\n");
  home_.Scenario(R"([[{"hello": true}, {"read": true}, {"send": {"wid": "32", "data": "0A"}},)"
                 R"( {"send": {"wid": "32", "data": "0B"}}, {"send": {"wid": "32", "data": "0C"}},)"
                 R"( {"read": true}, {"send": {"wid": "34", "data": "0"}}, {"close": "#0"}]])");
  EXPECT_EQ(Run({"-N", "1234567", "#", "b3"}), 0) << Output();
  EXPECT_EQ(home_.Blocks(),
            (std::vector<std::string>{Msg("21", kTid, ""), Msg("33", kTid, "")}));
  EXPECT_TRUE(OutputHas("KIV_DT: IdleFunc break")) << Output();
  EXPECT_TRUE(OutputHas("KIV_DT: Recevd (340001234567010)")) << Output();
}

// A login ends well when its last result is 9, whatever answers came on the way: an error
// answer "5X" followed by "#0", or "#1" (the default result mode gives 9 with "XA").
TEST_F(KivDtTest, LoginEndingWithNineAfterAnErrorAnswerDoesNotSkipTheOperation) {
  const struct {
    const char* name;
    const char* login;
  } cases[] = {
      {"ErrorAnswer",
       R"([{"hello": true}, {"read": true}, {"send": {"wid": "5X", "data": "I6x"}},)"
       R"( {"close": "#0"}])"},
      {"BrokenOff", R"([{"hello": true}, {"read": true}, {"close": "#1"}])"},
  };
  for (const auto& c : cases) {
    // Both cases share one home, so the scenario's log and count files and the driver's output are
    // removed first; otherwise Blocks and Output would still hold the earlier case.
    std::remove((home_.Path() + "standin.log").c_str());
    std::remove((home_.Path() + "standin.count").c_str());
    std::remove((home_.Path() + "work/stdout.txt").c_str());
    home_.Scenario(std::string("[") + c.login + ", " + kOperationRun + "]");
    // Both logins end with result 9, so the sale follows on the second run and the exit status is
    // 0.
    EXPECT_EQ(Run({"1234567", "0", "100"}), 0) << c.name << ": " << Output();
    EXPECT_EQ(home_.Blocks(), (std::vector<std::string>{Msg("30", kTid, ""),
                                                        Msg("10", kTid, "000000000100")}))
        << c.name;
    EXPECT_FALSE(OutputHas("KIV_DT: Not logined")) << c.name << ": " << Output();
  }
}

// The pause after an operation whose first answer is "51" or "54" is that work id's good-end
// pause, whatever the operation's end.
TEST_F(KivDtTest, PauseIsTakenFromAFirstAnswerFiftyOneOrFiftyFour) {
  // Worked cases: 51 ending #0 pauses 4 s (51-Ok). 54 ending #1 under OLDRET still pauses 5 s
  // (54-Ok). 50 ending #1 pauses 7 s, operation 10's NOk pause, and 50 ending #0 pauses 6 s. The 9
  // s NOk values for 51 and 54 never apply here.
  const struct {
    const char* wid;
    const char* close;
    bool oldret;  // the bad end then gives result 10
    const char* pause;
  } cases[] = {{"51", "#0", false, "4"}, {"54", "#1", true, "5"}, {"50", "#1", true, "7"},
               {"50", "#0", false, "6"}};
  for (const auto& c : cases) {
    // An empty veltamgl.cfg turns OLDRET off for the cases that end with #0.
    home_.Write("veltamgl.cfg", c.oldret ? "[TILL]\nOLDRET=true\n" : "");
    Pauses("[COMMON]\nDefaultOkTimeout=0\nDefaultNOkTimeout=0\nTimeoutAfter-51-Ok=4\n"
           "TimeoutAfter-51-NOk=9\nTimeoutAfter-54-Ok=5\nTimeoutAfter-54-NOk=9\n"
           "TimeoutAfter-10-Ok=6\nTimeoutAfter-10-NOk=7\n");
    std::remove((home_.Path() + "standin.count").c_str());
    std::remove((home_.Path() + "work/stdout.txt").c_str());
    home_.Scenario(std::string(R"([[{"hello": true}, {"read": true}, {"send": {"wid": ")") +
                   c.wid + R"("}}, {"close": ")" + c.close + R"("}]])");
    // The pause is slept after the operation: checked in the line before it, the sleep cut
    // short by ending the driver once the line is there.
    const std::string line = std::string("KIV_DT: EFTPOS REQTO: ") + c.pause + "s.";
    EXPECT_TRUE(RunUntil({"-N", "1234567", "0", "100"}, line)) << c.wid << ": " << Output();
  }
}

TEST_F(KivDtTest, WaitsThePauseAfterTheLogin) {
  // A 1 s pause follows a good login and 0 s follow the operation, so the run must last at least
  // about a second and log both pauses.
  Pauses("[COMMON]\nDefaultOkTimeout=0\nTimeoutAfter-30-Ok=1\n");
  home_.Scenario(std::string("[") + kLoginRun + ", " + kOperationRun + "]");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run({"1234567", "0", "100"}), 0) << Output();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1033));
  EXPECT_TRUE(OutputHas("KIV_DT: EFTPOS REQTO: 1s.")) << Output();
  EXPECT_TRUE(OutputHas("KIV_DT: EFTPOS REQTO: 0s.")) << Output();
}

struct FailureCase {
  const char* name;
  const char* runs;
  std::vector<std::string> args;
  int status;
  const char* line;
  const char* config = nullptr;  // veltamgl.cfg; none without
};

class KivDtFailureTest : public KivDtTest, public ::testing::WithParamInterface<FailureCase> {};

// Each failure must still record the Finished line, and the driver must exit with the status the
// case names.
TEST_P(KivDtFailureTest, ExitsNonZero) {
  const FailureCase& c = GetParam();
  if (c.config != nullptr) home_.Write("veltamgl.cfg", c.config);
  home_.Scenario(c.runs);
  EXPECT_EQ(Run(c.args), c.status) << Output();
  EXPECT_TRUE(OutputHas(c.line)) << Output();
  EXPECT_TRUE(OutputHas("KIV_DT: Finished.")) << Output();
}

// Exit 4 follows the failed login and 5 the failed or refused sale. In SaleRefused, 10 is the
// length of the 16 bytes "05Invalid amount" and 9 is the result. ProxyDiesDuringTheSale needs only
// some received line.
INSTANTIATE_TEST_SUITE_P(
    Failures, KivDtFailureTest,
    ::testing::Values(
        // Only the OLDRET mode gives a login a last result other than 9.
        FailureCase{"LoginBrokenOff", R"([[{"hello": true}, {"read": true}, {"close": "#1"}]])",
                    {"1234567", "0", "100"}, 4, "KIV_DT: Not logined (,10)",
                    "[TILL]\nOLDRET=true\n"},
        FailureCase{"ProxyDiesDuringTheSale",
                    R"([[{"hello": true}, {"read": true}, {"crash": true}]])",
                    {"-N", "1234567", "0", "100"}, 5, "KIV_DT: Recevd ("},
        FailureCase{"SaleRefused",
                    R"([[{"hello": true}, {"read": true}, {"send": {"wid": "5X", "data": "05Invalid amount"}},)"
                    R"( {"close": "#0"}]])",
                    {"-N", "1234567", "0", "100"}, 5, "KIV_DT: Finished (5X000123456710" "05Invalid amount,9)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
