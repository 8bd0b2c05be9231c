// The update installer on test homes: DOWNLOAD/<id>/ fixtures with packages, partial downloads
// and verslist.upd; the updater is the stand-in tests/peers/updater_standin.py as bin/kiv_vu,
// told by <home>/updater.json how to fail. Also the launcher with the real installer.
#include "cashdesk/launcher/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cashdesk/cashdesk_test_util.h"
#include "cashdesk/launcher/launcher.h"
#include "log/global_log_to.h"
#include "testutil/proc_children.h"
#include "units/files/flock.h"
#include "units/files/flock_helpers.h"
#include "units/files/private_tmpfs.h"
#include "units/proc/process.h"

namespace {

using cashdesk_test::TestHome;
using cashdesk_test::WaitFor;
using std::chrono::milliseconds;

constexpr char kTid[] = "0000000042";
constexpr char kDir[] = "DOWNLOAD/42/";
// The package most cases install, and what it becomes when set aside; home-relative.
const std::string kPackage = std::string(kDir) + "00000011.000";
const std::string kAside = std::string(kDir) + "bad-00000011.000";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class InstallerTest : public ::testing::Test {
 public:  // InstallerFaultTest makes one per case
  void SetUp() override {
    ASSERT_TRUE(home_.ok());
    InstallUpdater(home_.Bin() + "kiv_vu", "old");
    // A proxy that ends at once.
    const std::string proxy = home_.Bin() + "kiv_vm";
    std::filesystem::remove(proxy);
    std::ofstream(proxy) << "#!/bin/sh\necho started >> \"$(dirname \"$0\")/../proxy.txt\"\n";
    chmod(proxy.c_str(), 0755);
    std::filesystem::create_directories(home_.Path() + kDir);
    Init(data_);
  }
  void TearDown() override {
    // An installer the stand-in started may still copy into the home.
    EXPECT_TRUE(WaitFor([&] { return !isflock((home_.Path() + "updtlock.lck").c_str()); }));
  }

  // The stand-in as an executable at path, run by the system's interpreter directly; marker
  // tells copies apart.
  static void InstallUpdater(const std::string& path, const std::string& marker) {
    std::string script = ReadAll(KIV_UPDATER_STANDIN);
    script.replace(0, script.find('\n'), std::string("#!") + KIV_PYTHON + "\n# " + marker);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << script;
    chmod(path.c_str(), 0755);
  }

  void Init(VeltaSGlData_tag& data, const std::string& tid = kTid) {
    std::string tag = home_.Bin() + "[MonoS]";
    std::string handle = "-";
    std::string path = "-";
    std::string id = tid;
    char* argv[] = {&tag[0], &handle[0], &path[0], &id[0], nullptr};
    data.Init(4, argv);
  }

  // verslist.upd of the terminal; an empty value leaves the key out.
  void List(const std::string& inst, const std::string& hi) {
    std::string text = "[LAST]\n";
    if (!inst.empty()) text += "INST = " + inst + "\n";
    if (!hi.empty()) text += "HI = " + hi + "\n";
    home_.Write(std::string(kDir) + "verslist.upd", text);
  }
  std::string ListValue(const std::string& key) const {
    std::istringstream lines(home_.Read(std::string(kDir) + "verslist.upd"));
    std::string line;
    while (std::getline(lines, line)) {
      if (line.compare(0, key.size(), key) == 0) {
        const size_t at = line.find_first_not_of(" =", key.size());
        return at == std::string::npos ? "" : line.substr(at);
      }
    }
    return "";
  }

  // A package (the stand-in's archive) at the home-relative path: files NAME=TEXT, and with
  // a new updater when new_updater is not empty (its marker).
  void Package(const std::string& rel, const std::vector<std::string>& files,
               const std::string& new_updater = "") {
    const std::string out = home_.Path() + rel;
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    std::vector<std::string> words = {KIV_PYTHON, KIV_UPDATER_STANDIN, "--make-package", out};
    for (const std::string& f : files) {
      words.push_back("--file");
      words.push_back(f);
    }
    const std::string updater = home_.Path() + "new_kiv_vu";
    if (!new_updater.empty()) {
      InstallUpdater(updater, new_updater);
      words.push_back("--updater");
      words.push_back(updater);
    }
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    ASSERT_EQ(SysCallLimited(argv.data(), 60000, nullptr), 0) << rel;
  }

  // The lines of updater.log that record a call of the stand-in of one kind ("unpack",
  // "check", "install"), in their order.
  std::vector<std::string> CallRecords(const std::string& kind) const {
    std::istringstream lines(home_.Read("updater.log"));
    std::string line;
    std::vector<std::string> records;
    while (std::getline(lines, line)) {
      if (line.find("\"call\": \"" + kind + "\"") != std::string::npos &&
          line.find("\"argv\"") != std::string::npos) {
        records.push_back(line);
      }
    }
    return records;
  }
  // Calls of the stand-in of one kind.
  int Calls(const std::string& kind) const { return static_cast<int>(CallRecords(kind).size()); }
  bool Installed() const { return home_.Read("updater.log").find("\"released\"") != std::string::npos; }
  // The process id of the stand-in's first call of this kind, once it has logged it; 0 before.
  pid_t CallPid(const std::string& kind) const {
    for (const std::string& line : CallRecords(kind)) {
      const size_t at = line.find("\"pid\": ");
      if (at != std::string::npos) return static_cast<pid_t>(std::atoi(line.c_str() + at + 7));
    }
    return 0;
  }
  // Once the stand-in's call of this kind runs, ends the process that waits for it (as another
  // wait of the cash desk could take its status), then the call itself (it hangs). True when
  // both went.
  bool LoseTheStatusOf(const std::string& kind) {
    pid_t call = 0;
    std::vector<pid_t> keepers;
    const bool running = WaitFor([&] {
      call = CallPid(kind);
      keepers = kiv_test::CallKeepers();
      return call > 0 && keepers.size() == 1;
    });
    // The call hangs: ended in any case, so that a failing test does not wait for its limit.
    const bool ended = running && kill(keepers[0], SIGKILL) == 0;
    return call > 0 && kill(call, SIGKILL) == 0 && ended;
  }

  // FindUpdate with a fresh launcher state; the package's name, or "" for none.
  std::string Find() {
    VeltaSGlData_tag data;
    Init(data);
    const int found = FindUpdate(&data);
    EXPECT_EQ(found, data.fUpdPck ? 1 : 0);
    EXPECT_TRUE(data.fUpdImp);
    if (found == 1) {
      EXPECT_EQ(data.oUpdtS.substr(data.oUpdtS.size() - data.oUpdtN.size()), data.oUpdtN);
    }
    return found == 1 ? data.oUpdtN : "";
  }
  // The path FindUpdate gives for the package, relative to the home.
  std::string FoundPath() {
    VeltaSGlData_tag data;
    Init(data);
    if (FindUpdate(&data) != 1) return "";
    return data.oUpdtS.substr(home_.Path().size());
  }

  // Unpack as the launcher calls it: with updtlock.lck held.
  int RunUnpack(VeltaSGlData_tag& data) {
    if (FindUpdate(&data) != 1) return -100;
    EXPECT_EQ(putflock(data.oUpdtLck.c_str()), 0);
    const int result = Unpack(&data);
    EXPECT_FALSE(ownflock(data.oUpdtLck.c_str())) << "updtlock.lck is released";
    EXPECT_FALSE(ownflock(data.oMainLck.c_str())) << "no lock is held on return";
    return result;
  }

  TestHome home_;
  VeltaSGlData_tag data_;
};

// One case's own home, set up as InstallerTest sets up its tests: [LAST] INST 10 and HI 11,
// package 11 (with a new updater when new_updater), and the stand-in told control.
struct CaseHome : InstallerTest {
  explicit CaseHome(const std::string& control, bool new_updater = false) {
    SetUp();
    List("00000010.000", "00000011.000");
    Package(kPackage, {"payload.txt=new"}, new_updater ? "new updater" : "");
    home_.Write("updater.json", control);
  }
  void TestBody() override {}
};

TEST(UL_SCmpTest, ShorterIsPaddedWithZerosOnTheLeft) {
  struct Case {
    const char* s1;
    const char* s2;
    int l2;
    int sign;
  } cases[] = {
      {"00000010.000", "00000011.000", 0, -1},
      {"00000011.000", "00000011.000", 0, 0},
      {"0000000A.000", "00000009.000", 0, 1},
      {"0000000F.000", "0000000a.000", 0, -1},  // lower case sorts after upper case
      {"12", "0012", 0, 0},
      {"13", "012", 0, 1},
      {"00000012.000", "00000012.000.tmp", 12, 0},
      {"00000012.000", "00000013.000.tmp", 12, -1},
      {"", "0", 0, 0},
      {nullptr, "1", 0, -1},
  };
  for (const Case& c : cases) {
    const int got = UL_SCmp(c.s1, c.s2, c.l2);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.s1 << " " << c.s2 << " " << c.l2;
  }
}

TEST_F(InstallerTest, ScanArgumentsThatCannotScan) {
  EXPECT_EQ(FSMSMakeFList(home_.Path().c_str(), nullptr, nullptr), -1);
  tFListData fld;
  EXPECT_EQ(FSMSMakeFList(home_.Path().c_str(), &fld, nullptr), 1);
  const char* none[] = {nullptr};
  fld.oIn.ppccMaskLine = none;
  EXPECT_EQ(FSMSMakeFList(home_.Path().c_str(), &fld, nullptr), 1);
}

TEST_F(InstallerTest, OldestPackageAboveInstUpToHiComesFirstAndInstBecomesHi) {
  List("00000010.000", "00000012.000");
  for (const char* name : {"00000010.000", "00000011.000", "00000013.000"}) {
    home_.Write(std::string(kDir) + name, "p");
  }
  // Directly in DOWNLOAD/ too; another terminal's directory is not looked at.
  home_.Write("DOWNLOAD/00000012.000", "p");
  home_.Write("DOWNLOAD/7/00000011.800", "p");
  home_.Write("DOWNLOAD/7/00000011.900", "p");
  EXPECT_EQ(FoundPath(), kPackage);
  std::filesystem::remove(home_.Path() + kPackage);
  EXPECT_EQ(FoundPath(), "DOWNLOAD/00000012.000");
  std::filesystem::remove(home_.Path() + "DOWNLOAD/00000012.000");
  EXPECT_EQ(ListValue("INST"), "00000010.000");
  EXPECT_EQ(Find(), "");
  EXPECT_EQ(ListValue("INST"), "00000012.000") << "nothing waits: INST becomes HI";
  EXPECT_TRUE(home_.Exists(std::string(kDir) + "00000010.000"));
  EXPECT_TRUE(home_.Exists(std::string(kDir) + "00000013.000"));
}

TEST_F(InstallerTest, HexNamesInTextOrderLowerCaseAfterUpperCase) {
  List("00000008.000", "0000000F.000");
  for (const char* name : {"0000000A.000", "00000009.000", "0000000a.000", "0000000B.000"}) {
    home_.Write(std::string(kDir) + name, "p");
  }
  std::vector<std::string> order;
  for (std::string name = Find(); !name.empty() && order.size() < 10; name = Find()) {
    order.push_back(name);
    std::filesystem::remove(home_.Path() + kDir + name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"00000009.000", "0000000A.000", "0000000B.000"}));
  EXPECT_TRUE(home_.Exists(std::string(kDir) + "0000000a.000")) << "above HI: never chosen";
}

TEST_F(InstallerTest, WithoutHiNoPackageIsChosen) {
  List("", "");
  home_.Write(std::string(kDir) + "00000001.000", "p");
  EXPECT_EQ(Find(), "");
  EXPECT_TRUE(home_.Exists(std::string(kDir) + "00000001.000"));
  List("00000001.000", "");
  home_.Write(std::string(kDir) + "00000002.000", "p");
  EXPECT_EQ(Find(), "");
}

TEST_F(InstallerTest, HiBelowInstDoesNotLowerInst) {
  List("00000020.000", "00000010.000");
  EXPECT_EQ(Find(), "");
  EXPECT_EQ(ListValue("INST"), "00000020.000");
}

TEST_F(InstallerTest, NameWithTextAfterAPackageNameIsNeitherPackageNorPartial) {
  List("00000010.000", "00000012.000");
  home_.Write(std::string(kDir) + "00000011.000.bak", "p");
  home_.Write(std::string(kDir) + "00000011.00", "p");
  home_.Write(std::string(kDir) + "0000001G.000", "p");
  home_.Write(kAside, "p");
  EXPECT_EQ(Find(), "");
  List("00000010.000", "00000012.000");
  home_.Write(std::string(kDir) + "00000012.000", "p");
  home_.Write(std::string(kDir) + "00000012.000.tmp.x", "p");
  EXPECT_EQ(Find(), "00000012.000") << "a good package is not taken for a broken download";
  for (const char* name : {"00000011.000.bak", "00000012.000.tmp.x", "00000012.000"}) {
    EXPECT_TRUE(home_.Exists(std::string(kDir) + name)) << name;
  }
}

TEST_F(InstallerTest, BrokenDownloadIsCleanedAwayAndTheScanRunsAgain) {
  List("00000010.000", "00000013.000");
  home_.Write(std::string(kDir) + "00000011.000.tmp", "partial");
  home_.Write(kPackage, "stale");
  home_.Write(std::string(kDir) + "sub/00000011.001", "same eight digits below");
  home_.Write(std::string(kDir) + "00000012.000", "p");
  // A download still running above HI is left alone.
  home_.Write(std::string(kDir) + "00000014.000.tmp", "partial");
  EXPECT_EQ(Find(), "00000012.000");
  EXPECT_FALSE(home_.Exists(std::string(kDir) + "00000011.000.tmp"));
  EXPECT_FALSE(home_.Exists(kPackage));
  EXPECT_FALSE(home_.Exists(std::string(kDir) + "sub/00000011.001"));
  EXPECT_TRUE(home_.Exists(std::string(kDir) + "00000014.000.tmp"));
  EXPECT_EQ(ListValue("INST"), "00000010.000");
}

TEST_F(InstallerTest, WithoutDownloadDirectoryTheSearchIsSkipped) {
  std::filesystem::remove_all(home_.Path() + "DOWNLOAD");
  EXPECT_EQ(FindUpdate(&data_), 0);
  EXPECT_FALSE(data_.fUpdImp);
  EXPECT_FALSE(data_.fUpdPck);
}

TEST_F(InstallerTest, FreeTerminalLockFilesAreRemovedAndNotCounted) {
  home_.Write("cid1.lck", "");
  home_.Write("cid77.lck", "");
  home_.Write("other.lck", "");
  EXPECT_EQ(GetNumCId(&data_), 0);
  EXPECT_FALSE(home_.Exists("cid1.lck"));
  EXPECT_FALSE(home_.Exists("cid77.lck"));
  EXPECT_TRUE(home_.Exists("other.lck"));
}

// The caller holds updtlock.lck: another process's running operation is counted, never waited
// for, and its lock file stays; a free one beside it is removed.
TEST_F(InstallerTest, OtherProcesssOperationIsCountedNotWaitedFor) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  OutsideFlock other;
  ASSERT_TRUE(other.Start(home_.Path() + "cid7.lck"));
  home_.Write("cid8.lck", "");
  auto counted = std::async(std::launch::async, [&] { return GetNumCId(&data_); });
  const bool ended = counted.wait_for(milliseconds(20000)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the count waits for the other operation";
  other.Release();  // lets a count that still waits go, so that the test ends
  EXPECT_EQ(counted.get(), ended ? 1 : 0);
  EXPECT_TRUE(home_.Exists("cid7.lck"));
  EXPECT_FALSE(home_.Exists("cid8.lck"));
}

// The caller holds updtlock.lck: an update list whose lock another process keeps (stopped in
// the middle of a change) skips the search after a short wait instead of holding every
// terminal's launch; the package is found once the list is free again.
TEST_F(InstallerTest, UpdateListHeldByAnotherProcessSkipsTheSearchWithoutWaiting) {
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  List("00000010.000", "00000011.000");
  home_.Write(kPackage, "package");
  OutsideFlock other;
  ASSERT_TRUE(other.Start(home_.Path() + kDir + "verslist.upd.lck"));
  auto found = std::async(std::launch::async, [&] {
    VeltaSGlData_tag data;
    Init(data);
    const int result = FindUpdate(&data);
    return result == 0 && !data.fUpdImp && !data.fUpdPck;
  });
  const bool ended = found.wait_for(milliseconds(20000)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the search waits for the list's holder";
  other.Release();  // lets a search that still waits go, so that the test ends
  EXPECT_TRUE(found.get());
  EXPECT_EQ(Find(), "00000011.000");
}

TEST_F(InstallerTest, LockFileThisProcessHoldsForAnotherSessionIsCountedNotWaitedFor) {
  const std::string lock = home_.Path() + "cid5.lck";
  ASSERT_EQ(putflock(lock.c_str()), 0);
  auto counted = std::async(std::launch::async, [&] { return GetNumCId(&data_); });
  ASSERT_EQ(counted.wait_for(milliseconds(20000)), std::future_status::ready);
  EXPECT_EQ(counted.get(), 1);
  EXPECT_TRUE(ownflock(lock.c_str()));
  remflock(lock.c_str());
}

TEST_F(InstallerTest, PackageIsUnpackedInstalledRecordedAndDeleted) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new", "etc/conf.ini=x"});
  home_.Write("UPDATE_T/left_over", "from an earlier try");
  EXPECT_EQ(RunUnpack(data_), 3);
  EXPECT_EQ(ListValue("INST"), "00000011.000");
  EXPECT_FALSE(home_.Exists(kPackage));
  EXPECT_TRUE(WaitFor([&] { return Installed(); }));
  EXPECT_EQ(home_.Read("payload.txt"), "new");
  EXPECT_EQ(home_.Read("etc/conf.ini"), "x");
  EXPECT_FALSE(home_.Exists("left_over")) << "the work directory was emptied first";
  EXPECT_EQ(Calls("unpack"), 1);
  EXPECT_EQ(Calls("check"), 0) << "no new updater in the package";
  EXPECT_EQ(Calls("install"), 1);
  EXPECT_EQ(Find(), "");
}

TEST_F(InstallerTest, NewUpdaterIsTriedAndRenamedOverTheOldOne) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new"}, "new updater");
  struct stat before;
  ASSERT_EQ(stat((home_.Bin() + "kiv_vu").c_str(), &before), 0);
  EXPECT_EQ(RunUnpack(data_), 3);
  EXPECT_EQ(Calls("check"), 1);
  const std::string now = home_.Read("bin/kiv_vu");
  EXPECT_NE(now.find("# new updater"), std::string::npos);
  EXPECT_FALSE(home_.Exists("UPDATE_T/BIN/kiv_vu"));
  struct stat after;
  ASSERT_EQ(stat((home_.Bin() + "kiv_vu").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0755u);
  EXPECT_EQ(Calls("install"), 1) << "the installation runs the new updater";
  EXPECT_TRUE(WaitFor([&] { return Installed(); }));
  EXPECT_EQ(home_.Read("payload.txt"), "new");
}

// The new updater cannot be renamed over the old one (another file system): the old one is
// still there, whole, and the package is set aside.
TEST_F(InstallerTest, NewUpdaterThatCannotBeRenamedLeavesTheOldOneInPlace) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new"}, "new updater");
  const std::string bin = home_.Path() + "bin";
  const int result = InPrivateTmpfs(bin, "size=1m", [&](const std::string& fs) {
    InstallUpdater(fs + "/kiv_vu", "old");
    VeltaSGlData_tag data;
    Init(data);
    if (FindUpdate(&data) != 1) return 2;
    if (putflock(data.oUpdtLck.c_str()) != 0) return 3;
    if (Unpack(&data) != -3) return 4;
    if (ReadAll(fs + "/kiv_vu").find("# old") == std::string::npos) return 5;
    if (access((fs + "/kiv_vu").c_str(), X_OK) != 0) return 6;
    if (isflock(data.oUpdtLck.c_str())) return 7;
    return 0;
  });
  if (result == kNoPrivateTmpfs) GTEST_SKIP() << "no private tmpfs (not root?)";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Calls("check"), 1) << "the new updater worked; only its rename failed";
  EXPECT_EQ(Calls("install"), 0);
  EXPECT_TRUE(home_.Exists(kAside));
}

TEST_F(InstallerTest, UpdaterNeverSeenHoldingItsLockIsLookedForWithOneLine) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new"});
  home_.Write("updater.json", R"({"install": {"no_lock": true}})");
  GlobalLogTo to(home_.Path() + "desk.log");
  data_.oTimDms = 300;
  data_.oHandOverMs = 1500;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunUnpack(data_), -2);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(1500))
      << "the updater's time after its answer is its own, not what is left of the window";
  EXPECT_FALSE(home_.Exists("updtlock.lck")) << "the file the hand-over left is removed";
  const std::string log = home_.Read("desk.log");
  size_t lines = 0;
  for (size_t at = log.find("[VeltaS] Wait lock: "); at != std::string::npos;
       at = log.find("[VeltaS] Wait lock: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("[VeltaS] Not seen installing: 00000011.000"), std::string::npos) << log;
  EXPECT_NE(log.find("[VeltaS] Not installed, set aside: "), std::string::npos) << log;
  EXPECT_EQ(ListValue("INST"), "00000010.000");
}

// An updater that answers 3 and takes updtlock.lck late (the launch window long closed by a
// slow unpacking), or takes it and lets it go again between two looks of the installer: the
// package is installed and recorded all the same.
TEST(InstallerHandOverTest, LateOrBriefTakeOfTheLockCountsAsInstalling) {
  struct Case {
    const char* name;
    const char* control;
  } cases[] = {
      {"TakenOneAndAHalfSecondsAfterTheAnswer",
       R"({"install": {"exit_early": true, "lock_delay_ms": 1500}})"},
      {"TakenThreeSecondsAfterTheAnswerAndLetGoAtOnce",
       R"({"install": {"exit_early": true, "lock_delay_ms": 3000, "brief": true}})"},
      {"TakenAndLetGoBeforeTheAnswer", R"({"install": {"answer_after_release": true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaseHome t(c.control);
    GlobalLogTo to(t.home_.Path() + "desk.log");
    t.data_.oTimDms = 300;
    EXPECT_EQ(t.RunUnpack(t.data_), 3) << t.home_.Read("desk.log");
    EXPECT_EQ(t.ListValue("INST"), "00000011.000");
    EXPECT_FALSE(t.home_.Exists(kPackage));
    EXPECT_FALSE(t.home_.Exists(kAside));
    EXPECT_NE(t.home_.Read("desk.log").find("[VeltaS] Installed: 00000011.000; Removed: "),
              std::string::npos)
        << t.home_.Read("desk.log");
    EXPECT_TRUE(WaitFor([&] { return t.Installed(); }));
    EXPECT_EQ(t.home_.Read("payload.txt"), "new");
    t.TearDown();
    EXPECT_FALSE(t.home_.Exists("updtlock.lck")) << "the installer removes it as it lets go";
  }
}

// The work directory, whose files get installed, is made as the download directory is: the
// group of its parent, and writable by that group and no one else, whatever the umask.
TEST_F(InstallerTest, WorkDirectoryIsSharedWithTheGroupOnlyWhateverTheUmask) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new"});
  // The installation call fails: the work directory stays for inspection.
  home_.Write("updater.json", R"({"install": {"exit": 1}})");
  // A group of the home other than this process's own, where that can be given.
  const gid_t group = getgid() == 0 ? 1 : getgid();
  const bool regrouped = chown(home_.Path().c_str(), static_cast<uid_t>(-1), group) == 0;
  const mode_t old_mask = umask(0);
  const int result = RunUnpack(data_);
  umask(old_mask);
  EXPECT_EQ(result, -2);
  struct stat st;
  ASSERT_EQ(stat((home_.Path() + "UPDATE_T").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777 & ~S_ISGID, 0775u);
  struct stat home;
  ASSERT_EQ(stat(home_.Path().c_str(), &home), 0);
  EXPECT_EQ(st.st_gid, home.st_gid);
  if (regrouped) {
    EXPECT_EQ(st.st_gid, group);
  }
}

// The process that waits for an updater call ends without its answer (another wait of the
// cash desk took it): nothing is deleted or set aside, [LAST] INST stays, and the log says why.
TEST(InstallerLostStatusTest, PackageAndInstStayAndTheLogSaysWhy) {
  struct Case {
    const char* lost;  // the call whose answer is lost
    bool new_updater;
    int result;
  } cases[] = {
      {"unpack", false, -2},
      {"check", true, -3},
      {"install", false, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost);
    CaseHome t(std::string(R"({")") + c.lost + R"(": {"hang": true}})", c.new_updater);
    GlobalLogTo to(t.home_.Path() + "desk.log");
    t.data_.oHandOverMs = 500;
    auto unpacked = std::async(std::launch::async, [&] { return t.RunUnpack(t.data_); });
    EXPECT_TRUE(t.LoseTheStatusOf(c.lost));
    ASSERT_EQ(unpacked.wait_for(milliseconds(60000)), std::future_status::ready);
    EXPECT_EQ(unpacked.get(), c.result);
    EXPECT_TRUE(t.home_.Exists(kPackage)) << "nothing is deleted";
    EXPECT_FALSE(t.home_.Exists(kAside));
    EXPECT_EQ(t.ListValue("INST"), "00000010.000");
    EXPECT_NE(t.home_.Read("bin/kiv_vu").find("# old"), std::string::npos);
    const std::string log = t.home_.Read("desk.log");
    EXPECT_NE(log.find("[VeltaS] Exit status unknown (taken by another wait of this process): "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[VeltaS] Not installed, kept for a later launch (the updater's answer "
                       "is unknown): " + t.home_.Path() + kPackage),
              std::string::npos)
        << log;
    EXPECT_EQ(t.Find(), "00000011.000") << "found again at the next launch";
    t.TearDown();
    EXPECT_TRUE(t.home_.LockFiles().empty());
  }
}

// Every failing step of the updater, each on a fresh home: what Unpack answers and what
// becomes of the package, the work directory and the old updater.
TEST(InstallerFaultTest, FailingUpdaterCallsAndWhatBecomesOfThePackage) {
  enum Fate { kDeleted, kSetAside };
  struct Case {
    const char* name;
    const char* control;
    bool new_updater;
    int result;
    Fate fate;
  } cases[] = {
      {"UnpackingAnswersOtherThanTwo", R"({"unpack": {"exit": 1}})", false, -2, kDeleted},
      {"UnpackingCrashes", R"({"unpack": {"crash": true}})", false, -2, kDeleted},
      {"UnpackingHangsPastItsLimit", R"({"unpack": {"hang": true}})", false, -2, kSetAside},
      {"NewUpdaterAnswersOtherThanZero", R"({"check": {"exit": 1}})", true, -3, kSetAside},
      {"NewUpdaterCrashes", R"({"check": {"crash": true}})", true, -3, kSetAside},
      {"NewUpdaterHangsPastItsLimit", R"({"check": {"hang": true}})", true, -3, kSetAside},
      {"InstallationAnswersOtherThanThree", R"({"install": {"exit": 1}})", false, -2,
       kSetAside},
      {"InstallationCrashes", R"({"install": {"crash": true}})", false, -2, kSetAside},
      {"InstallationHangsPastItsLimit", R"({"install": {"hang": true}})", false, -2, kSetAside},
      {"AnswerThreeButTheLockIsNeverTaken", R"({"install": {"no_lock": true}})", false, -2,
       kSetAside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaseHome t(c.control, c.new_updater);
    // Only the hanging call gets a short limit: the others must end by themselves on a
    // loaded machine.
    const std::string control = c.control;
    const auto limit = [&](const char* kind) -> tTicks {
      return control.find(std::string("\"") + kind + "\": {\"hang\"") != std::string::npos
                 ? 1500
                 : 120000;
    };
    t.data_.oUnpackMs = limit("unpack");
    t.data_.oTrialMs = limit("check");
    t.data_.oInstallMs = limit("install");
    t.data_.oTimDms = 300;
    t.data_.oHandOverMs = 500;
    EXPECT_EQ(t.RunUnpack(t.data_), c.result);
    EXPECT_FALSE(t.home_.Exists(kPackage));
    EXPECT_EQ(t.home_.Exists(kAside), c.fate == kSetAside);
    EXPECT_EQ(t.ListValue("INST"), "00000010.000");
    EXPECT_NE(t.home_.Read("bin/kiv_vu").find("# old"), std::string::npos)
        << "the old updater stays in place";
    EXPECT_FALSE(t.home_.Exists("payload.txt"));
    EXPECT_FALSE(t.home_.Exists("UPDATE_T/BIN/kiv_vu"));
    EXPECT_EQ(t.Find(), "") << "a package set aside is not found again";
    t.TearDown();
  }
}

// The launcher with the real installer.
class LauncherInstallsTest : public InstallerTest {
 protected:
  int Launch(VeltaSGlData_tag& data, tTicks window_ms) {
    std::string tag = home_.Bin() + "[MonoS]";
    std::string handle = "-";
    std::string path = "-";
    std::string id = kTid;
    char* argv[] = {&tag[0], &handle[0], &path[0], &id[0], nullptr};
    data.oTimDms = window_ms;
    return MonoS(4, argv, &data);
  }
};

// Another terminal's operation runs: the package is left for a later launch and the proxy
// starts at once; the next launch, with no other operation running, installs it.
TEST_F(LauncherInstallsTest, UpdateIsLeftWhileAnotherTerminalWorksAndInstalledAtTheNextLaunch) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new"});
  if (!OutsideFlock::Available()) GTEST_SKIP() << "flock(1) missing";
  OutsideFlock other;
  ASSERT_TRUE(other.Start(home_.Path() + "cid7.lck"));
  GlobalLogTo to(home_.Path() + "desk.log");
  VeltaSGlData_tag data;
  auto launched = std::async(std::launch::async, [&] { return Launch(data, 20000); });
  const bool ended = launched.wait_for(milliseconds(20000)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the launch waits for the other terminal";
  EXPECT_EQ(Calls("unpack"), 0) << "nothing is unpacked while another terminal works";
  other.Release();  // lets a launch that still waits go, so that the test ends
  EXPECT_EQ(launched.get(), 0);
  DoAuthE(&data);
  EXPECT_EQ(home_.Read("proxy.txt"), "started\n");
  EXPECT_TRUE(home_.Exists(kPackage)) << "left for a later launch";
  EXPECT_EQ(ListValue("INST"), "00000010.000");
  EXPECT_NE(home_.Read("desk.log").find("[VeltaS] Update left for a later launch: 1 terminal "
                                        "lock(s) held: " + home_.Path() + kPackage),
            std::string::npos)
      << home_.Read("desk.log");

  VeltaSGlData_tag next;
  EXPECT_EQ(Launch(next, 20000), 0);
  DoAuthE(&next);
  EXPECT_EQ(ListValue("INST"), "00000011.000");
  EXPECT_TRUE(WaitFor([&] { return Installed(); }));
  EXPECT_EQ(home_.Read("payload.txt"), "new");
  EXPECT_EQ(home_.Read("proxy.txt"), "started\nstarted\n");
}

TEST_F(LauncherInstallsTest, BadPackageDoesNotBlockEveryPayment) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new"});
  home_.Write("updater.json", R"({"install": {"exit": 1}})");
  GlobalLogTo to(home_.Path() + "desk.log");
  VeltaSGlData_tag data;
  EXPECT_EQ(Launch(data, 20000), 0);
  DoAuthE(&data);
  EXPECT_EQ(home_.Read("proxy.txt"), "started\n");
  EXPECT_TRUE(home_.Exists(kAside));
  const std::string log = home_.Read("desk.log");
  EXPECT_NE(log.find("[VeltaS] Unpacked: -2; try again..."), std::string::npos) << log;
  EXPECT_NE(log.find("set aside"), std::string::npos) << log;
  EXPECT_TRUE(home_.LockFiles().empty());
}

// The updater answers 3 but no installer ever takes updtlock.lck: the launch that handed it
// over fails with its window closed, and the next one starts the proxy without unpacking the
// package again.
TEST_F(LauncherInstallsTest, InstallationThatNeverBeginsIsSetAsideAndTheNextLaunchGoesOn) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new"});
  home_.Write("updater.json", R"({"install": {"no_lock": true}})");
  GlobalLogTo to(home_.Path() + "desk.log");
  VeltaSGlData_tag first;
  first.oHandOverMs = 500;
  EXPECT_EQ(Launch(first, 300), 1) << "the wait for the installation outlasts the window";
  EXPECT_FALSE(home_.Exists("proxy.txt"));
  EXPECT_TRUE(home_.Exists(kAside));
  VeltaSGlData_tag second;
  EXPECT_EQ(Launch(second, 300), 0);
  DoAuthE(&second);
  EXPECT_EQ(home_.Read("proxy.txt"), "started\n");
  EXPECT_EQ(Calls("unpack"), 1);
  EXPECT_EQ(Calls("install"), 1);
  EXPECT_TRUE(home_.LockFiles().empty());
}

TEST_F(LauncherInstallsTest, OwnProcesssLockOfAnotherSessionLeavesTheUpdateAndIsLoggedOnce) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new"});
  const std::string lock = home_.Path() + "cid7.lck";
  ASSERT_EQ(putflock(lock.c_str()), 0);
  GlobalLogTo to(home_.Path() + "desk.log");
  VeltaSGlData_tag data;
  EXPECT_EQ(Launch(data, 300), 0);
  DoAuthE(&data);
  EXPECT_EQ(home_.Read("proxy.txt"), "started\n");
  EXPECT_TRUE(home_.Exists(kPackage)) << "installed at a later start";
  EXPECT_EQ(Calls("unpack"), 0);
  const std::string log = home_.Read("desk.log");
  size_t lines = 0;
  for (size_t at = log.find("Locked CIdLck"); at != std::string::npos;
       at = log.find("Locked CIdLck", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << "one line, not one per look";
  EXPECT_TRUE(ownflock(lock.c_str()));
  remflock(lock.c_str());
  EXPECT_TRUE(home_.LockFiles().empty());
}

// A package kept after a lost answer is not unpacked again in the same launch: it waits for
// a later one, and the proxy starts.
TEST_F(LauncherInstallsTest, PackageKeptAfterALostAnswerWaitsForALaterLaunch) {
  List("00000010.000", "00000011.000");
  Package(kPackage, {"payload.txt=new"});
  home_.Write("updater.json", R"({"unpack": {"hang": true}})");
  GlobalLogTo to(home_.Path() + "desk.log");
  VeltaSGlData_tag data;
  auto launched = std::async(std::launch::async, [&] { return Launch(data, 60000); });
  EXPECT_TRUE(LoseTheStatusOf("unpack"));
  ASSERT_EQ(launched.wait_for(milliseconds(60000)), std::future_status::ready);
  EXPECT_EQ(launched.get(), 0);
  DoAuthE(&data);
  EXPECT_EQ(Calls("unpack"), 1);
  EXPECT_EQ(home_.Read("proxy.txt"), "started\n");
  EXPECT_TRUE(home_.Exists(kPackage));
  EXPECT_EQ(ListValue("INST"), "00000010.000");
  EXPECT_NE(home_.Read("desk.log").find("[VeltaS] Update left for a later launch: " +
                                        home_.Path() + kDir + "00000011.000 was unpacked once "
                                        "already"),
            std::string::npos)
      << home_.Read("desk.log");
  EXPECT_TRUE(home_.LockFiles().empty());
}

}  // namespace
