// The cash desk's cost of an operation: an eftp_do login round trip through libkiv_vs (loaded
// with dlopen, as a cash desk does), the real kiv_vm and the terminal simulator answering at
// once, next to the floor of any such round trip: a bare fork + execv + waitpid of a trivial
// program. After the benchmarks it prints the library's resident memory in this process and
// kiv_vm's peak resident memory for a sale:
//   memory: library_rss_kib=<n> kiv_vm_peak_rss_kib=<n>
//
// It lays out a home of its own in a temporary directory (<home>/bin/ with copies of
// libkiv_vs.so and kiv_vm) and starts the simulator there. Paths come from the environment,
// defaulting to this build: KIV_VS_LIB, KIV_VM, KIV_TERMINAL_SIM. bench/cashdesk_ratio.py
// runs it and reports the ratio.
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace {

typedef int (*FunIdle)(void*);
void* (*eftp_create_p)(char*);
int (*eftp_do_p)(void*, char*, char*, FunIdle, void*);
void (*eftp_destroy_p)(void*);

std::string Env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

long RssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Bench {
  std::string home;
  pid_t simulator = -1;
  void* lib = nullptr;
  void* session = nullptr;
  char answer[16384];
  std::string login;
  std::string sale;

  bool Setup() {
    char pattern[] = "/tmp/kiv_bench_XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    home = std::string(pattern) + "/";
    namespace fs = std::filesystem;
    fs::create_directory(home + "bin");
    fs::copy_file(Env("KIV_VS_LIB", KIV_VS_LIB_DEFAULT), home + "bin/libkiv_vs.so");
    fs::copy_file(Env("KIV_VM", KIV_VM_DEFAULT), home + "bin/kiv_vm");
    std::ofstream(home + "sim.json")
        << R"({"scripts": {"30": [{"send": "31"}], "10": [{"send": "50"}, )"
           R"({"send": "60", "data": "0000000000100643202612140930000000000000001123456789012)"
           R"(000A1B2C3\u001b4111111111111111=2612\u001bVISA\u001bOK\u001b"}, )"
           R"({"send": "32", "data": "1THANK YOU"}]}})";
    int port_pipe[2];
    if (pipe(port_pipe) != 0) return false;
    const std::string sim = Env("KIV_TERMINAL_SIM", KIV_TERMINAL_SIM_DEFAULT);
    const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string scenario = home + "sim.json";
    simulator = fork();
    if (simulator == 0) {
      dup2(port_pipe[1], 1);
      close(port_pipe[0]);
      execlp(python.c_str(), python.c_str(), sim.c_str(), "--scenario", scenario.c_str(),
             "--turnaround-ms", "0", static_cast<char*>(nullptr));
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

  void Teardown() {
    if (session != nullptr) eftp_destroy_p(session);
    if (simulator > 0) {
      kill(simulator, SIGTERM);
      waitpid(simulator, nullptr, 0);
    }
    std::error_code ignored;
    if (!home.empty()) std::filesystem::remove_all(home, ignored);
  }
};

Bench g_bench;

void BM_SpawnFloor(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      execv(program, argv);
      _exit(127);
    }
    waitpid(pid, nullptr, 0);
  }
}
BENCHMARK(BM_SpawnFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LoginRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    if (!g_bench.Run(g_bench.login)) {
      state.SkipWithError("login did not complete");
      break;
    }
  }
}
BENCHMARK(BM_LoginRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!g_bench.Setup()) {
    std::fprintf(stderr, "bench: could not lay out the home or start the simulator\n");
    g_bench.Teardown();
    return 1;
  }
  const long before = RssKib();
  if (!g_bench.Load() || !g_bench.Run(g_bench.login) || !g_bench.Run(g_bench.sale)) {
    std::fprintf(stderr, "bench: the library did not run a login and a sale\n");
    g_bench.Teardown();
    return 1;
  }
  const long library_rss = RssKib() - before;
  rusage children;
  getrusage(RUSAGE_CHILDREN, &children);  // only kiv_vm processes were reaped so far
  const long proxy_peak = children.ru_maxrss;

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_bench.Teardown();
  std::printf("memory: library_rss_kib=%ld kiv_vm_peak_rss_kib=%ld\n", library_rss, proxy_peak);
  return 0;
}
