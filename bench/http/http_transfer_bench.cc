// One transfer through the HTTP file transfer, timed, for bench/http/http_ratio.py:
//
//   bench_http_transfer get|put|resume <host:port> <dir> <name> [<CA file for TLS>]
//
// get     downloads <name> into <dir> (a fresh download: no partial file, no record)
// resume  downloads <name> into <dir>, resuming the partial file <dir><name>.tmp
// put     uploads <dir><name>
// Prints "seconds=<s> bytes=<n> maxrss_kib=<k> code=<status>"; exits 1 when the transfer
// failed.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "units/chanfactory/chanfactory.h"
#include "units/http/file_transfer.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s get|put|resume host:port dir name [ca]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1], dir = argv[3], name = argv[4];
  const bool tls = argc > 5;
  tChanellCfg cc(tls ? eCTtcpipssl : eCTtcpip);
  cc.oInitS = argv[2];
  cc.oParamS = "30000";
  cc.iSSLto = 30000;
  tChanellKey key;
  if (tls) key.oCA = argv[5];
  IChannel* ch = nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  if (!ChanellCreate(&ch, cc) || !ChanellInit(ch, cc, tls ? &key : nullptr)) {
    std::fprintf(stderr, "cannot connect\n");
    ChanellDestroy(&ch);
    return 1;
  }
  int code = 0;
  bool ok = false;
  const char* url = mode == "put" ? "/update/upload?tid=1&gid=0" : "/update/download?tid=1&gid=0";
  if (mode == "put") {
    ok = HTTP::PutFromFile(ch, "bench", url, dir.c_str(), name.c_str(), &code) && code == 200;
  } else {
    HTTP::FileStat rec;
    rec.pccName = name.c_str();
    rec.pccTmpPostfix = ".tmp";
    ok = HTTP::GetToFile(ch, "bench", url, dir.c_str(), &rec, &code) &&
         code == (mode == "resume" ? 206 : 200);
  }
  ChanellDestroy(&ch);
  const double s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  struct stat st;
  const long long bytes = stat((dir + name).c_str(), &st) == 0 ? st.st_size : -1;
  // The peak of this program's own memory (ru_maxrss would carry the starter's over execve).
  long hwm = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::strncmp(line, "VmHWM:", 6) == 0) hwm = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
  }
  std::printf("seconds=%.6f bytes=%lld maxrss_kib=%ld code=%d\n", s, bytes, hwm, code);
  return ok ? 0 : 1;
}
