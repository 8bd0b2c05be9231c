// The store under load: 10,000 appends to one store, then 10,000 searches by key in it.
// Target: the appends in well under a second (the index check sum is carried along, never
// recomputed over the whole index).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "proxy/store/vmstoreh.h"

namespace {

// Both the number of appended records and the range of keys searched for, so every key drawn in
// BM_Find10k is one that FillStore appended.
constexpr int kRecords = 10000;

// Gives each benchmark run an empty directory of its own; when mkdtemp fails the path stays empty,
// Open gets an empty path and the destructor removes nothing.
class BenchDir {
 public:
  BenchDir() {
    char tmpl[] = "/tmp/kiv_bench_store_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) oPath = std::string(tmpl) + "/";
  }
  // Unlinks every entry not starting with '.' (this also skips "." and "..") before rmdir, which
  // succeeds only on an empty directory.
  ~BenchDir() {
    if (oPath.empty()) return;
    if (DIR* d = opendir(oPath.c_str())) {
      while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') unlink((oPath + e->d_name).c_str());
      closedir(d);
    }
    rmdir(oPath.c_str());
  }
  const std::string& Path() const { return oPath; }

 private:
  std::string oPath;
};

void Put(SqueezeT& t, const char* path, const std::string& v) {
  t.PutData(path, v.data(), v.size());
}

// A transaction of the size the store usually sees.
void FillTxn(SqueezeT& t, int i) {
  t.PutLong("TR.TYP", 257);
  Put(t, "TR.AMT", std::to_string(100000 + i));
  Put(t, "TR.RFN", std::to_string(100000000000LL + i));
  Put(t, "TR.DTT", "20261212153000");
  Put(t, "TR.PEX", "4111111111111111=2512");
  Put(t, "TR.ACD", "AB12CD");
  Put(t, "TM.TID", "12345678");
  Put(t, "TM.MID", "MERCHANT000001");
  t.PutLong("A7.TRN", i);
}

// The hash is zeroed and then takes the raw bytes of i, so each i from 0 to 9999 gives a distinct
// key; ulStatus 257 matches the TR.TYP written by FillTxn.
tVMIdxField Key(int i) {
  tVMIdxField f;
  std::memset(f.oHash, 0, sizeof f.oHash);
  std::memcpy(f.oHash, &i, sizeof i);
  f.oData.ulStatus = 257;
  return f;
}

// One tree is reused for every record, FillTxn writing the same paths with that record's values.
// The first failed append marks the benchmark as failed and stops filling, leaving a partial
// store.
void FillStore(VMStoreH& st, benchmark::State& state) {
  SqueezeT t;
  for (int i = 0; i < kRecords; ++i) {
    FillTxn(t, i);
    tVMIdxField f = Key(i);
    if (!st.AppendStr(f, t)) {
      state.SkipWithError("append failed");
      return;
    }
  }
}

void BM_Append10k(benchmark::State& state) {
  for (auto _ : state) {
    // Creating the directory and opening the store are left out of the timing, but destroying the
    // store and removing the directory at the end of each iteration fall inside it.
    state.PauseTiming();
    BenchDir dir;
    VMStoreH st;
    if (!st.Open(dir.Path(), "12345678")) state.SkipWithError("open failed");
    state.ResumeTiming();
    FillStore(st, state);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Append10k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Find10k(benchmark::State& state) {
  BenchDir dir;
  VMStoreH st;
  if (!st.Open(dir.Path(), "12345678")) state.SkipWithError("open failed");
  FillStore(st, state);
  // A fixed seed makes every run search the same key sequence; rng() % kRecords keeps each key
  // within the appended range.
  std::mt19937 rng(7);
  for (auto _ : state) {
    for (int n = 0; n < kRecords; ++n) {
      tVMIdxField f = Key(static_cast<int>(rng() % kRecords));
      SqueezeT t;
      if (!st.FindStr(f, t, nullptr, true)) state.SkipWithError("find failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_Find10k)->Unit(benchmark::kMillisecond)->Iterations(1);

// Opening a full store checks both files whole.
void BM_Open10k(benchmark::State& state) {
  BenchDir dir;
  {
    // The inner scope destroys the filling store before the timed reopens, so each Open reads what
    // the first store left behind.
    VMStoreH st;
    if (!st.Open(dir.Path(), "12345678")) state.SkipWithError("open failed");
    FillStore(st, state);
  }
  for (auto _ : state) {
    VMStoreH st;
    // A reopen counts as correct only when it reports all 10,000 records.
    if (!st.Open(dir.Path(), "12345678") || st.GetNStr() != kRecords)
      state.SkipWithError("reopen failed");
  }
}
BENCHMARK(BM_Open10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
