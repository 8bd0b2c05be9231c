// TLS with both ends in this process (the wrapper's server side), and channels set up on
// several threads at once. Runs under ThreadSanitizer, too; under AddressSanitizer the leak
// check at exit also covers the per-thread caches of the TLS library.
#include <gtest/gtest.h>
#include <poll.h>

// clang-format off
// options.h first: it tells the library headers how the library was built.
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
// clang-format on

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "units/chan/chan_testutil.h"
#include "units/chan/channel.h"
#include "units/chan/csocket.h"
#include "units/chan/sslchan.h"
#include "units/chan/yassl.h"
#include "units/chanfactory/chanfactory.h"

using chantest::Certs;
using chantest::PeerArgs;
using chantest::PeerProcess;

namespace {

struct Pki {
  chantest::TempDir dir;
  Certs certs{dir.path()};
  bool ok;
  Pki() {
    ok = certs.MakeCa("root") && certs.MakeServer("leaf", "root", true) &&
         certs.MakeCert("client", certs.pem("root"), certs.key("root"), "kiv-client",
                        {"basicConstraints=CA:FALSE", "extendedKeyUsage=clientAuth"}) &&
         certs.EncryptKey("client", "pw-1");
  }
};

// Reads exactly n bytes from a server session on a non-blocking socket.
bool ServerRead(yaSSL::Server& srv, int fd, std::string& out, size_t n) {
  char buf[256];
  while (out.size() < n) {
    int r = srv.Read(buf, static_cast<int>(std::min(sizeof buf, n - out.size())));
    if (r > 0) {
      out.append(buf, static_cast<size_t>(r));
      continue;
    }
    if (srv.GetError() != WOLFSSL_ERROR_WANT_READ) return false;  // closed or failed
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
  }
  return true;
}

}  // namespace

TEST(TlsThreads, OwnServerSideServesOwnClient) {
  Pki pki;
  ASSERT_TRUE(pki.ok);
  CTcpSocket listener;
  ASSERT_TRUE(listener.listen(0, 1));
  listener.set_timeout(20, 0);
  int port = -1;
  ASSERT_TRUE(listener.local_port(port));

  std::atomic<int> accept_result{0};
  std::string received;
  std::thread server([&] {
    CTcpSocket conn;
    if (listener.accept(conn) != 1) return;
    int fd = -1;
    conn.get_handle(fd);
    yaSSL::Server srv;
    srv.SetCert(pki.certs.pem("leaf").c_str());
    srv.SetKey(pki.certs.key("leaf").c_str());
    accept_result = srv.Accept(fd, 20000);
    if (accept_result == 1 && ServerRead(srv, fd, received, 5)) srv.Write(received.data(), 5);
    std::string rest;
    ServerRead(srv, fd, rest, 1);  // until the client closes
  });

  tChanellCfg cc(eCTtcpipssl);
  cc.oInitS = "127.0.0.1:" + std::to_string(port);
  cc.iSSLto = 20000;
  tChanellKey key;
  key.oCA = pki.certs.pem("root");
  IChannel* ch = nullptr;
  ASSERT_TRUE(ChanellCreate(&ch, cc));
  EXPECT_TRUE(ChanellInit(ch, cc, &key));
  EXPECT_TRUE(ch->put("hello", 5));
  char buf[5] = {};
  EXPECT_EQ(ch->get(buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
  ChanellDestroy(&ch);
  server.join();
  EXPECT_EQ(accept_result.load(), 1);
  EXPECT_EQ(received, "hello");
}

TEST(TlsThreads, SetUpsOnSeveralThreadsAtOnce) {
  Pki pki;
  ASSERT_TRUE(pki.ok);
  PeerProcess server;
  ASSERT_TRUE(server.Start(PeerArgs(
      "tls_echo_server.py", {"--cert", pki.certs.pem("leaf"), "--key", pki.certs.key("leaf"),
                             "--mode", "peer-cn", "--client-ca", pki.certs.pem("root")})));
  const int port = server.port();
  constexpr int kThreads = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        tChanellCfg cc(eCTtcpipssl);
        cc.oInitS = "localhost:" + std::to_string(port);
        cc.iSSLto = 20000;
        tChanellKey key;
        key.oCA = pki.certs.pem("root");
        key.oCert = pki.certs.pem("client");
        // Half the threads load the encrypted key with its password, half the plain key.
        key.oKey = (t % 2) ? pki.certs.path("client.enc.key") : pki.certs.key("client");
        key.oPassword = (t % 2) ? "pw-1" : "";
        IChannel* ch = nullptr;
        if (!ChanellCreate(&ch, cc)) return;
        char buf[11];
        if (ChanellInit(ch, cc, &key) && ch->get(buf, 11) == 11 &&
            std::string(buf, 11) == "kiv-client\n")
          ++good;
        ChanellDestroy(&ch);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * 3);
}
