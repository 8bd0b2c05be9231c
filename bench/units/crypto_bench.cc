// Throughput of CRC-16 and SHA-1 over 1 MiB, beside a plain table-driven CRC reference.
// bench/crypto_ratio.py turns these into ratios against the reference and sha1sum.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "units/crypto/crc16.h"
#include "units/crypto/sha1.h"

namespace {

constexpr size_t kMiB = 1 << 20;

// The same bytes the ratio script hands to sha1sum: byte i = (i * 131 + 7) mod 256.
const std::vector<unsigned char>& Data() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(kMiB);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<unsigned char>(i * 131 + 7);
    return d;
  }();
  return data;
}

// The textbook table-driven CRC-16/XMODEM loop, with its own table.
unsigned short ReferenceCrc(const unsigned char* p, size_t n) {
  static const auto table = [] {
    std::vector<unsigned short> t(256);
    for (unsigned i = 0; i < 256; ++i) {
      unsigned c = i << 8;
      for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
      t[i] = static_cast<unsigned short>(c);
    }
    return t;
  }();
  unsigned crc = 0;
  for (size_t i = 0; i < n; ++i) crc = ((crc << 8) ^ table[((crc >> 8) ^ p[i]) & 0xFF]) & 0xFFFF;
  return static_cast<unsigned short>(crc);
}

void BM_Crc16_1MiB(benchmark::State& state) {
  const std::vector<unsigned char>& d = Data();
  constexpr size_t kChunk = 32768;  // the length argument is 16 bits
  for (auto _ : state) {
    unsigned short crc = 0;
    for (size_t off = 0; off < d.size(); off += kChunk)
      crc = flatcrc16(d.data() + off, kChunk, crc);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
}
BENCHMARK(BM_Crc16_1MiB);

void BM_Crc16Reference_1MiB(benchmark::State& state) {
  const std::vector<unsigned char>& d = Data();
  for (auto _ : state) benchmark::DoNotOptimize(ReferenceCrc(d.data(), d.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
}
BENCHMARK(BM_Crc16Reference_1MiB);

void BM_Sha1_1MiB(benchmark::State& state) {
  const std::vector<unsigned char>& d = Data();
  unsigned char digest[20];
  for (auto _ : state) {
    SHA1Hash(d.data(), static_cast<unsigned>(d.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
}
BENCHMARK(BM_Sha1_1MiB);

}  // namespace
