// The baseline of chan_tls_bench.cc: the same benchmarks (tls_bench_body.h) with OpenSSL's own
// client on libssl, doing what the TLS channel does per connection: a new context that loads
// the CA file, TCP_NODELAY, TLS 1.2, verification of the chain and of the address, and
// close_notify before the close. A program of its own: wolfSSL exports some OpenSSL names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tls_bench_body.h"

namespace {

class OpensslClient {
 public:
  static std::unique_ptr<OpensslClient> Open(const std::string& port, const std::string& ca) {
    std::unique_ptr<OpensslClient> c(new OpensslClient);
    c->ctx_ = SSL_CTX_new(TLS_client_method());
    if (c->ctx_ == nullptr || SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c->ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(c->ctx_, ca.c_str(), nullptr) != 1) {
      return nullptr;
    }
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
    c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd_ < 0) return nullptr;
    // The channel's handshake bound is 10 s: the same bound for every wait here.
    timeval tv{10, 0};
    ::setsockopt(c->fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c->fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(port.c_str())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return nullptr;
    c->ssl_ = SSL_new(c->ctx_);
    if (c->ssl_ == nullptr || SSL_set_fd(c->ssl_, c->fd_) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(c->ssl_), "127.0.0.1") != 1 ||
        SSL_connect(c->ssl_) != 1) {
      return nullptr;
    }
    c->connected_ = true;
    return c;
  }
  ~OpensslClient() {
    if (connected_) SSL_shutdown(ssl_);
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  bool Put(const char* p, size_t n) {
    size_t written = 0;
    return SSL_write_ex(ssl_, p, n, &written) == 1 && written == n;
  }
  size_t Get(char* p, size_t n) {
    size_t got = 0;
    return SSL_read_ex(ssl_, p, n, &got) == 1 ? got : 0;
  }

 private:
  OpensslClient() = default;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
};

KIV_TLS_BENCHMARKS(OpensslClient);

}  // namespace
