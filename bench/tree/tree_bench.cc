// A typical terminal answer of 30 fields: build it, read it back, copy it. The target for the
// whole build-read-copy of one message is below 5 us.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "units/tree/abis.h"
#include "units/tree/squeezet.h"

namespace {

// When value is null the field is written with PutLong of number; otherwise with PutData of
// strlen(value) bytes, so "" writes an empty value.
struct Field {
  tABIS path;
  const char* value;  // none: a long
  long number;
};

const Field kAnswer[] = {
    {abisTMtid, "0012345678", 0},
    {abisTMmid, "000000123456789", 0},
    {abisTMrtp, "1", 0},
    {abisEFwid, nullptr, 0x3630},
    {abisEFcod, "00", 0},
    {abisEFrcd, "000", 0},
    {abisEFctp, "VISA", 0},
    {abisEFmsg, "APPROVED", 0},
    {abisEFecd, nullptr, 0},
    {abisEFsln, "12", 0},
    {abisEFpln, "40", 0},
    {abisEFfin, "1", 0},
    {abisEFrep, "", 0},
    {abisEFsbr, "0", 0},
    {abisEFdtf, "20240611", 0},
    {abisEFdtt, "20240611", 0},
    {abisEFdtd, "120000", 0},
    {abisEFlet, "A", 0},
    {abisEFled, "B", 0},
    {abisEFrad, "1", 0},
    {abisEFitp, "C", 0},
    {abisEFidt, "D", 0},
    {abisEFmcn, "0001", 0},
    {abisTRamt, "000000001000", 0},
    {abisTRdtt, "20240611120000", 0},
    {abisTRrfn, "000000123456", 0},
    {abisTRacd, "123456", 0},
    {abisTRpex, "************1111=****", 0},
    {abisTRtyp, nullptr, 0x101},
    {abisTRccd, "978", 0},
};
// The static_assert keeps the table at 30 entries, the count every SetItemsProcessed uses and the
// benchmark names state.
const int kFields = sizeof kAnswer / sizeof kAnswer[0];
static_assert(sizeof kAnswer / sizeof kAnswer[0] == 30, "a typical answer");

void Build(SqueezeT& t) {
  for (const Field& f : kAnswer) {
    if (f.value != nullptr) {
      t.PutData(f.path, f.value, std::strlen(f.value));
    } else {
      t.PutLong(f.path, f.number);
    }
  }
}

// Sums data sizes and the low bit of each long so the result depends on every read and cannot be
// optimised away.
size_t ReadBack(const SqueezeT& t) {
  size_t n = 0;
  std::string v;
  for (const Field& f : kAnswer) {
    if (f.value != nullptr) {
      t.GetData(t.Find(f.path), &v);
      n += v.size();
    } else {
      long l = 0;
      t.GetLong(t.Find(f.path), l);
      // Of the three longs in the table, 0x3630 and 0 add 0 and 0x101 adds 1.
      n += static_cast<size_t>(l & 1);
    }
  }
  return n;
}

void BM_Build30(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh tree each iteration, so construction and destruction are timed along with the 30
    // puts.
    SqueezeT t(32, 512);
    Build(t);
    benchmark::DoNotOptimize(t.GetBusySize());
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_Build30);

void BM_Read30(benchmark::State& state) {
  // Built once outside the loop: only the 30 lookups and reads are timed.
  SqueezeT t(32, 512);
  Build(t);
  for (auto _ : state) benchmark::DoNotOptimize(ReadBack(t));
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_Read30);

void BM_Copy30(benchmark::State& state) {
  SqueezeT t(32, 512);
  Build(t);
  for (auto _ : state) {
    // A new target each iteration, so the copy always writes into an empty tree.
    SqueezeT c(32, 512);
    t.Copy(SQNull, "", &c);
    benchmark::DoNotOptimize(c.GetBusySize());
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_Copy30);

// The number that has a target: one message built, read back and copied.
void BM_BuildReadCopy30(benchmark::State& state) {
  for (auto _ : state) {
    SqueezeT t(32, 512);
    Build(t);
    benchmark::DoNotOptimize(ReadBack(t));
    SqueezeT c(32, 512);
    t.Copy(SQNull, "", &c);
    benchmark::DoNotOptimize(c.GetBusySize());
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_BuildReadCopy30);

// Shrink and image reload, as the store writes and reads a record.
void BM_ImageRoundTrip30(benchmark::State& state) {
  SqueezeT t(32, 512);
  Build(t);
  // Shrink is called before GetBuf, and the image is copied into a string once so the timed loop
  // measures only LoadImage into a new tree.
  t.Shrink();
  char* pb = nullptr;
  const size_t n = t.GetBuf(&pb);
  const std::string image(pb, n);
  for (auto _ : state) {
    SqueezeT r(0, 512);
    benchmark::DoNotOptimize(r.LoadImage(image.data(), image.size()));
  }
}
BENCHMARK(BM_ImageRoundTrip30);

void BM_FmtLongToString(benchmark::State& state) {
  std::string out;
  long v = 123456789;
  for (auto _ : state) {
    // Incrementing v makes each call format a different number.
    benchmark::DoNotOptimize(SSqueeze::fmtLongToString(v++, out, 12, eFdecajr, '0'));
  }
}
BENCHMARK(BM_FmtLongToString);

void BM_FmtGetLong(benchmark::State& state) {
  long out = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SSqueeze::fmtGetLong("000000001000", out, eFdec));
}
BENCHMARK(BM_FmtGetLong);

}  // namespace

namespace {
// The same message with the puts that renew no stamp, to show what the clock reads behind the
// renewals cost on this machine (BM_PClock).
void BM_BuildReadCopy30_NoRenewal(benchmark::State& state) {
  for (auto _ : state) {
    SqueezeT t(32, 512);
    for (const Field& f : kAnswer) {
      if (f.value != nullptr) {
        t.PutDataEx(f.path, f.value, std::strlen(f.value), eDTpdata);
      } else {
        // The long goes in as its raw bytes typed eDTlong, so ReadBack's GetLong still finds it as
        // a long.
        t.PutDataEx(f.path, reinterpret_cast<const char*>(&f.number), sizeof f.number, eDTlong);
      }
    }
    benchmark::DoNotOptimize(ReadBack(t));
    SqueezeT c(32, 512);
    t.Copy(SQNull, "", &c);
    benchmark::DoNotOptimize(c.GetBusySize());
  }
  state.SetItemsProcessed(state.iterations() * kFields);
}
BENCHMARK(BM_BuildReadCopy30_NoRenewal);

void BM_PClock(benchmark::State& state) {
  // Timed alone so its per-call cost can be set against the gap between BM_BuildReadCopy30 and the
  // variant above.
  for (auto _ : state) benchmark::DoNotOptimize(SSqueeze::ss_make(1));
}
BENCHMARK(BM_PClock);
}  // namespace
