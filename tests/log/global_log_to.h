// The process's global logger written to a file for the length of a test, at the level it
// had; silent again afterwards, as it was (test programs have no veltamgl.cfg of their own).
#pragma once

#include <string>

#include "log/slogger.h"

class GlobalLogTo {
 public:
  explicit GlobalLogTo(const std::string& path) : level_(poGSLog->GetLevel()) {
    poGSLog->open(path.c_str(), true);
  }
  ~GlobalLogTo() {
    poGSLog->close();
    poGSLog->SetLevel(level_);
  }
  GlobalLogTo(const GlobalLogTo&) = delete;
  GlobalLogTo& operator=(const GlobalLogTo&) = delete;

 private:
  int level_;
};
