// The TLS channel against a Python ssl server (tests/peers/tls_echo_server.py) with
// certificates made here by the openssl command.
#include <gtest/gtest.h>
#include <signal.h>

// clang-format off
// options.h first: it tells the library headers how the library was built.
#include <wolfssl/options.h>
#include <wolfssl/error-ssl.h>
#include <wolfssl/ssl.h>
#include <wolfssl/wolfcrypt/error-crypt.h>
// clang-format on

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proxy/common/log_capture.h"
#include "units/chan/chan_testutil.h"
#include "units/chan/channel.h"
#include "units/chan/sslchan.h"
#include "units/chanfactory/chanfactory.h"

using chantest::Certs;
using chantest::MsSince;
using chantest::PeerArgs;
using chantest::PeerProcess;
using Clock = std::chrono::steady_clock;

namespace {

// The certificates of the tests, each made on first use (with what it needs first), so a
// test program that runs one test makes only the certificates of that test.
class Pki {
 public:
  // Makes name: "root", "other", "inter", "leaf" (with "chain.pem": leaf and inter), "noeku",
  // "wronghost", "client" (with "client.enc.key"), "self", and, issued by the build tree's
  // test CA, "bi", "bi_noeku" and "bi_wronghost". False when openssl failed.
  bool Need(const std::string& name) {
    // Results are memoized per name, failures included, so a name whose making failed is not tried
    // again and every later request gets the same false. Make calls Need for the issuer first, so
    // asking for "leaf" makes "root", then "inter", then "leaf", each only once.
    auto it = made_.find(name);
    if (it != made_.end()) return it->second;
    bool ok = Make(name);
    made_[name] = ok;
    return ok;
  }
  // KIV_TEST_CA_DIR is fixed at build time. An empty value means the build tree has no test CA,
  // and then Make returns false for "bi", "bi_noeku" and "bi_wronghost".
  bool HasBuiltinCa() const { return !std::string(KIV_TEST_CA_DIR).empty(); }
  Certs& certs() { return certs_; }

 private:
  // Each branch makes its issuer through Need before signing with the issuer's key. Because &&
  // short-circuits, a failed issuer stops the chain before openssl runs again. A name that matches
  // no branch is false.
  bool Make(const std::string& n) {
    // These extensions let "inter" sign certificates. Without them the leaf it issues would not
    // chain to "root".
    const std::vector<std::string> ca_ext{"basicConstraints=critical,CA:TRUE",
                                          "keyUsage=critical,keyCertSign,cRLSign"};
    const std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
    // "root" and "other" are unrelated self-made CAs. Tests use "other" as a CA file that did not
    // sign the served chain, to get a no-signer refusal.
    if (n == "root" || n == "other") return certs_.MakeCa(n);
    if (n == "inter")
      return Need("root") && certs_.MakeCert(n, certs_.pem("root"), certs_.key("root"), n, ca_ext);
    // "chain.pem" holds the leaf first, then "inter". A server that sends it gives a client that
    // trusts only "root" the intermediate it needs.
    if (n == "leaf")
      return Need("inter") && certs_.MakeServer(n, "inter", true) &&
             certs_.Concat("chain.pem", {certs_.pem("leaf"), certs_.pem("inter")});
    if (n == "noeku") return Need("root") && certs_.MakeServer(n, "root", false);
    if (n == "wronghost")
      return Need("root") && certs_.MakeServer(n, "root", true, "DNS:other.example,IP:10.9.8.7");
    // The peer-cn server mode sends this subject back as "kiv-client\n", 11 bytes, which is what
    // the client-certificate tests read. EncryptKey runs only after the certificate exists.
    if (n == "client")
      return Need("root") &&
             certs_.MakeCert(n, certs_.pem("root"), certs_.key("root"), "kiv-client",
                             {"basicConstraints=CA:FALSE", "extendedKeyUsage=clientAuth"}) &&
             certs_.EncryptKey(n, "s3cret");
    // One openssl call makes both the key and the self-signed certificate. CA:TRUE lets the
    // certificate act as its own CA file. -nodes leaves the key unencrypted so the server can load
    // it without a password.
    if (n == "self")
      return chantest::Run({"openssl",
                            "req",
                            "-x509",
                            "-newkey",
                            "ec",
                            "-pkeyopt",
                            "ec_paramgen_curve:P-256",
                            "-nodes",
                            "-keyout",
                            certs_.key(n),
                            "-out",
                            certs_.pem(n),
                            "-days",
                            "30",
                            "-subj",
                            "/CN=localhost",
                            "-addext",
                            san,
                            "-addext",
                            "extendedKeyUsage=serverAuth",
                            "-addext",
                            "basicConstraints=critical,CA:TRUE"});
    // When the build tree has no test CA, these names fall through to the final false, which Need
    // then caches.
    if ((n == "bi" || n == "bi_noeku" || n == "bi_wronghost") && HasBuiltinCa()) {
      const std::string dir = KIV_TEST_CA_DIR;
      std::vector<std::string> ext{"basicConstraints=CA:FALSE",
                                   n == "bi_wronghost"
                                       ? "subjectAltName=DNS:other.example,IP:127.0.0.2"
                                       : san};
      // Of the three built-in-issued certificates, only "bi_noeku" lacks serverAuth usage.
      if (n != "bi_noeku") ext.push_back("extendedKeyUsage=serverAuth");
      return certs_.MakeCert(n, dir + "/kiv_test_ca.pem", dir + "/kiv_test_ca.key", "localhost",
                             ext);
    }
    return false;
  }

  // dir_ is declared before certs_ because members are built in declaration order. certs_ is
  // constructed from dir_.path(), so swapping the two would hand Certs a path from a directory not
  // yet built.
  chantest::TempDir dir_;
  Certs certs_{dir_.path()};
  // Maps each name to the result of its Make, true or false.
  std::map<std::string, bool> made_;
};

// A function-local static gives one Pki for the whole test program, made on first use.
// Certificates made for one test are reused by later tests, and the temporary directory lasts
// until the program exits.
Pki& pki() {
  static Pki p;
  return p;
}

// Each test starts the Python server, opens ch_ against it, and checks the outcome. Tests that
// loop over cases destroy the channel and stop the server at the end of each round. TearDown
// covers the last round and tests that end early on a failed ASSERT.
class Tls : public ::testing::Test {
 protected:
  // Makes the certificates a test needs.
  static ::testing::AssertionResult Need(std::initializer_list<const char*> names) {
    // Stops at the first name that cannot be made and names it in the failure. Names made before
    // it stay made.
    for (const char* n : names)
      if (!pki().Need(n)) return ::testing::AssertionFailure() << "cannot make " << n;
    return ::testing::AssertionSuccess();
  }
  // Runs after every test, also after a fatal failure, so no channel or server process is left for
  // the next test.
  void TearDown() override {
    ChanellDestroy(&ch_);
    server_.Stop();
  }

  // Starts the server with the certificate chain and key of name (or explicit files).
  int Serve(const std::string& cert_file, const std::string& key_file, const std::string& mode,
            const std::vector<std::string>& extra = {}) {
    // Extra arguments go after the fixed ones, for example {"--client-ca", root.pem} or
    // {"--min-tls", "1.3"}.
    std::vector<std::string> args{"--cert", cert_file, "--key", key_file, "--mode", mode};
    args.insert(args.end(), extra.begin(), extra.end());
    // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function. If the start fails,
    // the test goes on with port() and the following Open fails.
    EXPECT_TRUE(server_.Start(PeerArgs("tls_echo_server.py", args)));
    return server_.port();
  }
  // Serves one certificate without its intermediate. For "leaf" the client must therefore trust
  // "inter" directly, which is why those tests use CaOnly("inter").
  int ServeCert(const std::string& name, const std::string& mode = "echo") {
    return Serve(certs().pem(name), certs().key(name), mode);
  }

  // Sets up ch_ as an "IPS" channel to host:port; the result of ChanellInit.
  bool Open(const std::string& host, int port, tChanellKey* key, int sslto = 30000,
            bool auth = false) {
    // The configuration is kept in cc_ because ChanellFailText later needs the same object the
    // channel was set up with.
    cc_ = std::make_unique<tChanellCfg>(eCTtcpipssl);
    cc_->oInitS = host + ":" + std::to_string(port);
    // Handshake bound in milliseconds. HandshakeIsBoundedByTheTimeOut passes 400 and expects Open
    // to take at least 350 ms.
    cc_->iSSLto = sslto;
    cc_->fAutoNone = auth;
    // Creation is expected to succeed. The result of ChanellInit is returned so tests can expect a
    // refusal. A null key means the channel is set up without any files.
    EXPECT_TRUE(ChanellCreate(&ch_, *cc_));
    return ChanellInit(ch_, *cc_, key);
  }
  // Sets the channel's time-out after a set-up made with a generous one, so that a slow
  // server on a loaded machine cannot fail the handshake.
  void SetTimeOut(long ms) { ASSERT_TRUE(ch_->ioctl(IChannel::SET_TO, &ms)); }
  // Returns the channel's recorded TLS error: 0 when none was recorded, otherwise a library code
  // such as ASN_NO_SIGNER_E or DOMAIN_NAME_MISMATCH.
  long ProtocolError() {
    long e = 0;
    EXPECT_TRUE(ch_->ioctl(IChannel::GET_ERR_PRE, &e));
    return e;
  }
  // Loops because a get may deliver fewer bytes than asked. Each read is capped at what is still
  // missing, so bytes after the first n stay in the channel for the next read. It stops early on
  // kFail or 0 and returns the short text, so the comparison shows what did arrive.
  std::string ReadExactly(size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      size_t r = ch_->get(buf, std::min(sizeof buf, n - got.size()));
      if (r == IChannel::kFail || r == 0) break;
      got.append(buf, r);
    }
    return got;
  }
  void ExpectEcho(const std::string& text) {
    // ASSERT so that a failed write does not go on to a read that would only wait.
    ASSERT_TRUE(ch_->put(text.data(), text.size()));
    EXPECT_EQ(ReadExactly(text.size()), text);
  }
  static Certs& certs() { return pki().certs(); }
  // Only oCA is set; certificate, key, password and trust bundle keep their defaults.
  static tChanellKey CaOnly(const std::string& ca_name) {
    tChanellKey k;
    k.oCA = pki().certs().pem(ca_name);
    return k;
  }

  PeerProcess server_;
  std::unique_ptr<tChanellCfg> cc_;
  // Null until Open creates the channel.
  IChannel* ch_ = nullptr;
};

}  // namespace

// The server sends the leaf with "inter" and the client trusts only "root", so the chain must be
// built through the intermediate.
TEST_F(Tls, ChainIsVerifiedAgainstTheCaFile) {
  ASSERT_TRUE(Need({"leaf"}));
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "echo");
  tChanellKey key = CaOnly("root");
  ASSERT_TRUE(Open("127.0.0.1", port, &key));
  EXPECT_EQ(ProtocolError(), 0);
  ExpectEcho("through an intermediate CA");
}

// After a refused handshake the channel is not initialized, and both get and put fail instead of
// using a session.
TEST_F(Tls, ChainFromAnotherCaIsRefused) {
  ASSERT_TRUE(Need({"leaf", "other"}));
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "echo");
  tChanellKey key = CaOnly("other");
  EXPECT_FALSE(Open("127.0.0.1", port, &key));
  EXPECT_FALSE(ch_->bInit);
  EXPECT_EQ(ProtocolError(), ASN_NO_SIGNER_E);
  char b;
  EXPECT_EQ(ch_->get(&b, 1), IChannel::kFail);
  EXPECT_FALSE(ch_->put("x", 1));
}

TEST_F(Tls, HostNameAndAddressAreChecked) {
  ASSERT_TRUE(Need({"leaf", "wronghost"}));
  struct Case {
    const char* cert;
    const char* host;
    long error;  // 0: accepted
  } cases[] = {
      {"leaf", "localhost", 0},
      {"leaf", "127.0.0.1", 0},
      {"wronghost", "localhost", DOMAIN_NAME_MISMATCH},
      {"wronghost", "127.0.0.1", IPADDR_MISMATCH},
  };
  // Each case gets a fresh server and channel, which are torn down at the end of the round. Open
  // must succeed exactly when the expected error is 0.
  for (const Case& c : cases) {
    // "leaf" needs chain.pem for a client that trusts only "root". "wronghost" is signed by "root"
    // directly, so its own certificate is enough.
    const std::string chain =
        std::string(c.cert) == "leaf" ? certs().path("chain.pem") : certs().pem(c.cert);
    int port = Serve(chain, certs().key(c.cert), "echo");
    tChanellKey key = CaOnly("root");
    EXPECT_EQ(Open(c.host, port, &key), c.error == 0) << c.cert << " " << c.host;
    EXPECT_EQ(ProtocolError(), c.error) << c.cert << " " << c.host;
    ChanellDestroy(&ch_);
    server_.Stop();
  }
}

TEST_F(Tls, WithoutFilesTheBuiltinSetIsTrustedForEveryUse) {
  if (!pki().HasBuiltinCa()) GTEST_SKIP() << "no test CA in the build tree";
  ASSERT_TRUE(Need({"bi"}));
  for (bool auth : {true, false}) {  // [AUTH] and [FT]/[PROXY] alike
    int port = ServeCert("bi");
    ASSERT_TRUE(Open("localhost", port, nullptr, 30000, auth)) << auth;
    ExpectEcho("built-in");
    ChanellDestroy(&ch_);
    server_.Stop();
  }
}

TEST_F(Tls, WithoutFilesANameOrAddressOfAnotherServerIsRefused) {
  if (!pki().HasBuiltinCa()) GTEST_SKIP() << "no test CA in the build tree";
  ASSERT_TRUE(Need({"bi_wronghost"}));
  // Each host is tried with both values of auth. Only a nonzero error is required, not a specific
  // code.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    for (bool auth : {true, false}) {
      int port = ServeCert("bi_wronghost");
      EXPECT_FALSE(Open(host, port, nullptr, 30000, auth)) << host << " " << auth;
      EXPECT_NE(ProtocolError(), 0);
      ChanellDestroy(&ch_);
      server_.Stop();
    }
  }
}

// "noeku" is signed by the "root" made here, which is not in the built-in set, so a client without
// files finds no signer.
TEST_F(Tls, WithoutFilesAnUnknownIssuerIsRefused) {
  ASSERT_TRUE(Need({"noeku"}));
  for (bool auth : {true, false}) {
    int port = ServeCert("noeku");
    EXPECT_FALSE(Open("127.0.0.1", port, nullptr, 30000, auth)) << auth;
    EXPECT_EQ(ProtocolError(), ASN_NO_SIGNER_E);
    ChanellDestroy(&ch_);
    server_.Stop();
  }
}

// A refused server certificate leaves its reason in the log: the library's (or this
// wrapper's own check), with the certificate's issuer and subject.
TEST_F(Tls, RefusedCertificateLogsWhy) {
  ASSERT_TRUE(Need({"noeku", "leaf", "other"}));
  struct Case {
    const char* name;
    std::string chain, key;
    tChanellKey* files;
    const char* why;  // nullptr: the library's reason, which must not be empty
    const char* issuer;
  };
  // Kept outside the loop because the cases hold a pointer to it.
  tChanellKey other = CaOnly("other");
  std::vector<Case> cases = {
      {"unknown issuer, no files", certs().pem("noeku"), certs().key("noeku"), nullptr, nullptr,
       "issuer /CN=root, subject /CN=localhost"},
      {"issuer not in the CA file", certs().path("chain.pem"), certs().key("leaf"), &other,
       nullptr, ", issuer /CN="},
  };
  // This case appears only when the build tree has a CA. Its reason text comes from the wrapper's
  // own check, so the exact words are checked.
  if (pki().HasBuiltinCa() && pki().Need("bi_noeku"))
    cases.push_back({"no server usage", certs().pem("bi_noeku"), certs().key("bi_noeku"),
                     nullptr, "not for TLS server authentication",
                     "issuer /CN=kiv test CA (build tree only), subject /CN=localhost"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created before Serve and Open so the handshake's log lines are captured; each round starts a
    // new capture.
    kiv_test::LogCapture log;
    const int port = Serve(c.chain, c.key, "echo");
    EXPECT_FALSE(Open("localhost", port, c.files));
    const std::string text = log.Text();
    const size_t at = text.find("[yaSSL] server certificate refused: ");
    ASSERT_NE(at, std::string::npos) << text;
    // Cuts out the one line that starts at the marker. If no newline follows, the subtraction is
    // huge and substr takes the rest of the text.
    const std::string line = text.substr(at, text.find('\n', at) - at);
    if (c.why != nullptr) {
      EXPECT_NE(line.find(c.why), std::string::npos) << line;
    }
    // The reason directly after "refused: " must not be missing, which would show as ";" or "?".
    EXPECT_EQ(line.find("refused: ;"), std::string::npos) << line;
    EXPECT_EQ(line.find("refused: ?"), std::string::npos) << line;
    EXPECT_NE(line.find(c.issuer), std::string::npos) << line;
    ChanellDestroy(&ch_);
    server_.Stop();
  }
}

// Without a CA file a client trusts a bundle of CAs (a system's trust store) beside the
// built-in set; a bundle that cannot be read leaves the built-in set alone.
TEST_F(Tls, WithoutACaFileATrustBundleIsTrustedBesideTheBuiltinSet) {
  ASSERT_TRUE(Need({"leaf"}));
  tChanellKey key;
  key.oTrust = certs().pem("root");
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "echo");
  ASSERT_TRUE(Open("localhost", port, &key));
  ExpectEcho("through the bundle");
  ChanellDestroy(&ch_);
  // The bundle file does not exist. "root" is not in the built-in set, so the chain has no signer.
  key.oTrust = certs().path("no-such-bundle.pem");
  EXPECT_FALSE(Open("localhost", port, &key));
  EXPECT_EQ(ProtocolError(), ASN_NO_SIGNER_E);
  ChanellDestroy(&ch_);
  server_.Stop();
  // The rest needs the build tree's CA.
  if (!pki().HasBuiltinCa()) return;
  ASSERT_TRUE(Need({"bi"}));
  for (const char* bundle : {"root", "missing"}) {
    // "missing" is never made, so that round checks that an unreadable bundle leaves the built-in
    // set working.
    key.oTrust = std::string(bundle) == "root" ? certs().pem("root") : certs().path("missing");
    port = ServeCert("bi");
    ASSERT_TRUE(Open("localhost", port, &key)) << bundle;
    ExpectEcho("built-in beside the bundle");
    ChanellDestroy(&ch_);
    server_.Stop();
  }
}

// The same server serves both connections: refused without files, accepted once its own
// certificate is the CA file.
TEST_F(Tls, SelfSignedServerNeedsItsCertificateAsCaFile) {
  ASSERT_TRUE(Need({"self"}));
  int port = ServeCert("self");
  EXPECT_FALSE(Open("localhost", port, nullptr));
  ChanellDestroy(&ch_);
  tChanellKey key = CaOnly("self");
  ASSERT_TRUE(Open("localhost", port, &key));
  ExpectEcho("self-signed");
}

TEST_F(Tls, WithoutFilesTheServerNeedsServerUsage) {
  if (!pki().HasBuiltinCa()) GTEST_SKIP() << "no test CA in the build tree";
  ASSERT_TRUE(Need({"bi_noeku"}));
  int port = ServeCert("bi_noeku");
  EXPECT_FALSE(Open("localhost", port, nullptr, 30000, true))
      << "a valid chain without server authentication usage is refused";
  EXPECT_NE(ProtocolError(), 0);
}

TEST_F(Tls, WithACaFileServerUsageIsNotRequired) {
  ASSERT_TRUE(Need({"noeku"}));
  int port = ServeCert("noeku");
  tChanellKey key = CaOnly("root");
  ASSERT_TRUE(Open("localhost", port, &key));
  ExpectEcho("no usage");
}

// A password alone, without certificate or key files, still verifies against the built-in set,
// including the serverAuth usage check that refuses "bi_noeku".
TEST_F(Tls, PasswordWithoutFilesVerifiesWithTheBuiltinSet) {
  if (!pki().HasBuiltinCa()) GTEST_SKIP() << "no test CA in the build tree";
  ASSERT_TRUE(Need({"bi", "bi_noeku"}));
  tChanellKey key;
  key.oPassword = "unused";
  int port = ServeCert("bi");
  ASSERT_TRUE(Open("localhost", port, &key));
  ChanellDestroy(&ch_);
  server_.Stop();
  port = ServeCert("bi_noeku");
  EXPECT_FALSE(Open("localhost", port, &key));
}

// In peer-cn mode the server requires a client certificate signed by "root", sends its subject
// with a newline, then echoes.
TEST_F(Tls, ClientCertificateAndKeyFiles) {
  ASSERT_TRUE(Need({"leaf", "client"}));
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "peer-cn",
                   {"--client-ca", certs().pem("root")});
  tChanellKey key = CaOnly("root");
  key.oCert = certs().pem("client");
  key.oKey = certs().key("client");
  ASSERT_TRUE(Open("localhost", port, &key));
  EXPECT_EQ(ReadExactly(11), "kiv-client\n");
  ExpectEcho("after the name");
}

TEST_F(Tls, ServerRequiringAClientCertificateRefusesAChannelWithoutOne) {
  ASSERT_TRUE(Need({"leaf"}));
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "peer-cn",
                   {"--client-ca", certs().pem("root")});
  tChanellKey key = CaOnly("root");
  // TLS 1.2: the client may finish its handshake before the server refuses; the refusal
  // then ends the first read.
  char b;
  // Either outcome counts as a refusal: a failed Open, or a first read that fails.
  const bool refused = !Open("localhost", port, &key) || ch_->get(&b, 1) == IChannel::kFail;
  EXPECT_TRUE(refused);
}

TEST_F(Tls, EncryptedKeyWithTheRightPassword) {
  ASSERT_TRUE(Need({"leaf", "client"}));
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "peer-cn",
                   {"--client-ca", certs().pem("root")});
  tChanellKey key = CaOnly("root");
  key.oCert = certs().pem("client");
  key.oKey = certs().path("client.enc.key");
  key.oPassword = "s3cret";
  ASSERT_TRUE(Open("localhost", port, &key));
  EXPECT_EQ(ReadExactly(11), "kiv-client\n");
}

TEST_F(Tls, EncryptedKeyWithAWrongPasswordFailsTheSetUp) {
  ASSERT_TRUE(Need({"leaf", "client"}));
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "echo");
  tChanellKey key = CaOnly("root");
  key.oCert = certs().pem("client");
  key.oKey = certs().path("client.enc.key");
  // Both a wrong and an empty password fail while the key is loaded, before any session exists, so
  // no TLS error is recorded.
  for (const char* pw : {"wrong", ""}) {
    key.oPassword = pw;
    EXPECT_FALSE(Open("localhost", port, &key)) << pw;
    EXPECT_EQ(ProtocolError(), 0) << "no session was made";
    ChanellDestroy(&ch_);
  }
}

TEST_F(Tls, MissingFilesFailTheSetUp) {
  ASSERT_TRUE(Need({"leaf", "client"}));
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "echo");
  tChanellKey ca = CaOnly("root");
  // Only the CA path is wrong. The second check keeps a valid CA and points the certificate at a
  // file that does not exist.
  ca.oCA += ".missing";
  EXPECT_FALSE(Open("localhost", port, &ca));
  ChanellDestroy(&ch_);
  tChanellKey cert = CaOnly("root");
  cert.oCert = certs().path("nothing.pem");
  cert.oKey = certs().key("client");
  EXPECT_FALSE(Open("localhost", port, &cert));
}

TEST_F(Tls, GetCollectsUntilTheTimeOut) {
  ASSERT_TRUE(Need({"leaf"}));
  // In send:40 mode the server sends 40 bytes and keeps the connection open, so a get of 100 can
  // only end at the time-out.
  int port = ServeCert("leaf", "send:40");
  tChanellKey key = CaOnly("inter");
  ASSERT_TRUE(Open("localhost", port, &key, 30000));
  SetTimeOut(600);
  // Let the 40 bytes arrive first, however slow the server is today.
  auto arrival = Clock::now();
  while (ch_->maybeget() == 0 && MsSince(arrival) < 20000) usleep(1000);
  char buf[100];
  auto start = Clock::now();
  EXPECT_EQ(ch_->get(buf, 100), 40u);
  EXPECT_GE(MsSince(start), 500);
  EXPECT_LT(MsSince(start), 10000);
  // iCIn counts bytes received, here the 40.
  EXPECT_EQ(ch_->iCIn, 40u);
}

TEST_F(Tls, ZeroTimeOutNeverBlocks) {
  ASSERT_TRUE(Need({"leaf"}));
  int port = ServeCert("leaf", "silent");
  tChanellKey key = CaOnly("inter");
  ASSERT_TRUE(Open("localhost", port, &key, 30000));
  // With time-out 0, a get on a silent server returns 0 at once, and the channel stays usable for
  // put.
  SetTimeOut(0);  // a DUZed channel's SSLTO
  char buf[10];
  auto start = Clock::now();
  EXPECT_EQ(ch_->get(buf, 10), 0u);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_TRUE(ch_->put("x", 1));
}

// "sendclose:10" delivers 10 bytes before the end; "close" and "drop" end the connection without
// sending. After the end, every get is kFail and put fails.
TEST_F(Tls, PeerCloseEndsAReadAtOnce) {
  ASSERT_TRUE(Need({"leaf"}));
  struct Case {
    const char* mode;
    size_t before;
  } cases[] = {{"sendclose:10", 10}, {"close", 0}, {"drop", 0}};
  for (const Case& c : cases) {
    int port = ServeCert("leaf", c.mode);
    tChanellKey key = CaOnly("inter");
    ASSERT_TRUE(Open("localhost", port, &key, 30000)) << c.mode;
    char buf[100];
    auto start = Clock::now();
    size_t first = ch_->get(buf, 100);
    if (c.before > 0) {
      EXPECT_EQ(first, c.before) << c.mode;
      first = ch_->get(buf, 100);
    }
    EXPECT_EQ(first, IChannel::kFail) << c.mode;
    EXPECT_EQ(ch_->get(buf, 1), IChannel::kFail) << c.mode;
    EXPECT_LT(MsSince(start), 10000) << c.mode;
    EXPECT_FALSE(ch_->put("late", 4)) << c.mode;
    ChanellDestroy(&ch_);
    server_.Stop();
  }
}

TEST_F(Tls, WritesToAClosedPeerFailWithoutSigpipe) {
  ASSERT_TRUE(Need({"leaf"}));
  // Requires SIGPIPE at its default action, which would end the process. The test passes only if
  // writes to the dropped peer fail without raising it.
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL);
  int port = ServeCert("leaf", "drop");
  tChanellKey key = CaOnly("inter");
  ASSERT_TRUE(Open("localhost", port, &key, 30000));
  SetTimeOut(2000);
  std::vector<char> block(65536, 'y');
  bool failed = false;
  // Up to 200 blocks of 64 KiB, 12.5 MiB in all, until a put fails.
  for (int i = 0; i < 200 && !failed; ++i) failed = !ch_->put(block.data(), block.size());
  EXPECT_TRUE(failed);
}

TEST_F(Tls, MaybegetCountsBytesTheLibraryHolds) {
  ASSERT_TRUE(Need({"leaf"}));
  // Once the socket's bytes have been read and decrypted, maybeget must still count what the
  // library holds.
  int port = ServeCert("leaf", "burst:100");  // one record of 100 bytes
  tChanellKey key = CaOnly("inter");
  ASSERT_TRUE(Open("localhost", port, &key, 30000));
  auto start = Clock::now();
  while (ch_->maybeget() < 100 && MsSince(start) < 10000) usleep(1000);
  ASSERT_GE(ch_->maybeget(), 100u);
  char b;
  ASSERT_EQ(ch_->get(&b, 1), 1u);
  // The socket is empty now; the other 99 bytes are decrypted and held by the library.
  EXPECT_EQ(ch_->maybeget(), 99u);
  EXPECT_EQ(ReadExactly(99).size(), 99u);
  EXPECT_EQ(ch_->maybeget(), 0u);
}

TEST_F(Tls, HandshakeIsBoundedByTheTimeOut) {
  ASSERT_TRUE(Need({"leaf"}));
  // The server accepts the connection but never answers, so only the 400 ms bound can end the
  // handshake.
  int port = ServeCert("leaf", "no-handshake");
  tChanellKey key = CaOnly("inter");
  auto start = Clock::now();
  EXPECT_FALSE(Open("localhost", port, &key, 400));
  EXPECT_GE(MsSince(start), 350);
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_EQ(ProtocolError(), WOLFSSL_ERROR_WANT_READ) << "the server never answered";
}

TEST_F(Tls, LargeTransfersArriveIntact) {
  ASSERT_TRUE(Need({"leaf"}));
  int port = ServeCert("leaf");
  tChanellKey key = CaOnly("inter");
  ASSERT_TRUE(Open("localhost", port, &key, 30000));
  std::string data(1 << 20, '\0');
  // Position-dependent bytes catch a dropped or shifted block. For example, i = 513 gives 3591 + 1
  // = 3592, which wraps to 8 as a char.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
  // Writes of 256 KiB each: larger than the socket buffers, so the writer must wait for the
  // echo to be read in between.
  const size_t piece = 256 * 1024;
  std::string back;
  // 1 MiB in four pieces of 256 KiB, each read back before the next write. iCIn must then equal
  // 1048576.
  for (size_t off = 0; off < data.size(); off += piece) {
    ASSERT_TRUE(ch_->put(data.data() + off, piece));
    back += ReadExactly(piece);
  }
  EXPECT_TRUE(back == data);
  EXPECT_EQ(ch_->iCIn, data.size());
}

TEST_F(Tls, OnlyTls12IsSpoken) {
  ASSERT_TRUE(Need({"leaf"}));
  // The server requires at least TLS 1.3, so a client that speaks only TLS 1.2 cannot open the
  // channel.
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "echo", {"--min-tls", "1.3"});
  tChanellKey key = CaOnly("root");
  EXPECT_FALSE(Open("localhost", port, &key));
}

TEST_F(Tls, ARefusedHandshakeIsNamedApartFromTheConnection) {
  // The TCP connection stood; the TLS layer refused the peer. The failure text says so, with
  // the address and the port, and not as a failed connection.
  ASSERT_TRUE(Need({"leaf", "other"}));
  int port = Serve(certs().path("chain.pem"), certs().key("leaf"), "echo");
  tChanellKey key = CaOnly("other");
  ASSERT_FALSE(Open("127.0.0.1", port, &key));
  const std::string text = ChanellFailText(ch_, *cc_);
  // The text must begin with this prefix, naming the address and port, and not describe a failed
  // TCP connection.
  const std::string head = "no TLS session with 127.0.0.1:" + std::to_string(port) +
                           ": the handshake failed (error ";
  EXPECT_EQ(text.compare(0, head.size(), head), 0) << text;
}
