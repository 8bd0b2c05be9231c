// The stall policy of one logger: when a line waits, for how long, and what becomes of it when
// the log is stalled. It makes no system call: it is told the clock (ms of the monotonic clock,
// and of the wall clock where a time crosses processes) and the outcome of each try, and gives
// decisions and the notes to write (StallNote; the logger words them).
//
// A line waits for the log's lock file and then for room in its output, at most the line's
// bound (kLineMs, 3 s, unless SetWaits says otherwise) in all. The kinds of stall:
//  - held: another writer keeps the lock file. A writer keeps it for one line, so no longer
//    than that line's bound: a hold of more than kHeldAgeMs (the bound and a moment, told by
//    the lock file's time, which its holder's take sets) is a stopped holder, and every
//    process knows so at once, however long it has waited itself;
//  - resources: the lock file cannot be opened or locked for want of descriptors, memory or
//    locks (EMFILE, ENFILE, ENOMEM, ENOLCK, ENOBUFS, and the passing EAGAIN, EINTR, EBUSY):
//    retried within the line's bound;
//  - output: no room came for a line within its bound (a reader that stopped). It ends only
//    when a line at least as long as the one that waited goes through, or the output says it
//    has room for one: a short line that still fits into a last page ends nothing.
// A line that runs out of its wait begins the stall and is left out; a line begun while any
// stall is known waits for nothing (one try each for the lock and for room: its limits are
// fixed as it begins) and is left out and counted, until one goes through. A lock file that
// cannot be had for a reason that lasts (no space, no access, a read-only file system ...) is
// no stall: it is retried for at most kLastingMs (not at all by a line that waits for
// nothing), then the line goes out without it (noted once).
//
// Who notes what: a process notes the begin of a stall it met itself ("...Begun"), and the
// end (or, at close, that it lasted) of those it noted; a stall it was told of, by the process
// that started it (TakeOver) or by the lock file (Shared), it notes only when one of its own
// lines ends it (with what was left out: nothing noted when nothing was). A stall told by the
// starter holds, of either kind, until one of this process's lines goes through (for an
// output, once one of its lines found no room, one at least as long).
//
// An output stall is shared through the log's lock file (stall_record.h): a line that holds
// the lock takes the record of its output (SharedStall), so that a stall another process met
// costs this one no wait, and leaves its own (StallToLeave), with the lines left out counted
// in it. A record gone means another process's line ended the stall (and noted it): it is
// forgotten here, with the lines this process left out since it last read the record.
//
// The span: while one is open (from a terminal's message until it is with the desk, in
// kiv_vm), no line waits at all. A line that cannot be written at once (lock or room) is kept,
// with its stamp, and so is every later line of the span, so that their order holds; a miss
// inside the span begins no stall. When the last span closes, the kept lines are handed back
// to be written in their order, with the normal bound. A line that misses after its span has
// closed on another thread, with nothing kept, is written at once instead (Keep: kNow).
//
// Threads: every member may be called from any thread (one fork-safe mutex, held only inside
// a call).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "units/base/fork_mutex.h"

namespace kiv_log {

// A note the policy asks for; the logger words it.
struct StallNote {
  enum class Kind {
    kHeldBegun,        // a line left out: another writer holds the lock (llMs: how long)
    kResourcesBegun,   // a line left out: the lock file cannot be had (iErr)
    kOutputBegun,      // a line left out: no room (llMs: how long it waited)
    kHeldEnded,        // the lock is had again (llMs since the stall began, ullLines left out)
    kResourcesEnded,
    kOutputEnded,      // a line went through again
    kHeldAtClose,      // the stall lasted until close
    kResourcesAtClose,
    kOutputAtClose,
    kLasting,          // the lock file cannot be had for a lasting reason (iErr): lines go without
    kKeptTooMany,      // a span kept so many lines that this one is left out
  };
  Kind oKind;
  long long llMs = 0;
  unsigned long long ullLines = 0;
  int iErr = 0;
  int iLevel = 0;         // the line's, for the ...Begun kinds and kKeptTooMany
  std::string oTag;       // the line's leading "[tag]", likewise ("" when none)
};
using StallNotes = std::vector<StallNote>;

// A line of a span kept for after it, as it will be written (its stamp made when it came).
struct KeptLine {
  int iLevel = 0;
  std::string oTag;
  std::string oStamp;
  std::string oBody;
};

class StallPolicy {
 public:
  // The bound of a line.
  static constexpr unsigned long kLineMs = 3000;
  // A hold of the lock file longer than this is a stopped holder: the line's bound, and a
  // moment for its holder to let go.
  static constexpr unsigned long kHeldAgeMs = kLineMs + 500;
  // How long a lock file that cannot be had for a lasting reason is retried.
  static constexpr unsigned long kLastingMs = 1000;
  // What a span keeps at most.
  static constexpr size_t kMaxKeptLines = 10000;
  static constexpr size_t kMaxKeptBytes = 8u << 20;

  // What a line may do, fixed as it begins.
  struct Line {
    long long llStart = 0;
    unsigned long ulWaitMs = 0;  // for the lock and for room together
    bool fSpan = false;          // inside a span: waits for nothing, kept on a miss
    bool fKeep = false;          // kept at once: earlier lines of the span are kept
    bool fOpen = false;          // the size check of an open, not a line
    int iLevel = 0;
    const char* pccTagFrom = nullptr;  // its format, for the tag of a note
  };
  // What to do after a try of the lock file.
  enum class LockStep {
    kPoll,     // try again after a pause
    kGiveUp,   // the line is left out (counted, noted as asked)
    kKeep,     // the line is kept for after the span
    kWithout,  // the line goes out without the lock
  };
  // What became of a line that found no room.
  enum class RoomStep { kLeftOut, kKeep };

  // ulLineMs: the bound of a line (and the age of a hold past which its holder is stopped, a
  // moment later); ulWithoutMs: how long a lock file that cannot be had is retried before the
  // line goes without it (lasting) or is left out (resources), at most.
  explicit StallPolicy(unsigned long ulLineMs = kLineMs, unsigned long ulWithoutMs = 60000);
  void SetWaits(unsigned long ulLineMs, unsigned long ulWithoutMs);

  Line Begin(long long llNow, int iLevel, const char* pccTagFrom);
  // The size check of an open: waits for another writer at most ulWaitMs.
  Line BeginOpen(long long llNow, unsigned long ulWaitMs);

  // Another writer holds the lock file, for llHeldMs (its holder's take, -1 when the file is
  // gone: its holder has let go).
  LockStep LockBusy(const Line& oLine, long long llNow, long long llHeldMs, StallNotes* poNotes);
  // Taking the lock file failed for iErr (not for another writer).
  LockStep LockFailed(const Line& oLine, long long llNow, int iErr, StallNotes* poNotes);
  // The lock file is held.
  void LockHeld(long long llNow, StallNotes* poNotes);
  // Under the lock: what the lock file says of this log's output stall (nullptr: nothing).
  // llSinceWallMs, ullNeeded, ullMissed as the record has them.
  struct Shared {
    long long llSinceWallMs = 0;
    unsigned long long ullNeeded = 0;
    unsigned long long ullMissed = 0;
  };
  void SharedStall(const Shared* poShared, long long llNow, long long llNowWall);
  // Under the lock, as the line lets it go: the output stall to leave in the lock file (false:
  // none, any record of this output goes).
  bool StallToLeave(long long llNow, long long llNowWall, Shared* poOut);
  // How long the line may wait for room now (its bound less what it has waited; none in a
  // span, while a stall is known, or when one was known as the line began).
  unsigned long WriteWaitMs(const Line& oLine, long long llNow);
  // The line went whole (len bytes); llRoom: what the output said it had room for before it
  // (-1: it cannot tell).
  void Written(const Line& oLine, long long llNow, size_t len, long long llRoom,
               StallNotes* poNotes);
  // No room came for the line (len bytes) within its wait, begun at llWriteFrom.
  RoomStep NoRoom(const Line& oLine, long long llNow, long long llWriteFrom, size_t len,
                  StallNotes* poNotes);

  void OpenSpan();
  // Closes one span; when none is left open, the lines kept meanwhile, in order.
  std::vector<KeptLine> CloseSpan();
  // Keeps a line for after the span: kKept; kLeftOut when too many are kept (noted once a
  // span); kNow when its span has closed meanwhile (on another thread) and nothing is kept:
  // the line is to be written now, as any line.
  enum class KeepStep { kKept, kLeftOut, kNow };
  KeepStep Keep(KeptLine&& oLine, StallNotes* poNotes);
  bool SpanOpen();
  // The lines kept by spans still open (the logger closes meanwhile), in order.
  std::vector<KeptLine> TakeKept();

  // A stall the process that started this one knew: "lock" or "output" (anything else:
  // nothing). Not noted; it holds until one of this process's lines goes through.
  void TakeOver(const std::string& oKind, long long llNow);
  // The stall to hand to a process this one starts: "lock" (another writer holds the lock
  // file), "output", or nullptr (none, or one of this process's own resources).
  const char* Known();
  // At close: the notes of stalls this process noted that last, and everything forgotten.
  void Close(long long llNow, StallNotes* poNotes);

 private:
  struct Stall {
    bool fOn = false;
    long long llSince = 0;
    unsigned long long ullMissed = 0;
    bool fBeginNoted = false;  // its begin is noted (here, by the starter or by another process)
    bool fMine = false;        // noted here: its end or close is noted here too
    bool fInherited = false;   // told by the starter: ends when a line goes through
    int iErr = 0;              // lock: 0 another writer holds it, else why it cannot be had
    unsigned long long ullNeeded = 0;  // output: the length of the line that waited
    bool fShared = false;      // output: in the lock file, which holds its count
    unsigned long long ullUnsynced = 0;  // output, shared: left out since the lock file was read
  };

  bool KnownLocked() const { return oLock_.fOn || oOutput_.fOn; }
  // A line left out while a stall is known: counted with it, and the first one of a stall
  // whose begin is not noted yet notes it (llFrom: when its own wait began).
  void CountMissed(const Line& oLine, long long llNow, long long llFrom, StallNotes* poNotes);
  void BeginLockStall(const Line& oLine, long long llNow, long long llSince, int iErr,
                      StallNotes* poNotes);
  void EndLockStall(long long llNow, StallNotes* poNotes);
  void EndOutputStall(long long llNow, StallNotes* poNotes);

  ForkMutex mutex_;
  unsigned long ulLineMs_;
  unsigned long ulWithoutMs_;
  Stall oLock_;
  Stall oOutput_;
  int iLastingErr_ = 0;  // a lasting fault noted (0: none now)
  int iSpans_ = 0;
  std::vector<KeptLine> oKept_;
  size_t ulKeptBytes_ = 0;
  bool fKeptFullNoted_ = false;
};

}  // namespace kiv_log
