#include "log/slogger.h"

// The configuration is plain bytes (code page 1251 texts included): no Unicode conversion.
#include "units/ini/ini_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "log/line_format.h"
#include "log/rotation.h"
#include "log/stall_record.h"
#include "log/startcfg.h"
#include "units/base/own_pid.h"
#include "units/base/ticks.h"
#include "units/files/file_io.h"
#include "units/files/flock.h"
#include "units/files/paths.h"

#ifndef KIV_LOG_ROTATES
#error "build through the kiv_log or kiv_log_proxy target"
#endif

SLogger* poGSLog = nullptr;

using kiv_log::KeptLine;
using kiv_log::StallNote;
using kiv_log::StallNotes;
using kiv_log::StallPolicy;

namespace {

// kiv_vm runs in a process group of its own, a background one of the desk's terminal: with
// TOSTOP set, a line there would stop it with SIGTTOU, and the operation with it.
constexpr bool kBlockTerminalStops = KIV_LOG_ROTATES == 0;

// The veltamgl.cfg the global logger parsed, for TakeStartConfig.
struct StartConfig {
  std::string oPath;
  std::unique_ptr<CSimpleIniA> poCfg;
};

StartConfig& TheStartConfig() {
  static StartConfig oStart;
  return oStart;
}

#if KIV_LOG_ROTATES
constexpr unsigned long kMiB = 1048576;
#endif

// A lock another writer holds is tried again after a pause that starts short (a line holds
// it for microseconds) and grows to a bound, so that a long hold costs little processor time.
constexpr long kFirstPollUs = 20;
constexpr long kLastPollUs = 500;

void PauseUs(long us) {
  struct timespec pause = {0, us * 1000};
  nanosleep(&pause, nullptr);  // an interrupted pause only comes back sooner
}

// As TicksEnd counts a wait begun at start (MonotonicMs): over at once for 0 ms, otherwise
// once strictly more than ms have passed.
bool WaitOver(long long start, unsigned long ms) {
  return ms == 0 || MonotonicMs() - start > static_cast<long long>(ms);
}

// Who holds the lock file, as the notes about a held one say it.
const char* HolderOf(const std::string& lock) {
  return ownflock(lock.c_str()) ? "this process" : "another process";
}

// name itself when absolute; else name under the working directory now (name itself when that
// cannot be had).
std::string AnchoredPath(const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  char here[PATH_MAX];
  if (getcwd(here, sizeof(here)) == nullptr) return name;
  std::string path = here;
  if (path.back() != '/') path += '/';
  return path + name;
}

int LevelOfLetter(char letter) {
  switch (letter) {
    case 'L':
      return 200;
    case 'H':
    case 'P':
      return 100;
    default:
      return 150;
  }
}

// " [tag]" when there is one.
std::string SpacedTag(const std::string& tag) { return tag.empty() ? tag : " " + tag; }

}  // namespace

SLogger::SLogger() : pvSelfForCheck(this), oOut(kBlockTerminalStops) {
  std::string own;
  DetectLocDir("[GSLog]", own, nullptr);
  std::string home = own;
  ConvertLocToHome(home);
  const std::string cfg = home + "veltamgl.cfg";
  std::unique_ptr<CSimpleIniA> parsed(new CSimpleIniA());
  CSimpleIniA& ini = *parsed;
  int load_err = 0;
  const SI_Error loaded = IniLoadFile(ini, cfg.c_str(), &load_err);
  if (loaded < 0) {
#if KIV_LOG_ROTATES
    // A FIFO or a directory in its place is a mistake someone must hear of; a missing file
    // is how a till runs without a log. (kiv_vm says either itself when it reads the file.)
    if (IniNotRegular(loaded, load_err)) {
      AppendToFLog(nullptr, "[GSLog] %s cannot be read (%s): nothing is logged", cfg.c_str(),
                   IniLoadFailure(loaded, load_err).c_str());
    }
#endif
    return;
  }
  const char* configured = ini.GetValue("ENV", "LOGFILE", "");
  std::string file = configured != nullptr && *configured != '\0' ? configured : own + "kiv_comm.log";
#if KIV_LOG_ROTATES
  long megs = ini.GetLongValue("ENV", "LOGMEGSIZE", 15);
  if (megs < 0) megs = 15;  // a negative limit would wrap to "never rotate"
  ulMSize = static_cast<unsigned long>(megs % 11) * kMiB;
#endif
  open(file.c_str(), false);
  if (!oOut.IsOpen()) {
    // The log itself cannot say so.
    const int err = errno;
    const char* why = !oOut.Why().empty() ? oOut.Why().c_str() : std::strerror(err);
    if (configured != nullptr && *configured != '\0') {
      AppendToFLog(nullptr,
                   "[GSLog] [ENV] LOGFILE '%s' in %s: the log cannot be opened (%s); "
                   "nothing is logged",
                   configured, cfg.c_str(), why);
    } else {
      AppendToFLog(nullptr,
                   "[GSLog] [ENV] LOGFILE not set in %s: the log '%s' cannot be opened (%s); "
                   "nothing is logged",
                   cfg.c_str(), file.c_str(), why);
    }
  }
  SetGlobLogLevel(this);
#if !KIV_LOG_ROTATES
  // Started by a cash desk whose log is stalled (see kStalledEnv).
  const char* stalled = std::getenv(kStalledEnv);
  if (stalled != nullptr) {
    if (oOut.IsOpen()) TakeOverStall(stalled);
    unsetenv(kStalledEnv);  // its own children start afresh
  }
  // kiv_vm: the program object takes this parse over (TakeStartConfig).
  TheStartConfig().oPath = cfg;
  TheStartConfig().poCfg = std::move(parsed);
#endif
}

SLogger::SLogger(const char* pcFName, bool fClear)
    : pvSelfForCheck(this), oOut(kBlockTerminalStops) {
  open(pcFName, fClear);
}

SLogger::~SLogger() {
  pvSelfForCheck = nullptr;
  close();
}

void SLogger::open(const char* pcFName, bool fClear) {
  close();
  if (pcFName == nullptr || *pcFName == '\0') return;
  const std::string name = pcFName;
  oFLockN = name + ".lck";
  oFName = name;
  oLockPath = oFLockN;
  if (name == "stdout") {
    oOut.OpenStdout();
    return;
  }
  // A relative name stays where it was first opened: a program that changes its directory
  // later must not move the log (opened again) or its lock file there.
  const std::string path = AnchoredPath(name);
  oLockPath = path + ".lck";
#if KIV_LOG_ROTATES
  RotateIfTooBig(path);
#endif
  oOut.OpenNamed(name, path, fClear);
}

void SLogger::RotateIfTooBig(const std::string& name) {
  const StallPolicy::Line line = oStall.BeginOpen(MonotonicMs(), ulOpenLockWaitMs);
  std::string extra;
  long pause_us = kFirstPollUs;
  for (;;) {
    int why = 0;
    const int rc = tryflockx(oLockPath.c_str(), &why, &extra);
    if (rc == 0) break;
    if (rc == 2) {
      // Another writer: the lines after it do not wait for a holder this check gave up on.
      StallNotes none;
      if (oStall.LockBusy(line, MonotonicMs(), HeldFor(), &none) ==
          StallPolicy::LockStep::kGiveUp) {
        AppendToFLog(nullptr, "Can`t lock '%s' - skip log checksize: held by %s for %lld ms",
                     oFLockN.c_str(), HolderOf(oLockPath), MonotonicMs() - line.llStart);
        return;
      }
      PauseUs(pause_us);
      pause_us = std::min(pause_us * 2, kLastPollUs);
      continue;
    }
    if (WaitOver(line.llStart, ulOpenLockWaitMs)) {
      AppendToFLog(nullptr, "Can`t lock '%s' - skip log checksize", oFLockN.c_str());
      return;
    }
    YieldMS(1);
  }
  if (fgetsize(name.c_str()) > ulMSize) {
    std::string rotated = kiv_log::RotationName(name);
    // rename replaces the older rotated log in one step; when it fails the log stays put.
    if (!rotated.empty()) std::rename(name.c_str(), rotated.c_str());
  }
  // Whatever word the lock file holds for the log's writers stays.
  remflockx(oLockPath.c_str(), extra);
}

void SLogger::close() {
  // Lines a span still keeps (a program that ends inside one) are written first.
  if (oOut.IsOpen()) WriteKept(oStall.TakeKept());
  StallNotes notes;
  oStall.Close(MonotonicMs(), &notes);
  WriteNotes(notes);
  oOut.Close();
}

void SLogger::Write(int lvl, const char* fmt, ...) {
  if (!Enabled(lvl) || fmt == nullptr) return;
  va_list args;
  va_start(args, fmt);
  std::string text = kiv_log::FormatV(fmt, args);
  va_end(args);
  WriteLine(lvl, fmt, text.data(), text.size());
}

void SLogger::Data(int lvl, const char* msg, const char* pcData, int iLen, bool fBinary) {
  if (!Enabled(lvl) || iLen <= 0 || pcData == nullptr) return;
  static const char kHex[] = "0123456789ABCDEF";
  std::string text = msg != nullptr ? msg : "";
  if (fBinary) {
    text.reserve(text.size() + 2 * static_cast<size_t>(iLen));
    for (int i = 0; i < iLen; ++i) {
      unsigned char c = static_cast<unsigned char>(pcData[i]);
      text += kHex[c >> 4];
      text += kHex[c & 0x0F];
    }
  } else {
    text.append(pcData, static_cast<size_t>(iLen));
  }
  WriteLine(lvl, msg, text.data(), text.size());
}

void SLogger::WriteLine(int lvl, const char* pccTagFrom, const char* text, size_t len) {
  if (!oOut.IsOpen()) return;
  std::string body;
  body.reserve(len + 48);
  kiv_log::AppendWriter(body, static_cast<unsigned>(OwnPid()), GetLevel(), lvl);
  kiv_log::AppendEscaped(body, text, len);
  body += "\r\n";
  Emit(lvl, pccTagFrom, std::string(), body);
}

void SLogger::Emit(int lvl, const char* pccTagFrom, const std::string& oStamp,
                   const std::string& oBody) {
  if (!oOut.IsOpen()) return;
  StallNotes notes;
  const StallPolicy::Line line = oStall.Begin(MonotonicMs(), lvl, pccTagFrom);
  if (line.fKeep) {
    KeepLine(line, oStamp, oBody, &notes);
    WriteNotes(notes);
    return;
  }
  std::string extra;
  const LockTake take = TakeLineLock(line, &extra, &notes);
  if (take == LockTake::kLeftOut || take == LockTake::kKeep) {
    if (take == LockTake::kKeep) KeepLine(line, oStamp, oBody, &notes);
    WriteNotes(notes);
    return;
  }
  const bool locked = take == LockTake::kHeld;
  // Checked last, right before the write (and again after any wait for room): the program
  // may close and reuse the number.
  kiv_log::ObjectId id;
  const int out = oOut.Live(&id);
  std::vector<kiv_log::OutputStallRecord> word;
  if (locked) word = TakeWord(extra, id);
  // Not empty: the line is to be kept for after the span, once the lock is let go (a line
  // kept after all is written at once).
  const std::string keep_stamp = out >= 0 ? WriteOut(line, oStamp, oBody, out, id, &notes) : "";
  if (locked) LeaveWord(&word, id);
  if (!keep_stamp.empty()) KeepLine(line, keep_stamp, oBody, &notes);
  WriteNotes(notes);
}

std::vector<kiv_log::OutputStallRecord> SLogger::TakeWord(const std::string& oExtra,
                                                          const kiv_log::ObjectId& oOutput) {
  std::vector<kiv_log::OutputStallRecord> word = kiv_log::ParseStallRecords(oExtra);
  const kiv_log::OutputStallRecord* record =
      kiv_log::FindStallRecord(word, oOutput.ullDev, oOutput.ullIno);
  StallPolicy::Shared shared;
  if (record != nullptr) {
    shared.llSinceWallMs = record->llSinceWallMs;
    shared.ullNeeded = record->ullNeeded;
    shared.ullMissed = record->ullMissed;
  }
  oStall.SharedStall(record != nullptr ? &shared : nullptr, MonotonicMs(), WallMs());
  return word;
}

void SLogger::LeaveWord(std::vector<kiv_log::OutputStallRecord>* poWord,
                        const kiv_log::ObjectId& oOutput) {
  StallPolicy::Shared leave;
  if (oStall.StallToLeave(MonotonicMs(), WallMs(), &leave)) {
    kiv_log::OutputStallRecord record;
    record.ullDev = oOutput.ullDev;
    record.ullIno = oOutput.ullIno;
    record.llSinceWallMs = leave.llSinceWallMs;
    record.ullNeeded = leave.ullNeeded;
    record.ullMissed = leave.ullMissed;
    kiv_log::PutStallRecord(*poWord, record);
  } else {
    kiv_log::DropStallRecord(*poWord, oOutput.ullDev, oOutput.ullIno);
  }
  remflockx(oLockPath.c_str(), kiv_log::FormatStallRecords(*poWord));
}

std::string SLogger::WriteOut(const StallPolicy::Line& oLine, const std::string& oStamp,
                              const std::string& oBody, int iOut, const kiv_log::ObjectId& oId,
                              StallNotes* poNotes) {
  // A line cut short by a reader that stopped ends here, so that this one starts a line.
  const bool torn = oOut.Torn();
  std::string line_text;
  line_text.reserve(oBody.size() + 24);
  if (torn) line_text += "\r\n";
  // Stamped under the lock: the lines of a shared log follow each other in time.
  std::string stamp = oStamp;
  if (stamp.empty()) kiv_log::AppendStamp(stamp);
  line_text += stamp;
  line_text += oBody;
  const long long write_from = MonotonicMs();
  const unsigned long wait_ms = oStall.WriteWaitMs(oLine, write_from);
  const long long deadline = write_from + static_cast<long long>(wait_ms);
  // While a stall is known: the room there was before this line, where the output tells it.
  const long long room = wait_ms == 0 ? oOut.Room(iOut) : -1;
  size_t sent = 0;
  int err = 0;
  using Put = kiv_log::LogOutput::Put;
  Put result = oOut.PutLine(iOut, line_text, deadline, oOut.FlushesStdio(oId), &sent, &err);
  if (result == Put::kFailed && err == EBADF && sent == 0) {
    // Not writable: a descriptor of the program's with the log's mark after all (the log file
    // opened to read it on the log's number). The line goes again, once, to the log taken
    // again; the same failure there gives the log up.
    iOut = oOut.AfterBadDescriptor(iOut);
    result = iOut >= 0 ? oOut.PutLine(iOut, line_text, deadline, false, &sent, &err) : Put::kLost;
    if (result == Put::kFailed && err == EBADF && sent == 0) {
      oOut.AfterBadDescriptor(iOut);
      result = Put::kLost;
    }
  }
  const long long now = MonotonicMs();
  if (result == Put::kWritten) {
    if (torn) oOut.SetTorn(false);
    iWriteFault.store(0, std::memory_order_relaxed);
    oStall.Written(oLine, now, line_text.size(), room, poNotes);
    return std::string();
  }
  if (result == Put::kLost) return std::string();  // the log ended meanwhile (noted)
  // Whatever went of it stays: the next line begins on a line of its own (unless all that
  // went was the end of the line cut short before).
  if (sent > 0) oOut.SetTorn(!(torn && sent == 2));
  if (result == Put::kNoRoom) {
    const StallPolicy::RoomStep step =
        oStall.NoRoom(oLine, now, write_from, line_text.size(), poNotes);
    return step == StallPolicy::RoomStep::kKeep ? stamp : std::string();
  }
  if (iWriteFault.exchange(err, std::memory_order_relaxed) != err) {
    AppendToFLog(nullptr, "Can`t write log '%s': %s", oFName.c_str(), std::strerror(err));
  }
  return std::string();
}

SLogger::LockTake SLogger::TakeLineLock(const StallPolicy::Line& oLine, std::string* poExtra,
                                        StallNotes* poNotes) {
  long pause_us = kFirstPollUs;
  for (;;) {
    int why = 0;
    const int rc = tryflockx(oLockPath.c_str(), &why, poExtra);
    if (rc == 0) {
      oStall.LockHeld(MonotonicMs(), poNotes);
      if (why == 0) {
        iTextFault.store(0, std::memory_order_relaxed);
      } else if (iTextFault.exchange(why, std::memory_order_relaxed) != why) {
        AppendToFLog(nullptr, "Lock '%s' held without its process id: %s", oFLockN.c_str(),
                     std::strerror(why));
      }
      return LockTake::kHeld;
    }
    const StallPolicy::LockStep step =
        rc == 2 ? oStall.LockBusy(oLine, MonotonicMs(), HeldFor(), poNotes)
                : oStall.LockFailed(oLine, MonotonicMs(), why, poNotes);
    switch (step) {
      case StallPolicy::LockStep::kGiveUp:
        return LockTake::kLeftOut;
      case StallPolicy::LockStep::kKeep:
        return LockTake::kKeep;
      case StallPolicy::LockStep::kWithout:
        return LockTake::kWithout;
      case StallPolicy::LockStep::kPoll:
        break;
    }
    if (rc == 2) {
      PauseUs(pause_us);
      pause_us = std::min(pause_us * 2, kLastPollUs);
    } else {
      YieldMS(1);
    }
  }
}

long long SLogger::HeldFor() const {
  struct stat st;
  if (lstat(oLockPath.c_str(), &st) != 0) return -1;
  const long long taken =
      static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return std::max(0LL, static_cast<long long>(WallMs()) - taken);
}

void SLogger::KeepLine(const StallPolicy::Line& oLine, const std::string& oStamp,
                       const std::string& oBody, StallNotes* poNotes) {
  KeptLine kept;
  kept.iLevel = oLine.iLevel;
  kept.oTag = kiv_log::LineTag(oLine.pccTagFrom);
  kept.oStamp = oStamp;
  // Its own time, not the time it is written at after the span.
  if (kept.oStamp.empty()) kiv_log::AppendStamp(kept.oStamp);
  kept.oBody = oBody;
  const std::string stamp = kept.oStamp;
  if (oStall.Keep(std::move(kept), poNotes) == StallPolicy::KeepStep::kNow) {
    Emit(oLine.iLevel, oLine.pccTagFrom, stamp, oBody);
  }
}

void SLogger::WriteKept(std::vector<KeptLine>&& oKept) {
  for (const KeptLine& line : oKept) Emit(line.iLevel, line.oTag.c_str(), line.oStamp, line.oBody);
}

void SLogger::WriteNotes(const StallNotes& oNotes) {
  for (const StallNote& n : oNotes) {
    const char* lock = oFLockN.c_str();
    const char* file = oFName.c_str();
    const std::string tag = SpacedTag(n.oTag);
    switch (n.oKind) {
      case StallNote::Kind::kHeldBegun:
        AppendToFLog(nullptr,
                     "Can`t lock '%s' - skip block log: held by %s for %lld ms; line not logged: "
                     "level %d%s",
                     lock, HolderOf(oLockPath), n.llMs, n.iLevel, tag.c_str());
        break;
      case StallNote::Kind::kResourcesBegun:
        AppendToFLog(nullptr,
                     "Can`t lock '%s' - skip block log: %s for %lld ms; line not logged: level "
                     "%d%s",
                     lock, std::strerror(n.iErr), n.llMs, n.iLevel, tag.c_str());
        break;
      case StallNote::Kind::kOutputBegun:
        AppendToFLog(nullptr,
                     "Can`t write log '%s': no room for %lld ms; line not logged: level %d%s", file,
                     n.llMs, n.iLevel, tag.c_str());
        break;
      case StallNote::Kind::kHeldEnded:
        AppendToFLog(nullptr, "Lock '%s' free again after %lld ms; lines not logged: %llu", lock,
                     n.llMs, n.ullLines);
        break;
      case StallNote::Kind::kResourcesEnded:
        AppendToFLog(nullptr, "Lock '%s' had again after %lld ms; lines not logged: %llu", lock,
                     n.llMs, n.ullLines);
        break;
      case StallNote::Kind::kOutputEnded:
        AppendToFLog(nullptr, "Log '%s' written again after %lld ms; lines not logged: %llu", file,
                     n.llMs, n.ullLines);
        break;
      case StallNote::Kind::kHeldAtClose:
        AppendToFLog(nullptr, "Lock '%s' still held at close after %lld ms; lines not logged: %llu",
                     lock, n.llMs, n.ullLines);
        break;
      case StallNote::Kind::kResourcesAtClose:
        AppendToFLog(nullptr,
                     "Lock '%s' still not had at close after %lld ms; lines not logged: %llu", lock,
                     n.llMs, n.ullLines);
        break;
      case StallNote::Kind::kOutputAtClose:
        AppendToFLog(nullptr, "Log '%s' still full at close after %lld ms; lines not logged: %llu",
                     file, n.llMs, n.ullLines);
        break;
      case StallNote::Kind::kLasting:
        AppendToFLog(nullptr, "Can`t lock '%s' - skip block log: %s", lock, std::strerror(n.iErr));
        break;
      case StallNote::Kind::kKeptTooMany:
        AppendToFLog(nullptr,
                     "Log '%s': %llu lines kept for after the answer already; line not logged: "
                     "level %d%s",
                     file, n.ullLines, n.iLevel, tag.c_str());
        break;
    }
  }
}

void SLogger::TakeOverStall(const std::string& oKind) { oStall.TakeOver(oKind, MonotonicMs()); }

void SLogger::NoWaitSpan::Open(SLogger* poLog) {
  if (poLog_ != nullptr || poLog == nullptr) return;
  poLog_ = poLog;
  poLog_->oStall.OpenSpan();
}

void SLogger::NoWaitSpan::Close() {
  if (poLog_ == nullptr) return;
  SLogger* log = poLog_;
  poLog_ = nullptr;
  log->WriteKept(log->oStall.CloseSpan());
}

void SLogger::SetLevel(int lvl) { iLvl.store(lvl, std::memory_order_relaxed); }

int SLogger::GetLevel() const { return iLvl.load(std::memory_order_relaxed); }

bool SLogger::ItIsMe(void* pvSelf, int) {
  if (pvSelf != nullptr && static_cast<SLogger*>(pvSelf)->pvSelfForCheck == pvSelf) return true;
  AppendToFLog(nullptr, "Addr %p - is not (SLogger*)", pvSelf);
  return false;
}

void SLogger::PutGlobLogLevel(char cLevel) {
  const char value[2] = {cLevel, '\0'};
  setenv("KIV_L_LEVEL", value, 1);
}

char SLogger::GetGlobLogLevel() {
  const char* value = std::getenv("KIV_L_LEVEL");
  return value != nullptr ? value[0] : 'M';
}

void SLogger::SetGlobLogLevel(SLogger* poSLog) {
  if (!ItIsMe(poSLog, 0)) return;
  poSLog->LogPL = false;
  char letter = GetGlobLogLevel();
  poSLog->SetLevel(LevelOfLetter(letter));
  if (letter == 'P') poSLog->LogPL = true;
}

bool SLogger::AppendToFLog(const char* pccFName, const char* fmt, ...) {
  if (fmt == nullptr) return false;
  va_list args;
  va_start(args, fmt);
  const std::string text = kiv_log::FormatV(fmt, args);
  va_end(args);
  return kiv_log::AppendNoteLine(pccFName, text);
}

namespace {
// Creates the global logger when the deliverable is loaded and deletes it when it goes.
struct libautoinit {
  libautoinit() { poGSLog = new SLogger(); }
  ~libautoinit() {
    if (poGSLog != nullptr && SLogger::ItIsMe(poGSLog, 0)) delete poGSLog;
    poGSLog = nullptr;
  }
  libautoinit(const libautoinit&) = delete;
  libautoinit& operator=(const libautoinit&) = delete;
} autoinit;
}  // namespace

std::unique_ptr<CSimpleIniA> TakeStartConfig(const std::string& oPath) {
  StartConfig& oStart = TheStartConfig();
  if (oStart.poCfg == nullptr || oStart.oPath != oPath) return nullptr;
  return std::move(oStart.poCfg);
}
