// TLS handshake plus 1 MiB echoed over loopback through the TLS channel. The server and its
// CA come from bench/chan/tls_ratio.py, which also times Python's own client on the same server
// and reports the ratio:
//   KIV_BENCH_TLS_PORT  port of tests/peers/tls_echo_server.py on 127.0.0.1
//   KIV_BENCH_TLS_CA    the CA file that verifies the server
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "units/chan/channel.h"

namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kPiece = 16384;  // written, then read back, piece by piece

void BM_TlsHandshakeEcho1MiB(benchmark::State& state) {
  const char* port = std::getenv("KIV_BENCH_TLS_PORT");
  const char* ca = std::getenv("KIV_BENCH_TLS_CA");
  if (port == nullptr || ca == nullptr) {
    state.SkipWithError("run through bench/chan/tls_ratio.py (needs a server)");
    return;
  }
  std::vector<char> out(kPiece), in(kPiece);
  for (size_t i = 0; i < kPiece; ++i) out[i] = static_cast<char>(i * 31 + 5);
  tChanellKey key;
  key.oCA = ca;
  for (auto _ : state) {
    tChanellCfg cc(eCTtcpipssl);
    cc.oInitS = std::string("127.0.0.1:") + port;
    cc.iSSLto = 10000;
    IChannel* ch = nullptr;
    if (!ChanellCreate(&ch, cc) || !ChanellInit(ch, cc, &key)) {
      state.SkipWithError("TLS set-up failed");
      ChanellDestroy(&ch);
      return;
    }
    for (size_t done = 0; done < kMiB; done += kPiece) {
      if (!ch->put(out.data(), kPiece)) {
        state.SkipWithError("write failed");
        break;
      }
      size_t got = 0;
      while (got < kPiece) {
        size_t n = ch->get(in.data() + got, kPiece - got);
        if (n == IChannel::kFail || n == 0) break;
        got += n;
      }
      if (got != kPiece) {
        state.SkipWithError("echo incomplete");
        break;
      }
    }
    ChanellDestroy(&ch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
}
BENCHMARK(BM_TlsHandshakeEcho1MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The handshake alone (connection, verification, key exchange), to split the figure above.
void BM_TlsHandshake(benchmark::State& state) {
  const char* port = std::getenv("KIV_BENCH_TLS_PORT");
  const char* ca = std::getenv("KIV_BENCH_TLS_CA");
  if (port == nullptr || ca == nullptr) {
    state.SkipWithError("run through bench/chan/tls_ratio.py (needs a server)");
    return;
  }
  tChanellKey key;
  key.oCA = ca;
  for (auto _ : state) {
    tChanellCfg cc(eCTtcpipssl);
    cc.oInitS = std::string("127.0.0.1:") + port;
    cc.iSSLto = 10000;
    IChannel* ch = nullptr;
    if (!ChanellCreate(&ch, cc) || !ChanellInit(ch, cc, &key)) state.SkipWithError("set-up failed");
    ChanellDestroy(&ch);
  }
}
BENCHMARK(BM_TlsHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
