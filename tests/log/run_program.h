// Runs a program as a real child process with a given working directory and environment
// additions, and collects its exit status and standard output (with stdout_closed, it starts
// with standard output closed instead).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

struct ProgramResult {
  int status = -1;
  std::string out;
};

inline ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                                const std::string& cwd,
                                const std::vector<std::pair<std::string, std::string>>& env,
                                const std::vector<std::string>& unset = {},
                                bool stdout_closed = false) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  ProgramResult result;
  if (pipe(out) != 0) return result;
  pid_t pid = fork();
  if (pid == 0) {
    if (stdout_closed) {
      close(1);
    } else {
      dup2(out[1], 1);
    }
    close(out[0]);
    close(out[1]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    for (const std::string& name : unset) unsetenv(name.c_str());
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof(buf))) > 0) result.out.append(buf, static_cast<size_t>(n));
  close(out[0]);
  waitpid(pid, &result.status, 0);
  return result;
}
