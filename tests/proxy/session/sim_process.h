// The terminal simulator (tests/peers/terminal_sim.py) as a child process of a test: a
// scenario file, a record file, and the address it printed first.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kiv_test {

class SimProcess {
 public:
  // Starts the simulator on TCP with the scenario (JSON text) in oDir (ending in "/").
  SimProcess(const std::string& oDir, const std::string& oScenario,
             const std::vector<std::string>& voArgs = {}) {
    oRecord = oDir + "record.txt";
    const std::string oScen = oDir + "scenario.json";
    std::ofstream(oScen) << oScenario;
    std::vector<std::string> voArgv{KIV_PYTHON, KIV_TERMINAL_SIM, "--transport",
                                    "tcp",      "--scenario",     oScen,
                                    "--record", oRecord};
    voArgv.insert(voArgv.end(), voArgs.begin(), voArgs.end());
    int p[2];
    if (pipe(p) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      std::vector<char*> v;
      for (std::string& s : voArgv) v.push_back(&s[0]);
      v.push_back(nullptr);
      execv(v[0], v.data());
      _exit(127);
    }
    close(p[1]);
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n') oAddress += c;
    close(p[0]);
  }
  ~SimProcess() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      int st = 0;
      waitpid(pid, &st, 0);
    }
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The port it listens on ("" when it did not start).
  const std::string& Address() const { return oAddress; }

  // The record lines so far.
  std::vector<std::string> Records() const {
    std::vector<std::string> v;
    std::ifstream in(oRecord);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  // The messages the terminal received (hex of the whole message), in order.
  std::vector<std::string> Received() const {
    std::vector<std::string> v;
    for (const std::string& l : Records())
      if (l.compare(0, 4, "msg ") == 0) v.push_back(Unhex(l.substr(4)));
    return v;
  }
  // Waits up to ms for a record line beginning with oPrefix.
  bool WaitRecord(const std::string& oPrefix, int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      for (const std::string& l : Records())
        if (l.compare(0, oPrefix.size(), oPrefix) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  static std::string Unhex(const std::string& h) {
    std::string o;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      o += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return o;
  }

 private:
  pid_t pid = -1;
  std::string oAddress;
  std::string oRecord;
};

}  // namespace kiv_test
