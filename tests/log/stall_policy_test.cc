// The stall policy on its own: scripts of the calls the logger makes for its lines, with the
// clock passed in, each call checked for the step, wait or answer it gives and for the notes
// it asks for (all of them, in order). No files, no waits.
#include "log/stall_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kiv_log {
namespace {

using Kind = StallNote::Kind;
using LockStep = StallPolicy::LockStep;
using RoomStep = StallPolicy::RoomStep;

// The wall clock of a script is its monotonic clock shifted: a record's begin in wall time
// is written as the script's time it stands for.
constexpr long long kWall = 1700000000000LL;

// The line most scripts log: its level and format, and the tag its notes carry.
constexpr int kLevel = 150;
// The scripts expect a note's tag to be the bracketed start of the line's format, as kTag is of
// this one; "[Link] %s" gives "[Link]", while "plain %s" gives an empty tag.
const char* const kFormat = "[Sale] amount %d";
const char* const kTag = "[Sale]";
// A kept line's stamp, as long as the logger makes it.
const char* const kStamp = "2024-05-06 07.08.09";

// Gives each note kind a printable name, so a failed note comparison prints readable kinds rather
// than numbers; "?" covers a value outside the enum.
const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kHeldBegun: return "HeldBegun";
    case Kind::kResourcesBegun: return "ResourcesBegun";
    case Kind::kOutputBegun: return "OutputBegun";
    case Kind::kHeldEnded: return "HeldEnded";
    case Kind::kResourcesEnded: return "ResourcesEnded";
    case Kind::kOutputEnded: return "OutputEnded";
    case Kind::kHeldAtClose: return "HeldAtClose";
    case Kind::kResourcesAtClose: return "ResourcesAtClose";
    case Kind::kOutputAtClose: return "OutputAtClose";
    case Kind::kLasting: return "Lasting";
    case Kind::kKeptTooMany: return "KeptTooMany";
  }
  return "?";
}

// The steps are compared as these strings through EXPECT_STREQ, so a wrong step prints its name,
// not its number.
const char* StepName(LockStep step) {
  switch (step) {
    case LockStep::kPoll: return "poll";
    case LockStep::kGiveUp: return "give up";
    case LockStep::kKeep: return "keep";
    case LockStep::kWithout: return "without";
  }
  return "?";
}

// Any step but kKeep prints as "left out", so the comparison tells only a kept line from one that
// is not.
const char* StepName(RoomStep step) { return step == RoomStep::kKeep ? "keep" : "left out"; }

// A note as the scripts expect it.
struct Note {
  Kind kind;
  long long ms;
  unsigned long long lines;
  int err;
  int level;
  std::string tag;
  // All six fields must match, so an expected note must also carry the zero err or level and the
  // empty tag that the policy gives a kind of note.
  bool operator==(const Note& o) const {
    return kind == o.kind && ms == o.ms && lines == o.lines && err == o.err &&
           level == o.level && tag == o.tag;
  }
};

// Lets gtest print expected and actual notes when an EXPECT_EQ on note vectors fails.
std::ostream& operator<<(std::ostream& os, const Note& n) {
  return os << KindName(n.kind) << "{ms " << n.ms << ", lines " << n.lines << ", err " << n.err
            << ", level " << n.level << ", tag '" << n.tag << "'}";
}

// Copies each StallNote in the order the policy asked for it, so comparing the vectors checks both
// the notes and their order.
std::vector<Note> Got(const StallNotes& notes) {
  std::vector<Note> got;
  for (const StallNote& n : notes) {
    got.push_back({n.oKind, n.llMs, n.ullLines, n.iErr, n.iLevel, n.oTag});
  }
  return got;
}

// The notes, by kind. A begin is always of one line: the one left out.
Note HeldBegun(long long ms, int level = kLevel, const char* tag = kTag) {
  return {Kind::kHeldBegun, ms, 1, 0, level, tag};
}
// Carries the errno of the lock file's failure, with the script's own level and tag.
Note ResourcesBegun(long long ms, int err) {
  return {Kind::kResourcesBegun, ms, 1, err, kLevel, kTag};
}
Note OutputBegun(long long ms, int level = kLevel, const char* tag = kTag) {
  return {Kind::kOutputBegun, ms, 1, 0, level, tag};
}
// The scripts expect an end note to carry the stall's length and its lines left out, with no
// errno, level or tag.
Note HeldEnded(long long ms, unsigned long long lines) {
  return {Kind::kHeldEnded, ms, lines, 0, 0, ""};
}
Note ResourcesEnded(long long ms, unsigned long long lines) {
  return {Kind::kResourcesEnded, ms, lines, 0, 0, ""};
}
Note OutputEnded(long long ms, unsigned long long lines) {
  return {Kind::kOutputEnded, ms, lines, 0, 0, ""};
}
Note HeldAtClose(long long ms, unsigned long long lines) {
  return {Kind::kHeldAtClose, ms, lines, 0, 0, ""};
}
Note ResourcesAtClose(long long ms, unsigned long long lines) {
  return {Kind::kResourcesAtClose, ms, lines, 0, 0, ""};
}
Note OutputAtClose(long long ms, unsigned long long lines) {
  return {Kind::kOutputAtClose, ms, lines, 0, 0, ""};
}
// A lasting fault is expected to carry only its errno: no length, no lines, no level and no tag.
Note Lasting(int err) { return {Kind::kLasting, 0, 0, err, 0, ""}; }
// The lines kept before the limit go in the lines field, with the script's level and tag, and no
// length.
Note KeptTooMany(unsigned long long kept) { return {Kind::kKeptTooMany, 0, kept, 0, kLevel, kTag}; }

// One call of a script and what it must give.
enum class Op {
  // Each value names the policy call that Run makes for the event, and the check it then applies.
  kBegin, kBeginOpen, kBusy, kFailed, kHeld, kShared, kGone, kLeave, kWriteWait, kWritten,
  kNoRoom, kOpenSpan, kCloseSpan, kCloseSpanCount, kKeep, kKeepMany, kTakeKept, kSpanOpen,
  kTakeOver, kKnown, kClose
};

struct Ev {
  Op op = Op::kBegin;
  long long t = 0;               // the monotonic clock (ms)
  long long a = 0, b = 0, c = 0;  // the call's arguments (see the makers below)
  long long want = 0;            // the wait, step, count or answer it must give
  const char* text = nullptr;    // a format, a kind of stall, Known()'s answer, a kept body
  std::vector<std::string> bodies;  // the kept lines it must hand back, in order
  std::vector<Note> notes;       // the notes it must ask for, in order
  int slot = 0;                  // which line of the script (two may be under way at once)
};

// Gives an event with its call and clock; every other field stays at its default until a maker
// below sets it.
Ev Make(Op op, long long t = 0) {
  Ev e;
  e.op = op;
  e.t = t;
  return e;
}

// Begin of a line outside a span, which must be given wait ms.
Ev Begin(long long t, long long wait, int level = kLevel, const char* format = kFormat) {
  // Leaves b and c at zero, so Run expects a line outside a span that is not kept at once.
  Ev e = Make(Op::kBegin, t);
  e.a = level;
  e.want = wait;
  e.text = format;
  return e;
}
// Begin of a line inside a span (no wait), kept at once or not.
Ev SpanLine(long long t, bool keep) {
  // Uses Begin with no wait, then sets b so Run expects fSpan, and c for fKeep.
  Ev e = Begin(t, 0);
  e.b = 1;
  e.c = keep ? 1 : 0;
  return e;
}
// Run checks only fOpen here; the wait goes to BeginOpen as the bound of the open's own check.
Ev BeginOpen(long long t, long long wait) {
  Ev e = Make(Op::kBeginOpen, t);
  e.a = wait;
  return e;
}
// Another writer holds the lock, taken held ms ago (-1: the file is gone).
Ev Busy(long long t, long long held, LockStep step, std::vector<Note> notes = {}) {
  // The step is kept in want as a number and cast back to LockStep in Run.
  Ev e = Make(Op::kBusy, t);
  e.a = held;
  e.want = static_cast<long long>(step);
  e.notes = std::move(notes);
  return e;
}
// a carries the errno that LockFailed is given.
Ev Failed(long long t, int err, LockStep step, std::vector<Note> notes = {}) {
  Ev e = Make(Op::kFailed, t);
  e.a = err;
  e.want = static_cast<long long>(step);
  e.notes = std::move(notes);
  return e;
}
Ev Held(long long t, std::vector<Note> notes = {}) {
  Ev e = Make(Op::kHeld, t);
  e.notes = std::move(notes);
  return e;
}
// The lock file holds a record of the output's stall, begun at since (the script's time).
Ev Shared(long long t, long long since, long long needed, long long missed) {
  // since is in script time; Run adds kWall to make it a wall-clock begin, so 1000 here is read as
  // kWall + 1000.
  Ev e = Make(Op::kShared, t);
  e.a = since;
  e.b = needed;
  e.c = missed;
  return e;
}
// The lock file holds no record of the output.
Ev Gone(long long t) { return Make(Op::kGone, t); }
// The record the line must leave as it lets the lock go.
Ev Leave(long long t, long long since, long long needed, long long missed) {
  // want 1 makes Run expect StallToLeave to return true and then check all three fields of the
  // record.
  Ev e = Make(Op::kLeave, t);
  e.a = since;
  e.b = needed;
  e.c = missed;
  e.want = 1;
  return e;
}
// want stays 0, so Run expects StallToLeave to return false and leaves the record unchecked.
Ev NoLeave(long long t) { return Make(Op::kLeave, t); }
// The remaining wait for room that WriteWaitMs must give at t.
Ev WriteWait(long long t, long long ms) {
  Ev e = Make(Op::kWriteWait, t);
  e.want = ms;
  return e;
}
// The line went whole (len bytes); room: what the output says it has room for (-1: unknown).
Ev Written(long long t, long long len, long long room, std::vector<Note> notes = {}) {
  // room of -1 stands for an output that cannot tell its room; see OutputWithoutRoom.
  Ev e = Make(Op::kWritten, t);
  e.a = len;
  e.b = room;
  e.notes = std::move(notes);
  return e;
}
// No room came for the line (len bytes) since from.
Ev NoRoom(long long t, long long from, long long len, RoomStep step,
          std::vector<Note> notes = {}) {
  // from is passed to NoRoom as the time the wait for room began.
  Ev e = Make(Op::kNoRoom, t);
  e.a = from;
  e.b = len;
  e.want = static_cast<long long>(step);
  e.notes = std::move(notes);
  return e;
}
Ev OpenSpan() { return Make(Op::kOpenSpan); }
Ev CloseSpan(std::vector<std::string> bodies) {
  Ev e = Make(Op::kCloseSpan);
  e.bodies = std::move(bodies);
  return e;
}
// CloseSpan that must hand back n lines.
Ev CloseSpanCount(long long n) {
  // Used where the lines are too many to list, as in the span limit scripts.
  Ev e = Make(Op::kCloseSpanCount);
  e.want = n;
  return e;
}
// Keep of a line with this body (the script's level and tag); ok: whether it is kept.
Ev Keep(const char* body, bool ok, std::vector<Note> notes = {}) {
  Ev e = Make(Op::kKeep);
  e.text = body;
  e.want = ok ? 1 : 0;
  e.notes = std::move(notes);
  return e;
}
// n lines kept, each of bytes in all (stamp and body), every one of them taken.
Ev KeepMany(long long n, long long bytes) {
  // Run subtracts the stamp's 19 characters from bytes, so bytes of 30 gives each line an 11-byte
  // body of 'k'.
  Ev e = Make(Op::kKeepMany);
  e.a = n;
  e.b = bytes;
  return e;
}
Ev TakeKept(std::vector<std::string> bodies) {
  Ev e = Make(Op::kTakeKept);
  e.bodies = std::move(bodies);
  return e;
}
Ev SpanOpen(bool open) {
  Ev e = Make(Op::kSpanOpen);
  e.want = open ? 1 : 0;
  return e;
}
// kind is passed to TakeOver as it stands; the scripts expect only "lock" and "output" to be
// taken.
Ev TakeOver(long long t, const char* kind) {
  Ev e = Make(Op::kTakeOver, t);
  e.text = kind;
  return e;
}
// What Known() must say (nullptr: nothing).
Ev Known(const char* kind) {
  Ev e = Make(Op::kKnown);
  e.text = kind;
  return e;
}
Ev Close(long long t, std::vector<Note> notes = {}) {
  Ev e = Make(Op::kClose, t);
  e.notes = std::move(notes);
  return e;
}
// The event for the script's second line.
Ev Second(Ev e) {
  e.slot = 1;
  return e;
}

// line_ms and without_ms are passed to the policy's constructor; the scripts that give without_ms
// 500 expect a failing lock to be given up at 500 ms, sooner than the one they would otherwise
// get.
struct Script {
  Script(std::string name_in, std::vector<Ev> events_in,
         unsigned long line_ms_in = StallPolicy::kLineMs, unsigned long without_ms_in = 60000)
      : name(std::move(name_in)),
        events(std::move(events_in)),
        line_ms(line_ms_in),
        without_ms(without_ms_in) {}
  std::string name;
  std::vector<Ev> events;
  unsigned long line_ms;
  unsigned long without_ms;
};

// Only bodies are compared, since KeptOf gives every kept line the same level, tag and stamp.
std::vector<std::string> Bodies(const std::vector<KeptLine>& kept) {
  std::vector<std::string> bodies;
  for (const KeptLine& k : kept) bodies.push_back(k.oBody);
  return bodies;
}

// Builds a kept line as the logger would for the script's line: its level, tag and stamp, with
// only the body set by the caller.
KeptLine KeptOf(std::string body) {
  KeptLine k;
  k.iLevel = kLevel;
  k.oTag = kTag;
  k.oStamp = kStamp;
  k.oBody = std::move(body);
  return k;
}

// Each script gets a fresh policy and two Line slots; each event runs one call on its slot's line,
// checks what the call gives, and then checks the notes it asked for.
void Run(const Script& script) {
  SCOPED_TRACE(script.name);
  StallPolicy policy(script.line_ms, script.without_ms);
  // A slot is filled only by a Begin or BeginOpen event; later events of that slot use the Line
  // that call returned.
  StallPolicy::Line lines[2];
  for (size_t i = 0; i < script.events.size(); ++i) {
    const Ev& e = script.events[i];
    SCOPED_TRACE(testing::Message() << "event " << i << " at " << e.t);
    StallPolicy::Line& line = lines[e.slot];
    // Fresh for each event, so the check at the end ties each note to the call that asked for it,
    // and an event that lists no notes expects none.
    StallNotes notes;
    switch (e.op) {
      case Op::kBegin:
        line = policy.Begin(e.t, static_cast<int>(e.a), e.text);
        EXPECT_EQ(line.ulWaitMs, static_cast<unsigned long>(e.want)) << "its wait";
        EXPECT_EQ(line.fSpan, e.b != 0) << "in a span";
        EXPECT_EQ(line.fKeep, e.c != 0) << "kept at once";
        // A line from Begin is never the open's size check; only BeginOpen sets fOpen.
        EXPECT_FALSE(line.fOpen);
        break;
      case Op::kBeginOpen:
        line = policy.BeginOpen(e.t, static_cast<unsigned long>(e.a));
        EXPECT_TRUE(line.fOpen);
        break;
      case Op::kBusy:
        EXPECT_STREQ(StepName(policy.LockBusy(line, e.t, e.a, &notes)),
                     StepName(static_cast<LockStep>(e.want)));
        break;
      case Op::kFailed:
        EXPECT_STREQ(StepName(policy.LockFailed(line, e.t, static_cast<int>(e.a), &notes)),
                     StepName(static_cast<LockStep>(e.want)));
        break;
      case Op::kHeld:
        policy.LockHeld(e.t, &notes);
        break;
      case Op::kShared: {
        StallPolicy::Shared shared;
        // Both the record's begin and the call's wall time are shifted by kWall, so the policy
        // sees a consistent wall clock offset from the script's clock.
        shared.llSinceWallMs = e.a + kWall;
        shared.ullNeeded = static_cast<unsigned long long>(e.b);
        shared.ullMissed = static_cast<unsigned long long>(e.c);
        policy.SharedStall(&shared, e.t, e.t + kWall);
        break;
      }
      case Op::kGone:
        // A null record tells the policy that the lock file holds nothing about the output.
        policy.SharedStall(nullptr, e.t, e.t + kWall);
        break;
      case Op::kLeave: {
        StallPolicy::Shared out;
        const bool leave = policy.StallToLeave(e.t, e.t + kWall, &out);
        EXPECT_EQ(leave, e.want != 0) << "a record to leave";
        // The fields are checked only when a record was both expected and given, so a mismatch is
        // reported once, by the EXPECT_EQ above.
        if (leave && e.want != 0) {
          // Shifted back by kWall, so the script can state the begin in its own time.
          EXPECT_EQ(out.llSinceWallMs - kWall, e.a) << "its begin";
          EXPECT_EQ(out.ullNeeded, static_cast<unsigned long long>(e.b)) << "its needed";
          EXPECT_EQ(out.ullMissed, static_cast<unsigned long long>(e.c)) << "its lines";
        }
        break;
      }
      case Op::kWriteWait:
        EXPECT_EQ(policy.WriteWaitMs(line, e.t), static_cast<unsigned long>(e.want));
        break;
      case Op::kWritten:
        policy.Written(line, e.t, static_cast<size_t>(e.a), e.b, &notes);
        break;
      case Op::kNoRoom:
        EXPECT_STREQ(StepName(policy.NoRoom(line, e.t, e.a, static_cast<size_t>(e.b), &notes)),
                     StepName(static_cast<RoomStep>(e.want)));
        break;
      case Op::kOpenSpan:
        policy.OpenSpan();
        break;
      case Op::kCloseSpan:
        EXPECT_EQ(Bodies(policy.CloseSpan()), e.bodies);
        break;
      case Op::kCloseSpanCount:
        EXPECT_EQ(policy.CloseSpan().size(), static_cast<size_t>(e.want));
        break;
      case Op::kKeep:
        EXPECT_EQ(policy.Keep(KeptOf(e.text), &notes) == StallPolicy::KeepStep::kKept,
                  e.want != 0)
            << "kept";
        break;
      case Op::kKeepMany: {
        // The body is sized so that stamp and body together come to the event's bytes.
        const size_t body = static_cast<size_t>(e.b) - std::string(kStamp).size();
        long long taken = 0;
        for (long long n = 0; n < e.a; ++n) {
          // Each line kept adds one to taken; the event expects every one of its lines to be kept.
          if (policy.Keep(KeptOf(std::string(body, 'k')), &notes) == StallPolicy::KeepStep::kKept) {
            ++taken;
          }
        }
        EXPECT_EQ(taken, e.a) << "lines kept";
        break;
      }
      case Op::kTakeKept:
        EXPECT_EQ(Bodies(policy.TakeKept()), e.bodies);
        break;
      case Op::kSpanOpen:
        EXPECT_EQ(policy.SpanOpen(), e.want != 0);
        break;
      case Op::kTakeOver:
        policy.TakeOver(e.text, e.t);
        break;
      case Op::kKnown: {
        const char* known = policy.Known();
        EXPECT_STREQ(known, e.text);
        break;
      }
      case Op::kClose:
        policy.Close(e.t, &notes);
        break;
    }
    // Run after every call, including those that take no notes argument, whose notes must
    // therefore be empty.
    EXPECT_EQ(Got(notes), e.notes) << "the notes";
  }
}

void RunAll(const std::vector<Script>& scripts) {
  for (const Script& s : scripts) Run(s);
}

// The script of one errno, named after it.
std::string Named(const char* what, int err) {
  // A longer name is cut by snprintf to fit the buffer.
  char name[96];
  std::snprintf(name, sizeof(name), "%s (errno %d)", what, err);
  return name;
}

// Lines waiting for the lock and for room share one bound: begun at 100 with a bound of 3000, a
// lock had at 1300 leaves 3000 - 1200 = 1800 ms for room, 1 at 3099 and 0 from 3100 on.
TEST(StallPolicyTest, LineWaits) {
  RunAll({
      {"no stall known: the line's bound, for the lock and for room",
       {Begin(0, 3000), WriteWait(0, 3000), Held(0), WriteWait(1, 2999)}},
      {"what the lock took leaves that much less for room",
       {Begin(100, 3000), Busy(700, 50, LockStep::kPoll), Held(1300), WriteWait(1300, 1800),
        WriteWait(3099, 1), WriteWait(3100, 0), WriteWait(9000, 0)}},
      {"a line's bound as the logger sets it",
       {Begin(0, 1000), WriteWait(400, 600)},
       1000},
      {"inside a span: no wait at all",
       {OpenSpan(), SpanLine(0, false), WriteWait(0, 0), Held(0), WriteWait(0, 0)}},
      {"while a stall is known: no wait for the lock or for room",
       {Begin(0, 3000), Busy(0, 4000, LockStep::kGiveUp, {HeldBegun(4000)}), Begin(10, 0),
        WriteWait(10, 0)}},
      {"a stall ended: the next line has its bound again",
       {Begin(0, 3000), Busy(0, 4000, LockStep::kGiveUp, {HeldBegun(4000)}), Begin(10, 0),
        Held(10, {HeldEnded(4010, 1)}), Begin(20, 3000), WriteWait(20, 3000)}},
  });
}

// The scripts expect a hold older than the line's bound plus 500 ms to give up at once: with a
// bound of 3000, 3500 polls and 3501 gives up, and with a bound of 1000, 1500 polls and 1501 gives
// up. The stall is timed from the hold's start: noted at 0 with a hold of 4000, and ended at 400,
// it lasted 4400 ms, covering 5 lines.
TEST(StallPolicyTest, AnotherWriterHoldsTheLock) {
  RunAll({
      {"young holds of changing holders: polled until the line's own wait runs out",
       {Begin(0, 3000), Busy(1, 0, LockStep::kPoll), Busy(1500, 1400, LockStep::kPoll),
        Busy(2999, 10, LockStep::kPoll),
        Busy(3000, 11, LockStep::kGiveUp, {HeldBegun(3000)}), Known("lock")}},
      {"a hold older than the bound and a moment: given up at once, however short the wait",
       {Begin(0, 3000), Busy(5, 3500, LockStep::kPoll),
        Busy(6, 3501, LockStep::kGiveUp, {HeldBegun(3501)}), Known("lock")}},
      {"the age of a stopped holder follows the line's bound",
       {Begin(0, 1000), Busy(1, 1500, LockStep::kPoll),
        Busy(2, 1501, LockStep::kGiveUp, {HeldBegun(1501)})},
       1000},
      {"the note carries the line's level and tag; no tag, none",
       {Begin(0, 3000, 100, "[Link] %s"),
        Busy(0, 5000, LockStep::kGiveUp, {HeldBegun(5000, 100, "[Link]")}),
        Close(0, {HeldAtClose(5000, 1)}),
        Begin(10, 3000, 200, "plain %s"),
        Busy(10, 5000, LockStep::kGiveUp, {HeldBegun(5000, 200, "")})}},
      {"a holder that let go never begins a stall, even once the line's wait has run out",
       {Begin(0, 3000), Busy(10, -1, LockStep::kPoll), Busy(2999, -1, LockStep::kPoll),
        Busy(3000, -1, LockStep::kPoll),
        Known(nullptr), Held(2999), Written(2999, 40, -1), Close(3000)}},
      {"noted once: later lines give up at once and are counted; the lock had ends it",
       {Begin(0, 3000), Busy(0, 4000, LockStep::kGiveUp, {HeldBegun(4000)}),
        Begin(100, 0), Busy(100, 4100, LockStep::kGiveUp),
        // Whoever holds it now, and for whatever reason the lock is not had.
        Begin(200, 0), Busy(200, 10, LockStep::kGiveUp),
        Begin(250, 0), Busy(250, -1, LockStep::kGiveUp),
        Begin(300, 0), Failed(300, EMFILE, LockStep::kGiveUp),
        Begin(400, 0), Held(400, {HeldEnded(4400, 5)}), Known(nullptr),
        Begin(500, 3000)}},
      {"lasting until close: noted with its lines, then forgotten",
       {Begin(0, 3000), Busy(0, 4000, LockStep::kGiveUp, {HeldBegun(4000)}),
        Begin(100, 0), Busy(100, 4100, LockStep::kGiveUp),
        Close(1000, {HeldAtClose(5000, 2)}), Known(nullptr), Begin(1100, 3000),
        Close(1200)}},
      {"the open's size check gives up after its own wait unnoted; the first line left out "
       "notes it",
       {BeginOpen(0, 500), Busy(100, 100, LockStep::kPoll), Busy(499, 600, LockStep::kPoll),
        Busy(500, 600, LockStep::kGiveUp), Known("lock"),
        Begin(600, 0), Busy(600, 700, LockStep::kGiveUp, {HeldBegun(700)}),
        Begin(700, 0), Busy(700, 800, LockStep::kGiveUp),
        Begin(800, 0), Held(800, {HeldEnded(900, 2)})}},
      {"the open's check given up and then the lock had: nothing left out, nothing noted",
       {BeginOpen(0, 500), Busy(500, 10, LockStep::kGiveUp), Begin(600, 0), Held(600),
        Known(nullptr), Begin(700, 3000), Close(800)}},
      {"the open's check given up and lasting until close: nothing noted",
       {BeginOpen(0, 500), Busy(500, 10, LockStep::kGiveUp), Close(800)}},
  });
}

// A want of resources is polled until the line's bound, then begins a stall timed from the line's
// begin: begun at 0 and ended at 4000, it notes 4000 ms and 3 lines, the Busy at 3200 among them.
TEST(StallPolicyTest, LockFileWantsResources) {
  std::vector<Script> scripts;
  for (int err : {EMFILE, ENFILE, ENOMEM, ENOLCK}) {
    scripts.push_back(
        {Named("polled within the line's bound, then a stall ended by the lock", err),
         {Begin(0, 3000), Failed(1, err, LockStep::kPoll), Failed(2999, err, LockStep::kPoll),
          Failed(3000, err, LockStep::kGiveUp, {ResourcesBegun(3000, err)}),
          // Not handed to a process this one starts: the want is this process's own.
          Known(nullptr), Begin(3100, 0), Failed(3100, err, LockStep::kGiveUp),
          Begin(3200, 0), Busy(3200, 5, LockStep::kGiveUp),
          Begin(4000, 0), Held(4000, {ResourcesEnded(4000, 3)}), Begin(4100, 3000)}});
  }
  // With without_ms 500, the failure given up at 500 ms is noted as a 500 ms stall.
  scripts.push_back({"retried no longer than the logger allows",
                     {Begin(0, 3000), Failed(499, ENOMEM, LockStep::kPoll),
                      Failed(500, ENOMEM, LockStep::kGiveUp, {ResourcesBegun(500, ENOMEM)})},
                     3000,
                     500});
  scripts.push_back({"lasting until close: noted with its lines",
                     {Begin(0, 3000),
                      Failed(3000, ENOLCK, LockStep::kGiveUp, {ResourcesBegun(3000, ENOLCK)}),
                      Begin(3200, 0), Failed(3200, ENOLCK, LockStep::kGiveUp),
                      Close(3500, {ResourcesAtClose(3500, 2)})}});
  // Inside a span the failure gives kKeep, and Known stays empty afterwards.
  scripts.push_back({"inside a span: the line is kept at once and no stall begins",
                     {OpenSpan(), SpanLine(0, false), Failed(0, EMFILE, LockStep::kKeep),
                      Keep("a", true), Known(nullptr), CloseSpan({"a"}), Begin(10, 3000)}});
  RunAll(scripts);
}

// A lasting fault is polled for a second and then gives kWithout with one Lasting note; the line
// still gets the rest of its bound, 3000 - 1000 = 2000 ms, for room, and a later line tries the
// lock once.
TEST(StallPolicyTest, LastingFaultOfTheLockFile) {
  std::vector<Script> scripts;
  for (int err : {ENOSPC, EACCES, EROFS, ENOENT, EIO}) {
    scripts.push_back(
        {Named("polled a second, then without the lock", err),
         {Begin(0, 3000), Failed(1, err, LockStep::kPoll), Failed(999, err, LockStep::kPoll),
          Failed(1000, err, LockStep::kWithout, {Lasting(err)}), Known(nullptr),
          // No stall: the line goes out, and so do later ones, after one try each.
          WriteWait(1000, 2000), Written(1000, 40, -1),
          Begin(1100, 3000), Failed(1100, err, LockStep::kWithout),
          Begin(1200, 3000), Failed(1200, err, LockStep::kWithout),
          // The lock had again: the next fault is waited on and noted again.
          Begin(1300, 3000), Held(1300), Begin(1400, 3000), Failed(1400, err, LockStep::kPoll),
          Failed(2400, err, LockStep::kWithout, {Lasting(err)}), Close(2500)}});
  }
  // A new errno is noted again, while the same errno again is not.
  scripts.push_back({"another lasting fault is noted too",
                     {Begin(0, 3000), Failed(1000, EACCES, LockStep::kWithout, {Lasting(EACCES)}),
                      Begin(1100, 3000), Failed(1100, EROFS, LockStep::kWithout, {Lasting(EROFS)}),
                      Begin(1200, 3000), Failed(1200, EROFS, LockStep::kWithout)}});
  scripts.push_back({"retried no longer than the logger allows",
                     {Begin(0, 3000), Failed(499, EROFS, LockStep::kPoll),
                      Failed(500, EROFS, LockStep::kWithout, {Lasting(EROFS)})},
                     3000,
                     500});
  // Inside a span the lasting fault is not polled, and the span's close hands back nothing, since
  // the line was not kept.
  scripts.push_back({"inside a span: without the lock at once",
                     {OpenSpan(), SpanLine(0, false),
                      Failed(0, ENOSPC, LockStep::kWithout, {Lasting(ENOSPC)}), CloseSpan({})}});
  RunAll(scripts);
}

// The first line left out at 3000 begins a stall needing 80 bytes. The record it leaves counts 1;
// the line left out at 3200 raises it to 2, and one left out at 3300 without the lock is counted
// locally. The 80-byte line at 3400 ends it with 2 + 1 = 3 lines.
TEST(StallPolicyTest, OutputWithoutRoom) {
  RunAll({
      {"no room begins it; a shorter line ends nothing; a line as long ends it with the count",
       {Begin(0, 3000), Held(0), Gone(0), WriteWait(0, 3000),
        NoRoom(3000, 0, 80, RoomStep::kLeftOut, {OutputBegun(3000)}), Leave(3000, 0, 80, 1),
        Known("output"),
        Begin(3100, 0), Held(3100), Shared(3100, 0, 80, 1), WriteWait(3100, 0),
        Written(3100, 40, -1), Leave(3100, 0, 80, 1),
        Begin(3200, 0), Held(3200), Shared(3200, 0, 80, 1),
        NoRoom(3200, 3200, 60, RoomStep::kLeftOut), Leave(3200, 0, 80, 2),
        // Left out without the lock: counted here until the record is read again.
        Begin(3300, 0), Busy(3300, 5, LockStep::kGiveUp),
        Begin(3400, 0), Held(3400), Shared(3400, 0, 80, 2),
        Written(3400, 80, -1, {OutputEnded(3400, 3)}), NoLeave(3400), Known(nullptr),
        Begin(3500, 3000)}},
      {"a short line ends it when the output says it has room for the one that waited",
       {Begin(0, 3000, 100, "[Link] %s"), Held(0),
        NoRoom(2500, 0, 80, RoomStep::kLeftOut, {OutputBegun(2500, 100, "[Link]")}),
        Begin(2600, 0), Held(2600), Written(2600, 40, 79),
        Begin(2700, 0), Held(2700), Written(2700, 40, 80, {OutputEnded(2700, 1)}),
        Known(nullptr)}},
      {"a line as long ends it even when the output cannot tell its room",
       {Begin(0, 3000), Held(0), NoRoom(3000, 0, 80, RoomStep::kLeftOut, {OutputBegun(3000)}),
        Begin(3100, 0), Held(3100), Written(3100, 200, -1, {OutputEnded(3100, 1)})}},
      {"lasting until close: noted with every line left out",
       {Begin(0, 3000), Held(0), NoRoom(3000, 0, 80, RoomStep::kLeftOut, {OutputBegun(3000)}),
        Leave(3000, 0, 80, 1), Begin(3100, 0), Busy(3100, 5, LockStep::kGiveUp),
        Begin(3200, 0), Busy(3200, 5, LockStep::kGiveUp),
        Close(5000, {OutputAtClose(5000, 3)}), Known(nullptr)}},
  });
}

// A stall told by the starter waits for nothing and is not noted when it begins; it is noted at
// its end only if lines were left out under it.
TEST(StallPolicyTest, StallToldByTheStarter) {
  std::vector<Script> scripts = {
      {"a told lock stall: lines wait for nothing; the lock had ends nothing; a line written "
       "ends it unnoted when nothing was left out",
       {TakeOver(0, "lock"), Known("lock"), Begin(10, 0), Held(10), Known("lock"),
        WriteWait(10, 0), Written(10, 50, -1), Known(nullptr), Begin(20, 3000)}},
      {"a told lock stall with lines left out: the line that ends it notes them",
       {TakeOver(0, "lock"), Begin(10, 0), Busy(10, 20, LockStep::kGiveUp),
        Begin(20, 0), Failed(20, EMFILE, LockStep::kGiveUp),
        Begin(25, 0), Held(25), NoRoom(25, 25, 50, RoomStep::kLeftOut),
        Begin(30, 0), Held(30), Written(30, 5, -1, {HeldEnded(30, 3)}), Known(nullptr)}},
      {"a told output stall: no record ends nothing; once a line found no room, a line at "
       "least as long ends it",
       {TakeOver(0, "output"), Known("output"), Begin(10, 0), Held(10), Gone(10),
        Known("output"), WriteWait(10, 0), NoRoom(10, 10, 50, RoomStep::kLeftOut),
        Begin(20, 0), Busy(20, 3, LockStep::kGiveUp),
        Begin(30, 0), Held(30), Gone(30), Written(30, 1, -1), Known("output"),
        Begin(40, 0), Held(40), Gone(40), Written(40, 50, -1, {OutputEnded(40, 2)}),
        Known(nullptr)}},
      {"a told output stall: a line written before any found no room ends it, however short",
       {TakeOver(0, "output"), Begin(10, 0), Busy(10, 3, LockStep::kGiveUp),
        Begin(20, 0), Held(20), Gone(20), Written(20, 1, -1, {OutputEnded(20, 1)}),
        Known(nullptr)}},
      {"a told output stall ended before anything was left out: nothing noted",
       {TakeOver(0, "output"), Begin(10, 0), Held(10), Written(10, 1, -1), Known(nullptr)}},
      {"any other word: nothing told",
       {TakeOver(0, "full"), Known(nullptr), Begin(10, 3000), TakeOver(0, ""),
        Known(nullptr)}},
  };
  // The script's name follows kind's first letter, which tells "lock" from "output".
  for (const char* kind : {"lock", "output"}) {
    scripts.push_back({kind[0] == 'l' ? "a told lock stall lasting until close: nothing noted"
                                      : "a told output stall lasting until close: nothing noted",
                       {TakeOver(0, kind), Known(kind), Begin(10, 0),
                        Busy(10, 5, LockStep::kGiveUp), Close(100), Known(nullptr),
                        Begin(200, 3000)}});
  }
  RunAll(scripts);
}

// An adopted record keeps its own begin and count: begun at 1000 and ended at 5300, it notes 4300
// ms and the record's 11 lines. When both sides have a begin, the earlier one stands, as 500
// before 1000 gives 4200 - 500 = 3700. A begin later than the wall time is taken as now.
TEST(StallPolicyTest, StallSharedThroughTheLockFile) {
  RunAll({
      {"another process's stall adopted: no wait, no begin note, its count goes on",
       {Begin(5000, 3000), Held(5000), Shared(5000, 1000, 120, 7), Known("output"),
        WriteWait(5000, 0), NoRoom(5000, 5000, 30, RoomStep::kLeftOut),
        Leave(5000, 1000, 120, 8),
        Begin(5100, 0), Busy(5100, 5, LockStep::kGiveUp),
        // Two more left out by others meanwhile, and this process's one since it read it.
        Begin(5200, 0), Held(5200), Shared(5200, 1000, 120, 10), Written(5200, 119, -1),
        Leave(5200, 1000, 120, 11),
        Begin(5300, 0), Held(5300), Shared(5300, 1000, 120, 11),
        Written(5300, 120, -1, {OutputEnded(4300, 11)}), NoLeave(5300), Known(nullptr)}},
      {"another process's stall lasting until close: nothing noted",
       {Begin(5000, 3000), Held(5000), Shared(5000, 1000, 120, 7),
        NoRoom(5000, 5000, 30, RoomStep::kLeftOut), Leave(5000, 1000, 120, 8),
        Close(9000), Known(nullptr)}},
      {"the record gone: another process ended it, forgotten silently",
       {Begin(0, 3000), Held(0), Gone(0),
        NoRoom(3000, 0, 80, RoomStep::kLeftOut, {OutputBegun(3000)}), Leave(3000, 0, 80, 1),
        Begin(3100, 0), Held(3100), Gone(3100), Known(nullptr), Written(3100, 10, -1),
        NoLeave(3100), Close(4000)}},
      {"met here without the lock, then another's record: one stall from the earlier begin",
       {Begin(0, 3000), Failed(1000, EROFS, LockStep::kWithout, {Lasting(EROFS)}),
        NoRoom(4000, 1000, 80, RoomStep::kLeftOut, {OutputBegun(3000)}),
        Begin(4100, 0), Held(4100), Shared(4100, 500, 100, 4), Written(4100, 90, -1),
        Leave(4100, 500, 100, 5),
        Begin(4200, 0), Held(4200), Shared(4200, 500, 100, 5),
        Written(4200, 100, -1, {OutputEnded(3700, 5)}), NoLeave(4200)}},
      {"merged and lasting until close: noted here, with the lines of both",
       {Begin(0, 3000), Failed(1000, EROFS, LockStep::kWithout, {Lasting(EROFS)}),
        NoRoom(4000, 1000, 80, RoomStep::kLeftOut, {OutputBegun(3000)}),
        Begin(4100, 0), Held(4100), Shared(4100, 2000, 60, 4), Leave(4100, 1000, 80, 5),
        Close(6000, {OutputAtClose(5000, 5)})}},
      {"a record from a wall clock set back: begun now",
       {Begin(100, 3000), Held(100), Shared(100, 5100, 80, 2),
        Written(300, 80, -1, {OutputEnded(200, 2)})}},
  });
}

// Nested spans hand back their kept lines only when the outermost one closes. The too-many note is
// asked for once per outermost span, so a line left out after an inner close is not noted again. A
// single line of exactly kMaxKeptBytes is kept, and the next one is not.
TEST(StallPolicyTest, Span) {
  std::vector<Script> scripts = {
      {"a miss keeps the line, begins no stall, and every later line of the span is kept at "
       "once; handed back in order when the last of nested spans closes",
       {OpenSpan(), OpenSpan(), SpanOpen(true),
        SpanLine(0, false), Held(0), Written(0, 50, -1),
        SpanLine(10, false), Busy(10, 4000, LockStep::kKeep), Keep("a", true), Known(nullptr),
        SpanLine(20, true), Keep("b", true), SpanLine(30, true), Keep("c", true),
        CloseSpan({}), SpanOpen(true), SpanLine(40, true), Keep("d", true),
        CloseSpan({"a", "b", "c", "d"}), SpanOpen(false), Begin(50, 3000), Close(60)}},
      {"a span while a stall is known: its lines are kept, not counted",
       {Begin(0, 3000), Busy(0, 4000, LockStep::kGiveUp, {HeldBegun(4000)}), OpenSpan(),
        SpanLine(100, false), Busy(100, 4100, LockStep::kKeep), Keep("a", true),
        CloseSpan({"a"}), Begin(200, 0), Held(200, {HeldEnded(4200, 1)})}},
      {"lines of spans still open are taken at close; later lines start afresh",
       {OpenSpan(), SpanLine(0, false), Failed(0, EMFILE, LockStep::kKeep), Keep("a", true),
        SpanLine(1, true), Keep("b", true), TakeKept({"a", "b"}), SpanOpen(true),
        SpanLine(2, false), CloseSpan({}), SpanOpen(false)}},
      {"a close of no span hands back nothing and opens nothing",
       {CloseSpan({}), SpanOpen(false), Begin(0, 3000)}},
      {"more lines than a span keeps: left out, noted once a span",
       {OpenSpan(), KeepMany(StallPolicy::kMaxKeptLines, 30),
        Keep("over", false, {KeptTooMany(StallPolicy::kMaxKeptLines)}), Keep("over", false),
        CloseSpanCount(StallPolicy::kMaxKeptLines),
        OpenSpan(), OpenSpan(), KeepMany(StallPolicy::kMaxKeptLines, 30),
        Keep("over", false, {KeptTooMany(StallPolicy::kMaxKeptLines)}), CloseSpanCount(0),
        Keep("over", false), CloseSpanCount(StallPolicy::kMaxKeptLines)}},
      {"more bytes than a span keeps: left out, noted once a span",
       {OpenSpan(), KeepMany(8, StallPolicy::kMaxKeptBytes / 8),
        Keep("x", false, {KeptTooMany(8)}), Keep("y", false), CloseSpanCount(8), OpenSpan(),
        KeepMany(1, StallPolicy::kMaxKeptBytes), Keep("z", false, {KeptTooMany(1)}),
        CloseSpanCount(1)}},
  };
  // Each way a line can miss inside a span: kept, no stall, nothing noted, no count.
  struct Miss {
    const char* name;
    Ev ev;
  };
  const Miss misses[] = {
      {"a miss keeps the line: a young hold", Busy(5, 10, LockStep::kKeep)},
      {"a miss keeps the line: a stopped holder", Busy(5, 9000, LockStep::kKeep)},
      {"a miss keeps the line: a holder that let go", Busy(5, -1, LockStep::kKeep)},
      {"a miss keeps the line: want of descriptors", Failed(5, EMFILE, LockStep::kKeep)},
      {"a miss keeps the line: want of locks", Failed(5, ENOLCK, LockStep::kKeep)},
      {"a miss keeps the line: no room", NoRoom(5, 5, 80, RoomStep::kKeep)},
  };
  // Each miss runs in the same script, so every way of missing must keep the line, begin nothing
  // and keep every later line of the span at once.
  for (const Miss& m : misses) {
    scripts.push_back({m.name,
                       {OpenSpan(), SpanLine(0, false), m.ev, Keep("kept", true), Known(nullptr),
                        SpanLine(6, true), Keep("next", true), CloseSpan({"kept", "next"}),
                        Begin(10, 3000), Close(20)}});
  }
  RunAll(scripts);
}

// A second line under way while the first one's fate changes what is known.
TEST(StallPolicyTest, TwoLinesAtOnce) {
  // The second line gives up without a note once the first has begun the stall. Begun 3100 ms
  // before 3000 and ended at 3200, the stall lasts 3300 ms and covers those 2 lines. In the next
  // script, a line that had the lock before the stall began is counted with the held stall when it
  // finds no room: begun 3600 ms before 3005 and closed at 4000, that gives 4595 ms and 2 lines.
  RunAll({
      {"a stall begun by one line: the other gives up at its next try, counted unnoted",
       {Begin(0, 3000), Second(Begin(10, 3000)), Busy(100, 200, LockStep::kPoll),
        Second(Busy(100, 200, LockStep::kPoll)),
        Busy(3000, 3100, LockStep::kGiveUp, {HeldBegun(3100)}),
        Second(Busy(3001, 3101, LockStep::kGiveUp)), Begin(3200, 0),
        Held(3200, {HeldEnded(3300, 2)})}},
      {"a line that had the lock before the stall began: counted with it when it finds no room",
       {Begin(0, 3000), Held(0), Second(Begin(5, 3000)),
        Second(Busy(3005, 3600, LockStep::kGiveUp, {HeldBegun(3600)})),
        WriteWait(3010, 0), NoRoom(3010, 3010, 40, RoomStep::kLeftOut),
        Close(4000, {HeldAtClose(4595, 2)})}},
  });
}

// Many threads making lines while others open and close spans: every line is either left
// out and counted with the stall, or kept and handed back exactly once, in its thread's order.
TEST(StallPolicyThreads, CountsStayExactAcrossThreadsAndSpans) {
  // Uses the default bounds; the first line begins a held stall whose start lies 4000 ms before
  // time 0, so every later line of every thread is expected to get no wait.
  StallPolicy policy;
  StallNotes notes;
  const StallPolicy::Line first = policy.Begin(0, kLevel, kFormat);
  ASSERT_EQ(policy.LockBusy(first, 0, 4000, &notes), LockStep::kGiveUp);
  ASSERT_EQ(Got(notes), std::vector<Note>{HeldBegun(4000)});

  constexpr int kWriters = 6;
  constexpr int kSpanners = 3;
  constexpr int kLines = 1000;
  // Never more kept at once than a span keeps: every line is either counted or kept.
  static_assert((kWriters + kSpanners) * kLines < StallPolicy::kMaxKeptLines, "too many lines");
  std::atomic<unsigned long long> left_out{0};
  std::atomic<unsigned long long> kept{0};
  std::atomic<int> wrong{0};
  std::mutex batches_mutex;
  std::vector<std::vector<KeptLine>> batches;

  // Empty batches are dropped, so every stored batch holds at least one line for the order check
  // below.
  const auto hand_back = [&](std::vector<KeptLine>&& batch) {
    if (batch.empty()) return;
    std::lock_guard<std::mutex> guard(batches_mutex);
    batches.push_back(std::move(batch));
  };
  // One line of thread who, as the logger makes it while the lock is another's.
  const auto line = [&](int who, int n) {
    StallNotes got;
    const long long now = 100 + n;
    const StallPolicy::Line l = policy.Begin(now, kLevel, kFormat);
    if (l.ulWaitMs != 0) ++wrong;
    bool keep = l.fKeep;
    if (!keep) {
      // Even lines meet a young hold and odd ones a want of descriptors; with a held stall known,
      // both are expected to give up, or to keep inside a span.
      const LockStep step = n % 2 == 0 ? policy.LockBusy(l, now, 10, &got)
                                       : policy.LockFailed(l, now, EMFILE, &got);
      if (step == LockStep::kGiveUp) {
        ++left_out;
      } else if (step == LockStep::kKeep) {
        keep = true;
      } else {
        ++wrong;
      }
    }
    if (keep) {
      KeptLine k = KeptOf(std::to_string(who) + ":" + std::to_string(n));
      // k is moved into Keep, so the copy is the only body left to hand back when Keep answers
      // kNow.
      KeptLine copy = k;
      switch (policy.Keep(std::move(k), &got)) {
        case StallPolicy::KeepStep::kKept:
          ++kept;
          break;
        case StallPolicy::KeepStep::kNow: {
          // Its span closed on another thread before the keep: written at once, by itself.
          ++kept;
          std::vector<KeptLine> alone;
          alone.push_back(std::move(copy));
          hand_back(std::move(alone));
          break;
        }
        case StallPolicy::KeepStep::kLeftOut:
          ++wrong;
          break;
      }
    }
    if (!got.empty()) ++wrong;
  };

  // All threads start together, so that lines and spans overlap.
  std::atomic<bool> go{false};
  // Spins until go is set, so that no thread gets far ahead before the others start.
  const auto start = [&go] {
    while (!go.load()) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      start();
      for (int n = 0; n < kLines; ++n) line(w, n);
    });
  }
  for (int s = 0; s < kSpanners; ++s) {
    threads.emplace_back([&, s] {
      start();
      const int who = kWriters + s;
      // Each span holds two lines of its own thread, so at least 3 * 1000 lines are kept even if
      // no writer's line ever falls inside a span.
      for (int n = 0; n < kLines; n += 2) {
        policy.OpenSpan();
        line(who, n);
        line(who, n + 1);
        hand_back(policy.CloseSpan());
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(wrong.load(), 0);
  // Every OpenSpan was matched by a CloseSpan, so no span is left open.
  EXPECT_FALSE(policy.SpanOpen());
  // Nothing is left kept once every span has closed.
  EXPECT_TRUE(policy.TakeKept().empty());
  EXPECT_EQ(left_out.load() + kept.load(),
            static_cast<unsigned long long>((kWriters + kSpanners) * kLines));
  EXPECT_GE(kept.load(), static_cast<unsigned long long>(kSpanners * kLines))
      << "every line of a thread inside its own span is kept";

  unsigned long long handed = 0;
  for (const std::vector<KeptLine>& batch : batches) {
    // Order is checked within each batch alone, since batches handed back by different threads may
    // land in any order.
    std::vector<int> last(kWriters + kSpanners, -1);
    for (const KeptLine& k : batch) {
      int who = -1;
      int n = -1;
      ASSERT_EQ(std::sscanf(k.oBody.c_str(), "%d:%d", &who, &n), 2) << k.oBody;
      ASSERT_TRUE(who >= 0 && who < kWriters + kSpanners) << k.oBody;
      EXPECT_GT(n, last[who]) << "a thread's lines out of order: " << k.oBody;
      last[who] = n;
    }
    handed += batch.size();
  }
  EXPECT_EQ(handed, kept.load()) << "every kept line handed back once";

  EXPECT_STREQ(policy.Known(), "lock");
  notes.clear();
  policy.LockHeld(1000, &notes);
  // Begun 4000 ms before time 0 and ended at 1000, the stall lasts 5000 ms; its lines are the
  // first line plus every one given up in the threads.
  EXPECT_EQ(Got(notes), std::vector<Note>{HeldEnded(5000, 1 + left_out.load())});
}

}  // namespace
}  // namespace kiv_log
