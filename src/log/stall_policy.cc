#include "log/stall_policy.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include "log/line_format.h"

namespace kiv_log {

namespace {

// Failures to open or lock a lock file that others give back: the process or the system is
// short of descriptors, memory or locks. Every other failure (no space, no access, a
// read-only file system, a missing directory, a directory or a link in the lock file's place,
// an I/O error) stays until someone acts.
bool ForWantOfResources(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOLCK:
    case ENOBUFS:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

StallNote NoteOf(StallNote::Kind kind, long long ms, unsigned long long lines) {
  StallNote note;
  note.oKind = kind;
  note.llMs = ms;
  note.ullLines = lines;
  return note;
}

}  // namespace

StallPolicy::StallPolicy(unsigned long ulLineMs, unsigned long ulWithoutMs)
    : ulLineMs_(ulLineMs), ulWithoutMs_(ulWithoutMs) {}

void StallPolicy::SetWaits(unsigned long ulLineMs, unsigned long ulWithoutMs) {
  std::lock_guard<ForkMutex> guard(mutex_);
  ulLineMs_ = ulLineMs;
  ulWithoutMs_ = ulWithoutMs;
}

StallPolicy::Line StallPolicy::Begin(long long llNow, int iLevel, const char* pccTagFrom) {
  std::lock_guard<ForkMutex> guard(mutex_);
  Line line;
  line.llStart = llNow;
  line.fSpan = iSpans_ > 0;
  line.fKeep = line.fSpan && !oKept_.empty();
  line.ulWaitMs = line.fSpan || KnownLocked() ? 0 : ulLineMs_;
  line.iLevel = iLevel;
  line.pccTagFrom = pccTagFrom;
  return line;
}

StallPolicy::Line StallPolicy::BeginOpen(long long llNow, unsigned long ulWaitMs) {
  Line line;
  line.llStart = llNow;
  line.ulWaitMs = ulWaitMs;
  line.fOpen = true;
  return line;
}

StallPolicy::LockStep StallPolicy::LockBusy(const Line& oLine, long long llNow, long long llHeldMs,
                                            StallNotes* poNotes) {
  std::lock_guard<ForkMutex> guard(mutex_);
  if (oLine.fSpan) return LockStep::kKeep;
  if (KnownLocked() && !oLine.fOpen) {
    // Whoever holds it now: no wait until a line goes through.
    CountMissed(oLine, llNow, oLine.llStart, poNotes);
    return LockStep::kGiveUp;
  }
  const long long waited = llNow - oLine.llStart;
  const long long held_age = static_cast<long long>(ulLineMs_) + (kHeldAgeMs - kLineMs);
  if (llHeldMs < 0) {
    // Its holder has let go: the next try has it. A name taken and let go again between every
    // two tries still costs no more than the bound and a moment.
    if (waited <= held_age) return LockStep::kPoll;
    llHeldMs = 0;
  } else if (llHeldMs <= held_age && waited < static_cast<long long>(oLine.ulWaitMs)) {
    return LockStep::kPoll;
  }
  BeginLockStall(oLine, llNow, llNow - std::max(llHeldMs, waited), 0, poNotes);
  return LockStep::kGiveUp;
}

StallPolicy::LockStep StallPolicy::LockFailed(const Line& oLine, long long llNow, int iErr,
                                              StallNotes* poNotes) {
  std::lock_guard<ForkMutex> guard(mutex_);
  const long long waited = llNow - oLine.llStart;
  if (ForWantOfResources(iErr)) {
    if (oLine.fSpan) return LockStep::kKeep;
    if (KnownLocked()) {
      CountMissed(oLine, llNow, oLine.llStart, poNotes);
      return LockStep::kGiveUp;
    }
    if (waited < static_cast<long long>(std::min(oLine.ulWaitMs, ulWithoutMs_))) {
      return LockStep::kPoll;
    }
    BeginLockStall(oLine, llNow, oLine.llStart, iErr, poNotes);
    return LockStep::kGiveUp;
  }
  // A fault already noted is not waited on again, nor by a line that waits for nothing: one
  // try, then the line goes out.
  const unsigned long lasting = std::min({kLastingMs, ulWithoutMs_, oLine.ulWaitMs});
  if (!oLine.fSpan && iLastingErr_ == 0 && waited < static_cast<long long>(lasting)) {
    return LockStep::kPoll;
  }
  if (iLastingErr_ != iErr) {
    iLastingErr_ = iErr;
    StallNote note = NoteOf(StallNote::Kind::kLasting, 0, 0);
    note.iErr = iErr;
    poNotes->push_back(note);
  }
  return LockStep::kWithout;
}

void StallPolicy::LockHeld(long long llNow, StallNotes* poNotes) {
  std::lock_guard<ForkMutex> guard(mutex_);
  iLastingErr_ = 0;
  // A stall told by the starter ends only when a line goes through.
  if (oLock_.fOn && !oLock_.fInherited) EndLockStall(llNow, poNotes);
}

void StallPolicy::SharedStall(const Shared* poShared, long long llNow, long long llNowWall) {
  std::lock_guard<ForkMutex> guard(mutex_);
  if (poShared == nullptr) {
    // Another process's line went through and noted it.
    if (oOutput_.fOn && oOutput_.fShared) oOutput_ = Stall();
    return;
  }
  const long long ago = std::max(0LL, llNowWall - poShared->llSinceWallMs);
  const long long since = llNow - ago;
  if (!oOutput_.fOn) {
    oOutput_.fOn = true;
    oOutput_.fBeginNoted = true;  // by the process that met it
    oOutput_.llSince = since;
    oOutput_.ullMissed = poShared->ullMissed;
  } else if (!oOutput_.fShared) {
    // Met here as well: one stall, from the earlier begin, its lines counted together.
    oOutput_.llSince = std::min(oOutput_.llSince, since);
    oOutput_.ullMissed += poShared->ullMissed;
  } else {
    oOutput_.llSince = since;
    oOutput_.ullMissed = poShared->ullMissed + oOutput_.ullUnsynced;
  }
  oOutput_.ullUnsynced = 0;
  oOutput_.ullNeeded = std::max<unsigned long long>(oOutput_.ullNeeded, poShared->ullNeeded);
  oOutput_.fShared = true;
}

bool StallPolicy::StallToLeave(long long llNow, long long llNowWall, Shared* poOut) {
  std::lock_guard<ForkMutex> guard(mutex_);
  // A stall told by the starter that met no line without room yet tells others nothing.
  if (!oOutput_.fOn || oOutput_.ullNeeded == 0) return false;
  oOutput_.ullMissed += oOutput_.ullUnsynced;
  oOutput_.ullUnsynced = 0;
  poOut->llSinceWallMs = llNowWall - (llNow - oOutput_.llSince);
  poOut->ullNeeded = oOutput_.ullNeeded;
  poOut->ullMissed = oOutput_.ullMissed;
  oOutput_.fShared = true;
  return true;
}

unsigned long StallPolicy::WriteWaitMs(const Line& oLine, long long llNow) {
  std::lock_guard<ForkMutex> guard(mutex_);
  // A line begun while a stall was known waits for nothing, also when having the lock ended it:
  // its own output may be stalled too.
  if (oLine.fSpan || oLine.ulWaitMs == 0 || KnownLocked()) return 0;
  // One bound for the whole line: what the lock took leaves that much less for room.
  const long long left = oLine.llStart + static_cast<long long>(oLine.ulWaitMs) - llNow;
  return left > 0 ? static_cast<unsigned long>(left) : 0;
}

void StallPolicy::Written(const Line&, long long llNow, size_t len, long long llRoom,
                          StallNotes* poNotes) {
  std::lock_guard<ForkMutex> guard(mutex_);
  // A line went through: a lock stall still on ends too (one told by the starter, or one
  // another thread's line began after this line had the lock).
  if (oLock_.fOn) EndLockStall(llNow, poNotes);
  if (!oOutput_.fOn) return;
  // A line that fits into what a stopped reader left ends nothing: only room for the line
  // that waited does.
  const unsigned long long needed = oOutput_.ullNeeded;
  if (len >= needed || (llRoom >= 0 && static_cast<unsigned long long>(llRoom) >= needed)) {
    EndOutputStall(llNow, poNotes);
  }
}

StallPolicy::RoomStep StallPolicy::NoRoom(const Line& oLine, long long llNow,
                                          long long llWriteFrom, size_t len,
                                          StallNotes* poNotes) {
  std::lock_guard<ForkMutex> guard(mutex_);
  if (oLine.fSpan) return RoomStep::kKeep;
  if (KnownLocked()) {
    // A stall told by the starter learns the length that did not fit.
    if (oOutput_.fOn && oOutput_.ullNeeded == 0) oOutput_.ullNeeded = len;
    CountMissed(oLine, llNow, llWriteFrom, poNotes);
    return RoomStep::kLeftOut;
  }
  oOutput_ = Stall();
  oOutput_.fOn = true;
  oOutput_.llSince = llWriteFrom;
  oOutput_.ullMissed = 1;
  oOutput_.ullNeeded = len;
  oOutput_.fBeginNoted = true;
  oOutput_.fMine = true;
  StallNote note = NoteOf(StallNote::Kind::kOutputBegun, llNow - llWriteFrom, 1);
  note.iLevel = oLine.iLevel;
  note.oTag = LineTag(oLine.pccTagFrom);
  poNotes->push_back(note);
  return RoomStep::kLeftOut;
}

void StallPolicy::OpenSpan() {
  std::lock_guard<ForkMutex> guard(mutex_);
  ++iSpans_;
}

std::vector<KeptLine> StallPolicy::CloseSpan() {
  std::lock_guard<ForkMutex> guard(mutex_);
  std::vector<KeptLine> kept;
  if (iSpans_ > 0) --iSpans_;
  if (iSpans_ == 0) {
    kept.swap(oKept_);
    ulKeptBytes_ = 0;
    fKeptFullNoted_ = false;
  }
  return kept;
}

StallPolicy::KeepStep StallPolicy::Keep(KeptLine&& oLine, StallNotes* poNotes) {
  std::lock_guard<ForkMutex> guard(mutex_);
  // Its span closed on another thread meanwhile: nothing would hand it back in its turn.
  if (iSpans_ == 0 && oKept_.empty()) return KeepStep::kNow;
  const size_t bytes = oLine.oStamp.size() + oLine.oBody.size();
  if (oKept_.size() >= kMaxKeptLines || ulKeptBytes_ + bytes > kMaxKeptBytes) {
    if (!fKeptFullNoted_) {
      fKeptFullNoted_ = true;
      StallNote note = NoteOf(StallNote::Kind::kKeptTooMany, 0, oKept_.size());
      note.iLevel = oLine.iLevel;
      note.oTag = oLine.oTag;
      poNotes->push_back(note);
    }
    return KeepStep::kLeftOut;
  }
  ulKeptBytes_ += bytes;
  oKept_.push_back(std::move(oLine));
  return KeepStep::kKept;
}

std::vector<KeptLine> StallPolicy::TakeKept() {
  std::lock_guard<ForkMutex> guard(mutex_);
  std::vector<KeptLine> kept;
  kept.swap(oKept_);
  ulKeptBytes_ = 0;
  fKeptFullNoted_ = false;
  return kept;
}

bool StallPolicy::SpanOpen() {
  std::lock_guard<ForkMutex> guard(mutex_);
  return iSpans_ > 0;
}

void StallPolicy::TakeOver(const std::string& oKind, long long llNow) {
  std::lock_guard<ForkMutex> guard(mutex_);
  Stall told;
  told.fOn = true;
  told.llSince = llNow;
  told.fBeginNoted = true;  // by the starter
  told.fInherited = true;
  if (oKind == "lock") {
    oLock_ = told;
  } else if (oKind == "output") {
    oOutput_ = told;
  }
}

const char* StallPolicy::Known() {
  std::lock_guard<ForkMutex> guard(mutex_);
  if (oLock_.fOn && oLock_.iErr == 0) return "lock";
  return oOutput_.fOn ? "output" : nullptr;
}

void StallPolicy::Close(long long llNow, StallNotes* poNotes) {
  std::lock_guard<ForkMutex> guard(mutex_);
  if (oLock_.fOn && oLock_.fMine && oLock_.ullMissed > 0) {
    poNotes->push_back(NoteOf(oLock_.iErr == 0 ? StallNote::Kind::kHeldAtClose
                                               : StallNote::Kind::kResourcesAtClose,
                              llNow - oLock_.llSince, oLock_.ullMissed));
  }
  if (oOutput_.fOn && oOutput_.fMine) {
    poNotes->push_back(NoteOf(StallNote::Kind::kOutputAtClose, llNow - oOutput_.llSince,
                              oOutput_.ullMissed + oOutput_.ullUnsynced));
  }
  oLock_ = Stall();
  oOutput_ = Stall();
  iLastingErr_ = 0;
}

void StallPolicy::CountMissed(const Line& oLine, long long llNow, long long llFrom,
                              StallNotes* poNotes) {
  Stall& stall = oLock_.fOn ? oLock_ : oOutput_;
  if (&stall == &oOutput_ && stall.fShared) {
    ++stall.ullUnsynced;
  } else {
    ++stall.ullMissed;
  }
  if (stall.fBeginNoted || oLine.fOpen) return;
  // Begun without a note (by an open's size check): its first line left out says so.
  stall.fBeginNoted = true;
  stall.fMine = true;
  StallNote::Kind kind = &stall == &oOutput_ ? StallNote::Kind::kOutputBegun
                         : stall.iErr == 0   ? StallNote::Kind::kHeldBegun
                                             : StallNote::Kind::kResourcesBegun;
  StallNote note = NoteOf(kind, llNow - std::min(stall.llSince, llFrom), 1);
  note.iErr = stall.iErr;
  note.iLevel = oLine.iLevel;
  note.oTag = LineTag(oLine.pccTagFrom);
  poNotes->push_back(note);
}

void StallPolicy::BeginLockStall(const Line& oLine, long long llNow, long long llSince, int iErr,
                                 StallNotes* poNotes) {
  oLock_ = Stall();
  oLock_.fOn = true;
  oLock_.llSince = llSince;
  oLock_.iErr = iErr;
  if (oLine.fOpen) return;  // the open notes its own skipped check; the first line its own loss
  oLock_.ullMissed = 1;
  oLock_.fBeginNoted = true;
  oLock_.fMine = true;
  StallNote note = NoteOf(iErr == 0 ? StallNote::Kind::kHeldBegun
                                    : StallNote::Kind::kResourcesBegun,
                          llNow - llSince, 1);
  note.iErr = iErr;
  note.iLevel = oLine.iLevel;
  note.oTag = LineTag(oLine.pccTagFrom);
  poNotes->push_back(note);
}

void StallPolicy::EndLockStall(long long llNow, StallNotes* poNotes) {
  if (oLock_.ullMissed > 0) {
    poNotes->push_back(NoteOf(oLock_.iErr == 0 ? StallNote::Kind::kHeldEnded
                                               : StallNote::Kind::kResourcesEnded,
                              llNow - oLock_.llSince, oLock_.ullMissed));
  }
  oLock_ = Stall();
}

void StallPolicy::EndOutputStall(long long llNow, StallNotes* poNotes) {
  const unsigned long long lines = oOutput_.ullMissed + oOutput_.ullUnsynced;
  if (lines > 0) {
    poNotes->push_back(NoteOf(StallNote::Kind::kOutputEnded, llNow - oOutput_.llSince, lines));
  }
  oOutput_ = Stall();
}

}  // namespace kiv_log
