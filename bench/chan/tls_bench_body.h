// The TLS client benchmarks, written once for any client: ours on the TLS channel
// (chan_tls_bench.cc) and OpenSSL's own (openssl_tls_bench.cc), so both do exactly the same
// work against the same server. bench/chan/tls_ratio.py starts the server
// (tests/peers/tls_echo_server.py, an echo server) and its CA, runs both programs
// interleaved and reports the ratios:
//   KIV_BENCH_TLS_PORT  port of the server on 127.0.0.1
//   KIV_BENCH_TLS_CA    the CA file that verifies the server
//
// A client type C provides
//   static std::unique_ptr<C> Open(const std::string& port, const std::string& ca):
//       a new context that loads the CA file, a TCP connection (TCP_NODELAY), TLS 1.2 with
//       verification of the chain and of the address 127.0.0.1; nullptr when it failed;
//   bool Put(const char* p, size_t n): all n bytes written;
//   size_t Get(char* p, size_t n): up to n bytes read, 0 on failure or end;
// and its destructor closes the connection (close_notify, then the socket).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tlsbench {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kPiece = 16384;  // the 1 MiB goes out and comes back piece by piece
constexpr size_t kSmall = 200;    // a message of the size a payment exchange has

inline bool Server(benchmark::State& state, std::string* port, std::string* ca) {
  const char* p = std::getenv("KIV_BENCH_TLS_PORT");
  const char* c = std::getenv("KIV_BENCH_TLS_CA");
  if (p == nullptr || c == nullptr) {
    state.SkipWithError("run through bench/chan/tls_ratio.py (needs a server)");
    return false;
  }
  *port = p;
  *ca = c;
  return true;
}

// Writes n bytes and reads them back; false when the echo did not come whole.
template <class C>
bool Echo(C& conn, const std::vector<char>& out, std::vector<char>& in, size_t n) {
  if (!conn.Put(out.data(), n)) return false;
  size_t got = 0;
  while (got < n) {
    const size_t r = conn.Get(in.data() + got, n - got);
    if (r == 0) return false;
    got += r;
  }
  return true;
}

inline std::vector<char> Pattern(size_t n) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 31 + 5);
  return v;
}

// A connection with its handshake and close, nothing sent.
template <class C>
void Handshake(benchmark::State& state) {
  std::string port, ca;
  if (!Server(state, &port, &ca)) return;
  for (auto _ : state) {
    if (!C::Open(port, ca)) {
      state.SkipWithError("TLS set-up failed");
      break;
    }
  }
}

// 200 bytes out and back on one open connection, per iteration.
template <class C>
void RoundTrip200(benchmark::State& state) {
  std::string port, ca;
  if (!Server(state, &port, &ca)) return;
  std::unique_ptr<C> conn = C::Open(port, ca);
  if (!conn) {
    state.SkipWithError("TLS set-up failed");
    return;
  }
  const std::vector<char> out = Pattern(kSmall);
  std::vector<char> in(kSmall);
  for (auto _ : state) {
    if (!Echo(*conn, out, in, kSmall)) {
      state.SkipWithError("echo incomplete");
      break;
    }
  }
}

// A handshake, then 1 MiB echoed in 16 KiB pieces, then the close.
template <class C>
void HandshakeEcho1MiB(benchmark::State& state) {
  std::string port, ca;
  if (!Server(state, &port, &ca)) return;
  const std::vector<char> out = Pattern(kPiece);
  std::vector<char> in(kPiece);
  for (auto _ : state) {
    std::unique_ptr<C> conn = C::Open(port, ca);
    bool ok = conn != nullptr;
    for (size_t done = 0; ok && done < kMiB; done += kPiece) ok = Echo(*conn, out, in, kPiece);
    if (!ok) {
      state.SkipWithError("TLS set-up or echo failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
}

}  // namespace tlsbench

// Registers the three benchmarks under the same names in every program.
#define KIV_TLS_BENCHMARKS(C)                                                              \
  BENCHMARK(tlsbench::Handshake<C>)->Name("BM_TlsHandshake")->Unit(benchmark::kMillisecond) \
      ->UseRealTime();                                                                     \
  BENCHMARK(tlsbench::RoundTrip200<C>)->Name("BM_TlsRoundTrip200")->UseRealTime();         \
  BENCHMARK(tlsbench::HandshakeEcho1MiB<C>)                                                \
      ->Name("BM_TlsHandshakeEcho1MiB")                                                    \
      ->Unit(benchmark::kMillisecond)                                                      \
      ->UseRealTime()
