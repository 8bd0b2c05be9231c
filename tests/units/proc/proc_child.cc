// The child program of the process and pipe tests.
//   proc_child argv <file> [words...]   writes its arguments, one per line, to <file>
//   proc_child echo <handle> [words...] imports the pipes and echoes every block back until
//                                       the block "QUIT"; exit status 0 on success
//   proc_child fds <file>               writes the numbers of its open descriptors above 2,
//                                       one per line, and its process group id last
//   proc_child signals <file>           writes the numbers of the signals it started with
//                                       blocked ("blocked 1 2 ...") and the dispositions of
//                                       SIGPIPE ("sigpipe default|ignored|handled") and
//                                       SIGCHLD ("sigchld ...")
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "units/proc/pipes.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "argv") {
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 3;
    for (int i = 0; i < argc; ++i) std::fprintf(out, "%s\n", argv[i]);
    return std::fclose(out) == 0 ? 0 : 3;
  }
  if (mode == "fds") {
    std::vector<int> open_fds;
    for (int fd = 3; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) open_fds.push_back(fd);
    }
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 3;
    for (int fd : open_fds) std::fprintf(out, "%d\n", fd);
    std::fprintf(out, "pgid %d\n", static_cast<int>(getpgrp()));
    return std::fclose(out) == 0 ? 0 : 3;
  }
  if (mode == "signals") {
    sigset_t blocked;
    struct sigaction pipe_action;
    struct sigaction child_action;
    if (sigprocmask(SIG_BLOCK, nullptr, &blocked) != 0 ||
        sigaction(SIGPIPE, nullptr, &pipe_action) != 0 ||
        sigaction(SIGCHLD, nullptr, &child_action) != 0) {
      return 3;
    }
    const auto name = [](const struct sigaction& action) {
      return action.sa_handler == SIG_DFL   ? "default"
             : action.sa_handler == SIG_IGN ? "ignored"
                                            : "handled";
    };
    FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) return 3;
    std::fprintf(out, "blocked");
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sigismember(&blocked, sig) == 1) std::fprintf(out, " %d", sig);
    }
    std::fprintf(out, "\nsigpipe %s\nsigchld %s%s\n", name(pipe_action), name(child_action),
                 (child_action.sa_flags & SA_NOCLDWAIT) != 0 ? " nocldwait" : "");
    return std::fclose(out) == 0 ? 0 : 3;
  }
  if (mode == "echo") {
    UnnamedPipes pipes;
    if (!pipes.Import(argv[2]) || !pipes.IsReady()) return 4;
    std::vector<char> buf(16384);
    for (;;) {
      int n = pipes.ReadBlock(buf.data(), static_cast<int>(buf.size()), UnnamedPipes::eBTver0);
      if (pipes.AtEof()) return 5;
      if (n == 4 && std::memcmp(buf.data(), "QUIT", 4) == 0) return 0;
      if (pipes.WriteBlock(buf.data(), n, UnnamedPipes::eBTver0) != n) return 6;
    }
  }
  return 2;
}
