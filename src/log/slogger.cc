// Placeholder until the logger lands: a live global logger that writes nothing.
#include "log/slogger.h"

SLogger* poGSLog = nullptr;

SLogger::SLogger() : pvSelfForCheck(this) {}
SLogger::SLogger(const char*, bool) : pvSelfForCheck(this) {}
SLogger::~SLogger() { pvSelfForCheck = nullptr; }
void SLogger::open(const char*, bool) {}
void SLogger::close() {}
void SLogger::Write(int, const char*, ...) {}
void SLogger::Data(int, const char*, const char*, int, bool) {}
bool SLogger::ItIsMe(void* pvSelf, int) {
  return pvSelf != nullptr && static_cast<SLogger*>(pvSelf)->pvSelfForCheck == pvSelf;
}
void SLogger::PutGlobLogLevel(char) {}
char SLogger::GetGlobLogLevel() { return 'M'; }
void SLogger::SetGlobLogLevel(SLogger*) {}
bool SLogger::AppendToFLog(const char*, const char*, ...) { return false; }

namespace {
struct libautoinit {
  libautoinit() { poGSLog = new SLogger(); }
  ~libautoinit() {
    if (SLogger::ItIsMe(poGSLog, 0)) delete poGSLog;
    poGSLog = nullptr;
  }
} autoinit;
}  // namespace
