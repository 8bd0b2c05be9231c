// SLogger: the log of every process of the system.
//
// Each deliverable owns one global logger, poGSLog, created before main (or when the library
// is loaded) and deleted at exit (or unload). A logger writes one line per call under a
// per-line lock file, so several threads and processes can share one log file. It has no
// mutex of its own: each line takes the lock file with a descriptor of its own.
//
// Modules log through KIV_LOG(level, fmt, ...); a call below the logger's level returns
// without a lock or a system call. Levels in use: 25 socket detail, 50 device start and stop,
// 100 detail, 150 normal, 300 errors and test output.
#pragma once

#include <cstdio>
#include <string>

#include "units/base/export.h"

class SLogger {
 public:
  // The global logger: reads <home>veltamgl.cfg and opens the log it names. Without that
  // file the logger stays silent for the life of the process.
  SLogger();
  // A named logger (the test driver's): "stdout" writes to standard output; fClear truncates.
  // Level 0.
  KIV_EXPORT SLogger(const char* pcFName, bool fClear);
  KIV_EXPORT ~SLogger();
  SLogger(const SLogger&) = delete;
  SLogger& operator=(const SLogger&) = delete;

  void open(const char* pcFName, bool fClear);
  void close();

  // One line when lvl >= the logger's level: time stamp, writer, text, CR LF; flushed at once.
  KIV_EXPORT void Write(int lvl, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // One line made of msg and iLen bytes of pcData, raw or (fBinary) as upper-case hex.
  void Data(int lvl, const char* msg, const char* pcData, int iLen, bool fBinary);

  void SetLevel(int lvl) { iLvl = lvl; }
  int GetLevel() const { return iLvl; }
  // True when lines of level lvl are written: the cheap check in front of every call.
  bool Enabled(int lvl) const { return poOut != nullptr && lvl >= iLvl; }

  // True when pvSelf is a live logger; otherwise notes the pointer in the emergency log.
  static bool ItIsMe(void* pvSelf, int id);
  // Sets KIV_L_LEVEL to cLevel for this process and the processes it starts.
  static void PutGlobLogLevel(char cLevel);
  // The first character of KIV_L_LEVEL, or 'M' when unset.
  static char GetGlobLogLevel();
  // Applies the level letter to a live logger: 'L' 200, 'H' 100, 'P' 100 with print lines,
  // anything else 150.
  static void SetGlobLogLevel(SLogger* poSLog);
  // Appends one line to pccFName (or "kiv_expt.log" in the working directory) without a lock.
  static bool AppendToFLog(const char* pccFName, const char* fmt, ...)
      __attribute__((format(printf, 2, 3)));

  bool LogPL = false;  // print lines are to be logged (level letter 'P')

 private:
  void* pvSelfForCheck = nullptr;
  FILE* poOut = nullptr;
  int iLvl = 0;
  bool fStdOut = false;
  std::string oFLockN;
  unsigned long ulMSize = 15728640;
};

// The global logger of the process; none only while the process starts or ends.
extern SLogger* poGSLog;

#define KIV_LOG(lvl, ...)                                                          \
  do {                                                                             \
    if (poGSLog != nullptr && poGSLog->Enabled(lvl) && SLogger::ItIsMe(poGSLog, 0)) \
      poGSLog->Write((lvl), __VA_ARGS__);                                          \
  } while (0)
