// Framed block round trips over UnnamedPipes against raw pipe round trips of the same size.
// Target: a 16 KiB block round trip within 1.5x of the raw one (the reader must not pay a
// system call per byte). Compare the medians of BM_BlockRoundTrip and BM_RawPipeRoundTrip
// measured interleaved (--benchmark_enable_random_interleaving=true with repetitions, as
// scripts/bench.sh runs it): one after the other the ratio wanders between 1.15x and 3x with
// the machine's load and the threads' placement.
//
// Every repetition makes the same number of round trips. With a time goal (min_time) the
// count is fixed by the first repetition alone, and a round trip's time varies tenfold with
// the threads' placement: a quick first one made later repetitions up to ten times too long,
// and the run took 21.6 s where pipes are slow instead of the 3 s its time goals add up to.
// A fixed count keeps the work bounded.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "units/proc/pipes.h"

namespace {

// Round trips per repetition: a few milliseconds on an idle machine, enough for the median
// of the repetitions to hold.
constexpr benchmark::IterationCount kRoundTrips = 400;

bool ReadExactly(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteExactly(int fd, const char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd, buf + done, n - done);
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Raw: blocking pipes, an echo thread that reads exactly n bytes and writes them back.
void BM_RawPipeRoundTrip(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  int there[2], back[2];
  if (pipe(there) != 0 || pipe(back) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  std::thread echo([&] {
    std::string buf(n, '\0');
    while (ReadExactly(there[0], &buf[0], n) && WriteExactly(back[1], buf.data(), n)) {
    }
  });
  std::string data(n, '\x17'), got(n, '\0');
  for (auto _ : state) {
    WriteExactly(there[1], data.data(), n);
    ReadExactly(back[0], &got[0], n);
  }
  close(there[1]);
  echo.join();
  close(there[0]);
  close(back[0]);
  close(back[1]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n) * 2);
}

// Framed: the parent and an imported child end, an echo thread on the child end.
void BM_BlockRoundTrip(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  UnnamedPipes parent, child;
  if (!parent.Open() || !child.Import(parent.Export())) {
    state.SkipWithError("pipes");
    return;
  }
  std::thread echo([&] {
    std::string buf(16384, '\0');
    for (;;) {
      int got = child.ReadBlock(&buf[0], 16384, UnnamedPipes::eBTver0);
      if (child.AtEof() || (got == 4 && buf.compare(0, 4, "QUIT") == 0)) return;
      child.WriteBlock(buf.data(), got, UnnamedPipes::eBTver0);
    }
  });
  std::string data(static_cast<size_t>(n), '\x17'), got(16384, '\0');
  for (auto _ : state) {
    parent.WriteBlock(data.data(), n, UnnamedPipes::eBTver0);
    if (parent.ReadBlock(&got[0], 16384, UnnamedPipes::eBTver0) != n) state.SkipWithError("short block");
  }
  parent.WriteBlock("QUIT", 4, UnnamedPipes::eBTver0);
  echo.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2);
}

// CPU time of the whole process: the echo thread's work counts too.
BENCHMARK(BM_RawPipeRoundTrip)
    ->Arg(16)
    ->Arg(1024)
    ->Arg(16384)
    ->Iterations(kRoundTrips)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_BlockRoundTrip)
    ->Arg(16)
    ->Arg(1024)
    ->Arg(16384)
    ->Iterations(kRoundTrips)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
