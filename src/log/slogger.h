// SLogger: the log of every process of the system.
//
// Each deliverable owns one global logger, poGSLog, created before main (or when the library
// is loaded) and deleted at exit (or unload). The global logger reads <home>veltamgl.cfg,
// where home is the parent of the deliverable's own directory; without that file it opens
// nothing and stays silent for the life of the process.
//
// The logger is made of parts, each with its own header:
//   line_format.h   the line's bytes (stamp, writer, escaped text, CR LF) and the emergency
//                   log's line;
//   log_output.h    where lines go (a named file or FIFO, standard output of each kind), the
//                   descriptor the log keeps and takes again, what a child is given, a line's
//                   write;
//   log_identity.h  what tells the log's descriptor from the program's (its object, its mark);
//   stall_policy.h  when a line waits and for how long, stalls begun, ended, handed on, shared
//                   and noted, the span without waits;
//   stall_record.h  the word about a stalled output that writers leave in the lock file;
//   rotation.h      the name a log grown too big is renamed to.
// This class puts them together: each line takes the lock file "<log file>.lck" (see
// units/files/flock.h) with a descriptor of its own and is written and flushed at once, so
// several threads and processes can share one log and every line stays whole.
//
// Fork: a child forked while another thread logs never hangs on a lock of the log: every
// mutex of the logger (and of the lock files' table) is a ForkMutex (units/base/fork_mutex.h),
// all of them looked after by one set of fork handlers under one bound. A lock file that
// another thread held at the fork is another writer's for the child, waited for as Write says.
//
// Flavours. The same source builds two libraries, which differ only in open() and in what a
// terminal may do to a line:
//   kiv_log        the cash-desk library's flavour (and the default for tests): open()
//                  rotates a log file that has grown past the size limit; a line goes to a
//                  terminal as the program's own output does (a desk in the background of its
//                  terminal may be stopped by it under TOSTOP, as by its own output).
//   kiv_log_proxy  kiv_vm's flavour: an OBJECT library, never rotates; a terminal it logs to,
//                  whatever LOGFILE names it, never stops it (it runs in a process group of its
//                  own). Linked directly, its objects define every logger symbol, so a kiv_log
//                  archive pulled in through other modules contributes nothing and the two
//                  never clash.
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

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "log/log_output.h"
#include "log/stall_policy.h"
#include "log/stall_record.h"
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
  // opened (a LOGFILE in a directory that does not exist, say, or "stdout" while standard
  // output is closed: "standard output is closed", or open for reading only: "standard output
  // is not open for writing") leaves the logger silent and is noted in the emergency log with
  // the section, key and value. Without a veltamgl.cfg that loads the logger is silent too;
  // one refused for not being a regular file (a FIFO, a directory: units/ini/ini_load.h) is
  // noted in the emergency log by the cash-desk flavour ("[GSLog] <path> cannot be read
  // (<reason>): nothing is logged"), while kiv_vm notes it itself when it reads the file
  // again.
  KIV_EXPORT SLogger();
  // A named logger (the test driver's): "stdout" writes to standard output with the lock file
  // "stdout.lck"; fClear truncates the file, else lines are appended. Level 0, size limit
  // 15 MiB. A file that cannot be opened leaves the logger silent.
  KIV_EXPORT SLogger(const char* pcFName, bool fClear);
  KIV_EXPORT ~SLogger();
  SLogger(const SLogger&) = delete;
  SLogger& operator=(const SLogger&) = delete;

  // Closes what is open, then opens pcFName ("stdout" for standard output; see log_output.h
  // for what each kind of output gets and how the log tells its descriptor from the
  // program's). A relative name is taken against the working directory of this call, for
  // good: the log (opened again) and its lock file stay there when the program changes its
  // directory. The cash-desk flavour first renames a file larger than the size limit to its
  // rotation name (rotation.h). The size check runs under the lock file; when that is not had
  // within the open's lock wait (1000 ms) the check is skipped and the emergency log says why
  // ("Can`t lock '<lock file>' - skip log checksize", with ": held by another process for <n>
  // ms" when another writer held it): such a holder counts as a stalled one for the lines that
  // follow (see Write). A failed open leaves the logger silent. No open waits for another
  // process: a FIFO in the log's place without a reader fails it at once.
  KIV_EXPORT void open(const char* pcFName, bool fClear);
  // Writes the lines a span still keeps, then closes the log's descriptor while it is still the
  // log's (on standard output, the log's own: the program's standard output stays open); the
  // logger is silent afterwards. A stall this process noted that still lasts is noted (see
  // Write).
  KIV_EXPORT void close();

  // One line when lvl >= the logger's level (see line_format.h), stamped once the lock file
  // is held, so that the lines of a shared log follow each other in time. Logging never holds
  // up its caller for long (stall_policy.h has the whole policy):
  //  - a line waits for the lock file and for room in its output kHeldLockWaitMs in all. A
  //    lock file held longer than that (and a moment) by another writer is a stopped holder,
  //    told by the lock file's time, so no line of any process waits for it beyond that;
  //  - a line that does not get the lock by then is not written (written without the lock it
  //    could tear the holder's line in two) and the emergency log says so, with the line's
  //    level and its leading "[tag]" when its format begins with one: "Can`t lock '<lock
  //    file>' - skip block log: held by another process for <n> ms; line not logged: level
  //    <l> [tag]". Until a line gets the lock again, later lines try it once, give up at once
  //    and are only counted (nor do they wait for room, see below); then the count is noted:
  //    "Lock '<lock file>' free again after <n> ms; lines not logged: <k>" (at close, when it
  //    was not seen free: "Lock '<lock file>' still held at close after <n> ms; lines not
  //    logged: <k>");
  //  - a lock file that cannot be opened or locked for want of descriptors, memory or locks
  //    is a stall the same way: "Can`t lock '<lock file>' - skip block log: <reason> for <n>
  //    ms; line not logged: level <l> [tag]", then "Lock '<lock file>' had again after <n> ms;
  //    lines not logged: <k>" (at close: "Lock '<lock file>' still not had at close after <n>
  //    ms; lines not logged: <k>"). Such a stall is this process's own: it is not handed on;
  //  - a lock file whose text cannot be written for lack of space is a lock held all the
  //    same; the emergency log notes it once ("Lock '<lock file>' held without its process
  //    id: <reason>");
  //  - a lock file that cannot be made or written for a reason another moment will not clear
  //    (no space, no access, a read-only file system, ...) is retried for at most a second
  //    (the lock wait when shorter); the line then goes out without the lock, the emergency
  //    log notes once "Can`t lock '<lock file>' - skip block log: <reason>", and later lines
  //    try the lock once only until it can be had again;
  //  - a log that is a FIFO, or standard output that is a pipe, socket or terminal: a line
  //    waits for room, so that a collector that keeps up loses no line, within the same
  //    bound. A line that does not fit by then is left out (a part that went stays, and the
  //    next line written begins with CR LF) and the emergency log notes it: "Can`t write log
  //    '<file>': no room for <n> ms; line not logged: level <l> [tag]". Until a line at least
  //    as long goes through (or the pipe has room for one) the later lines try once without
  //    waiting, for room as for the lock file, and are only counted; then "Log '<file>'
  //    written again after <n> ms; lines not logged: <k>" (at close: "Log '<file>' still full
  //    at close after <n> ms; lines not logged: <k>"). The stall is left in the lock file for
  //    the log's other writers (stall_record.h): they neither wait for it again nor note it,
  //    and the count is theirs together;
  //  - no write raises SIGPIPE, whatever the process does with the signal: a reader gone
  //    fails the line with EPIPE ("Broken pipe") as below, and a new reader of a FIFO gets
  //    the lines from then on;
  //  - a line that cannot be written is noted once: "Can`t write log '<file>': <reason>".
  KIV_EXPORT void Write(int lvl, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // One line: msg followed by iLen bytes of pcData, as they are or (fBinary) each as two
  // upper-case hexadecimal digits. Nothing when iLen <= 0 or pcData is nullptr.
  KIV_EXPORT void Data(int lvl, const char* msg, const char* pcData, int iLen, bool fBinary);

  KIV_EXPORT void SetLevel(int lvl);
  KIV_EXPORT int GetLevel() const;
  // True when a line of level lvl would be written: the cheap test in front of every call.
  bool Enabled(int lvl) const {
    return oOut.IsOpen() && lvl >= iLvl.load(std::memory_order_relaxed);
  }
  // How long a line waits for the lock file and for room in all. A writer holds the lock only
  // while one line goes out (well under a millisecond, a few on a loaded machine), so a hold
  // of seconds means its process is stopped or hung: the logs of every till that shares the
  // file must not wait for that, and a few seconds keep a legitimately slow writer (a loaded
  // machine, a slow disk) far from the bound.
  static constexpr unsigned long kHeldLockWaitMs = kiv_log::StallPolicy::kLineMs;
  // A stretch of the program in which no line of the logger waits: while at least one span
  // is open on it, a line tries the lock file and its output once; one that cannot be written
  // at once is kept (with its stamp), and so is every later line of the span, whatever thread
  // writes it, so that their order holds. When the last span closes, the kept lines are
  // written in order, within the normal bound. A miss inside a span begins no stall. kiv_vm
  // opens one from the receipt of a terminal's message until the message is with the cash
  // desk, so that an answer the terminal counts as delivered never waits on a stopped log
  // inside the proxy, and no line is lost for a holder that was only slow. Open and Close may
  // be called any number of times; the destructor closes. The logger must outlive an open
  // span. Threads: a span belongs to the thread that made it; spans on one logger may be
  // opened on any threads at once.
  class NoWaitSpan {
   public:
    NoWaitSpan() = default;
    ~NoWaitSpan() { Close(); }
    NoWaitSpan(const NoWaitSpan&) = delete;
    NoWaitSpan& operator=(const NoWaitSpan&) = delete;
    // Opens the span on poLog (nothing for nullptr, or when it is open already).
    void Open(SLogger* poLog);
    // Closes it; the last span of its logger writes the lines kept meanwhile.
    void Close();
    bool IsOpen() const { return poLog_ != nullptr; }

   private:
    SLogger* poLog_ = nullptr;
  };
  // How long a lock file that cannot be had is retried at most (default 60000 ms: a line's
  // bound is shorter) before a line goes on without it (a lasting fault, at most a second) or
  // is left out (for want of resources), and how long open waits for it (default 1000 ms);
  // ulHeldMs: a line's bound.
  void SetLockWaits(unsigned long ulWriteMs, unsigned long ulOpenMs,
                    unsigned long ulHeldMs = kHeldLockWaitMs) {
    ulOpenLockWaitMs = ulOpenMs;
    oStall.SetWaits(ulHeldMs, ulWriteMs);
  }
  // The stall of the log known now, as a process this one starts is to be told of it: a
  // holder of the lock file ("lock") or an output without room ("output"); nullptr when none
  // (or only one of this process's own resources). Thread-safe, as Write.
  const char* Stalled() { return oStall.Known(); }
  // The environment variable ("<name>=lock" or "=output", as Stalled says) through which the
  // cash desk's library tells a kiv_vm it starts that its log is stalled: kiv_vm's global
  // logger (the same output, the same lock file) then begins with that stall, its lines not
  // waiting, until one of them goes through, and notes nothing of it (the library has). It
  // takes the variable out of its environment.
  static constexpr const char kStalledEnv[] = "KIV_LOG_STALLED";
  // For a log on standard output: the descriptor its lines go through, which a process this
  // one starts is to get as its standard output in place of descriptor 1 (the program may have
  // closed that and opened something else). Checked as before a line, so it is the log's own
  // (taken again, if need be); -1 when there is no log (standard output closed at open, a log
  // that has ended). false when the log is not on standard output: a child then keeps the
  // program's. Thread-safe, as Write.
  bool StdoutForChild(int* piFd) { return oOut.StdoutForChild(piFd); }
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
  // "kiv_expt.log" in the working directory when it is nullptr, without a lock; its open never
  // waits (a FIFO there fails it). True when the line was written and the file closed without
  // error.
  KIV_EXPORT static bool AppendToFLog(const char* pccFName, const char* fmt, ...)
      __attribute__((format(printf, 2, 3)));

  bool LogPL = false;  // print lines are to be logged (level letter 'P')

 private:
  // What a take of the lock file came to.
  enum class LockTake { kHeld, kWithout, kLeftOut, kKeep };

  // pccTagFrom: the line's format (or Data's leading text), for the tag of a missing line.
  void WriteLine(int lvl, const char* pccTagFrom, const char* text, size_t len);
  // One line through the lock and the output: oBody is its writer, text and CR LF; oStamp its
  // stamp when it has one already (a kept line), else it is stamped once the lock is held.
  void Emit(int lvl, const char* pccTagFrom, const std::string& oStamp, const std::string& oBody);
  // Takes the line's lock file as the policy says; *poExtra: the word the lock file held.
  LockTake TakeLineLock(const kiv_log::StallPolicy::Line& oLine, std::string* poExtra,
                        kiv_log::StallNotes* poNotes);
  // Under the lock: the word other writers left in the lock file (oExtra), whose record of the
  // output oOutput, if any, the policy takes; the records of every output.
  std::vector<kiv_log::OutputStallRecord> TakeWord(const std::string& oExtra,
                                                   const kiv_log::ObjectId& oOutput);
  // Lets the lock go, leaving in it the word for the other writers: *poWord, with this
  // output's record as the policy has it now.
  void LeaveWord(std::vector<kiv_log::OutputStallRecord>* poWord,
                 const kiv_log::ObjectId& oOutput);
  // Writes the line (oStamp, or a stamp made now, and oBody) through iOut, the output oId,
  // within what the policy allows, and tells the policy what came of it. The stamp when the
  // line is to be kept for after the span; "" otherwise.
  std::string WriteOut(const kiv_log::StallPolicy::Line& oLine, const std::string& oStamp,
                       const std::string& oBody, int iOut, const kiv_log::ObjectId& oId,
                       kiv_log::StallNotes* poNotes);
  // Keeps a line for after the span.
  void KeepLine(const kiv_log::StallPolicy::Line& oLine, const std::string& oStamp,
                const std::string& oBody, kiv_log::StallNotes* poNotes);
  void WriteKept(std::vector<kiv_log::KeptLine>&& oKept);
  void WriteNotes(const kiv_log::StallNotes& oNotes);
  // How long another writer has held the lock file (-1: it is gone).
  long long HeldFor() const;
  // kiv_vm: begins with the stall its starter told of (kStalledEnv; oKind its value).
  void TakeOverStall(const std::string& oKind);
  void RotateIfTooBig(const std::string& name);

  void* pvSelfForCheck = nullptr;
  kiv_log::LogOutput oOut;
  kiv_log::StallPolicy oStall;
  std::atomic<int> iLvl{0};
  std::string oFName;
  std::string oFLockN;       // as notes name it
  std::string oLockPath;     // the lock file's path, beside the log's as first opened
  unsigned long ulMSize = 15728640;
  unsigned long ulOpenLockWaitMs = 1000;
  // The faults noted once in the emergency log, as errno values (0: none now): a lock file
  // held without its text, a line that cannot be written.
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
