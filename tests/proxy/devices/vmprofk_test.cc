// The DUZed device on its own thread: the test writes the terminal's service blocks into the
// request buffer as the session does and reads the answers from the answer buffer, while
// the device's thread is the client of real hosts on loopback (tests/peers/tls_echo_server.py
// and openssl s_server) and stores files in its work directory.
#include "proxy/devices/vmprofk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "units/eftp/header.h"
#include "units/chan/chan_testutil.h"
#include "units/duzed/duzed_testutil.h"
#include "units/tree/abis.h"

using namespace duzedtest;
using chantest::PeerArgs;
using chantest::PeerProcess;

namespace {


class Device : public ::testing::Test {
 protected:
  Device() {
    cfg.SetValue("PROXY", "EEFT", "Y");
    cfg.SetValue("EEFT", "WPATH", wpath.c_str());
  }
  ~Device() override {
    if (dev) dev->DoEnd();
  }

  void Start() {
    dev = std::make_unique<VMprofk>(home, params, tree, cfg);
    dev->SetBlockBuffers(&req, &ans);
    SqueezeT t(32, 512);
    ASSERT_EQ(dev->Export(t, 0), 1u);
    ASSERT_EQ(dev->DoBegin(tree, 0, 1), 0u);
  }
  // The answer a request gets.
  std::string Ask(const std::string& block) {
    EXPECT_TRUE(term.Send(block));
    std::string a;
    EXPECT_TRUE(term.Next(a)) << "no answer to " << block.substr(0, 40);
    return a;
  }
  std::string Open(const std::string& block) {
    const std::string a = Ask(block);
    EXPECT_EQ(HandleOf(a).size(), 8u) << a;
    return HandleOf(a);
  }
  int Host(PeerProcess& p, const std::vector<std::string>& args) {
    EXPECT_TRUE(p.Start(PeerArgs("tls_echo_server.py", args)));
    return p.port();
  }
  // Sends data to the connection h in B/C/E pieces no longer than a "70" message carries.
  void SendInPieces(const std::string& h, const std::string& data, size_t piece) {
    for (size_t at = 0; at < data.size(); at += piece) {
      const char q = at == 0 ? 'B' : at + piece >= data.size() ? 'E' : 'C';
      const std::string block = Data(q, h, data.substr(at, piece));
      ASSERT_LE(block.size(), static_cast<size_t>(kEFTPMaxData));
      ASSERT_TRUE(term.Send(block));
    }
  }
  std::string Received(const std::string& h, size_t n, std::vector<std::string>* all = nullptr) {
    std::vector<std::string> got;
    std::string a;
    while (DataOf(got, h).size() < n && term.Next(a)) got.push_back(a);
    if (all != nullptr) *all = got;
    return DataOf(got, h);
  }

  chantest::TempDir dir;
  std::string wpath = dir.path() + "/";
  tString home = wpath, params;
  CSimpleIniA cfg{false, false, false};
  SqueezeT tree{32, 512};
  PipeData req, ans;
  TerminalSide term{req, ans};
  std::unique_ptr<VMprofk> dev;
};

TEST_F(Device, RelaysSixtyThousandBytesInPiecesBothWays) {
  PeerProcess host;
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string h = Open(CommC(Addr(Host(host, {"--plain"})), "20000", "0"));
  const std::string data = Pattern(60000, 7);
  SendInPieces(h, data, 7000);
  std::vector<std::string> answers;
  EXPECT_EQ(Received(h, data.size(), &answers), data);
  // Every answer fits one "70" message, so the session can carry it.
  for (const std::string& a : answers) EXPECT_LE(a.size(), static_cast<size_t>(kEFTPMaxData));
  EXPECT_GE(answers.size(), 5u);
  EXPECT_EQ(Ask(CommD(h)), "XEVNTA" + h);
}

TEST_F(Device, HostDataComesInPiecesThatFitAMessage) {
  PeerProcess host;
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string h = Open(CommC(Addr(Host(host, {"--plain", "--mode", "send:60000"})),
                                   "20000", "0"));
  std::vector<std::string> answers;
  EXPECT_EQ(Received(h, 60000, &answers), Digits(60000));
  for (const std::string& a : answers) EXPECT_LE(a.size(), static_cast<size_t>(kEFTPMaxData));
}

TEST_F(Device, TlsRelaysSixtyThousandBytesBothWays) {
  if (!pki().HasBuiltinCa()) GTEST_SKIP() << "built with configured CA files";
  ASSERT_TRUE(pki().Need("bi"));
  PeerProcess host;
  ASSERT_NO_FATAL_FAILURE(Start());
  const int port = Host(host, {"--cert", pki().certs().pem("bi"), "--key",
                               pki().certs().key("bi")});
  const std::string h = Open(CommC(Addr(port), "20000", "1"));
  const std::string data = Pattern(60000, 9);
  SendInPieces(h, data, 12000);
  EXPECT_EQ(Received(h, data.size()), data);
}

TEST_F(Device, TlsKindOneVerifiedByTheBuiltInCa) {
  if (!pki().HasBuiltinCa()) GTEST_SKIP() << "built with configured CA files";
  ASSERT_TRUE(pki().Need("bi"));
  SServer server;
  const int port = server.Start(pki().certs().pem("bi"), pki().certs().key("bi"));
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string h = Open(CommC(Addr(port), "20000", "1"));
  ASSERT_TRUE(term.Send(Data('P', h, "hello host\n")));
  EXPECT_EQ(Received(h, 11), "tsoh olleh\n");
  EXPECT_EQ(Ask(CommD(h)), "XEVNTA" + h);
}

TEST_F(Device, TlsKindOneRefusesAServerTheBuiltInCaDoesNotKnow) {
  ASSERT_TRUE(pki().Need("leaf"));
  SServer server;
  const int port = server.Start(pki().certs().pem("leaf"), pki().certs().key("leaf"));
  ASSERT_GT(port, 0);
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Ask(CommC(Addr(port), "20000", "1")), "XEVNTN0003;No init");
}

class DeviceKindTwo : public Device {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki().Need("leaf"));
    ASSERT_TRUE(pki().Need("client"));
    auto& c = pki().certs();
    namespace fs = std::filesystem;
    fs::copy_file(c.pem("root"), wpath + "ca.pem");
    fs::copy_file(c.pem("client"), wpath + "client.pem");
    fs::copy_file(c.path("client.enc.key"), wpath + "client.key");
    port = server.Start(c.pem("leaf"), c.key("leaf"),
                        {"-Verify", "1", "-CAfile", c.pem("root"), "-verify_return_error"});
    ASSERT_GT(port, 0);
  }
  SServer server;
  int port = -1;
};

TEST_F(DeviceKindTwo, FilesOfTheWorkDirectory) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string h = Open(CommC(Addr(port), "20000", "2",
                                   std::string("ca.pem;client.pem;client.key:") + Pki::kPass));
  ASSERT_TRUE(term.Send(Data('P', h, "with my own certificate\n")));
  EXPECT_EQ(Received(h, 24), "etacifitrec nwo ym htiw\n");
}

TEST_F(DeviceKindTwo, WrongKeyPasswordIsAnsweredNoInit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Ask(CommC(Addr(port), "20000", "2", "ca.pem;client.pem;client.key:wrong")),
            "XEVNTN0003;No init");
}

TEST_F(DeviceKindTwo, MissingTlsFilesAreAnswered) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::filesystem::remove(wpath + "client.pem");
  EXPECT_EQ(Ask(CommC(Addr(port), "20000", "2",
                      std::string("ca.pem;client.pem;client.key:") + Pki::kPass)),
            "XEVNTN0008;SSL files is absent");
}

TEST_F(Device, RefusedPortIsAnsweredNoInit) {
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(Ask(CommC(Addr(ClosedPort()), "20000", "0")), "XEVNTN0003;No init");
  EXPECT_EQ(Ask(CommC(Addr(ClosedPort()), "20000", "1")), "XEVNTN0003;No init");
}

// Sends "too late" to h until a request is answered: the first answer must be the unfamiliar
// one of a connection that is gone (a close is not answered, a DATA request taken neither).
std::string AnswerAfterTheClose(TerminalSide& term, const std::string& h,
                                std::vector<std::string>* got) {
  std::string a;
  const auto start = std::chrono::steady_clock::now();
  while (chantest::MsSince(start) < 20000) {
    if (!term.Send(Data('P', h, "too late"))) break;
    if (term.Next(a, 100)) {
      got->push_back(a);
      if (a.rfind("XDATAP", 0) != 0) return a;
    }
  }
  return a;
}

TEST_F(Device, HostCloseIsNotAnsweredAndTheHandleGoesStale) {
  PeerProcess host;
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string h =
      Open(CommC(Addr(Host(host, {"--plain", "--mode", "closeafter:50"})), "20000", "0"));
  std::vector<std::string> got;
  EXPECT_EQ(AnswerAfterTheClose(term, h, &got), "XEVNTN0007;Unfamiliar request - not processed");
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(Device, TlsHostCloseIsNotAnsweredAndTheHandleGoesStale) {
  if (!pki().HasBuiltinCa()) GTEST_SKIP() << "built with configured CA files";
  ASSERT_TRUE(pki().Need("bi"));
  for (const char* mode : {"sendclose:100", "drop"}) {
    PeerProcess host;
    const int port = Host(host, {"--cert", pki().certs().pem("bi"), "--key",
                                 pki().certs().key("bi"), "--mode", mode});
    if (!dev) {
      ASSERT_NO_FATAL_FAILURE(Start());
    }
    const std::string h = Open(CommC(Addr(port), "20000", "1"));
    std::vector<std::string> got;
    // With or without the closing alert: the data that came first, then nothing unasked.
    EXPECT_EQ(Received(h, std::string(mode) == "drop" ? 0 : 100, &got),
              std::string(mode) == "drop" ? "" : Digits(100))
        << mode;
    EXPECT_EQ(AnswerAfterTheClose(term, h, &got), "XEVNTN0007;Unfamiliar request - not processed")
        << mode;
    for (const std::string& a : got) EXPECT_NE(a.rfind("XEVNTA", 0), 0u) << mode << " " << a;
  }
}

// Kind "1" trusts the system's trust store beside the built-in set: a store of the test's own
// making, given to the device where the program gives it the system's.
TEST_F(Device, TlsKindOneTrustsTheTrustStore) {
  ASSERT_TRUE(pki().Need("leaf"));
  SServer server;
  const int port = server.Start(pki().certs().pem("leaf"), pki().certs().key("leaf"));
  ASSERT_GT(port, 0);
  dev = std::make_unique<VMprofk>(home, params, tree, cfg);
  dev->SetTrustStore(pki().certs().pem("root"));
  dev->SetBlockBuffers(&req, &ans);
  SqueezeT t(32, 512);
  ASSERT_EQ(dev->Export(t, 0), 1u);
  ASSERT_EQ(dev->DoBegin(tree, 0, 1), 0u);
  const std::string h = Open(CommC(Addr(port), "20000", "1"));
  ASSERT_TRUE(term.Send(Data('P', h, "hello host\n")));
  EXPECT_EQ(Received(h, 11), "tsoh olleh\n");
  EXPECT_EQ(Ask(CommD(h)), "XEVNTA" + h);
}

// The TLS set-up of a connection is bounded by the request's time-out: a host that never
// completes the handshake is given up long before the 10000 ms of a channel without one.
TEST_F(Device, TlsOpenTakesTheRequestTimeoutNotZero) {
  PeerProcess host;
  const int port = Host(host, {"--plain", "--mode", "no-handshake"});
  ASSERT_NO_FATAL_FAILURE(Start());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Ask(CommC(Addr(port), "500", "1")), "XEVNTN0003;No init");
  EXPECT_LT(chantest::MsSince(start), 8000);
}

TEST_F(Device, FileStoredInTheWorkDirectory) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string h = Open(FileS("term.dat"));
  const std::string data = Pattern(70000, 3);
  for (size_t at = 0; at < data.size(); at += 10000) {
    const char q = at == 0 ? 'B' : at + 10000 >= data.size() ? 'E' : 'C';
    ASSERT_TRUE(term.Send(Data(q, h, data.substr(at, 10000))));
  }
  // Nothing is answered for a stored file: wait for the next request's answer instead.
  EXPECT_EQ(HandleOf(Ask(FileR("term.dat"))).size(), 8u);
  EXPECT_FALSE(std::filesystem::exists(wpath + "term.dat"));
}

TEST_F(Device, WithoutWpathFilesGoToTheWorkingDirectory) {
  cfg.Delete("EEFT", "WPATH");
  chantest::ScopedCwd cwd(dir.path());
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(dev->WorkPath(), "./");
  const std::string h = Open(FileS("a.bin"));
  ASSERT_TRUE(term.Send(Data('P', h, "here")));
  Ask(FileR("nothing"));  // answered after the store was done
  std::ifstream f(dir.file("a.bin"));
  std::string got;
  std::getline(f, got);
  EXPECT_EQ(got, "here");
}

TEST_F(Device, ServiceOffRunsNoStep) {
  cfg.SetValue("PROXY", "EEFT", "N");
  dev = std::make_unique<VMprofk>(home, params, tree, cfg);
  dev->SetBlockBuffers(&req, &ans);
  SqueezeT t(32, 512);
  EXPECT_EQ(dev->Export(t, 0), 0u);
  ASSERT_EQ(dev->DoBegin(tree, 0, 1), 0u);
  term.Send(FileS("x.bin"));
  dev->DoEnd();
  EXPECT_EQ(dev->GetStatus(0), 0u);
  std::string a;
  EXPECT_FALSE(term.Next(a, 0));
}

// The session stops the device while hosts send, the terminal is behind with the answers
// and a file is half stored: the thread ends, and once the device is gone no descriptor,
// thread or temporary file of it is left.
TEST_F(Device, StopInTheMiddleOfTraffic) {
  PeerProcess echo, flood;
  const int echoPort = Host(echo, {"--plain"});
  const int floodPort = Host(flood, {"--plain", "--mode", "send:5000000"});
  // A sanitizer may start a helper thread with the first thread of the process: let it.
  std::thread([] {}).join();
  const int fds = OpenFdCount();
  const int threads = ThreadCount();
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(ThreadCount(), threads + 1);
  const std::string e = Open(CommC(Addr(echoPort), "20000", "0"));
  const std::string f = Open(CommC(Addr(floodPort), "20000", "0"));
  const std::string file = Open(FileS("half.bin"));
  ASSERT_TRUE(term.Send(Data('B', file, Pattern(40000))));
  // Requests pile up behind the answers that nobody reads (the manager holds back once the
  // answer buffer is full); the session would answer the terminal itself by then.
  int sent = 0;
  while (sent < 20 && term.Send(Data('P', e, Pattern(5000, sent)), 0)) ++sent;
  EXPECT_GT(sent, 0);
  std::string a;
  ASSERT_TRUE(term.Next(a));
  dev->DoEnd();
  EXPECT_EQ(dev->InWork(), 0xFF);
  EXPECT_EQ(dev->GetStatus(0), 2u);
  EXPECT_EQ(ThreadCount(), threads);
  dev.reset();
  EXPECT_EQ(OpenFdCount(), fds);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    ADD_FAILURE() << "left behind: " << entry.path();
}

TEST_F(Device, StartedAgainAfterAStop) {
  PeerProcess host;
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string h = Open(CommC(Addr(Host(host, {"--plain"})), "20000", "0"));
  dev->DoEnd();
  ASSERT_EQ(dev->DoBegin(tree, 0, 1), 0u);
  // The connection lives with the device, not with its thread.
  ASSERT_TRUE(term.Send(Data('P', h, "again")));
  EXPECT_EQ(Received(h, 5), "again");
}

}  // namespace
