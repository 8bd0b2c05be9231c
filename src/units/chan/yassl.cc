#include "units/chan/yassl.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "log/slogger.h"
#include "units/chan/builtin_ca.h"
#include "units/chan/fdwait.h"
#include "units/chan/scrambler.h"
#include "units/chan/tls_library.h"
// After the library's own headers (tls_library.h): its error codes.
#include <wolfssl/error-ssl.h>
#include <wolfssl/wolfcrypt/error-crypt.h>

// The server-authentication check runs in the verification callback, which the library must
// call for certificates it accepted, too.
#ifndef WOLFSSL_ALWAYS_VERIFY_CB
#error "wolfSSL must be built with WOLFSSL_ALWAYS_VERIFY_CB"
#endif

namespace yaSSL {

namespace {

// The library's functions. Reached only where a session or context exists, or from the
// library's own callbacks: SetUpBase loaded the library before either could exist.
const tTlsLibrary& Tls() { return *TlsLibrary(); }

// wolfSSL_X509_get_extended_key_usage reports id-kp-serverAuth as this bit.
constexpr unsigned int kXkuServerAuth = 0x1;

void Wipe(std::string& s) {
  if (!s.empty()) {
    volatile char* p = &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }
  s.clear();
}

void SetName(std::string& to, const char* from) { to = (from != nullptr) ? from : ""; }

// Socket I/O of the sessions: never SIGPIPE, EINTR retried, non-blocking results mapped to
// the library's "want" codes.
int RecvCb(WOLFSSL* ssl, char* buf, int sz, void*) {
  const int fd = Tls().wolfSSL_get_fd(ssl);
  for (;;) {
    ssize_t r = ::recv(fd, buf, static_cast<size_t>(sz), 0);
    if (r > 0) return static_cast<int>(r);
    if (r == 0) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WOLFSSL_CBIO_ERR_WANT_READ;
    if (errno == ECONNRESET) return WOLFSSL_CBIO_ERR_CONN_RST;
    return WOLFSSL_CBIO_ERR_GENERAL;
  }
}

int SendCb(WOLFSSL* ssl, char* buf, int sz, void*) {
  const int fd = Tls().wolfSSL_get_fd(ssl);
  for (;;) {
    ssize_t r = ::send(fd, buf, static_cast<size_t>(sz), MSG_NOSIGNAL);
    if (r >= 0) return static_cast<int>(r);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return WOLFSSL_CBIO_ERR_WANT_WRITE;
    if (errno == ECONNRESET) return WOLFSSL_CBIO_ERR_CONN_RST;
    if (errno == EPIPE) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    return WOLFSSL_CBIO_ERR_GENERAL;
  }
}

// With FP_ECC the library keeps a cache of curve points per thread, which only that thread
// can free. Each thread that sets up TLS (the device and DUZed threads) frees its own when it
// ends, so short-lived threads do not leak megabytes each.
void ReleaseThreadCacheAtExit() {
#ifdef FP_ECC
  struct Release {
    ~Release() { Tls().wc_ecc_fp_free(); }
  };
  thread_local Release release;
  (void)release;
#endif
}

bool LoadBuiltinCas(WOLFSSL_CTX* ctx) {
  bool any = false;
  for (size_t i = 0; i < kBuiltinCaCount; ++i) {
    const tBuiltinCa& ca = kBuiltinCa[i];
    std::vector<char> tmp(ca.pucData, ca.pucData + ca.ulLen);
    axcoder(tmp.data(), tmp.size(), Algo, 0);
    int r = Tls().wolfSSL_CTX_load_verify_buffer(
        ctx, reinterpret_cast<const unsigned char*>(tmp.data()), static_cast<long>(tmp.size()),
        WOLFSSL_FILETYPE_ASN1);
    KIV_LOG(kLogNormal, "[yaSSL] CA_load_verify = %d", r);
    if (r == WOLFSSL_SUCCESS) any = true;
    std::memset(tmp.data(), '@', tmp.size());
  }
  return any;
}

// Further CAs for a client without a CA file; false when none of them loads.
bool LoadTrustBundle(WOLFSSL_CTX* ctx, const std::string& file) {
  const int r = Tls().wolfSSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr);
  KIV_LOG(kLogNormal, "[yaSSL] trust bundle %s = %d", file.c_str(), r);
  return r == WOLFSSL_SUCCESS;
}

// One name of a certificate as text ("?" when there is none).
std::string NameText(WOLFSSL_X509_NAME* name) {
  char buf[256];
  if (name == nullptr || Tls().wolfSSL_X509_NAME_oneline(name, buf, sizeof buf) == nullptr)
    return "?";
  return buf;
}

// The reason of a verification result: the library's text, or for the results it leaves
// without one ("unknown error number") the meaning of the X.509 code; the code follows.
std::string ReasonText(long code, const char* pccLib) {
  std::string text = pccLib != nullptr ? pccLib : "";
  if (text.empty() || text.find("unknown error") != std::string::npos) {
    switch (code) {
      case 2:
        text = "unable to get issuer certificate";
        break;
      case 7:
        text = "certificate signature failure";
        break;
      case 9:
        text = "certificate is not yet valid";
        break;
      case 10:
        text = "certificate has expired";
        break;
      case 18:
        text = "self-signed certificate";
        break;
      case 19:
        text = "self-signed certificate in certificate chain";
        break;
      case 20:
        text = "unable to get local issuer certificate";
        break;
      case 21:
        text = "unable to verify the first certificate";
        break;
      case 62:
        text = "hostname mismatch";
        break;
      case 64:
        text = "IP address mismatch";
        break;
      default:
        if (text.empty()) text = "verification failed";
        break;
    }
  }
  return text + " (" + std::to_string(code) + ")";
}

// The refusal's line: why, and the certificate it concerns (none: "?" for its names).
void LogRefusalLine(const std::string& why, int depth, WOLFSSL_X509* cert) {
  const std::string issuer =
      cert != nullptr ? NameText(Tls().wolfSSL_X509_get_issuer_name(cert)) : std::string("?");
  const std::string subject =
      cert != nullptr ? NameText(Tls().wolfSSL_X509_get_subject_name(cert)) : std::string("?");
  KIV_LOG(kLogError, "[yaSSL] server certificate refused: %s; depth %d, issuer %s, subject %s",
          why.c_str(), depth, issuer.c_str(), subject.c_str());
}

// A client with files has no verification callback (the library's own checks decide, names
// and addresses included): after a failed handshake it says here why the server's
// certificate was refused, when that was the cause.
void LogRefusedPeer(WOLFSSL* ssl, int ret) {
  if (ssl == nullptr) return;
  const long v = Tls().wolfSSL_get_verify_result(ssl);
  const int e = Tls().wolfSSL_get_error(ssl, ret);
  const bool certError = (e <= ASN_PARSE_E && e >= ASN_PARSE_E - 59) ||
                         e == DOMAIN_NAME_MISMATCH || e == IPADDR_MISMATCH;
  if (v == 0 && !certError) return;
  const std::string why =
      v != 0 ? ReasonText(v, Tls().wolfSSL_X509_verify_cert_error_string(v))
             : ReasonText(e, Tls().wolfSSL_ERR_reason_error_string(static_cast<unsigned long>(e)));
  WOLFSSL_X509* cert = Tls().wolfSSL_get_peer_certificate(ssl);
  LogRefusalLine(why, 0, cert);
  if (cert != nullptr) Tls().wolfSSL_X509_free(cert);
}

// Says why the server's certificate was refused: pccOwn for a check of this wrapper, else the
// library's reason.
void LogRefusal(WOLFSSL_X509_STORE_CTX* poStore, const char* pccOwn) {
  WOLFSSL_X509* cert =
      poStore != nullptr ? Tls().wolfSSL_X509_STORE_CTX_get_current_cert(poStore) : nullptr;
  const int depth =
      poStore != nullptr ? Tls().wolfSSL_X509_STORE_CTX_get_error_depth(poStore) : -1;
  const int err = poStore != nullptr ? Tls().wolfSSL_X509_STORE_CTX_get_error(poStore) : 0;
  std::string why;
  if (pccOwn != nullptr) {
    why = pccOwn;
  } else {
    why = ReasonText(err, Tls().wolfSSL_X509_verify_cert_error_string(err));
  }
  LogRefusalLine(why, depth, cert);
}

bool SetPeerName(WOLFSSL* ssl, const std::string& host) {
  if (host.empty()) return false;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    WOLFSSL_X509_VERIFY_PARAM* param = Tls().wolfSSL_get0_param(ssl);
    return param != nullptr &&
           Tls().wolfSSL_X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == WOLFSSL_SUCCESS;
  }
  return Tls().wolfSSL_check_domain_name(ssl, host.c_str()) == WOLFSSL_SUCCESS;
}

// Runs the handshake of a set-up session on a non-blocking socket within the bound.
int DriveHandshake(Base& b, int fd, long lWaitMs, bool fClient) {
  kivchan::Deadline dl =
      kivchan::Deadline::AfterMs(lWaitMs > 0 ? lWaitMs : kDefaultHandshakeMs, false);
  for (;;) {
    int r = fClient ? Tls().wolfSSL_connect(b.session) : Tls().wolfSSL_accept(b.session);
    b.last_ret = r;
    if (r == WOLFSSL_SUCCESS) return 1;
    int e = Tls().wolfSSL_get_error(b.session, r);
    short ev = e == WOLFSSL_ERROR_WANT_READ ? POLLIN : e == WOLFSSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0 || kivchan::PollFd(fd, ev, dl) <= 0) return r;
  }
}

void FreeBase(Base& b) {
  if (b.session != nullptr) Tls().wolfSSL_free(b.session);
  if (b.context != nullptr) Tls().wolfSSL_CTX_free(b.context);
  b.session = nullptr;
  b.context = nullptr;
  b.last_ret = 0;
}

}  // namespace

Base::~Base() {
  FreeBase(*this);
  Wipe(password);
}

bool SetUpBase(Base& b, bool fClient, int fd) {
  FreeBase(b);
  if (TlsLibrary() == nullptr) return false;
  ReleaseThreadCacheAtExit();
  WOLFSSL_METHOD* method =
      fClient ? Tls().wolfTLSv1_2_client_method() : Tls().wolfTLSv1_2_server_method();
  if (method == nullptr) return false;
  b.context = Tls().wolfSSL_CTX_new(method);  // takes over the method
  if (b.context == nullptr) return false;
  WOLFSSL_CTX* ctx = b.context;
  Tls().wolfSSL_CTX_SetIORecv(ctx, RecvCb);
  Tls().wolfSSL_CTX_SetIOSend(ctx, SendCb);

  const bool anyFile = !b.ca.empty() || !b.cert.empty() || !b.key.empty();
  if (fClient) {
    Tls().wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER, anyFile ? nullptr : MyVerifyCl);
  } else {
    int v = b.verify;
    if (v == -1) v = (!b.ca.empty() || (b.cert.empty() && b.key.empty())) ? 1 : 0;
    Tls().wolfSSL_CTX_set_verify(ctx, v == 1 ? WOLFSSL_VERIFY_PEER : WOLFSSL_VERIFY_NONE, nullptr);
  }
  if (!b.password.empty()) {
    Tls().wolfSSL_CTX_set_default_passwd_cb(ctx, SSL_TEMP_PSWD);
    Tls().wolfSSL_CTX_set_default_passwd_cb_userdata(ctx, &b.password[0]);
  }
  bool ok = true;
  if (ok && !b.ca.empty())
    ok = Tls().wolfSSL_CTX_load_verify_locations(ctx, b.ca.c_str(), nullptr) == WOLFSSL_SUCCESS;
  if (ok && !b.cert.empty())
    ok = Tls().wolfSSL_CTX_use_certificate_file(ctx, b.cert.c_str(), WOLFSSL_FILETYPE_PEM) ==
         WOLFSSL_SUCCESS;
  if (ok && !b.key.empty())
    ok = Tls().wolfSSL_CTX_use_PrivateKey_file(ctx, b.key.c_str(), WOLFSSL_FILETYPE_PEM) ==
         WOLFSSL_SUCCESS;
  // The password served only to load the key: forget it now.
  Tls().wolfSSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
  Wipe(b.password);
  if (!ok) return false;
  // Without a CA file a client trusts the built-in set; so does a server without any file.
  if (fClient ? b.ca.empty() : !anyFile) {
    bool any = LoadBuiltinCas(ctx);
    if (fClient && !b.trust.empty() && LoadTrustBundle(ctx, b.trust)) any = true;
    if (!any) return false;
  }
  b.session = Tls().wolfSSL_new(ctx);
  if (b.session == nullptr) return false;
  if (Tls().wolfSSL_set_fd(b.session, fd) != WOLFSSL_SUCCESS) return false;
  Tls().wolfSSL_dtls_set_using_nonblock(b.session, 1);
  if (fClient && !SetPeerName(b.session, b.host)) return false;
  // MyVerifyCl checks the name itself: it finds it here.
  if (fClient && Tls().wolfSSL_set_app_data(b.session, &b.host) != WOLFSSL_SUCCESS) return false;
  return true;
}

void SetDH(Base&) {}

void Client::SetCA(const char* f) { SetName(b.ca, f); }
void Client::SetCert(const char* f) { SetName(b.cert, f); }
void Client::SetKey(const char* f) { SetName(b.key, f); }
void Client::SetPassword(const char* p) {
  Wipe(b.password);
  SetName(b.password, p);
}
void Client::SetHost(const char* h) { SetName(b.host, h); }
void Client::SetTrustBundle(const char* f) { SetName(b.trust, f); }

int Client::Connect(int fd, long lWaitMs) {
  if (!SetUpBase(b, true, fd)) return -1;
  const int r = DriveHandshake(b, fd, lWaitMs, true);
  // Without files the verification callback has said why already.
  if (r != 1 && !(b.ca.empty() && b.cert.empty() && b.key.empty()))
    LogRefusedPeer(b.session, b.last_ret);
  return r;
}

int Client::Read(void* pvBuf, int iLen) {
  if (b.session == nullptr) return -1;
  b.last_ret = Tls().wolfSSL_read(b.session, pvBuf, iLen);
  return b.last_ret;
}

int Client::Write(const void* pcvBuf, int iLen) {
  if (b.session == nullptr) return -1;
  b.last_ret = Tls().wolfSSL_write(b.session, pcvBuf, iLen);
  return b.last_ret;
}

int Client::Peek(void* pvBuf, int iLen) {
  if (b.session == nullptr) return -1;
  b.last_ret = Tls().wolfSSL_peek(b.session, pvBuf, iLen);
  return b.last_ret;
}

void Client::Shutdown() {
  if (b.session != nullptr) Tls().wolfSSL_shutdown(b.session);
}

int Client::Pending() { return b.session != nullptr ? Tls().wolfSSL_pending(b.session) : 0; }

int Client::GetError() {
  if (b.session == nullptr) return 0;
  return Tls().wolfSSL_get_error(b.session, b.last_ret);
}

void Client::Reset() { FreeBase(b); }

void Server::SetCA(const char* f) { SetName(b.ca, f); }
void Server::SetCert(const char* f) { SetName(b.cert, f); }
void Server::SetKey(const char* f) { SetName(b.key, f); }
void Server::SetPassword(const char* p) {
  Wipe(b.password);
  SetName(b.password, p);
}

int Server::Accept(int fd, long lWaitMs) {
  if (!SetUpBase(b, false, fd)) return -1;
  return DriveHandshake(b, fd, lWaitMs, false);
}

int Server::Read(void* pvBuf, int iLen) {
  if (b.session == nullptr) return -1;
  b.last_ret = Tls().wolfSSL_read(b.session, pvBuf, iLen);
  return b.last_ret;
}

int Server::Write(const void* pcvBuf, int iLen) {
  if (b.session == nullptr) return -1;
  b.last_ret = Tls().wolfSSL_write(b.session, pcvBuf, iLen);
  return b.last_ret;
}

int Server::GetError() {
  if (b.session == nullptr) return 0;
  return Tls().wolfSSL_get_error(b.session, b.last_ret);
}

int MyVerifyCl(int iPreverify, WOLFSSL_X509_STORE_CTX* poStore) {
  if (poStore == nullptr) return 0;
  if (iPreverify == 0) {
    LogRefusal(poStore, nullptr);
    return 0;
  }
  // Issuers above the server's own certificate need no server usage.
  if (Tls().wolfSSL_X509_STORE_CTX_get_error_depth(poStore) != 0) return iPreverify;
  WOLFSSL_X509* cert = Tls().wolfSSL_X509_STORE_CTX_get_current_cert(poStore);
  if (cert == nullptr) {
    LogRefusal(poStore, "no certificate to check");
    return 0;
  }
  if ((Tls().wolfSSL_X509_get_extended_key_usage(cert) & kXkuServerAuth) == 0) {
    LogRefusal(poStore, "not for TLS server authentication (extended key usage)");
    return 0;
  }
  // Once this callback has approved the server's certificate, the library lets a name or
  // address that does not match it pass: the name is checked here.
  WOLFSSL* ssl = static_cast<WOLFSSL*>(Tls().wolfSSL_X509_STORE_CTX_get_ex_data(
      poStore, Tls().wolfSSL_get_ex_data_X509_STORE_CTX_idx()));
  const std::string* host =
      ssl != nullptr ? static_cast<const std::string*>(Tls().wolfSSL_get_app_data(ssl)) : nullptr;
  if (host == nullptr || host->empty()) {
    LogRefusal(poStore, "no host name or address to check");
    return 0;
  }
  in_addr v4{};
  const bool match =
      ::inet_pton(AF_INET, host->c_str(), &v4) == 1
          ? Tls().wolfSSL_X509_check_ip_asc(cert, host->c_str(), 0) == WOLFSSL_SUCCESS
          : Tls().wolfSSL_X509_check_host(cert, host->c_str(), host->size(), 0, nullptr) ==
                WOLFSSL_SUCCESS;
  if (!match) {
    KIV_LOG(150, "[yaSSL] the server's certificate is not for %s", host->c_str());
    LogRefusal(poStore, ("not for " + *host).c_str());
  }
  return match ? iPreverify : 0;
}

int SSL_TEMP_PSWD(char* pcBuf, int iSize, int, void* pvData) {
  const char* pw = static_cast<const char*>(pvData);
  if (pw == nullptr || pcBuf == nullptr) return 0;
  const size_t len = std::strlen(pw);
  if (iSize < 0 || static_cast<size_t>(iSize) < len) return 0;
  std::memcpy(pcBuf, pw, len);
  return static_cast<int>(len);
}

// The library starts with the first TLS set-up (TlsLibrary); what is left is its end.
Autoinit::Autoinit() {}
Autoinit::~Autoinit() { EndTlsLibrary(); }

namespace {
Autoinit oAutoinit;
}  // namespace

}  // namespace yaSSL
