// This process's children that run no program of their own (copies of this process, as fork
// makes them): found by their parent and by their name, which is this process's. The tests
// find the keeper that a call of SysCallLimited puts between this process and its program
// (units/proc/process.h) with it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kiv_test {

inline std::vector<pid_t> ChildrenNamedAsSelf() {
  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  std::vector<pid_t> found;
  const std::string self = read("/proc/self/comm");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "<pid> (<name>) <state> <ppid> ...": the name may hold anything; the rest follows its
    // last ')'.
    const std::string stat = read("/proc/" + name + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(end + 2));
    char state = 0;
    int ppid = 0;
    if (!(rest >> state >> ppid) || ppid != getpid()) continue;
    if (read("/proc/" + name + "/comm") == self) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace kiv_test
