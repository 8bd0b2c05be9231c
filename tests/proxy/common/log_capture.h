// Captures what the process logs while it lives: the global logger is replaced by one that
// writes every level to a file of its own, and put back afterwards.
#pragma once

#include <string>

#include "log/slogger.h"
#include "proxy/common/test_files.h"

namespace kiv_test {

class LogCapture {
 public:
  LogCapture() : oName(oDir / "capture.log"), oLog(oName.c_str(), true), poOld(poGSLog) {
    oLog.SetLevel(0);
    poGSLog = &oLog;
  }
  ~LogCapture() { poGSLog = poOld; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const { return ReadFile(oName); }
  // How many lines hold oPart.
  int Count(const std::string& oPart) const {
    const std::string t = Text();
    int n = 0;
    for (size_t at = t.find(oPart); at != std::string::npos; at = t.find(oPart, at + 1)) ++n;
    return n;
  }

 private:
  TempDir oDir;
  std::string oName;
  SLogger oLog;
  SLogger* poOld;
};

}  // namespace kiv_test
