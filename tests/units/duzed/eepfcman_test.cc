// The DUZed manager stepped by the test itself: requests written into the request buffer as
// the session writes them, answers read from the answer buffer, files in a work directory
// and real hosts on loopback (tests/peers/tls_echo_server.py).
#include "units/duzed/eepfcman.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "proxy/common/log_capture.h"
#include "units/chan/chan_testutil.h"
#include "units/duzed/duzed_testutil.h"

using namespace DUZedFkC;
using namespace duzedtest;
using chantest::PeerArgs;
using chantest::PeerProcess;

namespace {

const char kUnfamiliar[] = "XEVNTN0007;Unfamiliar request - not processed";

class Manager : public ::testing::Test {
 protected:
  Manager() {
    man.SetBlockBuffers(&req, &ans);
    man.SetWorkPath(wpath);
  }

  // One request, one step; the answers of that step.
  std::vector<std::string> Do(const std::string& block) {
    EXPECT_GE(req.WriteBlock(block.data(), block.size()), 0);
    const tRespC rc = man.Step(nullptr);
    EXPECT_NE(rc & eRCrecv, 0u) << block;
    return Drain();
  }
  // The one answer a request must get.
  std::string One(const std::string& block) {
    const std::vector<std::string> a = Do(block);
    EXPECT_EQ(a.size(), 1u) << block;
    return a.empty() ? std::string() : a[0];
  }
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    std::string buf(PipeData::kBlockMax, '\0');
    for (int n; (n = ans.ReadBlock(&buf[0], buf.size())) > 0;)
      got.push_back(buf.substr(0, static_cast<size_t>(n)));
    return got;
  }
  // Steps (waiting for work between them) until stop says so; the answers meanwhile.
  std::vector<std::string> StepUntil(const std::function<bool(const std::vector<std::string>&)>& stop,
                                     int timeout_ms = 20000) {
    std::vector<std::string> got;
    const auto start = std::chrono::steady_clock::now();
    while (!stop(got) && chantest::MsSince(start) < timeout_ms) {
      if (man.Step(nullptr) == eRCempty) man.WaitWork(-1, 50);
      for (std::string& a : Drain()) got.push_back(a);
    }
    return got;
  }
  std::string Open(const std::string& block) {
    const std::string a = One(block);
    EXPECT_EQ(a.size(), 14u) << a;
    return HandleOf(a);
  }
  int Host(const std::string& mode, PeerProcess& p) {
    EXPECT_TRUE(p.Start(PeerArgs("tls_echo_server.py", {"--plain", "--mode", mode})));
    return p.port();
  }
  std::string Path(const std::string& name) const { return wpath + name; }
  std::string ReadFile(const std::string& name) const {
    std::ifstream f(Path(name), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // Temporary files of a stored file still in the work directory.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string n = e.path().filename().string();
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) v.push_back(n);
    }
    return v;
  }

  chantest::TempDir dir;
  std::string wpath = dir.path() + "/";
  PipeData req, ans;
  EEPFCMan man{49152};
};

TEST_F(Manager, RequestThatDoesNotParseGetsNoAnswer) {
  EXPECT_TRUE(Do("XCOMM").empty());
  EXPECT_TRUE(Do("XDATAZ1;2").empty());
  // An empty block is no request at all: a step takes it and the next request follows.
  req.WriteBlock("", 0);
  EXPECT_EQ(man.Step(nullptr) & eRCrecv, 0u);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(One("XEVNTA"), kUnfamiliar);
}

TEST_F(Manager, UnfamiliarRequests) {
  EXPECT_EQ(One("XCOMMD00000001"), kUnfamiliar);
  EXPECT_EQ(One("XEVNTA"), kUnfamiliar);
  EXPECT_EQ(One("XEVNTN0001;x"), kUnfamiliar);
  EXPECT_EQ(One("XDATAP00000001;data"), kUnfamiliar);
}

TEST_F(Manager, WithoutBlockBuffersAStepSaysSo) {
  EEPFCMan bare(49152);
  EXPECT_EQ(bare.Step(nullptr), static_cast<tRespC>(eRCbibl));
  EEPFCMan none(0);
  none.SetBlockBuffers(&req, &ans);
  EXPECT_EQ(none.Step(nullptr), static_cast<tRespC>(eRCbibl));
}

TEST_F(Manager, FileStoredWithBeginContinueEnd) {
  const std::string h = Open(FileS("a.bin"));
  ASSERT_EQ(h.size(), 8u);
  EXPECT_TRUE(Do(Data('B', h, "abc")).empty());
  EXPECT_TRUE(Do(Data('C', h, "de;f")).empty());
  EXPECT_TRUE(Do(Data('E', h, "")).empty());
  EXPECT_EQ(ReadFile("a.bin"), "abcde;f");
  EXPECT_TRUE(Leftovers().empty());
  // The file is complete: the resource is gone and its handle reaches nothing.
  EXPECT_EQ(One(Data('C', h, "x")), kUnfamiliar);
  EXPECT_EQ(man.Count(), 0u);
}

TEST_F(Manager, BeginReplacesDataNotYetWritten) {
  const std::string h = Open(FileS("b.bin"));
  Do(Data('B', h, "old"));
  Do(Data('B', h, "new"));
  Do(Data('E', h, "!"));
  EXPECT_EQ(ReadFile("b.bin"), "new!");
}

TEST_F(Manager, PlainStoresAFileInOneRequestAndEmptiesAnOldOne) {
  { std::ofstream(Path("c.bin")) << "previous contents"; }
  const std::string h = Open(FileS("c.bin"));
  EXPECT_TRUE(Do(Data('P', h, "")).empty());
  EXPECT_EQ(ReadFile("c.bin"), "");
  EXPECT_EQ(man.Count(), 1u);  // not alive, removed by the next step
  man.Step(nullptr);
  EXPECT_EQ(man.Count(), 0u);
}

TEST_F(Manager, FileWrittenAt32768BytesBeforeItsEnd) {
  const std::string h = Open(FileS("big.bin"));
  const std::string part = Pattern(20000);
  Do(Data('B', h, part));
  ASSERT_EQ(Leftovers().size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/" + Leftovers()[0]), 0u);
  Do(Data('C', h, part));  // 40000 collected: written now
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/" + Leftovers()[0]), 40000u);
  Do(Data('C', h, "tail"));
  Do(Data('E', h, ""));
  EXPECT_EQ(ReadFile("big.bin"), part + part + "tail");
}

// A stored file appears under its name only when complete: a reader never sees half of it.
TEST_F(Manager, StoredFileAppearsOnlyAtItsEnd) {
  { std::ofstream(Path("d.bin")) << "old"; }
  const std::string h = Open(FileS("d.bin"));
  Do(Data('B', h, Pattern(40000)));
  EXPECT_EQ(ReadFile("d.bin"), "old");
  Do(Data('E', h, ""));
  EXPECT_EQ(ReadFile("d.bin"), Pattern(40000));
}

TEST_F(Manager, FileNamedByItsNameAsDescriptor) {
  const std::string h = Open(FileS("n.bin"));
  Do(Data('B', "n.bin", "by name"));
  Do(Data('E', h, ""));
  EXPECT_EQ(ReadFile("n.bin"), "by name");
}

TEST_F(Manager, FileRequestsThatFail) {
  EXPECT_EQ(One("XFILESa.bin"), "XEVNTN0006;Not parsed");
  EXPECT_EQ(One(FileR("absent.bin")), "XEVNTN0003;No init");
  EXPECT_EQ(man.Count(), 0u);
}

TEST_F(Manager, FileRemoved) {
  { std::ofstream(Path("gone.bin")) << "x"; }
  const std::string h = Open(FileR("gone.bin"));
  EXPECT_EQ(h.size(), 8u);
  EXPECT_FALSE(std::filesystem::exists(Path("gone.bin")));
  EXPECT_EQ(One(Data('P', h, "x")), kUnfamiliar);
}

TEST_F(Manager, NamesOutsideTheWorkDirectoryAreRefused) {
  const std::string outside = dir.path() + "/../duzed_outside.bin";
  std::filesystem::create_directory(Path("sub"));
  for (const std::string& name :
       {std::string("../duzed_outside.bin"), std::string("sub/../../duzed_outside.bin"),
        std::string("sub/.."), std::string(".."), std::string("x\x01y"),
        std::string("/tmp/duzed_abs.bin"), std::string("sub/")}) {
    EXPECT_EQ(One(FileS(name)), "XEVNTN0006;Not parsed") << name;
    EXPECT_EQ(One(FileR(name)), "XEVNTN0006;Not parsed") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_FALSE(std::filesystem::exists("/tmp/duzed_abs.bin"));
  EXPECT_TRUE(Leftovers().empty());
}

// A name in a subdirectory that exists in the work directory is stored and removed there,
// and ".." inside a component is part of an ordinary name.
TEST_F(Manager, NamesInASubdirectoryAndWithDotsInsideAComponent) {
  std::filesystem::create_directories(Path("keys/deep"));
  for (const std::string& name :
       {std::string("keys/a.bin"), std::string("keys/deep/b.bin"), std::string("v1..2.bin"),
        std::string("keys/..c"), std::string("./keys//d.bin")}) {
    const std::string h = Open(FileS(name));
    ASSERT_EQ(h.size(), 8u) << name;
    EXPECT_TRUE(Do(Data('B', h, "part ")).empty()) << name;
    EXPECT_TRUE(Do(Data('E', h, name)).empty()) << name;
    EXPECT_EQ(ReadFile(name), "part " + name) << name;
  }
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    EXPECT_NE(e.path().extension(), ".tmp") << "a temporary file is left: " << e.path();
  EXPECT_EQ(Open(FileR("keys/a.bin")).size(), 8u);
  EXPECT_FALSE(std::filesystem::exists(Path("keys/a.bin")));
  EXPECT_TRUE(std::filesystem::exists(Path("keys/deep/b.bin")));
}

// A subdirectory that does not exist is not made; one that is a symbolic link is not
// followed, even when it leads back inside.
TEST_F(Manager, SubdirectoryMissingOrALinkIsNoInit) {
  chantest::TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), Path("out").c_str()), 0);
  std::filesystem::create_directory(Path("in"));
  ASSERT_EQ(::symlink(Path("in").c_str(), Path("loop").c_str()), 0);
  { std::ofstream(elsewhere.file("victim")) << "keep me"; }
  for (const std::string& name : {std::string("nodir/a.bin"), std::string("out/a.bin"),
                                  std::string("loop/a.bin"), std::string("out/victim")}) {
    EXPECT_EQ(One(FileS(name)), "XEVNTN0003;No init") << name;
    EXPECT_EQ(One(FileR(name)), "XEVNTN0003;No init") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("nodir")));
  EXPECT_TRUE(std::filesystem::is_empty(Path("in")));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(man.Count(), 0u);
}

TEST_F(Manager, StoreOverASymlinkReplacesTheLinkNotItsTarget) {
  chantest::TempDir elsewhere;
  const std::string target = elsewhere.file("precious");
  { std::ofstream(target) << "keep me"; }
  ASSERT_EQ(::symlink(target.c_str(), Path("link.bin").c_str()), 0);
  const std::string h = Open(FileS("link.bin"));
  Do(Data('P', h, "terminal data"));
  EXPECT_EQ(ReadFile("link.bin"), "terminal data");
  EXPECT_FALSE(std::filesystem::is_symlink(Path("link.bin")));
  std::ifstream f(target);
  std::string kept;
  std::getline(f, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(Manager, RemoveOfASymlinkRemovesTheLinkNotItsTarget) {
  chantest::TempDir elsewhere;
  const std::string target = elsewhere.file("precious");
  { std::ofstream(target) << "keep me"; }
  ASSERT_EQ(::symlink(target.c_str(), Path("link.bin").c_str()), 0);
  EXPECT_EQ(Open(FileR("link.bin")).size(), 8u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path("link.bin"))));
  EXPECT_TRUE(std::filesystem::exists(target));
}

// The file system refuses the write (RLIMIT_FSIZE): no half file is left, under the name or
// beside it, and no answer goes out that no request asked for; the terminal's next request
// on the handle is answered as unfamiliar.
TEST_F(Manager, FailedWriteIsNotAnsweredAndLeavesNoFile) {
  { std::ofstream(Path("full.bin")) << "old"; }
  struct Limit {
    rlimit old{};
    void (*oldSig)(int) = nullptr;
    Limit() {
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit l = old;
      l.rlim_cur = 40000;
      oldSig = std::signal(SIGXFSZ, SIG_IGN);
      ::setrlimit(RLIMIT_FSIZE, &l);
    }
    ~Limit() {
      ::setrlimit(RLIMIT_FSIZE, &old);
      std::signal(SIGXFSZ, oldSig);
    }
  };
  const std::string h = Open(FileS("full.bin"));
  std::vector<std::string> a;
  {
    Limit limit;
    Do(Data('B', h, Pattern(30000)));
    a = Do(Data('C', h, Pattern(30000)));  // 60000 bytes to write: beyond the limit
  }
  EXPECT_TRUE(a.empty()) << a.front();
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_EQ(ReadFile("full.bin"), "old");
  EXPECT_EQ(One(Data('E', h, "")), kUnfamiliar);
}

TEST_F(Manager, FailedRenameIsNotAnsweredAndLeavesNoFile) {
  std::filesystem::create_directory(Path("taken"));
  { std::ofstream(Path("taken/inside")) << "x"; }
  const std::string h = Open(FileS("taken"));
  EXPECT_TRUE(Do(Data('P', h, "data")).empty());
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_TRUE(std::filesystem::is_directory(Path("taken")));
  EXPECT_EQ(One(Data('P', h, "again")), kUnfamiliar);
}

TEST_F(Manager, UnfinishedFileIsDroppedWhenTheManagerEnds) {
  {
    EEPFCMan m(49152);
    m.SetBlockBuffers(&req, &ans);
    m.SetWorkPath(wpath);
    const std::string s = FileS("half.bin");
    req.WriteBlock(s.data(), s.size());
    m.Step(nullptr);
    const std::string h = HandleOf(Drain().at(0));
    const std::string d = Data('B', h, Pattern(50000));
    req.WriteBlock(d.data(), d.size());
    m.Step(nullptr);
    EXPECT_EQ(Leftovers().size(), 1u);
  }
  EXPECT_TRUE(Leftovers().empty());
  EXPECT_FALSE(std::filesystem::exists(Path("half.bin")));
}

// Handles are numbers the manager counts, not addresses: they follow each other, and one of
// a resource that has gone, or one never handed out, reaches nothing.
TEST_F(Manager, HandlesAreCountersNotAddresses) {
  const std::string h1 = Open(FileS("1.bin"));
  const std::string h2 = Open(FileS("2.bin"));
  ASSERT_EQ(h1.size(), 8u);
  EXPECT_EQ(h1.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(std::stoul(h2, nullptr, 16), std::stoul(h1, nullptr, 16) + 1);
  Do(Data('P', h1, "one"));
  const std::string h3 = Open(FileS("3.bin"));
  EXPECT_NE(h3, h1);
  EXPECT_EQ(One(Data('P', h1, "stale")), kUnfamiliar);
  EXPECT_EQ(One(Data('P', "DEADBEEF", "foreign")), kUnfamiliar);
  EXPECT_EQ(One(CommD(h1)), kUnfamiliar);
  EXPECT_EQ(ReadFile("1.bin"), "one");
}

TEST_F(Manager, SeventeenthOpenIsRefused) {
  std::vector<std::string> h;
  for (int i = 0; i < 16; ++i) h.push_back(Open(FileS("f" + std::to_string(i))));
  EXPECT_EQ(One(FileS("f16")), "XEVNTN0002;Can not create");
  PeerProcess host;
  const int port = Host("echo", host);
  EXPECT_EQ(One(CommC(Addr(port), "5000", "0")), "XEVNTN0002;Can not create");
  Do(Data('P', h[3], "done"));  // one fewer open
  EXPECT_EQ(Open(FileS("f16")).size(), 8u);
}

TEST_F(Manager, TwoResourcesThatDieInOneStepGoInTwoSteps) {
  // Two connections to a listener of the test, which closes both at once.
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 4), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&a), &al), 0);
  const std::string addr = Addr(ntohs(a.sin_port));
  Open(CommC(addr, "5000", "0"));
  Open(CommC(addr, "5000", "0"));
  for (int i = 0; i < 2; ++i) ::close(::accept(l, nullptr, nullptr));
  ::close(l);
  // Whichever steps see the closes, each step removes one dead resource at most.
  const auto start = std::chrono::steady_clock::now();
  while (man.Count() > 0 && chantest::MsSince(start) < 20000) {
    const size_t before = man.Count();
    if (man.Step(nullptr) == eRCempty) man.WaitWork(-1, 50);
    EXPECT_LE(before - man.Count(), 1u);
  }
  EXPECT_EQ(man.Count(), 0u);
  EXPECT_TRUE(Drain().empty()) << "no answer that no request asked for";
}

// ------------------------------------------------------------------ connections

TEST_F(Manager, ConnectionRelaysCollectedDataInOnePiece) {
  PeerProcess host;
  const std::string h = Open(CommC(Addr(Host("echo", host)), "20000", "0"));
  ASSERT_EQ(h.size(), 8u);
  EXPECT_TRUE(Do(Data('B', h, "abc")).empty());
  EXPECT_TRUE(Do(Data('C', h, "de;f")).empty());
  EXPECT_TRUE(Do(Data('E', h, "")).empty());
  const auto got = StepUntil([&](const auto& a) { return DataOf(a, h).size() >= 7; });
  EXPECT_EQ(DataOf(got, h), "abcde;f");
  EXPECT_EQ(One(CommD(h)), "XEVNTA" + h);
  EXPECT_EQ(One(Data('P', h, "late")), kUnfamiliar);
}

TEST_F(Manager, ConnectionClosedByItsAddress) {
  PeerProcess host;
  const std::string addr = Addr(Host("echo", host));
  const std::string h = Open(CommC(addr, "20000", "0"));
  EXPECT_EQ(One(CommD(addr)), "XEVNTA" + h);
  EXPECT_EQ(One(CommD(addr)), kUnfamiliar);
}

TEST_F(Manager, ConnectionRequestsThatFail) {
  const std::string refused = Addr(ClosedPort());
  EXPECT_EQ(One(CommC(refused, "20000", "0")), "XEVNTN0003;No init");
  EXPECT_EQ(One(CommC(refused, "20000", "3")), "XEVNTN0006;Not parsed");
  EXPECT_EQ(One(CommC(refused, "20000", "2", "ca.pem;c.pem;k.pem")), "XEVNTN0006;Not parsed");
  EXPECT_EQ(One(CommC(refused, "20000", "2", "ca.pem;c.pem;k.pem:pw")),
            "XEVNTN0008;SSL files is absent");
  EXPECT_EQ(One(CommC("no port", "20000", "0")), "XEVNTN0003;No init");
  EXPECT_EQ(man.Count(), 0u);
}

// Kind "1": a host whose chain leads to a CA of the system's trust store is trusted, beside
// the built-in set; without that CA in the store it is refused.
TEST_F(Manager, TlsKindOneTrustsTheSystemStoreBesideTheBuiltInSet) {
  ASSERT_TRUE(pki().Need("leaf"));
  auto& c = pki().certs();
  PeerProcess host;
  ASSERT_TRUE(host.Start(PeerArgs("tls_echo_server.py", {"--cert", c.pem("leaf"), "--key",
                                                         c.key("leaf")})));
  const std::string addr = Addr(host.port());
  man.SetTrustStore(Path("no-store.pem"));
  EXPECT_EQ(One(CommC(addr, "20000", "1")), "XEVNTN0003;No init");
  // A store with other CAs before the one that matters, as a system's is.
  const std::string store = Path("store.pem");
  {
    std::ofstream f(store, std::ios::binary);
    std::ifstream sys(kSystemTrustStore, std::ios::binary);
    if (sys) f << sys.rdbuf();
    std::ifstream root(c.pem("root"), std::ios::binary);
    f << root.rdbuf();
  }
  man.SetTrustStore(store);
  const std::string h = Open(CommC(addr, "20000", "1"));
  ASSERT_EQ(h.size(), 8u);
  EXPECT_TRUE(Do(Data('P', h, "trusted by the store")).empty());
  const auto got = StepUntil([&](const auto& a) { return DataOf(a, h).size() >= 20; });
  EXPECT_EQ(DataOf(got, h), "trusted by the store");
  EXPECT_EQ(One(CommD(h)), "XEVNTA" + h);
}

TEST_F(Manager, TlsFileThatIsASymlinkCountsAsAbsent) {
  for (const char* f : {"ca.pem", "c.pem", "real.key"}) std::ofstream(Path(f)) << "x";
  ASSERT_EQ(::symlink(Path("real.key").c_str(), Path("k.pem").c_str()), 0);
  EXPECT_EQ(One(CommC(Addr(ClosedPort()), "20000", "2", "ca.pem;c.pem;k.pem:pw")),
            "XEVNTN0008;SSL files is absent");
  // With the real file the request gets as far as the connection.
  EXPECT_EQ(One(CommC(Addr(ClosedPort()), "20000", "2", "ca.pem;c.pem;real.key:pw")),
            "XEVNTN0003;No init");
}

TEST_F(Manager, ConnectionDataIsSentAt32768Bytes) {
  PeerProcess host;
  const std::string h = Open(CommC(Addr(Host("echo", host)), "20000", "0"));
  const std::string a = Pattern(20000, 1), b = Pattern(20000, 2);
  Do(Data('B', h, a));
  Do(Data('C', h, b));  // 40000 collected: sent without waiting for "E"
  const auto got = StepUntil([&](const auto& x) { return DataOf(x, h).size() >= 40000; });
  EXPECT_EQ(DataOf(got, h), a + b);
}

// The host closes after its data: the data comes, then nothing (no request asked for an
// answer); the connection is removed, and a DATA request on its handle is unfamiliar.
TEST_F(Manager, HostCloseIsNotAnsweredAndTheHandleGoesStale) {
  PeerProcess host;
  const std::string h = Open(CommC(Addr(Host("sendclose:100", host)), "20000", "0"));
  std::vector<std::string> got;
  const auto start = std::chrono::steady_clock::now();
  while (man.Count() > 0 && chantest::MsSince(start) < 20000) {
    if (man.Step(nullptr) == eRCempty) man.WaitWork(-1, 50);
    for (std::string& x : Drain()) got.push_back(x);
  }
  EXPECT_EQ(man.Count(), 0u);
  EXPECT_EQ(DataOf(got, h), Digits(100));
  for (const std::string& x : got) EXPECT_EQ(x.rfind("XDATAP", 0), 0u) << x;
  EXPECT_EQ(One(Data('P', h, "x")), kUnfamiliar);
}

// A write the host never takes fails within the request's time-out: no answer for it, the
// connection is closed, and the next DATA request on its handle is unfamiliar.
TEST_F(Manager, FailedHostWriteIsNotAnswered) {
  PeerProcess host;
  const std::string h = Open(CommC(Addr(Host("deaf", host)), "300", "0"));
  const std::string piece = Pattern(32768);
  std::vector<std::string> got;
  int tries = 0;
  for (; tries < 2000 && got.empty(); ++tries) got = Do(Data('P', h, piece));
  ASSERT_EQ(got.size(), 1u) << "the host took every byte";
  EXPECT_GT(tries, 1);
  EXPECT_EQ(got[0], kUnfamiliar);
  EXPECT_EQ(One(Data('P', h, "x")), kUnfamiliar);
}

// "XDATAP" answers carry at most the answer room less their head, one answer per step.
TEST_F(Manager, DataAnswerNeverExceedsTheAnswerRoom) {
  man.SetAnswerMax(1000);
  PeerProcess host;
  const std::string h = Open(CommC(Addr(Host("send:60000", host)), "20000", "0"));
  const auto got = StepUntil([&](const auto& a) { return DataOf(a, h).size() >= 60000; });
  EXPECT_EQ(DataOf(got, h), Digits(60000));
  for (const std::string& a : got) EXPECT_LE(a.size(), 1000u);
  EXPECT_GE(got.size(), 60000u / (1000 - 15));
}

// Nobody reads the answers: the manager stops reading the host once the buffer is full, and
// when the reader comes back every byte arrives, in order.
TEST_F(Manager, FullAnswerBufferStopsReadingHostsAndLosesNothing) {
  PeerProcess host;
  const std::string h = Open(CommC(Addr(Host("send:200000", host)), "20000", "0"));
  // Step without reading until the manager says its answer waits.
  const auto start = std::chrono::steady_clock::now();
  tRespC rc = 0;
  while ((rc & eRCfull) == 0 && chantest::MsSince(start) < 20000)
    if ((rc = man.Step(nullptr)) == eRCempty) man.WaitWork(-1, 50);
  ASSERT_NE(rc & eRCfull, 0u);
  // A request waits too: it is taken only when its answer can go.
  const std::string refused = CommC(Addr(ClosedPort()), "20000", "0");
  req.WriteBlock(refused.data(), refused.size());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(man.Step(nullptr) & (eRCidle | eRCrecv), 0u);
  const auto got = StepUntil([&](const auto& a) {
    return DataOf(a, h).size() >= 200000 &&
           std::find(a.begin(), a.end(), "XEVNTN0003;No init") != a.end();
  });
  EXPECT_EQ(DataOf(got, h), Digits(200000));
}

TEST_F(Manager, KeyPasswordNeverReachesTheLog) {
  kiv_test::LogCapture log;
  for (const char* f : {"ca.pem", "c.pem", "k.pem"}) std::ofstream(Path(f)) << "not a pem";
  const std::string pw = "SecretPw-4711";
  const std::string block =
      CommC(Addr(ClosedPort()), "2000", "2", "ca.pem;c.pem;k.pem:" + pw);
  EXPECT_EQ(One(block), "XEVNTN0003;No init");
  EXPECT_EQ(One(CommC(Addr(ClosedPort()), "2000", "2", "ca.pem;c.pem;nokey:" + pw)),
            "XEVNTN0008;SSL files is absent");
  EXPECT_GT(log.Count("PutECode"), 0);  // the log was written
  EXPECT_EQ(log.Text().find(pw), std::string::npos);
}

}  // namespace
