// A program whose global logger the tests set up through <home>veltamgl.cfg and
// KIV_L_LEVEL, as kiv_vm's and the library's are.
//   log_probe info            prints the global logger's state to standard output
//   log_probe levels          writes "[Probe] at <n>" at levels 99 100 149 150 199 200 300
//   log_probe storm T N       T threads write N lines each at level 300
//   log_probe journal F       opens the file F for appending, as a program opens a journal of
//                             its own, then writes "[Probe] after the journal" at level 300;
//                             exit status 3 when F did not become descriptor 1
//   log_probe daemon F        closes descriptors 3 to 1023 first thing, as daemons do, opens
//                             the file F for appending as its journal, writes
//                             "[Probe] after the close" at level 300 and "journal line\n"
//                             into the journal; exit status 3 when F did not become 3
//   log_probe span N          writes "[Probe] span i=<i>" for i from 0 to N-1 at level 300
//                             inside one span without waits, as kiv_vm around an answer
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/slogger.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "info") {
    const bool live = poGSLog != nullptr && SLogger::ItIsMe(poGSLog, 0);
    std::printf("live=%d open=%d level=%d logpl=%d max=%lu\n", live ? 1 : 0,
                live && poGSLog->Enabled(INT_MAX) ? 1 : 0, live ? poGSLog->GetLevel() : -1,
                live && poGSLog->LogPL ? 1 : 0, live ? poGSLog->GetMaxSize() : 0UL);
    KIV_LOG(300, "[Probe] hello");
    return 0;
  }
  if (mode == "levels") {
    for (int level : {99, 100, 149, 150, 199, 200, 300}) KIV_LOG(level, "[Probe] at %d", level);
    return 0;
  }
  if (mode == "journal" && argc == 3) {
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
    KIV_LOG(300, "[Probe] after the journal");
    return fd == STDOUT_FILENO ? 0 : 3;
  }
  if (mode == "daemon" && argc == 3) {
    for (int fd = 3; fd <= 1023; ++fd) close(fd);
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND, 0644);
    KIV_LOG(300, "[Probe] after the close");
    const char line[] = "journal line\n";
    if (write(fd, line, sizeof(line) - 1) != static_cast<ssize_t>(sizeof(line) - 1)) return 4;
    return fd == 3 ? 0 : 3;
  }
  if (mode == "span" && argc == 3) {
    const int lines = std::atoi(argv[2]);
    SLogger::NoWaitSpan span;
    span.Open(poGSLog);
    for (int i = 0; i < lines; ++i) KIV_LOG(300, "[Probe] span i=%d", i);
    span.Close();
    return 0;
  }
  if (mode == "storm" && argc == 4) {
    const int threads = std::atoi(argv[2]);
    const int lines = std::atoi(argv[3]);
    // Long enough that a line takes more than one write if it were not kept whole.
    const std::string payload(900, 'x');
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([t, lines, &payload] {
        for (int i = 0; i < lines; ++i) {
          KIV_LOG(300, "[Probe] p=%d t=%d i=%d %s", static_cast<int>(getpid()), t, i, payload.c_str());
        }
      });
    }
    for (auto& w : workers) w.join();
    return 0;
  }
  return 2;
}
