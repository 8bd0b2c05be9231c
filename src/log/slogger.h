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
// stays whole: each line takes the lock file with a descriptor of its own. Two mutexes of the
// logger's own are held only for moments, never across a wait: one while a line checks the
// log's descriptor (and opens the log again), one for the record of a stall.
//
// Fork: a child forked while another thread logs never hangs on a lock of the log. Fork
// handlers take the mutexes of every live logger (and the logger's lock of the local time)
// before the fork, waiting for them at most kHeldLockWaitMs in all, and let them go on both
// sides; one not had by then is made new in the child. A lock file that another thread held
// at the fork is another writer's for the child, waited for as Write says.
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

#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "units/base/export.h"
#include "units/base/fork_mutex.h"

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
  // output is closed: "standard output is closed") leaves the logger silent and is noted in the
  // emergency log with the section, key and value. Without a veltamgl.cfg that
  // loads the logger is silent too; one refused for not being a regular file (a FIFO, a
  // directory: units/ini/ini_load.h) is noted in the emergency log by the cash-desk flavour
  // ("[GSLog] <path> cannot be read (<reason>): nothing is logged"), while kiv_vm notes it
  // itself when it reads the file again.
  KIV_EXPORT SLogger();
  // A named logger (the test driver's): "stdout" writes to standard output with the lock file
  // "stdout.lck"; fClear truncates the file, else lines are appended. Level 0, size limit
  // 15 MiB. A file that cannot be opened leaves the logger silent.
  KIV_EXPORT SLogger(const char* pcFName, bool fClear);
  KIV_EXPORT ~SLogger();
  SLogger(const SLogger&) = delete;
  SLogger& operator=(const SLogger&) = delete;

  // Closes what is open, then opens pcFName ("stdout" for standard output). A relative name
  // is taken against the working directory of this call, for good: the log (opened again, see
  // below) and its lock file stay there when the program changes its directory. The cash-desk
  // flavour first renames a file larger than the size limit to its rotation name: the name
  // with the fifth character from the end of its file name replaced by "2" (kiv_comm.log ->
  // kiv_com2.log); when that character is "2" already or the file name is shorter, a "2" goes
  // in before its last four characters (kiv_com2.log -> kiv_com22.log, a.lg -> 2a.lg), so the
  // rotation name always differs from the log's. The size check runs under the lock file;
  // when that is not had within the open's lock wait (1000 ms) the check is skipped and the
  // emergency log says why ("Can`t lock '<lock file>' - skip log checksize", with ": held by
  // another process for <n> ms" when another writer held it): such a holder counts as a
  // stalled one for the lines that follow (see Write). A failed open leaves the logger
  // silent. No open waits for another process: a FIFO in the log's place without a reader
  // fails it at once.
  // Standard output ("stdout") is written only through a descriptor the log takes here, never
  // through descriptor 1, which the program may close and use again: a duplicate of it, or for
  // a pipe or a terminal an open file description of the log's own, non-blocking (the
  // program's descriptor keeps its flags). Closed standard output means no log (errno EBADF),
  // and so does a terminal that cannot be opened again (another user's, or no /proc): a
  // blocking description of it could hold a line for as long as its output is stopped. The
  // program's own buffered output (stdio) goes out before a line only while descriptor 1 is
  // still the regular file the log opened, where that can neither raise SIGPIPE nor wait for
  // a reader, so that the lines stay in order with it; anywhere else (a pipe, a FIFO, a
  // socket, a terminal, a device, or a file the program has put in its place) it is left to
  // the program. A socket is sent to without waiting; a pipe that cannot be opened again and
  // a device are written without a write that waits (units/files/nowait_write.h), so that
  // every kind keeps the bound Write describes.
  // The log's descriptor is the program's to close, and the program may put a descriptor of
  // the same object on its number (dup(1), its terminal or the log file opened by name, a new
  // file that got the log file's freed inode number). Before each line, again after any wait
  // for room, and before handing it to a child (StdoutForChild), the log checks that the
  // number is still the descriptor it made itself, by what the log set on it (see MarkKind:
  // the owner of a description of its own, or close-on-exec on the program's description it
  // shares) and the object it names (device, inode and, where the file system keeps one, the
  // file's birth time); a write that fails with EBADF (the number open for reading) counts as
  // a failed check, and the line goes once more. It never writes into, hands on or closes a
  // descriptor it cannot be sure of. A log with a name is then opened again at the path it
  // was first opened at, as here but without rotation; standard output is taken again only
  // while descriptor 1 still names the object the log opened. Otherwise the log is silent
  // from then on. A descriptor of the log's own given up in doubt stays open: one for each
  // such change. Left alone: a close-on-exec duplicate that the program makes of a standard
  // output the log shares a description with cannot be told from the log's own. The emergency log
  // notes the first descriptor lost ("Log '<file>': descriptor <n> is no longer the log's;
  // opened again as <m>", "...; took standard output again as <m>") and a log that ends so
  // ("Log '<file>': descriptor <n> is no longer the log's; <why>: nothing is logged").
  // Terminal: kiv_vm's flavour writes its lines with SIGTTOU blocked, so that the desk's
  // terminal never stops it (it runs in a process group of its own, a background one of that
  // terminal) under TOSTOP; the cash-desk flavour writes as the program's own output does, so
  // a desk in the background of its terminal may be stopped by a line as by its own output.
  KIV_EXPORT void open(const char* pcFName, bool fClear);
  // Closes the log's descriptor while it is still the log's (on standard output, the log's
  // own: the program's standard output stays open); the logger is silent afterwards. Lines
  // left out for a holder or a reader that was not seen to let go are noted (see Write).
  KIV_EXPORT void close();

  // One line when lvl >= the logger's level (see the format above), stamped once the lock
  // file is held, so that the lines of a shared log follow each other in time.
  // Logging never holds up its caller for long:
  //  - a lock file another writer holds is waited for at most kHeldLockWaitMs. A line that
  //    does not get it by then is not written (written without the lock it could tear the
  //    holder's line in two) and the emergency log says so, with the line's level and its
  //    leading "[tag]" when its format begins with one: "Can`t lock '<lock file>' - skip
  //    block log: held by another process for <n> ms; line not logged: level <l> [tag]".
  //    Until a line gets the lock again, later lines try it once, give up at once and are
  //    only counted (nor do they wait for room, see below); then the count is noted:
  //    "Lock '<lock file>' free again after <n> ms; lines not logged: <k>" (at close, when it
  //    was not seen free: "Lock '<lock file>' still held at close after <n> ms; lines not
  //    logged: <k>");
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
  //  - a log that is a FIFO, or standard output that is a pipe or socket: a line waits for
  //    room, so that a collector slower than the writers loses no line, but at most
  //    kHeldLockWaitMs (the bound the lock wait has). A line that does not fit by then is left out (a part that
  //    went stays, and the next line written begins with CR LF) and the emergency log notes
  //    it: "Can`t write log '<file>': no room for <n> ms; line not logged: level <l> [tag]".
  //    Until a line goes through again the later lines try once without waiting, for room as
  //    for the lock file, and are only counted; then
  //    "Log '<file>' written again after <n> ms; lines not logged: <k>"
  //    (at close: "Log '<file>' still full at close after <n> ms; lines not logged: <k>");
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
    return iOutFd.load(std::memory_order_relaxed) >= 0 &&
           lvl >= iLvl.load(std::memory_order_relaxed);
  }
  // How long a line waits for the lock file while another writer holds it. A writer holds
  // it only while one line goes out (well under a millisecond, a few on a loaded machine), so
  // a hold of seconds means its process is stopped or hung: the logs of every till that
  // shares the file must not wait for that, and a few seconds keep a legitimately slow writer
  // (a loaded machine, a slow disk) far from the bound.
  static constexpr unsigned long kHeldLockWaitMs = 3000;
  // How long a line waits for the lock file or for room while a NoWaitSpan is open (and no
  // stall is known; then it does not wait at all): enough for a writer that is running, far
  // below anything a stopped holder or reader would cost.
  static constexpr unsigned long kBriefWaitMs = 50;
  // A stretch of the program in which no line of the logger waits: while at least one span
  // is open on it, a line waits for the lock file and for room at most kBriefWaitMs, and one
  // that cannot go by then is left out and noted as a stall (see Write), whatever thread
  // writes it. kiv_vm opens one from the receipt of a terminal's message until the message is
  // with the cash desk, so that an answer the terminal counts as delivered never waits on a
  // stopped log inside the proxy. Open and Close may be called any number of times; the
  // destructor closes. The logger must outlive an open span. Threads: a span belongs to the
  // thread that made it; spans on one logger may be opened on any threads at once.
  class NoWaitSpan {
   public:
    NoWaitSpan() = default;
    ~NoWaitSpan() { Close(); }
    NoWaitSpan(const NoWaitSpan&) = delete;
    NoWaitSpan& operator=(const NoWaitSpan&) = delete;
    // Opens the span on poLog (nothing for nullptr, or when it is open already).
    void Open(SLogger* poLog);
    void Close();
    bool IsOpen() const { return poLog_ != nullptr; }

   private:
    SLogger* poLog_ = nullptr;
  };
  // How long Write (default 60000 ms) and open (default 1000 ms) retry a lock file that
  // cannot be created or written before they go on without it; open waits no longer than
  // that for another writer either; ulHeldMs: how long Write waits for another writer.
  void SetLockWaits(unsigned long ulWriteMs, unsigned long ulOpenMs,
                    unsigned long ulHeldMs = kHeldLockWaitMs) {
    ulLockWaitMs = ulWriteMs;
    ulOpenLockWaitMs = ulOpenMs;
    ulHeldLockWaitMs = ulHeldMs;
  }
  // The stall of the log known now: a holder of the lock file ("lock") or a reader ("output")
  // that let a line wait in vain, until a line goes through again; nullptr when none.
  // Thread-safe, as Write.
  const char* Stalled();
  // The environment variable ("<name>=lock" or "=output", as Stalled says) through which the
  // cash desk's library tells a kiv_vm it starts that its log is stalled: kiv_vm's global
  // logger (the same output, the same lock file) then begins with that stall, its lines not
  // waiting until one goes through, instead of finding it out with a wait of its own; the
  // emergency log notes it ("Log '<file>': <the lock held|no room> in the process that started
  // this one; lines do not wait until one goes through"). It takes the variable out of its
  // environment.
  static constexpr const char kStalledEnv[] = "KIV_LOG_STALLED";
  // For a log on standard output: the descriptor its lines go through, which a process this
  // one starts is to get as its standard output in place of descriptor 1 (the program may have
  // closed that and opened something else). Checked as before a line, so it is the log's own
  // (taken again, if need be); -1 when there is no log (standard output closed at open, a log
  // that has ended). false when the log is not on standard output: a child then keeps the
  // program's. Thread-safe, as Write.
  bool StdoutForChild(int* piFd);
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
  enum class LockTake {
    kHeld,     // the lock is held
    kWithout,  // not had for a failure of the lock file itself: the line goes out without it
    kStalled,  // another writer has held it too long: the line is left out
  };
  // Another writer holding the lock file past the wait: lines give up at once until one has
  // the lock again, whoever holds it meanwhile. Guarded by oStallMutex, which is never held
  // across a wait.
  struct LockStall {
    bool fOn = false;
    long long llSince = 0;         // MonotonicMs when the wait that ran out began
    unsigned long ulMissed = 0;    // lines left out since
    void Begin(long long llFrom, unsigned long ulMissedNow) {
      fOn = true;
      llSince = llFrom;
      ulMissed = ulMissedNow;
    }
  };

  // What became of a line's write.
  enum class LineWrite {
    kWritten,  // all of it
    kNoRoom,   // the reader left no room for it in time (part of it may have gone)
    kFailed,   // an error (*piErr), part of it may have gone
    kLost,     // the log ended while the line waited for room (noted)
  };

  // The object a descriptor names: device, inode number and, where the file system keeps one,
  // the birth time, so that a new file that got a freed inode number is another object.
  struct ObjectId {
    unsigned long long ullDev = 0;
    unsigned long long ullIno = 0;
    long long llBirthSec = 0;
    unsigned uBirthNsec = 0;
    bool fBirth = false;
    bool operator==(const ObjectId& o) const {
      return ullDev == o.ullDev && ullIno == o.ullIno && fBirth == o.fBirth &&
             llBirthSec == o.llBirthSec && uBirthNsec == o.uBirthNsec;
    }
  };
  // The object fd names now; false when it names none (closed) or it cannot be told.
  static bool ObjectOf(int fd, ObjectId* poId);
  // How a line tells the log's descriptor from a descriptor of the program's that names the
  // same object (dup, an open by name): by what the log set on it, which the program's lack.
  enum class MarkKind : unsigned char {
    // An open file description of the log's alone (a named log, a pipe or terminal opened
    // again): its owner (F_SETOWN_EX, no signal goes to it without O_ASYNC), a thread of this
    // process at the open, which no program sets on its own descriptions.
    kOwner,
    // The program's description, shared (standard output a file, a socket, a device, another
    // user's pipe): the log's descriptor of it alone is close-on-exec; dup() makes none so.
    kCloexec,
    // A description of the log's alone whose owner could not be set: close-on-exec and the
    // access mode, O_APPEND and O_NONBLOCK as the log left them.
    kFlags,
  };
  // A descriptor as the log made it, and the object it names.
  struct OwnMark {
    ObjectId oObject;
    MarkKind oKind = MarkKind::kCloexec;
    int iStatus = 0;      // kFlags
    int iOwnerType = 0;   // kOwner
    int iOwner = 0;
  };
  // Marks fd, a descriptor the log has just made (fOwnDescription: of a description no one
  // else has), and gives its mark; false when it cannot be told (closed, not close-on-exec).
  static bool MakeMark(int fd, bool fOwnDescription, OwnMark* poMark);
  // True when fd has oMark: two system calls for kOwner and kCloexec.
  static bool HasMark(int fd, const OwnMark& oMark);
  // Under oFdMutex: fd is the descriptor the log made (it has the log's mark).
  bool IsOwn(int fd) const { return HasMark(fd, oOutMark); }
  // A write through fd failed as through no descriptor the log made (EBADF: the program put a
  // descriptor open for reading on its number): the log's descriptor now, checked (and taken
  // again, see Recover); -1: no log.
  int AfterBadDescriptor(int fd);
  // True when fd names the object oId.
  static bool Names(int fd, const ObjectId& oId) {
    ObjectId oNow;
    return ObjectOf(fd, &oNow) && oNow == oId;
  }

  // The named log, opened for writing as open describes (without rotation): the descriptor,
  // above the standard three, or -1 with errno.
  static int OpenNamed(const std::string& name, bool fClear);
  // Makes fd, a named log just opened, the log's descriptor (its mark, and whether its reader
  // may go away); false with errno when it cannot be told (fd closed then).
  bool AdoptNamed(int fd);
  // standard output as the log (open("stdout")).
  void OpenStdout();
  // A descriptor of standard output the way OpenStdout chose for it: a description of the
  // log's own (fOwnDescription), else a duplicate; -1 with errno.
  int TakeStdout() const;
  // The log's descriptor, checked to be the one the log made (*poId, when given: the object it
  // names); when it is not, the log is opened again or ends (Recover). -1: no log.
  int LiveFd(ObjectId* poId);
  // Under oFdMutex: iLost, the log's number, is not the descriptor the log made. Opens the log
  // again (at its first path; standard output only while descriptor 1 still names the log's
  // object) or ends it, noting either; the new descriptor, or -1.
  int Recover(int iLost);
  // pccTagFrom: the line's format (or Data's leading text), for the tag of a missing line.
  void WriteLine(int lvl, const char* pccTagFrom, const char* text, size_t len);
  // Writes the line to fd, waiting for room until llDeadline (ms of the monotonic clock),
  // after the program's buffered output when fFlush; *plSent: the bytes that went. After a
  // wait the descriptor is checked again (LiveFd), and the rest goes where that leads.
  LineWrite PutLine(int fd, const std::string& line, long long llDeadline, bool fFlush,
                    size_t* plSent, int* piErr);
  // A line the reader left no room for: the first of a stall is noted (llWaitFrom: when its
  // wait began), later ones counted.
  void LineNotWritten(int lvl, const char* pccTagFrom, long long llWaitFrom);
  // Notes a stall of the log's reader, if any, and forgets it (pccHow: "written again" or
  // "still full at close").
  void EndWriteStall(const char* pccHow);
  // How long the next line may wait for the lock file and for room: the bound, kBriefWaitMs
  // in a NoWaitSpan, none while a stall is known.
  unsigned long LineWaitMs();
  // Takes the line's lock file as Write describes, waiting for another writer at most
  // ulHeldMs.
  LockTake TakeLineLock(unsigned long ulHeldMs, long long* pllStart);
  // Polls the lock file while another writer holds it, at most ulHeldMs from llStart (ms of
  // the monotonic clock); kStalled when that runs out (a lock stall begun) or a stall is known
  // (of the lock or of the reader: no wait, whoever holds it); kHeld when it was had (a lock
  // stall, if any, is over then); kWithout when taking it failed otherwise. *piWhy: the
  // reason tryflockr gave.
  LockTake PollLock(long long llStart, unsigned long ulHeldMs, int* piWhy);
  // True while a lock file (or anything) stands at name: a holder that has let go
  // meanwhile leaves no stall to begin.
  static bool LockFileThere(const std::string& name);
  // A line left out for a stalled holder: counted, and the first one of a stall noted
  // (llWaitFrom: when its own wait began); during a stall of the reader, counted with it.
  void LineMissed(int lvl, const char* pccTagFrom, long long llWaitFrom);
  // kiv_vm: begins with the stall its starter told of (kStalledEnv; oKind its value).
  void TakeOverStall(const std::string& oKind);
  // Under oStallMutex: when *poStall is on, hands it to *poEnded and clears it (true).
  bool TakeStall(LockStall* poStall, LockStall* poEnded);
  // Notes a stall's lines, if any, and forgets it (pccHow: "free again" or "still held").
  void EndStall(const char* pccHow);
  void RotateIfTooBig(const std::string& name);

  void* pvSelfForCheck = nullptr;
  // Where lines go; -1: silent. Another thread's line may change it (Recover), under
  // oFdMutex.
  std::atomic<int> iOutFd{-1};
  // The mark of iOutFd as the log made it. oFdMutex guards it and fLostNoted; it is held for
  // a check or a reopen, never across a wait.
  OwnMark oOutMark;
  ForkMutex oFdMutex;
  bool fLostNoted = false;   // a descriptor taken again was noted
  // How a line goes out (see open).
  enum class OutWay : unsigned char {
    kWrite,   // write(2): a file, or a description of the log's own (non-blocking)
    kSend,    // a socket: sends that neither wait nor raise SIGPIPE
    kNoWait,  // the program's blocking description: writes that never wait (WriteSome)
  };
  // Writes some of the bytes the way oWay says: the count, or -1 with errno (EAGAIN: no room).
  ssize_t WriteSome(int fd, const char* data, size_t len);

  bool fStdoutLog = false;   // the log is standard output (open("stdout"))
  bool fOwnDescription = false;  // through a description of the log's own (a pipe, terminal)
  bool fTerminal = false;    // standard output is a terminal
  // The program's buffered output goes first while descriptor 1 is the log's file.
  bool fFlushStdio = false;
  OutWay oWay = OutWay::kWrite;
  std::atomic<bool> fMayBreak{false};  // its reader may go away (SIGPIPE)
  std::string oNoLogWhy;     // why OpenStdout left the log silent, when not errno alone
  // The kernel can be told not to wait (kNoWait); false once it said it cannot.
  std::atomic<bool> fKernelNoWait{true};
  std::atomic<bool> fTorn{false};  // the last line written was cut short
  std::atomic<int> iLvl{0};
  std::string oFName;
  std::string oFLockN;       // as notes name it
  std::string oOpenPath;     // a named log's path as first opened (absolute when it could be)
  std::string oLockPath;     // the lock file's path, beside oOpenPath
  // Open NoWaitSpans.
  std::atomic<int> iNoWaitSpans{0};
  unsigned long ulMSize = 15728640;
  unsigned long ulLockWaitMs = 60000;
  unsigned long ulOpenLockWaitMs = 1000;
  unsigned long ulHeldLockWaitMs = kHeldLockWaitMs;
  ForkMutex oStallMutex;
  LockStall oStall;
  // The log's reader leaving no room past the bound (a FIFO whose collector has stopped
  // reading): lines try once, without a wait, until one goes through. oStallMutex guards it.
  LockStall oWriteStall;
  // The faults noted once in the emergency log, as errno values (0: none now): a lock file
  // that cannot be had, one held without its text, a line that cannot be written.
  std::atomic<int> iLockFault{0};
  std::atomic<int> iTextFault{0};
  std::atomic<int> iWriteFault{0};

  // Fork handlers (see the top of this file); registered with the first logger of the
  // process. Every logger is in a list of the live ones from its construction on.
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  void Enlist();
  void Delist();
  // Written by the forking thread only, between its handlers.
  bool fFdHeldAtFork = false;
  bool fStallHeldAtFork = false;
};

// The global logger of the process; nullptr only while the process starts or ends.
extern SLogger* poGSLog;

// Logs one line through the global logger when its level lets it through.
#define KIV_LOG(lvl, ...)                                                          \
  do {                                                                             \
    if (poGSLog != nullptr && poGSLog->Enabled(lvl) && SLogger::ItIsMe(poGSLog, 0)) \
      poGSLog->Write((lvl), __VA_ARGS__);                                          \
  } while (0)
