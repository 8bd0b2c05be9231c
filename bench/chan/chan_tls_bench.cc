// The TLS channel as a client: handshake, a 200-byte round trip, and a handshake plus 1 MiB
// echoed, against the server that bench/chan/tls_ratio.py starts (tls_bench_body.h). The
// same benchmarks with OpenSSL's client are openssl_tls_bench.cc.
#include <memory>
#include <string>

#include "tls_bench_body.h"
#include "units/chan/channel.h"
#include "units/chanfactory/chanfactory.h"

namespace {

class ChannelClient {
 public:
  static std::unique_ptr<ChannelClient> Open(const std::string& port, const std::string& ca) {
    tChanellCfg cc(eCTtcpipssl);
    cc.oInitS = "127.0.0.1:" + port;
    cc.iSSLto = 10000;
    tChanellKey key;
    key.oCA = ca;
    std::unique_ptr<ChannelClient> c(new ChannelClient);
    if (!ChanellCreate(&c->ch_, cc) || !ChanellInit(c->ch_, cc, &key)) return nullptr;
    return c;
  }
  ~ChannelClient() { ChanellDestroy(&ch_); }
  bool Put(const char* p, size_t n) { return ch_->put(p, n); }
  size_t Get(char* p, size_t n) {
    const size_t r = ch_->get(p, n);
    return r == IChannel::kFail ? 0 : r;
  }

 private:
  ChannelClient() = default;
  IChannel* ch_ = nullptr;
};

KIV_TLS_BENCHMARKS(ChannelClient);

}  // namespace
