// A home directory per test for the cash-desk library, with the proxy stand-in as its kiv_vm,
// and small helpers for EFTP messages.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testutil/temp_dir.h"
#include "units/eftp/header.h"

namespace cashdesk_test {

// An EFTP message built by the system's own header builder.
inline std::string Msg(const std::string& wid, const std::string& tid, const std::string& data) {
  tString out;
  const tEFTPWorkId id = EFTPWorkIdOf(static_cast<unsigned char>(wid[0]),
                                      static_cast<unsigned char>(wid[1]));
  EFTPMakeHeader(out, id, &tid, &data);
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// One line of the stand-in's log (see tests/peers/proxy_standin.py).
struct StandinEvent {
  int run = -1;
  int pid = -1;
  int child = -1;  // "child": the pid of the child started
  std::string event;
  std::string hex;   // "block": the block's bytes in hex
  std::string line;  // the whole JSON line
};

class TestHome {
 public:
  TestHome() {
    if (!oDir.ok()) return;
    path_ = oDir.Path();
    std::filesystem::create_directory(path_ + "bin");
    std::filesystem::create_directory(path_ + "work");
    InstallStandin();
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  bool ok() const { return !path_.empty(); }
  // The home directory and its bin/, each ending in "/".
  const std::string& Path() const { return path_; }
  std::string Bin() const { return path_ + "bin/"; }

  void Write(const std::string& name, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path_ + name).parent_path());
    std::ofstream(path_ + name, std::ios::binary | std::ios::trunc) << text;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool Exists(const std::string& name) const {
    struct stat st;
    return lstat((path_ + name).c_str(), &st) == 0;
  }
  // The stand-in's scenario: a JSON list of runs, each a list of steps.
  void Scenario(const std::string& runs_json) const {
    Write("standin.json", "{\"runs\": " + runs_json + "}");
  }

  std::vector<StandinEvent> Events() const {
    std::vector<StandinEvent> events;
    std::istringstream lines(Read("standin.log"));
    std::string line;
    while (std::getline(lines, line)) {
      StandinEvent e;
      e.line = line;
      e.run = Int(line, "\"run\": ");
      e.pid = Int(line, "\"pid\": ");
      e.child = Int(line, "\"child\": ");
      e.event = Str(line, "\"event\": \"");
      e.hex = Str(line, "\"hex\": \"");
      events.push_back(e);
    }
    return events;
  }
  // The blocks the stand-in read, in order.
  std::vector<std::string> Blocks() const {
    std::vector<std::string> blocks;
    for (const StandinEvent& e : Events()) {
      if (e.event == "block") blocks.push_back(Unhex(e.hex));
    }
    return blocks;
  }
  int Runs() const {
    int n = 0;
    for (const StandinEvent& e : Events()) n += e.event == "start" ? 1 : 0;
    return n;
  }
  // Lock files (*.lck) present in the home directory.
  std::vector<std::string> LockFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".lck") == 0) names.push_back(name);
    }
    return names;
  }

 private:
  // bin/kiv_vm: the stand-in, run by the system's interpreter directly (a launcher shim on
  // the search path may take seconds per start).
  void InstallStandin() const {
    std::string script = ReadAll(KIV_SOURCE_DIR "/tests/peers/proxy_standin.py");
    if (access("/usr/bin/python3", X_OK) == 0 && script.compare(0, 2, "#!") == 0) {
      script.replace(0, script.find('\n'), "#!/usr/bin/python3");
    }
    const std::string target = path_ + "bin/kiv_vm";
    std::ofstream(target, std::ios::binary | std::ios::trunc) << script;
    chmod(target.c_str(), 0755);
    // The peers' wire module, which the stand-in imports from its own directory.
    std::ofstream(path_ + "bin/eftp_wire.py", std::ios::binary | std::ios::trunc)
        << ReadAll(KIV_SOURCE_DIR "/tests/peers/eftp_wire.py");
  }
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string Str(const std::string& line, const std::string& key) {
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return line.substr(at, line.find('"', at) - at);
  }
  static int Int(const std::string& line, const std::string& key) {
    size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size());
  }

  kiv_test::TempDir oDir{"kiv_desk_"};
  std::string path_;
};

// Polls cond every 10 ms for up to limit; true when it held.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace cashdesk_test
