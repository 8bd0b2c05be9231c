// VeltaSMan: the cash-desk session behind the handle of eftp_create.
//
// Per operation the session opens a pipe pair, starts one kiv_vm through the launcher, waits
// for its "HELLO", writes the request as one framed block and hands the proxy's answers to
// the caller one per step until a closing message ("#0", "#1", "#2") ends the operation. The
// closing message is not handed out: the step returns 9 after "#0" and 10 otherwise (which
// the default result mode turns into 9 with the "XA" message; see kiv_vs.h).
//
// Faults of the proxy end an operation cleanly instead of hanging it:
//  - a proxy that ends without a closing message (start-up failure, crash) ends the operation
//    at once as "#1": the process is reaped, the terminal's lock file removed, and the
//    session takes a new operation;
//  - a "HELLO" that comes after its wait ran out (result -1) is taken as the start it is: the
//    request the cash desk gave last is then written, and a "HELLO" is never an answer;
//  - an answer block shorter than a header, or shorter than its header's length field says,
//    is refused (logged and dropped) and the wait goes on.
//  - a step that gave up waiting for an answer (result -1, "XL") leaves the operation
//    running: a later step without a request still collects its late answers. A request of
//    the same terminal id that comes while nothing has come from the proxy since it was given
//    up (or after a request was refused for the answers it had waiting) must never meet the
//    old operation's answers: the pipe is looked at, the proxy never stopped (a cash desk may
//    reap its children in its own SIGCHLD handler). Anything there, even part of a block, is
//    the old operation's: the request is refused (12, "XP") and those answers are collected as
//    late answers are; the next request looks again. Nothing there: the request starts a new
//    operation as any first request does (the pause is checked first; a request it refuses
//    leaves the old operation as it is), once the old proxy has been ended with its group
//    (SIGKILL) and the pipe looked at once more: what it wrote before its end stays
//    collectable ("XP" again). The proxy writes each block into the pipe in one write, so an
//    end never leaves half a block there. No answer a proxy wrote is dropped unread, and none
//    is handed to another operation;
//  - a HELLO wait that runs out (result -1) gives nothing up: the proxy has read nothing yet,
//    and the next step (a request replaces the one waiting) waits for "HELLO" again. A proxy
//    is ended only once a whole HELLO wait has run out and what its terminal channel's set-up
//    may take has passed (setup_bound.h): the larger of the two. The operation then ends as
//    one whose proxy ended without "HELLO" ("XA").
// Blocks the proxy wrote that are never handed out (at an operation's end, in eftp_destroy,
// damaged ones) are logged whole, card data masked, so that an operation can be reconciled
// from the log.
// Every wait for the proxy ends when it exits. Besides, the HELLO wait, the answer wait and
// the wait for the answer to a break request end after their time (30 s by default; both the
// tick count and the wall clock must have passed), and the wait for a proxy to end (at the end
// of an operation and in eftp_destroy, reading the pipe meanwhile) after ulProxyEndMs, when
// the proxy is ended.
//
// Card data is masked in every log line (cashdesk/logmask); a login with [PROXY] EFTACK is
// rewritten on a copy, and the login answer's acknowledgement flag is kept in
// <home><TerminalDirName(its terminal id)>/pos.ln: the terminal's own directory, where the
// proxy reads it (units/base/terminal_id.h).
//
// Threads: a session is used by one thread at a time; a second Step while one runs (also from
// the idle function) returns 7 at once. The session has no thread of its own; every wait
// polls the pipe on the caller's thread about every millisecond.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>


#include "cashdesk/api/kiv_vs.h"
#include "cashdesk/launcher/launcher.h"
#include "cashdesk/pause/to_manager.h"
#include "cashdesk/session/messages.h"
#include "units/eftp/workid.h"
#include "units/base/types.h"
#include "units/ini/ini.h"
#include "units/proc/pipes.h"

enum tEFTSts { eEFTSclear = 0, eEFTSbad = 1, eEFTSnextr = 2, eEFTSinwork = 4 };

// How long a session waits; the defaults are the system's.
struct tVeltaSWaits {
  tTicks ulHelloMs = 30000;      // HELLO, by clock ticks ...
  tTicks ulHelloWallMs = 29000;  // ... and by the wall clock (strictly more)
  tTicks ulAnswerMs = 30300;     // an answer, by clock ticks ...
  tTicks ulAnswerWallMs = 29000;  // ... and by the wall clock
  tTicks ulLaunchMs = 7000;      // the launcher's window
  tTicks ulProxyEndMs = 30000;   // a proxy's end, before it is ended (launcher.h, DoAuthE)
  // A proxy's set-up before "HELLO" (setup_bound.h): the TCP connect bound of a terminal
  // channel without TO, as the proxy has it, and the margin for the proxy's own start.
  tTicks ulConnectMs = 20000;
  tTicks ulSetUpMarginMs = 10000;
  // The updater's calls (cashdesk/launcher/installer.h).
  tTicks ulUnpackMs = 300000;    // unpacking a package
  tTicks ulTrialMs = 60000;      // a new updater's trial run
  tTicks ulInstallMs = 120000;   // the installation call
  tTicks ulHandOverMs = 20000;   // the updater's take of updtlock.lck after its answer 3
  // The terminal's own lock, held by another operation (cashdesk/launcher/launcher.h).
  tTicks ulTerminalLockMs = 30000;
};

struct tVeltaSOptions {
  tString oOwnDir;      // the own directory, ending in "/"; empty: the library's
  tVeltaSWaits oWaits;  // the waits
};

class VeltaSMan {
 public:
  // The options of a session made by eftp_create: the library's own directory and the
  // system's waits.
  static tVeltaSOptions DefaultOptions();

  // Reads <home>veltamgl.cfg ([ENV] LOGLEVEL, [PROXY] EFTACK, [TILL] CP, BREAK, OLDRET; a
  // missing or unreadable file leaves the defaults, and the reason, with the path, goes to
  // the emergency log "kiv_expt.log" in the working directory), sets KIV_L_LEVEL and the
  // global logger's level from LOGLEVEL, and loads <home>eftpos.cfg for the pause.
  // szConfigPath may be none.
  explicit VeltaSMan(const char* szConfigPath, const tVeltaSOptions& oOptions = DefaultOptions());
  // Closes the pipe to the proxy, waits for a running proxy to end (at most ulProxyEndMs, then
  // ends it) reading and logging what it still writes, and releases the terminal's lock.
  // Destroyed in a process that did not start the proxy (a child the cash desk forked, whose
  // exit runs eftp_destroy from an atexit handler), it only closes that process's copies of
  // the pipe ends and of the lock's descriptor: it reads nothing, waits for nothing, and the
  // proxy, its answers and the terminal's lock stay with the starter (launcher.h).
  ~VeltaSMan();
  VeltaSMan(const VeltaSMan&) = delete;
  VeltaSMan& operator=(const VeltaSMan&) = delete;

  // True when pvSelf is a live session (made and not yet destroyed); otherwise notes
  // "Addr %p - is not (VeltaSMan*)" in the emergency log. Never dereferences a pointer that
  // is not a live session.
  static bool ItIsMe(void* pvSelf);

  // One step (eftp_do on a live session): returns what eftp_do returns.
  int Step(char* pchInBuffer, char* pchOutBuffer, FUN_IDLE pfIdle, void* pvData);

  // eftp_destroy while a step of this session runs (called from its idle function): the handle
  // stops being live at once and the session is to be freed once that step has returned.
  // true when deferred so; false when no step runs (free it now).
  bool DeferDestroy();
  // True when a deferred destroy is due: no step runs any more.
  bool DestroyDue() const { return fDestroyPending && iIn == 0; }

  // Read-only views for tests and the library's own use.
  bool Running() const { return oVSGD.pvExHandle != nullptr; }
  const tString& HomeDir() const { return oLDir; }
  const tTOmanager& Pause() const { return oTOmg; }

 private:
  int Start();
  int Continue(const char* pcIn, size_t lIn, char* pchOutBuffer, FUN_IDLE pfIdle, void* pvData);
  int AwaitHello();
  int AwaitAnswer(char* pchOutBuffer, FUN_IDLE pfIdle, void* pvData);
  int AwaitAfterBreak(char* pchOutBuffer);
  // How long one empty read of the pipe waits: 1 ms while an idle function must be called
  // between reads, else longer. A block, or the proxy's end of the pipe closing, ends a read
  // at once either way; the longer slice only spares the proxy's start a wake-up of the
  // cash desk every millisecond.
  static constexpr unsigned kIdlePollMs = 1;
  static constexpr unsigned kQuietPollMs = 20;
  void PollSlice(FUN_IDLE pfIdle);
  bool ProxyGone() const;
  bool Acceptable(int iLen) const;
  int TakeAnswer(int iLen, char* pchOutBuffer);
  int EndOperation(bool fGood);
  // Waits for the running proxy to end, at most ulProxyEndMs (then ends it with its process
  // group), reading the pipe meanwhile so that it never blocks on a full pipe; every block
  // read is discarded and logged whole, masked. Then releases the terminal's lock (DoAuthE).
  // In a process that did not start the proxy: reads and waits for nothing; DoAuthE leaves
  // the proxy and the lock to their starter.
  void AwaitProxyEnd();
  // One block read (uStartMs: waiting that long for it to begin; 0: only what is there) and,
  // when one came, discarded and logged whole, masked. True when one came.
  bool ReadDiscarding(unsigned uBlockMs, unsigned uStartMs);
  // The iLen bytes of mucBUF as a log line shows them: card data masked.
  tString Shown(int iLen) const;
  // The refusal of a first request within the pause ("I3"): result 10 as eftp_do returns it.
  int RefuseWithinPause(const tString& oReqId, char* pchOutBuffer);
  // For a new request while the operation was given up on: true when the pipe holds
  // anything of the old operation (a block or part of one), logged with its size.
  bool AnswersWaitFromBefore() const;
  // Ends the proxy given up on (with its group) and looks at the pipe once more. Nothing came
  // before its end: ends the operation (its lock and pipes) and returns true. Anything came:
  // returns false, the operation staying for its answers to be collected.
  bool EndGivenUpOperation();
  void WriteRequest(const char* pcIn, size_t lIn);
  void SavePosLn(const tString& oAnsId, bool fFlag);
  void LogAnswer(tEFTPWorkId oWId, int iLen);
  void LogPrintLines();
  int Finish(char* pchOutBuffer, int iResult, bool fMsgMod);

  void* pvSelfForCheck;
  CSimpleIniA oCfg;  // eftpos.cfg
  tString oIPath;    // the configuration path in double quotes, or "-"
  // The session status in the high half of an internal result: no operation of this library
  // sets another, so every internal result carries eEFTSclear there.
  static constexpr tEFTSts oSts = eEFTSclear;
  tString oId;  // the terminal id of the running (or last) operation
  VeltaSGlData_tag oVSGD;
  UnnamedPipes oUP;
  unsigned char mucBUF[kMsgBufLen];
  std::atomic<int> iIn{0};
  long lCP = 1251;
  bool fCanBreak = false;
  bool fOldRet = false;
  tTOmanager oTOmg;
  bool LogPL = false;
  tLogBase oPLlog;
  tEFTPWorkId oWIdLst = eEFTPwidNone;
  bool EftAck = false;
  tString oLDir;  // the home directory, ending in "/"

  tString oOwnDir;             // the own directory, ending in "/"
  bool fOwnDirGiven = false;   // by the options, not found from the library's file
  tVeltaSWaits oWaits;
  bool fHelloPending = false;  // the proxy runs and its "HELLO" has not come yet
  // The last wait for an answer ran out (-1) and nothing has come from the proxy since.
  bool fGivenUp = false;
  // A request was refused because the given-up operation's answers waited: the next request
  // of the terminal looks at the pipe again.
  bool fLateWait = false;
  tTicks ulSetUpMs = 0;        // what the proxy's terminal channel's set-up may take
  int64_t llSetUpEndMs = 0;    // steady clock: the start plus ulSetUpMs
  bool fHelloRanOut = false;   // a whole HELLO wait of this proxy has run out
  tString oPendReq;            // the request to write once "HELLO" comes
  bool fDestroyPending = false;  // eftp_destroy came during a step
};

// The exported functions' work, for the shared library to wrap.
void* VeltaSCreate(const char* szConfigPath,
                   const tVeltaSOptions& oOptions = VeltaSMan::DefaultOptions());
int VeltaSDo(void* pvSelf, char* pchInBuffer, char* pchOutBuffer, FUN_IDLE pfIdle, void* pvData);
void VeltaSDestroy(void* pvSelf);
