// SLogger: the log of every process of the system.
//
// Each deliverable owns one global logger, poGSLog, created before main (or when the library
// is loaded) and deleted at exit (or unload). The global logger reads <home>veltamgl.cfg,
// where home is the parent of the deliverable's own directory; without that file it opens
// nothing and stays silent for the life of the process.
//
// Line format (bytes, nothing between the pieces):
//   "%Y-%m-%d %H.%M.%S" local time, then " {%08X} : " with the process id, or, when the
//   logger's level is 50 or less, " {%08X} L[<logger level>:<line level>] : ", then the text
//   with every control byte (below 0x20, and 0x7F) written as "\xHH" so that outside data
//   can never start a line of its own, then CR LF.
// Each line is written under the lock file "<log file>.lck" (see units/files/flock.h) and
// flushed at once, so several threads and processes can share one log file and every line
// stays whole. The logger has no mutex: each line takes the lock file with a descriptor of
// its own.
//
// Flavours. The same source builds two libraries, which differ only in open():
//   kiv_log        the cash-desk library's flavour (and the default for tests): open()
//                  rotates a log file that has grown past the size limit.
//   kiv_log_proxy  kiv_vm's flavour: an OBJECT library, never rotates. Linked directly, its
//                  objects define every logger symbol, so a kiv_log archive pulled in through
//                  other modules contributes nothing and the two never clash.
//
// Modules log through KIV_LOG(level, fmt, ...); a call below the logger's level takes no lock
// and makes no system call. The levels have names (tLogLevel below); KIV_L_LEVEL and the
// line format carry their numbers.
//
// Log texts are kept word for word as the system has always written them, misspellings
// included ("recived", "Sended", "absend", "Can`t"): operators and their scripts search the
// logs for them. Do not correct them.
//
// Threads: Write, Data, the level accessors and the static functions may be called from any
// thread. open() and close() must not run while another thread writes through the same
// object (the global logger opens once, in its constructor).
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

#include "units/base/export.h"

// The levels of log lines.
enum tLogLevel : int {
  kLogSocket = 25,   // socket and channel detail
  kLogDevice = 50,   // device start and stop, wait periods
  kLogDetail = 100,  // detail of the work
  kLogNormal = 150,  // the normal course of an operation
  kLogError = 300,   // errors, and the lines tests look for
};

class SLogger {
 public:
  // The global logger: reads <home>veltamgl.cfg ([ENV] LOGFILE, by default "kiv_comm.log" in
  // the own directory; [ENV] LOGMEGSIZE, the size limit as (value modulo 11) MiB, default 15),
  // opens the log for appending and takes its level from KIV_L_LEVEL. A log that cannot be
  // opened (a LOGFILE in a directory that does not exist, say) leaves the logger silent and is
  // noted in the emergency log with the section, key and value.
  KIV_EXPORT SLogger();
  // A named logger (the test driver's): "stdout" writes to standard output with the lock file
  // "stdout.lck"; fClear truncates the file, else lines are appended. Level 0, size limit
  // 15 MiB. A file that cannot be opened leaves the logger silent.
  KIV_EXPORT SLogger(const char* pcFName, bool fClear);
  KIV_EXPORT ~SLogger();
  SLogger(const SLogger&) = delete;
  SLogger& operator=(const SLogger&) = delete;

  // Closes what is open, then opens pcFName ("stdout" for standard output). The cash-desk
  // flavour first renames a file larger than the size limit to its rotation name: the name
  // with the fifth character from the end of its file name replaced by "2" (kiv_comm.log ->
  // kiv_com2.log); when that character is "2" already or the file name is shorter, a "2" goes
  // in before its last four characters (kiv_com2.log -> kiv_com22.log, a.lg -> 2a.lg), so the
  // rotation name always differs from the log's. A failed open leaves the logger silent.
  KIV_EXPORT void open(const char* pcFName, bool fClear);
  // Closes the stream unless it is standard output; the logger is silent afterwards.
  KIV_EXPORT void close();

  // One line when lvl >= the logger's level (see the format above), stamped once the lock
  // file is held, so that the lines of a shared log follow each other in time.
  // Logging never holds up its caller for long:
  //  - a lock file whose text cannot be written for lack of space is a lock held all the
  //    same; the emergency log notes it once ("Lock '<lock file>' held without its process
  //    id: <reason>");
  //  - a lock file that cannot be made or written for a reason another moment will not clear
  //    (no space, no access, a read-only file system, ...) is retried for at most a second
  //    (the lock wait when shorter); the line then goes out without the lock, the emergency
  //    log notes once "Can`t lock '<lock file>' - skip block log: <reason>", and later lines
  //    try the lock once only until it can be had again;
  //  - other failures (short of descriptors or memory) are retried for the lock wait (60 s;
  //    waiting for another writer does not count), then "Can`t lock '<lock file>' - skip
  //    block log" is noted and the line goes out anyway;
  //  - a line that cannot be written is noted once: "Can`t write log '<file>': <reason>".
  KIV_EXPORT void Write(int lvl, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // One line: msg followed by iLen bytes of pcData, as they are or (fBinary) each as two
  // upper-case hexadecimal digits. Nothing when iLen <= 0 or pcData is nullptr.
  KIV_EXPORT void Data(int lvl, const char* msg, const char* pcData, int iLen, bool fBinary);

  KIV_EXPORT void SetLevel(int lvl);
  KIV_EXPORT int GetLevel() const;
  // True when a line of level lvl would be written: the cheap test in front of every call.
  bool Enabled(int lvl) const {
    return poOut != nullptr && lvl >= iLvl.load(std::memory_order_relaxed);
  }
  // How long Write (default 60000 ms) and open (default 1000 ms) retry a lock file that
  // cannot be created or written before they go on without it.
  void SetLockWaits(unsigned long ulWriteMs, unsigned long ulOpenMs) {
    ulLockWaitMs = ulWriteMs;
    ulOpenLockWaitMs = ulOpenMs;
  }
  // The size limit checked by open (cash-desk flavour).
  void SetMaxSize(unsigned long ulBytes) { ulMSize = ulBytes; }
  unsigned long GetMaxSize() const { return ulMSize; }

  // True when pvSelf is a live logger; otherwise writes "Addr %p - is not (SLogger*)" to the
  // emergency log and returns false. id is not used.
  KIV_EXPORT static bool ItIsMe(void* pvSelf, int id);
  // Sets KIV_L_LEVEL to the one letter cLevel in this process's environment, so that the
  // processes it starts inherit it. Not thread-safe against concurrent getenv (setenv).
  KIV_EXPORT static void PutGlobLogLevel(char cLevel);
  // The first character of KIV_L_LEVEL, or 'M' when unset.
  KIV_EXPORT static char GetGlobLogLevel();
  // For a live logger: clears LogPL, then applies the level letter: 'L' 200, 'H' 100,
  // 'P' 100 and LogPL, anything else 150.
  KIV_EXPORT static void SetGlobLogLevel(SLogger* poSLog);
  // Appends one line (time stamp, " {%08X} : ", the text, CR LF) to pccFName, or to
  // "kiv_expt.log" in the working directory when it is nullptr, without a lock. True when the
  // line was written and the file closed without error.
  KIV_EXPORT static bool AppendToFLog(const char* pccFName, const char* fmt, ...)
      __attribute__((format(printf, 2, 3)));

  bool LogPL = false;  // print lines are to be logged (level letter 'P')

 private:
  void WriteLine(int lvl, const char* text, size_t len);
  // Takes the line's lock file as Write describes; true when it is held.
  bool TakeLineLock();
  void RotateIfTooBig(const std::string& name);

  void* pvSelfForCheck = nullptr;
  FILE* poOut = nullptr;
  std::atomic<int> iLvl{0};
  bool fStdOut = false;
  std::string oFLockN;
  unsigned long ulMSize = 15728640;
  unsigned long ulLockWaitMs = 60000;
  unsigned long ulOpenLockWaitMs = 1000;
  // The faults noted once in the emergency log, as errno values (0: none now): a lock file
  // that cannot be had, one held without its text, a line that cannot be written.
  std::atomic<int> iLockFault{0};
  std::atomic<int> iTextFault{0};
  std::atomic<int> iWriteFault{0};
};

// The global logger of the process; nullptr only while the process starts or ends.
extern SLogger* poGSLog;

// Logs one line through the global logger when its level lets it through.
#define KIV_LOG(lvl, ...)                                                          \
  do {                                                                             \
    if (poGSLog != nullptr && poGSLog->Enabled(lvl) && SLogger::ItIsMe(poGSLog, 0)) \
      poGSLog->Write((lvl), __VA_ARGS__);                                          \
  } while (0)
