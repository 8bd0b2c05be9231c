// What /proc tells of processes: the state of one, and this process's children that run no
// program of their own (copies of this process, as fork makes them), found by their parent and
// by their name, which is this process's. The tests find the keeper that a call of
// SysCallLimited puts between this process and its program (units/proc/process.h) with it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kiv_test {

namespace proc_detail {

// The whole file; "" when it cannot be read.
inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "<pid> (<name>) <state> <ppid> ...": what follows the name, from the state on; "" when the
// process is gone. The name may hold anything; the rest follows its last ')'.
inline std::string StatAfterName(const std::string& pid) {
  const std::string stat = ReadWhole("/proc/" + pid + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 > stat.size()) return "";
  return stat.substr(end + 2);
}

}  // namespace proc_detail

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z' ...); '?' when the process is gone.
inline char ProcState(pid_t pid) {
  const std::string rest = proc_detail::StatAfterName(std::to_string(pid));
  return rest.empty() ? '?' : rest[0];
}

inline std::vector<pid_t> ChildrenNamedAsSelf() {
  std::vector<pid_t> found;
  const std::string self = proc_detail::ReadWhole("/proc/self/comm");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream rest(proc_detail::StatAfterName(name));
    char state = 0;
    int ppid = 0;
    if (!(rest >> state >> ppid) || ppid != getpid()) continue;
    if (proc_detail::ReadWhole("/proc/" + name + "/comm") == self) {
      found.push_back(std::stoi(name));
    }
  }
  return found;
}

// The keepers of this process's SysCallLimited calls that run now.
inline std::vector<pid_t> CallKeepers() { return ChildrenNamedAsSelf(); }

}  // namespace kiv_test
