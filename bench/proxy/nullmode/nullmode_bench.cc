// A sale in the NULL mode against the same sale with a terminal: eftp_do round trips through
// libkiv_vs (loaded with dlopen, as a cash desk does) and the real kiv_vm, once with
// [PROXY] TYPE=NULL and the authorisation host (tests/peers/auth_host.py) answering at once,
// once with [PROXY] TYPE=IP and the terminal simulator (tests/peers/terminal_sim.py, turnaround
// 0), both answering "50", "60", "32", "32". Each mode has a home of its own in a temporary
// directory (<home>/bin/ with copies of libkiv_vs.so and kiv_vm; the two copies of the library
// are two separate loads).
//
// The callbacks look at the host device every 10 ms while it works; what that costs is
// measured apart, in this process: BM_PolledDevice starts a device whose work takes 1 ms and
// waits for it through the callbacks' poll, BM_JoinedDevice starts the same device and waits
// for it by spinning on its flag. Their difference is the polling share of a NULL-mode sale
// (one device run per sale).
//
// Run the benchmarks interleaved (--benchmark_enable_random_interleaving=true with
// repetitions). Paths come from the environment, defaulting to this build: KIV_VS_LIB, KIV_VM,
// KIV_TERMINAL_SIM, KIV_AUTH_HOST. bench/nullmode_ratio.py runs it and reports the ratios.
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/bench_process.h"

#include "proxy/session/vmproxyp.h"

namespace {

using kiv_bench::CpuSeconds;
using kiv_bench::Env;
using kiv_bench::Reap;

typedef int (*FunIdle)(void*);

// A home with its own copy of the library, a peer, and a cash-desk session on them.
struct Mode {
  std::string home;
  pid_t peer = -1;
  void* lib = nullptr;
  void* session = nullptr;
  void* (*create)(char*) = nullptr;
  int (*run)(void*, char*, char*, FunIdle, void*) = nullptr;
  void (*destroy)(void*) = nullptr;
  char answer[16384];

  // Starts the peer (argv[0] is the script) and reads its port from its first line; the
  // port line may start with "PORT ".
  int StartPeer(const std::vector<std::string>& args) {
    int port_pipe[2];
    if (pipe(port_pipe) != 0) return -1;
    const std::string python =
        access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<char*> argv{const_cast<char*>(python.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    peer = fork();
    if (peer == 0) {
      // The peer ends with the bench, even when a time-out kills the bench.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      dup2(port_pipe[1], 1);
      close(port_pipe[0]);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(port_pipe[1]);
    char line[64] = {0};
    size_t got = 0;
    while (got < sizeof(line) - 1) {
      const ssize_t n = read(port_pipe[0], line + got, 1);
      if (n <= 0 || line[got] == '\n') break;
      ++got;
    }
    close(port_pipe[0]);
    line[got] = '\0';
    const char* digits = std::strncmp(line, "PORT ", 5) == 0 ? line + 5 : line;
    return std::atoi(digits);
  }

  bool Setup(bool null_mode) {
    char pattern[] = "/tmp/kiv_bench_null_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    home = std::string(pattern) + "/";
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directory(home + "bin", ec);
    fs::copy_file(Env("KIV_VS_LIB", KIV_VS_LIB_DEFAULT), home + "bin/libkiv_vs.so", ec);
    if (!ec) fs::copy_file(Env("KIV_VM", KIV_VM_DEFAULT), home + "bin/kiv_vm", ec);
    if (ec) return false;
    int port = -1;
    if (null_mode) {
      port = StartPeer({Env("KIV_AUTH_HOST", KIV_AUTH_HOST_DEFAULT), "--no-stdin-watch"});
    } else {
      std::ofstream(home + "sim.json")
          << R"({"scripts": {"10": [{"send": "50"}, )"
             R"({"send": "60", "data": "0000000000100643202612140930000000000000001123456789012)"
             R"(000A1B2C3\u001b4111111111111111=2612\u001bVISA\u001bOK\u001b"}, )"
             R"({"send": "32", "data": "0APPROVED"}, {"send": "32", "data": "1THANK YOU"}]}})";
      port = StartPeer({Env("KIV_TERMINAL_SIM", KIV_TERMINAL_SIM_DEFAULT), "--scenario",
                        home + "sim.json", "--turnaround-ms", "0"});
    }
    if (port <= 0) return false;
    const std::string addr = "127.0.0.1:" + std::to_string(port);
    std::ofstream(home + "veltamgl.cfg")
        << "[TILL]\nCP=866\n[AUTH]\nTYPE=IP\nADDR=" << (null_mode ? addr : "127.0.0.1:9")
        << "\n[FT]\nTYPE=IP\nADDR=127.0.0.1:9\n[PROXY]\n"
        << (null_mode ? "TYPE=NULL\n" : "TYPE=IP\nADDR=" + addr + "\n");
    std::ofstream(home + "eftpos.cfg")
        << "[COMMON]\nDefaultOkTimeout=0\nDefaultNOkTimeout=0\nTimeoutAfter-30-Ok=0\n";
    lib = dlopen((home + "bin/libkiv_vs.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    *reinterpret_cast<void**>(&create) = dlsym(lib, "eftp_create");
    *reinterpret_cast<void**>(&run) = dlsym(lib, "eftp_do");
    *reinterpret_cast<void**>(&destroy) = dlsym(lib, "eftp_destroy");
    if (create == nullptr || run == nullptr || destroy == nullptr) return false;
    char path[] = "bench.cfg";
    session = create(path);
    return session != nullptr;
  }

  // A sale of 1.00 to its end; true when it ended with 9 after the four answers, the last a
  // print line.
  bool Sale() {
    std::string request = "100001234567" "0C" "000000000100";
    int answers = 0;
    int r = run(session, &request[0], answer, nullptr, nullptr);
    while (r == 0 && answers < 100) {
      ++answers;
      r = run(session, nullptr, answer, nullptr, nullptr);
    }
    return r == 9 && answers >= 4 && std::memcmp(answer, "32", 2) == 0;
  }

  void Teardown() {
    if (session != nullptr) destroy(session);
    session = nullptr;
    if (peer > 0) {
      kill(peer, SIGTERM);
      Reap(peer, 5000);
      peer = -1;
    }
    std::error_code ignored;
    if (!home.empty()) std::filesystem::remove_all(home, ignored);
  }
};

Mode g_null;
Mode g_terminal;

// The counter cpu_us: CPU microseconds per sale of the desk and kiv_vm.
void RunSales(benchmark::State& state, Mode& mode, const char* what) {
  const double cpu = CpuSeconds();
  for (auto _ : state) {
    if (!mode.Sale()) {
      state.SkipWithError(what);
      break;
    }
  }
  if (state.iterations() > 0)
    state.counters["cpu_us"] =
        (CpuSeconds() - cpu) * 1e6 / static_cast<double>(state.iterations());
}

void BM_NullModeSale(benchmark::State& state) {
  RunSales(state, g_null, "NULL-mode sale did not complete");
}
BENCHMARK(BM_NullModeSale)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TerminalSale(benchmark::State& state) {
  RunSales(state, g_terminal, "terminal sale did not complete");
}
BENCHMARK(BM_TerminalSale)->Unit(benchmark::kMillisecond)->UseRealTime();

// A device whose work takes 1 ms, about what the host's exchange on loopback takes: the
// callbacks' first look finds it working, as in a sale.
class ShortDevice : public IVMstd {
 public:
  ShortDevice() { oStatus.store(2); }
  ~ShortDevice() override { DoEnd(); }
  void operator()() override {
    if (!BeginWork()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EndWork();
  }
  tUNum Export(SqueezeT&, tUNum) override { return oStatus.load(); }
  tUNum MakeRetRes(SqueezeT&, tUNum, void*) override { return 0; }
};

// A fresh device per iteration in both: a device runs once per session.
void BM_PolledDevice(benchmark::State& state) {
  tVMDEftPP ctx;
  for (auto _ : state) {
    ShortDevice device;
    bool done = false;
    if (VeltaM_Do_EftPPmixDev(&ctx, 0, &device, done) != IVMstd::kWorkEnded) {
      state.SkipWithError("the device did not end");
      break;
    }
  }
}
BENCHMARK(BM_PolledDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JoinedDevice(benchmark::State& state) {
  tVMDEftPP ctx;
  for (auto _ : state) {
    ShortDevice device;
    if (static_cast<int32_t>(device.DoBegin(ctx.oST, 0, false)) < 0) {
      state.SkipWithError("the device did not start");
      break;
    }
    while (device.InWork() != IVMstd::kWorkEnded) std::this_thread::yield();
    device.DoEnd();
  }
}
BENCHMARK(BM_JoinedDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool ready = g_null.Setup(true) && g_terminal.Setup(false) && g_null.Sale() &&
                     g_terminal.Sale();
  if (!ready) {
    std::fprintf(stderr, "bench: the homes, the peers or a first sale in each mode failed\n");
    g_null.Teardown();
    g_terminal.Teardown();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_null.Teardown();
  g_terminal.Teardown();
  return 0;
}
