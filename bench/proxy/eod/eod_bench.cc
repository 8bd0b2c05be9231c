// End of day over a full store: kiv_vm_a7 runs a cash-desk session with the storing handler
// against the A7 host simulator answering at once, and this program plays the cash desk
// (the end of day "21", then every hold "55" up to the day's answer "22" and the closing
// message). The store is filled beforehand (not timed) with 1,000, 3,000 and 9,999 records;
// the sizes run interleaved, so that the machine's load moves them alike.
//
// Reports the time of each end of day, the time per record, and the growth: the time per
// record at each size against the one at the smallest size (1.00 is linear growth). The lines
// "EOD records=<n> seconds=<median> per_record_ratio=<x>" are for bench/table.py.
//
//   bench_proxy_eod [repeats [sizes]]   (default 3 and 1000,3000,9999; sizes comma-separated,
//                                        smallest first); run it from a build without sanitizers:
//   cmake --build <build> --target bench_proxy_eod && <build>/bench/proxy/eod/bench_proxy_eod
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "proxy/common/test_files.h"
#include "proxy/store/vmstoreh.h"
#include "units/proc/pipes.h"
#include "units/tree/abis.h"

namespace {

const char kTid[] = "0000000001";

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The A7 host simulator: its first line is "PORT <n>"; the rest of its output is drained on a
// thread of its own, so that its event lines never hold it up.
class Sim {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      // Every report of one record, so that the reports after the export end at once.
      const char* argv[] = {"python3", KIV_A7_SIM, "--conn",
                            R"({"records":[{"TC":"0","CT":"VI","NC":"00001","NA":"000000001500"}]})",
                            nullptr};
      execvp(argv[0], const_cast<char**>(argv));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toSim = in[1];
    fromSim = out[0];
    std::string line;
    char c;
    while (read(fromSim, &c, 1) == 1 && c != '\n') line += c;
    if (line.compare(0, 5, "PORT ") != 0) return false;
    port = std::atoi(line.c_str() + 5);
    drain = std::thread([this] {
      char buf[65536];
      while (read(fromSim, buf, sizeof buf) > 0) {
      }
    });
    return port > 0;
  }
  ~Sim() {
    if (toSim >= 0) close(toSim);  // the simulator ends when its input closes
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (drain.joinable()) drain.join();
    if (fromSim >= 0) close(fromSim);
  }
  int port = -1;

 private:
  pid_t pid = -1;
  int toSim = -1;
  int fromSim = -1;
  std::thread drain;
};

void Put(SqueezeT& t, const char* path, const std::string& v) { t.PutData(path, v.data(), v.size()); }

// A home (an empty directory) with kiv_vm_a7 and a store of n approved sales.
bool MakeHome(const std::string& home, int port, int n) {
  if (home.empty() || mkdir((home + "bin").c_str(), 0777) != 0) return false;
  const std::string program = home + "bin/kiv_vm_a7";
  if (link(KIV_VM_A7, program.c_str()) != 0) {
    std::ifstream src(KIV_VM_A7, std::ios::binary);
    std::ofstream dst(program, std::ios::binary);
    dst << src.rdbuf();
    dst.close();
    chmod(program.c_str(), 0755);
  }
  std::ofstream cfg(home + "veltamgl.cfg");
  cfg << "[TILL]\nID=" << kTid << "\nPRINTER=N\n\n[AUTH]\nTYPE=IP\nADDR=127.0.0.1:" << port
      << "\nTO=10000\n\n[FT]\nTYPE=IP\nADDR=127.0.0.1:9\n\n[PROXY]\nTYPE=NULL\n\n[ENV]\nLOGFILE="
      << home << "kiv_comm.log\n";
  cfg.close();

  const std::string dir = home + "1/";
  mkdir(dir.c_str(), 0777);
  VMStoreH st;
  st.Open(dir, "1");
  GnrFilterTree gnr;
  if (!st.ImportGnr(gnr)) return false;
  gnr.PutLong(abisA7trn, n);
  st.ExportGnr(gnr);
  for (int i = 1; i <= n; ++i) {
    SqueezeT t(32, 512);
    char rfn[32];
    std::snprintf(rfn, sizeof rfn, "407509%06d", i);
    t.PutLong(abisTRtyp, eTTsale);
    Put(t, abisTRamt, "000000001500");
    Put(t, abisTRrfn, rfn);
    Put(t, abisTRdtt, "20240315093000");
    Put(t, abisTRpex, "4111111111111111=2512");
    Put(t, abisTMtid, "1");
    Put(t, abisTMmid, "MERCHANT000001");
    t.PutLong(abisA7rcd, 0x303000);
    t.PutLong(abisA7trn, i);
    tVMIdxField f;
    std::memcpy(f.oHash, &i, sizeof i);
    f.oData.ulStatus = eTTsale;
    if (!st.AppendStr(f, t)) return false;
  }
  return st.GetNStr() == n;
}

struct Result {
  bool ok = false;
  double seconds = 0;
  int holds = 0;
};

// One session: "HELLO", the end of day, every block up to the closing message.
Result RunEndOfDay(const std::string& home) {
  Result r;
  UnnamedPipes up;
  if (!up.Open()) return r;
  const std::string handles = up.Export();
  const std::string program = home + "bin/kiv_vm_a7";
  const std::string cfgArg = "\"" + home + "veltamgl.cfg\"";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(home.c_str()) != 0) _exit(127);
    const char* argv[] = {program.c_str(), handles.c_str(), cfgArg.c_str(), kTid, nullptr};
    execv(argv[0], const_cast<char**>(argv));
    _exit(127);
  }
  up.CloseExt();
  up.SetTimeouts(60000, 60000);
  std::vector<char> buf(16384);
  int n = up.ReadBlock(buf.data(), static_cast<int>(buf.size()), UnnamedPipes::eBTver0);
  if (n == 5 && std::memcmp(buf.data(), "HELLO", 5) == 0) {
    const std::string req = std::string("21") + kTid + "00";
    const double start = Now();
    up.WriteBlock(req.data(), static_cast<int>(req.size()), UnnamedPipes::eBTver0);
    bool day = false;
    for (;;) {
      n = up.ReadBlock(buf.data(), static_cast<int>(buf.size()), UnnamedPipes::eBTver0);
      if (n < 2) break;
      const std::string wid(buf.data(), 2);
      if (wid == "55") ++r.holds;
      if (wid == "22") day = true;
      if (wid[0] == '#') {
        r.seconds = Now() - start;
        r.ok = day && wid == "#0";
        break;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<int> sizes;
  if (argc > 2) {
    for (const char* p = argv[2]; *p != '\0';) {
      char* end = nullptr;
      const long n = std::strtol(p, &end, 10);
      if (end == p || n < 1 || n > 9999 || (*end != ',' && *end != '\0')) {
        std::fprintf(stderr, "sizes: comma-separated record counts from 1 to 9999\n");
        return 2;
      }
      sizes.push_back(static_cast<int>(n));
      p = *end == ',' ? end + 1 : end;
    }
  } else {
    sizes = {1000, 3000, 9999};
  }
  std::sort(sizes.begin(), sizes.end());
  Sim sim;
  if (!sim.Start()) {
    std::fprintf(stderr, "the A7 host simulator did not start\n");
    return 1;
  }
  std::map<int, std::vector<double>> times;
  for (int rep = 0; rep < repeats; ++rep) {
    for (int n : sizes) {
      const kiv_test::TempDir dir;  // removed with the store after the run
      const std::string& home = dir.Path();
      if (!MakeHome(home, sim.port, n)) {
        std::fprintf(stderr, "cannot fill a store of %d records\n", n);
        return 1;
      }
      const Result r = RunEndOfDay(home);
      struct stat st;
      const bool emptied = stat((home + "1/1.dta").c_str(), &st) != 0;
      std::printf("records %5d  %8.3f s  %7.1f us/record  holds %d%s\n", n, r.seconds,
                  r.seconds * 1e6 / n, r.holds, r.ok && emptied ? "" : "  FAILED");
      std::fflush(stdout);
      if (!r.ok || !emptied) return 1;
      times[n].push_back(r.seconds);
    }
  }

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double perBase = median(times[sizes.front()]) / sizes.front();
  std::printf("\nmedian of %d runs each, interleaved\n", repeats);
  std::printf("%8s %10s %12s %22s\n", "records", "seconds", "us/record", "per record vs smallest");
  for (int n : sizes) {
    const double m = median(times[n]);
    std::printf("%8d %10.3f %12.1f %21.2fx\n", n, m, m * 1e6 / n, (m / n) / perBase);
  }
  std::printf("target: linear growth (per-record ratio near 1.00)\n");
  for (int n : sizes) {
    const double m = median(times[n]);
    std::printf("EOD records=%d seconds=%.6f per_record_ratio=%.4f\n", n, m, (m / n) / perBase);
  }
  return 0;
}
