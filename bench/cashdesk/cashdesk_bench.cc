// The cash desk's cost of an operation: eftp_do login and sale round trips through libkiv_vs
// (loaded with dlopen, as a cash desk does) and the real kiv_vm, next to their floors: a bare
// fork + execv + waitpid of a trivial program, and the raw cycle of a lock file (create, flock,
// write, unlock, close, remove) that the logger goes through once per line; and the library's
// way of starting its proxy against posix_spawn, both starting /bin/true with the same
// descriptors and signals. Each round trip runs against two terminals, each in a home of its
// own: the Python terminal simulator answering at once (BM_LoginRoundTrip, BM_SaleRoundTrip),
// and the native terminal of bench/peers/ (the ...InstantTerminal ones), whose own work is
// small enough that the round trip measures the desk's side: the simulator's CPU time runs on
// the proxy's processor. The counter cpu_us gives the CPU time of an iteration (this process
// and the children it reaped: kiv_vm, or the trivial program). Run the
// benchmarks interleaved (--benchmark_enable_random_interleaving=true with repetitions): the
// machine's load moves all of them alike then. After the benchmarks it prints, one
// "key=value" list per line:
//   lines: login=<n> sale=<n>            log lines one operation writes (library and kiv_vm)
//   memory: library_rss_kib=<n> desk_rss_kib=<n> kiv_vm_peak_kib=<n> trivial_peak_kib=<n>
//           launcher_kib=<n>
// library_rss is what the library adds to this process's resident memory (load, a login and
// a sale) and desk_rss this process before the load; kiv_vm_peak is the proxy's own
// high-water mark for a sale and trivial_peak that of /bin/true, both measured through the
// peak launcher (peak_launcher.c says why RUSAGE_CHILDREN cannot give them), whose own size
// launcher_kib bounds them from below. All of them come from the simulator's home.
//
// Each home is a temporary directory (<home>/bin/ with copies of libkiv_vs.so and kiv_vm),
// with its terminal started there. Paths come from the environment, defaulting to this build:
// KIV_VS_LIB, KIV_VM, KIV_TERMINAL_SIM, KIV_INSTANT_TERMINAL, KIV_PEAK_LAUNCHER.
// bench/cashdesk_ratio.py runs it and reports the ratios.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <benchmark/benchmark.h>

#include "common/bench_process.h"
#include "units/proc/spawn_blocked.h"

extern char** environ;

namespace {

using kiv_bench::CpuSeconds;
using kiv_bench::Env;
using kiv_bench::Reap;

typedef int (*FunIdle)(void*);

long RssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Line ends in a file; -1 when it cannot be read.
long CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return -1;
  return static_cast<long>(std::count(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>(), '\n'));
}

// Sets the counter cpu_us: CPU microseconds per iteration since start.
void CountCpu(benchmark::State& state, double start) {
  if (state.iterations() > 0) {
    const double iterations = static_cast<double>(state.iterations());
    state.counters["cpu_us"] = (CpuSeconds() - start) * 1e6 / iterations;
  }
}

// The terminal a home's operations talk to: the Python simulator the tests trust, or the
// native one that answers at once (bench/peers/instant_terminal.cc), which leaves the peer's
// own time out of a round trip.
enum class Peer { kSimulator, kInstant };

struct Bench {
  std::string home;
  pid_t terminal = -1;
  void* lib = nullptr;
  void* session = nullptr;
  void* (*eftp_create_p)(char*) = nullptr;
  int (*eftp_do_p)(void*, char*, char*, FunIdle, void*) = nullptr;
  void (*eftp_destroy_p)(void*) = nullptr;
  char answer[16384];
  std::string login;
  std::string sale;

  std::string Log() const { return home + "bin/kiv_comm.log"; }

  bool Setup(Peer peer) {
    char pattern[] = "/tmp/kiv_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    home = std::string(pattern) + "/";
    namespace fs = std::filesystem;
    fs::create_directory(home + "bin");
    fs::copy_file(Env("KIV_VS_LIB", KIV_VS_LIB_DEFAULT), home + "bin/libkiv_vs.so");
    fs::copy_file(Env("KIV_VM", KIV_VM_DEFAULT), home + "bin/kiv_vm");
    // The same answers for both peers: a login "30" gets "31"; a sale "10" gets "50", the
    // result "60" and the last slip line "32".
    const std::string result =
        "0000000000100643202612140930000000000000001123456789012000A1B2C3\x1b"
        "4111111111111111=2612\x1bVISA\x1bOK\x1b";
    const std::string scenario = home + "sim.json";
    const std::string script = home + "instant.txt";
    if (peer == Peer::kInstant) {
      std::ofstream(script, std::ios::binary)
          << "30 31\n10 50\n10 60 " << result << "\n10 32 1THANK YOU\n";
    } else {
      std::string result_json;
      for (char c : result) result_json += c == '\x1b' ? std::string("\\u001b") : std::string(1, c);
      std::ofstream(scenario) << R"({"scripts": {"30": [{"send": "31"}], "10": [{"send": "50"}, )"
                              << R"({"send": "60", "data": ")" << result_json << R"("}, )"
                              << R"({"send": "32", "data": "1THANK YOU"}]}})";
    }
    int port_pipe[2];
    if (pipe(port_pipe) != 0) return false;
    const std::string sim = Env("KIV_TERMINAL_SIM", KIV_TERMINAL_SIM_DEFAULT);
    const std::string instant = Env("KIV_INSTANT_TERMINAL", KIV_INSTANT_TERMINAL_DEFAULT);
    const std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const pid_t parent = getpid();
    terminal = fork();
    if (terminal == 0) {
      // The terminal ends with the bench, even when a time-out kills the bench.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(port_pipe[1], 1);
      close(port_pipe[0]);
      if (peer == Peer::kInstant) {
        execl(instant.c_str(), instant.c_str(), script.c_str(), static_cast<char*>(nullptr));
      } else {
        execlp(python.c_str(), python.c_str(), sim.c_str(), "--scenario", scenario.c_str(),
               "--turnaround-ms", "0", static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(port_pipe[1]);
    char port[32] = {0};
    size_t got = 0;
    while (got < sizeof(port) - 1) {
      const ssize_t n = read(port_pipe[0], port + got, 1);
      if (n <= 0 || port[got] == '\n') break;
      ++got;
    }
    close(port_pipe[0]);
    port[got] = '\0';
    if (std::atoi(port) <= 0) return false;
    std::ofstream(home + "veltamgl.cfg")
        << "[TILL]\nCP=866\n[AUTH]\nTYPE=IP\nADDR=127.0.0.1:9\n[FT]\nTYPE=IP\nADDR=127.0.0.1:9\n"
        << "[PROXY]\nTYPE=IP\nADDR=127.0.0.1:" << port << "\n";
    std::ofstream(home + "eftpos.cfg")
        << "[COMMON]\nDefaultOkTimeout=0\nDefaultNOkTimeout=0\nTimeoutAfter-30-Ok=0\n";
    login = "30000123456700";
    sale = "100001234567" "0C" "000000000100";
    return true;
  }

  bool Load() {
    lib = dlopen((home + "bin/libkiv_vs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    *reinterpret_cast<void**>(&eftp_create_p) = dlsym(lib, "eftp_create");
    *reinterpret_cast<void**>(&eftp_do_p) = dlsym(lib, "eftp_do");
    *reinterpret_cast<void**>(&eftp_destroy_p) = dlsym(lib, "eftp_destroy");
    if (eftp_create_p == nullptr || eftp_do_p == nullptr || eftp_destroy_p == nullptr) return false;
    char path[] = "bench.cfg";
    session = eftp_create_p(path);
    return session != nullptr;
  }

  // One operation to its end; true when it ended with 9 after at least one answer.
  bool Run(std::string request) {
    int answers = 0;
    int r = eftp_do_p(session, &request[0], answer, nullptr, nullptr);
    while (r == 0) {
      ++answers;
      r = eftp_do_p(session, nullptr, answer, nullptr, nullptr);
    }
    return r == 9 && answers > 0 && std::memcmp(answer, "5X", 2) != 0;
  }

  // The log lines one operation adds; -1 when it failed or the log cannot be read.
  long LinesOf(const std::string& request) {
    const long before = CountLines(Log());
    if (before < 0 || !Run(request)) return -1;
    const long after = CountLines(Log());
    return after < before ? -1 : after - before;
  }

  // The proxy's own peak resident memory for a sale, through the peak launcher put in its
  // place for that one sale. Fills *peak_kib and *launcher_kib; false when it failed.
  bool ProxyPeak(long* peak_kib, long* launcher_kib) {
    const std::string proxy = home + "bin/kiv_vm";
    const std::string real = home + "bin/kiv_vm.real";
    const std::string report = home + "peak.txt";
    std::error_code ec;
    std::filesystem::rename(proxy, real, ec);
    if (ec) return false;
    std::filesystem::copy_file(Env("KIV_PEAK_LAUNCHER", KIV_PEAK_LAUNCHER_DEFAULT), proxy, ec);
    bool ok = !ec;
    setenv("KIV_PEAK_PROGRAM", real.c_str(), 1);
    setenv("KIV_PEAK_REPORT", report.c_str(), 1);
    if (ok) ok = Run(sale);
    unsetenv("KIV_PEAK_PROGRAM");
    unsetenv("KIV_PEAK_REPORT");
    std::filesystem::remove(proxy, ec);
    std::filesystem::rename(real, proxy, ec);
    return ok && !ec && ReadReport(report, peak_kib, launcher_kib);
  }

  // The peak of /bin/true started the same way (posix_spawn from this process).
  bool TrivialPeak(long* peak_kib, long* launcher_kib) {
    const std::string report = home + "peak_true.txt";
    const std::string launcher = Env("KIV_PEAK_LAUNCHER", KIV_PEAK_LAUNCHER_DEFAULT);
    setenv("KIV_PEAK_PROGRAM", "/bin/true", 1);
    setenv("KIV_PEAK_REPORT", report.c_str(), 1);
    char* argv[] = {const_cast<char*>(launcher.c_str()), nullptr};
    pid_t pid = -1;
    const bool spawned = posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0;
    unsetenv("KIV_PEAK_PROGRAM");
    unsetenv("KIV_PEAK_REPORT");
    if (!spawned) return false;
    Reap(pid, 10000);
    return ReadReport(report, peak_kib, launcher_kib);
  }

  static bool ReadReport(const std::string& path, long* peak_kib, long* launcher_kib) {
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return false;
    const bool ok = std::fscanf(f, "peak_kib=%ld launcher_kib=%ld", peak_kib, launcher_kib) == 2;
    std::fclose(f);
    return ok;
  }

  void Teardown() {
    if (session != nullptr) eftp_destroy_p(session);
    session = nullptr;
    if (terminal > 0) {
      kill(terminal, SIGTERM);
      Reap(terminal, 5000);
      terminal = -1;
    }
    std::error_code ignored;
    if (!home.empty()) std::filesystem::remove_all(home, ignored);
  }
};

Bench g_bench;    // with the terminal simulator; the memory figures come from this one
Bench g_instant;  // with the terminal that answers at once

void BM_SpawnFloor(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  const double cpu = CpuSeconds();
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      execv(program, argv);
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
  }
  CountCpu(state, cpu);
}
BENCHMARK(BM_SpawnFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The library's start of its proxy, with /bin/true in its place: three descriptors parked and
// moved to 3, 4 and 5, everything else closed, SIGPIPE at its default. Once as posix_spawn does
// it (which looks at and resets every signal's disposition in the child) and once as the
// library does it (every signal blocked until the exec), one after the other in every
// iteration, the order swapped each time: this machine's exec cost drifts more between runs
// than the two differ. Counters: posix_spawn_us and blocked_us, the mean start and reap of each.
class ProxyStarts {
 public:
  ProxyStarts() {
    actions_made_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_made_ = posix_spawnattr_init(&attr_) == 0;
    if (!actions_made_ || !attr_made_ || pipe2(pipe_ends_, O_CLOEXEC) != 0) return;
    lock_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lock_ < 0) return;
    const int park = std::max({pipe_ends_[0], pipe_ends_[1], lock_, 5}) + 1;
    moves_ = {{{pipe_ends_[1], park},
               {pipe_ends_[0], park + 1},
               {lock_, park + 2},
               {park, 3},
               {park + 1, 4},
               {park + 2, 5}}};
    sigset_t none, pipe_signal;
    sigemptyset(&none);
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ok_ = true;
    for (const tSpawnPlan::Move& move : moves_) {
      ok_ = ok_ && posix_spawn_file_actions_adddup2(&actions_, move.iFrom, move.iTo) == 0;
    }
    ok_ = ok_ && posix_spawn_file_actions_addclosefrom_np(&actions_, 6) == 0 &&
          posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr_, &pipe_signal) == 0 &&
          posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    plan_.pccPath = program_;
    plan_.ppcArgv = argv_;
    plan_.ppcEnvp = environ;
    plan_.poMoves = moves_.data();
    plan_.nMoves = moves_.size();
    plan_.iCloseFrom = 6;
    plan_.iDefaultSignal = SIGPIPE;
  }
  ~ProxyStarts() {
    if (attr_made_) posix_spawnattr_destroy(&attr_);
    if (actions_made_) posix_spawn_file_actions_destroy(&actions_);
    for (int fd : {pipe_ends_[0], pipe_ends_[1], lock_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool ok() const { return ok_; }
  // Seconds to start and reap the program one way; negative when the start failed.
  double PosixSpawn() {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program_, &actions_, &attr_, argv_, environ) != 0) return -1;
    waitpid(pid, nullptr, 0);
    return Since(start);
  }
  double SignalsBlocked() {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = SpawnWithSignalsBlocked(plan_);
    if (pid < 0) return -1;
    waitpid(pid, nullptr, 0);
    return Since(start);
  }

 private:
  static double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  char program_[10] = "/bin/true";
  char* argv_[2] = {program_, nullptr};
  int pipe_ends_[2] = {-1, -1};
  int lock_ = -1;
  bool ok_ = false;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_made_ = false;
  bool attr_made_ = false;
  std::array<tSpawnPlan::Move, 6> moves_{};
  tSpawnPlan plan_;
};

void BM_ProxyStartTwoWays(benchmark::State& state) {
  ProxyStarts starts;
  if (!starts.ok()) state.SkipWithError("posix_spawn could not be set up");
  double spawned = 0, blocked = 0;
  bool blocked_first = false;
  for (auto _ : state) {
    if (!starts.ok()) break;
    double a, b;
    if (blocked_first) {
      b = starts.SignalsBlocked();
      a = starts.PosixSpawn();
    } else {
      a = starts.PosixSpawn();
      b = starts.SignalsBlocked();
    }
    blocked_first = !blocked_first;
    if (a < 0 || b < 0) {
      state.SkipWithError("a start failed");
      break;
    }
    spawned += a;
    blocked += b;
  }
  const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["posix_spawn_us"] = spawned * 1e6 / n;
  state.counters["blocked_us"] = blocked * 1e6 / n;
}
BENCHMARK(BM_ProxyStartTwoWays)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What the logger's lock file costs per line at the least, in plain system calls, in the
// directory of the log.
void BM_LockFileCycle(benchmark::State& state) {
  const std::string name = g_bench.home + "bin/bench_cycle.lck";
  char text[48];
  const int len = std::snprintf(text, sizeof text, "%d\r\n%d", static_cast<int>(getpid()), 7);
  for (auto _ : state) {
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || write(fd, text, static_cast<size_t>(len)) != len) {
      state.SkipWithError("lock file cycle failed");
      if (fd >= 0) close(fd);
      break;
    }
    flock(fd, LOCK_UN);
    close(fd);
    unlink(name.c_str());
  }
}
BENCHMARK(BM_LockFileCycle)->Unit(benchmark::kMicrosecond)->UseRealTime();

void RunOperation(benchmark::State& state, Bench& bench, const std::string& request,
                  const char* what) {
  const double cpu = CpuSeconds();
  for (auto _ : state) {
    if (!bench.Run(request)) {
      state.SkipWithError(what);
      break;
    }
  }
  CountCpu(state, cpu);
}

void BM_LoginRoundTrip(benchmark::State& state) {
  RunOperation(state, g_bench, g_bench.login, "login did not complete");
}
BENCHMARK(BM_LoginRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoginRoundTripInstantTerminal(benchmark::State& state) {
  RunOperation(state, g_instant, g_instant.login, "login did not complete (instant terminal)");
}
BENCHMARK(BM_LoginRoundTripInstantTerminal)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaleRoundTrip(benchmark::State& state) {
  RunOperation(state, g_bench, g_bench.sale, "sale did not complete");
}
BENCHMARK(BM_SaleRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaleRoundTripInstantTerminal(benchmark::State& state) {
  RunOperation(state, g_instant, g_instant.sale, "sale did not complete (instant terminal)");
}
BENCHMARK(BM_SaleRoundTripInstantTerminal)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto fail = [](const char* why) {
    std::fprintf(stderr, "bench: %s\n", why);
    g_bench.Teardown();
    g_instant.Teardown();
    return 1;
  };
  if (!g_bench.Setup(Peer::kSimulator) || !g_instant.Setup(Peer::kInstant)) {
    return fail("could not lay out the homes or start the terminals");
  }
  const long desk_rss = RssKib();
  if (!g_bench.Load() || !g_bench.Run(g_bench.login) || !g_bench.Run(g_bench.sale)) {
    return fail("the library did not run a login and a sale");
  }
  const long library_rss = RssKib() - desk_rss;
  // Counted after a first operation of each kind, which may write lines of its own.
  const long login_lines = g_bench.LinesOf(g_bench.login);
  const long sale_lines = g_bench.LinesOf(g_bench.sale);
  long proxy_peak = -1, launcher = -1, trivial_peak = -1, launcher2 = -1;
  if (login_lines < 0 || sale_lines < 0 || !g_bench.ProxyPeak(&proxy_peak, &launcher) ||
      !g_bench.TrivialPeak(&trivial_peak, &launcher2)) {
    return fail("the log lines or the proxy's peak could not be measured");
  }
  // The second home loads its own copy of the library, after the memory was measured. Its
  // operations must write the same lines, or the two round trips would not compare.
  if (!g_instant.Load() || !g_instant.Run(g_instant.login) || !g_instant.Run(g_instant.sale) ||
      g_instant.LinesOf(g_instant.login) != login_lines ||
      g_instant.LinesOf(g_instant.sale) != sale_lines) {
    return fail("the operations with the instant terminal did not run as with the simulator");
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_bench.Teardown();
  g_instant.Teardown();
  std::printf("lines: login=%ld sale=%ld\n", login_lines, sale_lines);
  std::printf("memory: library_rss_kib=%ld desk_rss_kib=%ld kiv_vm_peak_kib=%ld "
              "trivial_peak_kib=%ld launcher_kib=%ld\n",
              library_rss, desk_rss, proxy_peak, trivial_peak, std::max(launcher, launcher2));
  return 0;
}
