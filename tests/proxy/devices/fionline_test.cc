// The update device against the independent update server (tests/peers/update_server.py), over
// TCP and TLS: the whole exchange by script, the home's directories, the update list, packages,
// resumes, and the server's faults.
#include "proxy/devices/fionline.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "proxy/common/log_capture.h"
#include "proxy/common/test_files.h"
#include "proxy/store/vmstoreh.h"
#include "proxy/update/updtlist.h"
#include "units/base/ticks.h"
#include "units/files/private_tmpfs.h"
#include "units/http/file_transfer.h"
#include "units/http/mem_channel.h"
#include "units/http/update_peer.h"
#include "units/tree/abis.h"

using httptest::JsonText;
using httptest::Pattern;
using httptest::UpdatePeer;
using kiv_test::FileExists;
using kiv_test::ReadFile;
using kiv_test::TempDir;
using kiv_test::WriteFile;

namespace {

// True when text matches mask position by position: '9' a decimal digit, 'x' a lower-case
// hexadecimal digit, '*' the rest of the text whatever it is, anything else itself.
bool Matches(const std::string& text, const std::string& mask) {
  for (size_t i = 0; i < mask.size(); ++i) {
    // A '*' ends the comparison with success even when the text is shorter than the mask.
    if (mask[i] == '*') return true;
    if (i >= text.size()) return false;
    const char c = text[i];
    if (mask[i] == '9' ? !(c >= '0' && c <= '9')
                       : mask[i] == 'x' ? !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                        : c != mask[i])
      return false;
  }
  // Without a '*', the lengths must be equal: "xxxxxxxx.001" matches "0a1b2c3d.001" but neither
  // "0A1B2C3D.001" nor "0a1b2c3d.0012".
  return text.size() == mask.size();
}

std::string CrcHex(const std::string& data) {
  char b[8];
  // Upper-case hexadecimal without leading zeros, the form in which the package list stores
  // checksums.
  std::snprintf(b, sizeof b, "%X", HTTP::Crc16(HTTP::Crc16Init, data.data(), data.size()));
  return b;
}

// Five lines: download update_vm.zip, upload ver.info, download data.txt, upload report.txt, end.
// The spaces around "data .txt" and the CRLF line show how the name is trimmed, since the log
// reads "S-data.txt" and "script size: 5".
const char kScript[] =
    "!S #update_vm.zip:\n"
    "!R #ver.info:\n"
    "!S # data .txt #\n"
    "!R #report.txt:\r\n"
    "!E \n";

class Exchange : public ::testing::TestWithParam<bool> {
 protected:
  bool Tls() const { return GetParam(); }

  void SetUp() override {
    // A TLS case is skipped when the build has no test CA directory.
    if (Tls() && std::string(KIV_TEST_CA_DIR).empty()) GTEST_SKIP() << "no test CA in the built-in CA set";
    ::mkdir((home_ / "DOWNLOAD").c_str(), 0755);
    ::mkdir((home_ / "UPLOAD").c_str(), 0755);
    ::mkdir((home_ / "UPLOAD/1234").c_str(), 0755);
    // The report to upload lies under UPLOAD/<till>, the till id "1234" being the zero-stripped
    // TM.TID.
    WriteFile(home_ / "UPLOAD/1234/report.txt", "report of the day\n");
    tree_.PutData(abisTMtid, "00001234", 8);
    tree_.PutData(abisTMgid, "0000", 4);
  }

  // Starts the server (with the built-in CA set's test CA for TLS).
  void StartServer(const std::vector<std::string>& extra = {}) {
    if (Tls()) {
      const std::string ca = KIV_TEST_CA_DIR;
      // The server's certificate is signed by the test CA before Start, so the device's built-in
      // CA set accepts it.
      ASSERT_TRUE(peer_.MakeCert(ca + "/kiv_test_ca.pem", ca + "/kiv_test_ca.key"));
    }
    ASSERT_TRUE(peer_.Start(extra, Tls()));
  }
  void ServeDefault() {
    // Script and data are served for till 1234, the package for every till ("").
    peer_.Serve("1234", "script.txt", kScript);
    peer_.Serve("", "update_vm.zip", Pattern(300000));
    peer_.Serve("1234", "data.txt", "data for 1234\n");
  }

  // A device configured for the running server.
  std::unique_ptr<FIonline> Device(const std::string& type = "") {
    CSimpleIniA cfg;
    // An empty type picks IPS or IP by the test parameter; a non-empty one is passed as given.
    cfg.SetValue("FT", "TYPE", type.empty() ? (Tls() ? "IPS" : "IP") : type.c_str());
    cfg.SetValue("FT", "ADDR", peer_.Addr().c_str());
    cfg.SetValue("FT", "TO", "20000");
    cfg.SetValue("FT", "SSLTO", "20000");
    tString home = home_.Path(), params;
    auto d = std::make_unique<FIonline>(home, params, tree_, cfg);
    // The first limit is the overall one and the second the stall limit, as the stall and
    // null-channel tests below set them.
    d->SetLimits(60000, 20000);
    return d;
  }

  // Runs one exchange on the device's thread as the session does; returns the status.
  tUNum Run(FIonline& d) {
    // A refused start returns the status at once. Otherwise InWork is polled every 10 ms for up to
    // 120 s, and DoEnd is called even when that time ran out.
    if (static_cast<int32_t>(d.DoBegin(tree_, 0, false)) < 0) return d.GetStatus(0);
    const int64_t until = MonotonicMs() + 120000;
    while (d.InWork() != IVMstd::kWorkEnded && MonotonicMs() < until) SleepMS(10);
    EXPECT_EQ(d.InWork(), IVMstd::kWorkEnded);
    d.DoEnd();
    return d.GetStatus(0);
  }

  std::string Down(const std::string& name) const { return home_ / ("DOWNLOAD/1234/" + name); }
  // The packages in the download directory.
  std::vector<std::string> Packages() const {
    std::vector<std::string> out;
    if (DIR* dir = opendir(Down("").c_str())) {
      while (dirent* e = readdir(dir))
        if (Matches(e->d_name, "xxxxxxxx.001")) out.push_back(e->d_name);
      closedir(dir);
    }
    return out;
  }
  std::string Loaded(const std::string& key) {
    FListStorage l;
    tString v;
    // Returns "" when the list cannot be opened or has no entry for the key.
    if (!l.Open(Down(""), "") || !l.LoadedVal(key.c_str(), v)) return "";
    return v;
  }

  TempDir home_;
  SqueezeT tree_{32, 512};
  UpdatePeer peer_;
};

TEST_P(Exchange, WholeScriptRunsAndLeavesPackageListAndUploads) {
  ServeDefault();
  StartServer();
  kiv_test::LogCapture log;
  auto d = Device();
  EXPECT_EQ(d->GetStatus(0), 1u);
  EXPECT_EQ(Run(*d), 2u);

  // Exactly one package holds the downloaded bytes, and neither the plain nor the ".tmp" name is
  // left behind.
  const auto pkgs = Packages();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(ReadFile(Down(pkgs[0])), Pattern(300000));
  EXPECT_FALSE(FileExists(Down("update_vm.zip")));
  EXPECT_FALSE(FileExists(Down("update_vm.zip.tmp")));
  EXPECT_EQ(ReadFile(Down("data.txt")), "data for 1234\n");
  EXPECT_EQ(ReadFile(Down("script.txt")), kScript);
  struct stat st;
  ASSERT_EQ(stat(Down("").c_str(), &st), 0);
  // The till's download directory is made with mode 0775.
  EXPECT_EQ(st.st_mode & 0777, 0775u);

  FListStorage l;
  ASSERT_TRUE(l.Open(Down(""), ""));
  // A list value reads "<package>&<size>&<crc>". For data.txt, a 14-digit stamp stands in place of
  // a package name, and 14 is the length of "data for 1234\n".
  EXPECT_EQ(l.Hi(), pkgs[0]);
  EXPECT_EQ(Loaded("update_vm.zip"), pkgs[0] + "&300000&" + CrcHex(Pattern(300000)));
  const std::string data = Loaded("data.txt");
  EXPECT_TRUE(Matches(data, "99999999999999&14&" + CrcHex("data for 1234\n"))) << data;

  EXPECT_EQ(peer_.Uploaded("1234", "report.txt"), "report of the day\n");
  EXPECT_TRUE(Matches(peer_.Uploaded("1234", "ver.info"), "1234;ver.071221;99-99-99"));

  const auto rec = peer_.Records();
  // One request per script line plus the script itself: script, package, ver.info, data.txt,
  // report.txt. Uploads use PUT with chunked transfer encoding.
  ASSERT_EQ(rec.size(), 5u);
  EXPECT_EQ(JsonText(rec[0], "head"),
            "GET /update/download?tid=1234&gid=0000&file=script.txt HTTP/1.1\r\nHost: " +
                peer_.Addr() + "\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(JsonText(rec[2], "head"),
            "PUT /update/upload?tid=1234&gid=0000&file=ver.info HTTP/1.1\r\nHost: " + peer_.Addr() +
                "\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Every request was served on connection 1, so the keep-alive connection is reused for the whole
  // exchange.
  for (const std::string& r : rec) EXPECT_NE(r.find("\"conn\": 1,"), std::string::npos) << r;

  EXPECT_EQ(log.Count("[VeltaM::Update] working in"), 1);
  EXPECT_EQ(log.Count("[VeltaM::Update] script size: 5"), 1);
  EXPECT_EQ(log.Count("[VeltaM::Update] script: S-update_vm.zip [1/200]"), 1);
  EXPECT_EQ(log.Count("[VeltaM::Update] update: update_vm.zip [1]"), 1);
  EXPECT_EQ(log.Count("[VeltaM::Update] script: R-ver.info [1/200]"), 1);
  EXPECT_EQ(log.Count("[VeltaM::Update] script: S-data.txt [1/200]"), 1);
  EXPECT_EQ(log.Count("[VeltaM::Update] script: ok"), 1);
  EXPECT_EQ(log.Count("[VeltaM::Update] working out"), 1);
  // The plain TCP exchange logs "not authenticated" once.
  EXPECT_EQ(log.Count("not authenticated"), Tls() ? 0 : 1);

  // A second exchange in the same process runs again; the unchanged files come back as 204
  // and make no new package.
  EXPECT_EQ(Run(*d), 2u);
  EXPECT_EQ(Packages(), pkgs);
  EXPECT_EQ(log.Count("[VeltaM::Update] script: S-update_vm.zip [1/204]"), 1);
  EXPECT_EQ(log.Count("[VeltaM::Update] script: S-data.txt [1/204]"), 1);
  EXPECT_EQ(Loaded("update_vm.zip"), pkgs[0] + "&300000&" + CrcHex(Pattern(300000)));
  const auto rec2 = peer_.Records();
  ASSERT_EQ(rec2.size(), 10u);
  // Record 6 is the second run's package request, right after the script at 5. It carries the
  // stored checksum and a Range starting at the full size, 300000, and the server answers 204.
  EXPECT_NE(JsonText(rec2[6], "head").find("&crc=" + CrcHex(Pattern(300000)) +
                                           " HTTP/1.1\r\nHost: " + peer_.Addr() +
                                           "\r\nRange: bytes=300000-\r\n"),
            std::string::npos);
}

TEST_P(Exchange, WorkRunsInTheCallersThreadToo) {
  ServeDefault();
  StartServer();
  auto d = Device();
  // DoMono runs the exchange on the calling thread and returns the final status itself.
  EXPECT_EQ(d->DoMono(tree_, 0), 2u);
  EXPECT_EQ(peer_.Records().size(), 5u);
  EXPECT_EQ(Packages().size(), 1u);
}

// A stop request (the device's owner ends the work) ends a waiting exchange without waiting
// for its limits.
TEST_P(Exchange, StopEndsAStalledExchangeAtOnce) {
  ServeDefault();
  // stallhead holds the script's reply for 30 s, and both limits are raised to 600 s, so only
  // DoEnd can end the exchange quickly.
  StartServer({"--fault", "script.txt=stallhead:30000"});
  auto d = Device();
  d->SetLimits(600000, 600000);
  ASSERT_EQ(d->DoBegin(tree_, 0, false), 0u);
  const int64_t until = MonotonicMs() + 20000;
  while (peer_.Records().empty() && MonotonicMs() < until) SleepMS(10);
  ASSERT_EQ(peer_.Records().size(), 1u);
  const int64_t t0 = MonotonicMs();
  d->DoEnd();
  EXPECT_LT(MonotonicMs() - t0, 10000);
  EXPECT_EQ(d->GetStatus(0), IVMstd::kUnusable);
}

TEST_P(Exchange, CutDownloadFailsAndTheNextRunResumes) {
  ServeDefault();
  // cut:100000 ends the package after 100000 bytes. The partial ".tmp" file is kept and no list
  // entry is made.
  StartServer({"--fault", "update_vm.zip=cut:100000"});
  auto first = Device();
  EXPECT_EQ(Run(*first), IVMstd::kUnusable);
  EXPECT_TRUE(Packages().empty());
  EXPECT_EQ(kiv_test::FileSize(Down("update_vm.zip.tmp")), 100000);
  EXPECT_EQ(Loaded("update_vm.zip"), "");
  // After a failure the same device does nothing more in this process.
  const size_t asked = peer_.Records().size();
  EXPECT_EQ(Run(*first), IVMstd::kUnusable);
  EXPECT_EQ(peer_.Records().size(), asked);

  auto next = Device();
  EXPECT_EQ(Run(*next), 2u);
  const auto pkgs = Packages();
  ASSERT_EQ(pkgs.size(), 1u);
  EXPECT_EQ(ReadFile(Down(pkgs[0])), Pattern(300000));
  const auto rec = peer_.Records();
  // Record asked is the new device's script request, and asked + 1 its package request. That
  // request resumes from byte 100000 and receives 206.
  EXPECT_NE(JsonText(rec[asked + 1], "head").find("\r\nRange: bytes=100000-\r\n"), std::string::npos);
  EXPECT_NE(rec[asked + 1].find("\"status\": 206"), std::string::npos);
}

TEST_P(Exchange, ErrorPageForThePackageMakesNoPackage) {
  ServeDefault();
  StartServer({"--fault", "update_vm.zip=status:404"});
  kiv_test::LogCapture log;
  auto d = Device();
  EXPECT_EQ(Run(*d), IVMstd::kUnusable);
  EXPECT_TRUE(Packages().empty());
  EXPECT_FALSE(FileExists(Down("update_vm.zip")));
  EXPECT_FALSE(FileExists(Down("update_vm.zip.tmp")));
  // "[0/404]" for the package line, and no later line runs. The list keeps its initial Hi value.
  EXPECT_EQ(log.Count("[VeltaM::Update] script: S-update_vm.zip [0/404]"), 1);
  EXPECT_EQ(log.Count("[VeltaM::Update] script: R-ver.info"), 0) << "the lines after it do not run";
  FListStorage l;
  ASSERT_TRUE(l.Open(Down(""), ""));
  EXPECT_EQ(l.Hi(), "00000000.000");
}

TEST_P(Exchange, FailedScriptDownloadNeverUsesAnOldScript) {
  ServeDefault();
  StartServer({"--fault", "script.txt=status:500"});
  ::mkdir(Down("").c_str(), 0755);
  // An old script already on disk is not run when the fresh download fails: only the one request
  // is made, and data.txt is never fetched.
  WriteFile(Down("script.txt"), "!S #data.txt:\n!E \n");
  auto d = Device();
  EXPECT_EQ(Run(*d), IVMstd::kUnusable);
  EXPECT_EQ(peer_.Records().size(), 1u);
  EXPECT_FALSE(FileExists(Down("data.txt")));
}

TEST_P(Exchange, StalledServerFailsWithinTheStallLimit) {
  ServeDefault();
  StartServer({"--fault", "update_vm.zip=stall:30000"});
  auto d = Device();
  // A 500 ms stall limit against a 30 s stall must fail well within 20 s.
  d->SetLimits(60000, 500);
  const int64_t t0 = MonotonicMs();
  EXPECT_EQ(Run(*d), IVMstd::kUnusable);
  EXPECT_LT(MonotonicMs() - t0, 20000);
  EXPECT_TRUE(Packages().empty());
}

TEST_P(Exchange, WrongContentLengthFailsTheExchange) {
  ServeDefault();
  StartServer({"--fault", "data.txt=longlen:50"});
  auto d = Device();
  EXPECT_EQ(Run(*d), IVMstd::kUnusable);
  EXPECT_FALSE(FileExists(Down("data.txt")));
}

// Each line fails before any request, shown by "[0/0]". This covers names with "..", a
// subdirectory, the names the device itself uses (verslist.upd, script.txt, ".tmp"), an unknown
// command, and an upload of a file that does not exist.
TEST_P(Exchange, UnsafeOrUnknownLinesFailTheirLine) {
  struct Case {
    const char* line;
    const char* log;
  } cases[] = {
      {"!S #../escape.txt:", "script: S-../escape.txt [0/0]"},
      {"!R #../../etc/passwd:", "script: R-../../etc/passwd [0/0]"},
      {"!S #sub/x:", "script: S-sub/x [0/0]"},
      {"!S #verslist.upd:", "script: S-verslist.upd [0/0]"},
      {"!S #script.txt:", "script: S-script.txt [0/0]"},
      {"!S #update_vm.zip.tmp:", "script: S-update_vm.zip.tmp [0/0]"},
      {"!X #data.txt:", "script: X-data.txt [0/0]"},
      {"!R #missing.txt:", "script: R-missing.txt [0/0]"},
  };
  peer_.Serve("", "escape.txt", "x");
  peer_.Serve("", "data.txt", "x");
  StartServer();
  for (const Case& c : cases) {
    peer_.Serve("1234", "script.txt", std::string(c.line) + "\n!E \n");
    kiv_test::LogCapture log;
    auto d = Device();
    EXPECT_EQ(Run(*d), IVMstd::kUnusable) << c.line;
    EXPECT_EQ(log.Count(std::string("[VeltaM::Update] ") + c.log), 1) << c.line << "\n" << log.Text();
  }
  // One record per case: only the script downloads reached the server.
  EXPECT_EQ(peer_.Records().size(), std::size(cases)) << "only the scripts were asked for";
  EXPECT_FALSE(FileExists(home_ / "DOWNLOAD/escape.txt"));
}

TEST_P(Exchange, ScriptWithoutEndLineFails) {
  StartServer();
  // "!E" without the trailing space is not taken as the end line, so the script is refused before
  // its size is logged.
  peer_.Serve("1234", "script.txt", "!R #ver.info:\n!E\n");
  kiv_test::LogCapture log;
  auto d = Device();
  EXPECT_EQ(Run(*d), IVMstd::kUnusable);
  EXPECT_EQ(log.Count("script size"), 0);
  EXPECT_EQ(peer_.Records().size(), 1u);
}

TEST_P(Exchange, MissingDownloadDirectoryBreaksTheList) {
  ServeDefault();
  StartServer();
  // Without DOWNLOAD the list cannot be opened, and the device fails before contacting the server.
  ASSERT_EQ(::rmdir((home_ / "DOWNLOAD").c_str()), 0);
  kiv_test::LogCapture log;
  auto d = Device();
  EXPECT_EQ(Run(*d), IVMstd::kUnusable);
  EXPECT_EQ(log.Count("[VeltaM::Update] verslist broken"), 1);
  EXPECT_TRUE(peer_.Records().empty());
}

TEST_P(Exchange, MissingGroupIdRunsNoExchange) {
  ServeDefault();
  StartServer();
  // Without TM.GID no request is made.
  tree_.Remove(abisTMgid);
  auto d = Device();
  EXPECT_EQ(Run(*d), IVMstd::kUnusable);
  EXPECT_TRUE(peer_.Records().empty());
}

// What the session does with a successful exchange: the date of the exchange goes into the
// store's general record as "UP.DTL".
TEST_P(Exchange, SuccessIsRecordedInTheGeneralRecord) {
  ServeDefault();
  StartServer();
  tree_.PutData(abisTRdtt, "20261212101010", 14);
  auto d = Device();
  ASSERT_EQ(Run(*d), 2u);
  {
    // Writes the general record as the session would: the exchange's TR.DTT is copied to UP.DTL
    // and exported. A fresh store then imports it to check the value survives.
    VMStoreH store;
    tString dir = home_.Path();
    ASSERT_TRUE(store.Open(dir, "00001234"));
    tString dtt;
    ASSERT_EQ(tree_.GetData(tree_.Find(abisTRdtt), &dtt), eDTpdata);
    tree_.PutData(abisUPdtl, dtt.data(), dtt.size());
    ASSERT_TRUE(store.ExportGnr(tree_));
  }
  VMStoreH store;
  tString dir = home_.Path();
  ASSERT_TRUE(store.Open(dir, "00001234"));
  SqueezeT loaded{32, 512};
  ASSERT_TRUE(store.ImportGnr(loaded));
  tString dtl;
  ASSERT_EQ(loaded.GetData(loaded.Find(abisUPdtl), &dtl), eDTpdata);
  EXPECT_EQ(dtl, "20261212101010");
}

INSTANTIATE_TEST_SUITE_P(Update, Exchange, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Tls" : "Tcp"; });

// A home with its download directory, and a program tree with the till's identity.
class UpdateDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((home_ / "DOWNLOAD").c_str(), 0755);
    // Unlike Exchange, TID here has no leading zeros.
    tree_.PutData(abisTMtid, "1234", 4);
    tree_.PutData(abisTMgid, "0000", 4);
  }
  std::unique_ptr<FIonline> Device(CSimpleIniA& cfg) {
    tString h = home_.Path(), p;
    return std::make_unique<FIonline>(h, p, tree_, cfg);
  }
  TempDir home_;
  SqueezeT tree_{32, 512};
};

TEST_F(UpdateDevice, ServerOfAnotherCaIsRefused) {
  chantest::TempDir cadir;
  chantest::Certs ca(cadir.path());
  ASSERT_TRUE(ca.MakeCa("other"));
  UpdatePeer peer;
  peer.Serve("1234", "script.txt", "!E \n");
  // The server's certificate comes from a CA outside the device's set, so the TLS handshake fails
  // before any HTTP request is recorded.
  ASSERT_TRUE(peer.MakeCert(ca.pem("other"), ca.key("other")));
  ASSERT_TRUE(peer.Start({}, true));
  CSimpleIniA cfg;
  cfg.SetValue("FT", "TYPE", "IPS");
  cfg.SetValue("FT", "ADDR", peer.Addr().c_str());
  cfg.SetValue("FT", "SSLTO", "20000");
  auto d = Device(cfg);
  EXPECT_EQ(d->DoMono(tree_, 0), IVMstd::kUnusable);
  EXPECT_TRUE(peer.Records().empty());
}

TEST_F(UpdateDevice, UnknownTypeLeavesTheDeviceUnusable) {
  CSimpleIniA cfg;
  cfg.SetValue("FT", "TYPE", "FTP");
  auto d = Device(cfg);
  EXPECT_EQ(d->GetStatus(0), IVMstd::kUnusable);
  EXPECT_EQ(d->DoMono(tree_, 0), IVMstd::kUnusable);
}

TEST_F(UpdateDevice, NullChannelRunsIntoTheOverallLimit) {
  CSimpleIniA cfg;
  // The NULL type is usable (status 1) but the exchange never completes, so it fails on the 300 ms
  // overall limit, well under 10 s.
  cfg.SetValue("FT", "TYPE", "NULL");
  auto d = Device(cfg);
  ASSERT_EQ(d->GetStatus(0), 1u);
  d->SetLimits(300, 100);
  const int64_t t0 = MonotonicMs();
  EXPECT_EQ(d->DoMono(tree_, 0), IVMstd::kUnusable);
  EXPECT_LT(MonotonicMs() - t0, 10000);
}

// The end of day's exchange on a home of the test's making, run on the caller's thread (the
// tests below run it in a child process): the download script and the package.
const char kPackageScript[] = "!S #update_vm.zip:\n!R #ver.info:\n!E \n";

// Builds and runs a device on the calling thread. The two tests below call it directly or in a
// forked child.
tUNum ExchangeAt(const std::string& home, const std::string& addr) {
  SqueezeT tree{32, 512};
  tree.PutData(abisTMtid, "00001234", 8);
  tree.PutData(abisTMgid, "0000", 4);
  CSimpleIniA cfg;
  cfg.SetValue("FT", "TYPE", "IP");
  cfg.SetValue("FT", "ADDR", addr.c_str());
  cfg.SetValue("FT", "TO", "20000");
  tString oHome = home, oParams;
  FIonline d(oHome, oParams, tree, cfg);
  d.SetLimits(60000, 20000);
  return d.DoMono(tree, 0);
}

long long FreeBytes(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return -1;
  // Free blocks, including those reserved for root, times the fragment size; -1 when statvfs
  // fails.
  return static_cast<long long>(st.f_bfree) * static_cast<long long>(st.f_frsize);
}

// A package larger than the free space: the download fails, its partial file goes and the log
// says why, so the free space is what it was; the next end of day fails alike, and does not
// find the disk full.
TEST(UpdateOnASmallDisk, PackageLargerThanTheFreeSpaceLeavesTheDiskAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "a small file system of its own needs root (mount)";
  UpdatePeer peer;
  peer.Serve("1234", "script.txt", kPackageScript);
  peer.Serve("", "update_vm.zip", Pattern(3000000));
  ASSERT_TRUE(peer.Start({}));
  TempDir home;
  kiv_test::LogCapture log;
  // The callback's directories are the ones ExchangeAt finds under home.Path(), so the 1 MiB file
  // system is mounted on the home. Each non-zero return code names the step that failed: 2 or 3
  // for setup, then 10, 20 or 30 plus the run.
  const int result = InPrivateTmpfs(home.path(), "size=1m", [&](const std::string& mp) {
    if (::mkdir((mp + "/DOWNLOAD").c_str(), 0775) != 0) return 2;
    if (::mkdir((mp + "/DOWNLOAD/1234").c_str(), 0775) != 0) return 3;
    // The script as the exchange writes it again: its space is taken before and after.
    WriteFile(mp + "/DOWNLOAD/1234/script.txt", kPackageScript);
    const long long before = FreeBytes(mp);
    // Two runs check that the second end of day, after the first failure, fails the same way and
    // frees the same space.
    for (int run = 0; run < 2; ++run) {
      if (ExchangeAt(home.Path(), peer.Addr()) != IVMstd::kUnusable) return 10 + run;
      if (FileExists(mp + "/DOWNLOAD/1234/update_vm.zip.tmp")) return 20 + run;
      if (FreeBytes(mp) != before) {
        std::fprintf(stderr, "free %lld, before %lld\n", FreeBytes(mp), before);
        return 30 + run;
      }
    }
    return 0;
  });
  if (result == kNoPrivateTmpfs) GTEST_SKIP() << "no private tmpfs could be mounted";
  EXPECT_EQ(result, 0);
  // One message per run, two in all, and both runs log the package line as failed after a 200.
  EXPECT_EQ(log.Count("[VeltaM::Update] update_vm.zip not written: No space left on device; "
                      "the partial download is removed"),
            2)
      << log.Text();
  EXPECT_EQ(log.Count("[VeltaM::Update] script: S-update_vm.zip [0/200]"), 2) << log.Text();
}

// Two users of the cash desk's group, neither of whom has it as their own group, run the end of
// day one after the other on one home: each may write what the other made, and no one outside
// the group may write any of it, whatever their umasks.
TEST(UpdateSharedHome, SecondUserOfTheGroupRunsTheEndOfDayToo) {
  if (geteuid() != 0) GTEST_SKIP() << "running as two other users needs root";
  // The desk group is a supplementary group of both users and the primary group of neither.
  constexpr gid_t kDeskGroup = 47000;
  struct User {
    uid_t uid;
    gid_t gid;
    mode_t umask;
  };
  const struct Case {
    const char* name;
    User first, second;
  } cases[] = {
      {"BothWithUmask002", {47001, 47011, 002}, {47002, 47012, 002}},
      {"Umask022ThenUmask000", {47001, 47011, 022}, {47002, 47012, 000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatePeer peer;
    peer.Serve("1234", "script.txt", kPackageScript);
    peer.Serve("", "update_vm.zip", Pattern(100000));
    ASSERT_TRUE(peer.Start({}));
    TempDir home;
    // The home and DOWNLOAD belong to root and the desk group with mode 0775, so only group
    // membership lets the users write.
    ASSERT_EQ(::chown(home.path().c_str(), 0, kDeskGroup), 0);
    ASSERT_EQ(::chmod(home.path().c_str(), 0775), 0);
    ASSERT_EQ(::mkdir((home / "DOWNLOAD").c_str(), 0775), 0);
    ASSERT_EQ(::chown((home / "DOWNLOAD").c_str(), 0, kDeskGroup), 0);
    ASSERT_EQ(::chmod((home / "DOWNLOAD").c_str(), 0775), 0);
    // Runs the exchange as the user; its status, or 0 when the child failed otherwise.
    const auto run_as = [&](const User& u) -> tUNum {
      // Flushing before fork keeps buffered output from being written twice by the child.
      std::fflush(nullptr);
      const pid_t child = fork();
      if (child == 0) {
        // The order matters: once setuid drops root, setgroups and setgid would no longer be
        // permitted.
        if (setgroups(1, &kDeskGroup) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0) _exit(1);
        ::umask(u.umask);
        // The child exits with 0 for a status of 2 and with 2 otherwise; the parent turns 0 into
        // 2u and any other exit code into kUnusable.
        _exit(ExchangeAt(home.Path(), peer.Addr()) == 2u ? 0 : 2);
      }
      int status = 0;
      if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 0;
      return WEXITSTATUS(status) == 0 ? 2u : IVMstd::kUnusable;
    };
    EXPECT_EQ(run_as(c.first), 2u) << "the first user's end of day";
    // A new package for the second: it is downloaded, and the list is saved again.
    peer.Serve("", "update_vm.zip", Pattern(120000));
    EXPECT_EQ(run_as(c.second), 2u) << "the second user's end of day";

    const std::string down = home / "DOWNLOAD/1234";
    struct stat st;
    ASSERT_EQ(stat(down.c_str(), &st), 0);
    // The till directory stays 0775 in the desk group and is owned by whichever user made it
    // first.
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    EXPECT_EQ(st.st_gid, kDeskGroup);
    EXPECT_EQ(st.st_uid, c.first.uid);
    int files = 0;
    bool second_wrote = false;
    if (DIR* dir = opendir(down.c_str())) {
      while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        ASSERT_EQ(lstat((down + "/" + name).c_str(), &st), 0) << name;
        // Every file is 0664 in the desk group whatever the umask, and at least one was written by
        // the second user.
        EXPECT_EQ(st.st_mode & 07777, 0664u) << name;
        EXPECT_EQ(st.st_gid, kDeskGroup) << name;
        second_wrote = second_wrote || st.st_uid == c.second.uid;
        ++files;
      }
      closedir(dir);
    }
    EXPECT_GE(files, 3) << "script.txt, verslist.upd and a package";
    EXPECT_TRUE(second_wrote);
    FListStorage l;
    ASSERT_TRUE(l.Open(down + "/", ""));
    tString loaded;
    ASSERT_TRUE(l.LoadedVal("update_vm.zip", loaded));
    // The first 12 characters are the package name "xxxxxxxx.001"; the rest must describe the
    // second package of 120000 bytes.
    EXPECT_EQ(loaded.substr(12), "&120000&" + CrcHex(Pattern(120000))) << loaded;
  }
}

}  // namespace
