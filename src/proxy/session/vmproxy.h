// VMproxy: the terminal device (device 4), which runs the one cash-desk session of a proxy
// process, and the pipe protocol as the proxy speaks it.
//
// The session opens the terminal channel of [PROXY], writes "HELLO" to the library, then
// loops as the EFTP state table says for the current state: it reads a request from the pipe
// and sends it to the terminal, or receives an answer from the terminal and writes it to the
// pipe, each message parsed into a field tree and built again for the other side. A callback
// may check or take over each step. The session ends with "#0" (done), "#1" (broken off) or
// "#2" (refused, or the state table's end state).
//
// Pipe protocol (framed blocks): "HELLO" once; requests in; answers out, each written whole
// as soon as it is complete; holds "55" whenever the terminal holds (or service traffic would
// let the wait run out); a break request "33" (exactly 14 bytes) is read only while waiting
// for the terminal in a state that allows a break; the proxy's own error answers "5X" with a
// code and an English text; the closing message with ten "?" and no data.
//
// Every wait is bounded: a request wait (60 s), the terminal's answer wait (10 or 30 s,
// restarted by holds) and the session as a whole, as the device's waits give them (SetWaits;
// see waits.h); a library that has gone away (end of file on the pipe) ends the request wait
// at once.
//
// Threads: the session runs in the thread that calls DoMonoE (the main thread); nothing else
// touches the device meanwhile, except the DUZed thread through the service block buffers.
#pragma once

#include <cstdint>

#include "proxy/devices/ivmstd.h"
#include "units/eftp/state.h"
#include "units/eftp/workid.h"
#include "proxy/session/padswork.h"
#include "proxy/session/waits.h"
#include "units/chan/channel.h"
#include "units/ini/ini.h"
#include "units/proc/pipes.h"

// Direction of a session step, a bit set.
enum tVMpPDirect : int {
  eVMpPDnone = 0,
  eVMpPDin = 1,     // a request from the cash desk
  eVMpPDout = 2,    // an answer for the cash desk
  eVMpPDwterm = 4,  // a real terminal channel is in use (type not NULL)
};

// The callback's verdict, a bit set: bit 2 ends the session ("#0" when bit 4 is set too);
// bit 1 passes the message on; neither means the callback did the step itself.
enum tVMpPErr : int {
  eVMpPEnone = 0,
  eVMpPEanother = 1,
  eVMpPEbreak = 2,
  eVMpPEfinOK = 6,
  eVMpPEjamp = 10,  // the callback changed the state; it decides again in the new one
};

// The per-step callback: direction, current state and work id (both may be changed), the
// message tree, and the caller's data.
typedef tVMpPErr (*tVMpPCallback)(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                                  SqueezeT& oSTio, void* pvSome);

// End codes of a session.
enum tVMpPEnd : int {
  ePEgoon = 0,    // the loop goes on
  ePEdone = 1,    // "#0"
  ePEbroken = 2,  // "#1"
  ePEcancel = 3,  // "#2"
  ePEnoterm = 4,  // "5X" M1, then "#1": the terminal channel could not be opened
};

// The proxy's own error answers: two-character code and text.
extern const char kVMpErrNoRequest[];     // I8
extern const char kVMpErrBadRequest[];    // I1
extern const char kVMpErrBadSequence[];   // I4
extern const char kVMpErrNotSent[];       // I5
extern const char kVMpErrNoAnswer[];      // I6
extern const char kVMpErrBadAnswerSeq[];  // I7, followed by "{<work id in hex>}"
extern const char kVMpErrBadAnswer[];     // I2
extern const char kVMpErrNoTerminal[];    // M1

class VMproxy : public IVMstd {
 public:
  // Loads the configuration (LoadCfg); status 1 when it loaded, else 0xFFFFFFFF.
  VMproxy(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);
  ~VMproxy() override;

  // 0 when [PROXY] names a valid channel type and [TILL] UPIPH imports as pipe handles; -1
  // otherwise.
  int LoadCfg(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);

  // DoMonoE on the device's own work order, without a callback or DUZed device.
  void operator()() override;
  // Writes nothing; returns the status.
  tUNum Export(SqueezeT& oST, tUNum oType) override;
  tUNum MakeRetRes(SqueezeT& oST, tUNum oType, void* pvSome) override;

  // The waits of the sessions to come (the defaults until set). Not while a session runs.
  void SetWaits(const tSessionWaits& oNew) {
    oWaits = oNew;
    oCC.lConnectBoundMs = static_cast<long>(oNew.msConnect);
  }
  const tSessionWaits& Waits() const { return oWaits; }

  // Runs the session: oSTin is the program tree (its "TM.TID" names the service stream),
  // fnCB (may be null) is called at each request and answer step with pvSome, poDev is the
  // DUZed device or null. The DUZed device gets the block buffers of the session's fork
  // stream and is stopped before they go. Writes "HELLO" and, at the end, the closing
  // message. Returns the device status. Must be called once per process, from one thread.
  tUNum DoMonoE(SqueezeT& oSTin, tUNum oDType, tVMpPCallback fnCB, void* pvSome, IVMstd* poDev);

  // The session's hold and break handler (see VMproxyIfBreak).
  int IfBreak(tPadsData* poPD);

  const tChanellCfg& ChannelCfg() const { return oCC; }
  UnnamedPipes& Pipes() { return oUP; }
  tPortSEtx& Port() { return oSEtx; }

 private:
  friend int VMproxyPoll(void* pvSelf, tPadsData* poPD);
  struct tRun;  // the state of one session, shared by its steps

  // The steps of a session. Each returns the session's end, or ePEgoon to go on.
  // Starts the DUZed service when poDev is given and configured (no service otherwise).
  void StartDuzed(tRun& r, SqueezeT& oSTin, IVMstd* poDev);
  // Opens the terminal channel and its port, then writes "HELLO".
  tVMpPEnd Start(tRun& r);
  // One pass of the state table from the current state.
  tVMpPEnd Step(tRun& r);
  // Reads the request, parses it and moves to the state it leads to.
  tVMpPEnd TakeRequest(tRun& r);
  // Hands the request to the callback and sends it to the terminal; oFail ends a failure.
  tVMpPEnd SendRequest(tRun& r, tVMpPEnd oFail);
  // Takes the answer from the callback or the terminal and builds it for the pipe. A message
  // of the terminal opens poSpan (see PadsWorkRecv): the caller closes it once the answer is
  // with the cash desk.
  tVMpPEnd TakeAnswer(tRun& r, int oSIO, tVMpPEnd oFail, SLogger::NoWaitSpan* poSpan);
  // The callback's verdict on the step of direction iWay (eVMpPDin: the request, eVMpPDout:
  // the answer); without a callback the terminal is asked (eVMpPEanother).
  static int AskCallback(tRun& r, int iWay);
  // The end of a step the callback broke off (iStep numbers it in the log): done when the
  // callback says the operation ended well, else oFail.
  static tVMpPEnd BrokenOff(int oVerdict, tVMpPEnd oFail, int iStep);
  // Writes "HELLO" when not yet written, closes the channel, writes the closing message of
  // oPE and stops the DUZed service before its buffers go.
  void Close(tRun& r, tVMpPEnd oPE);

  // Reads one request block within the request wait: its length, 0 when none came in time,
  // -1 when the library has gone away.
  int ReadRequest(char* pcBuf, int iMax);
  // Writes one block once / with up to 10 tries 1 ms apart; true when it went out whole.
  bool WriteOnce(const void* pvData, size_t lLen);
  bool WriteTries(const void* pvData, size_t lLen);
  // Writes "5X" with the code and text pccErr and the terminal id poTId (none: ten "?").
  void WriteError(const char* pccErr, const tString* poTId);
  void WriteClosing(int oPE);
  bool SessionOver() const;

  tChanellCfg oCC;
  UnnamedPipes oUP;
  tPortSEtx oSEtx;
  tSessionWaits oWaits;
  int64_t llSessionEndMs = 0;  // steady clock; the session's overall bound
  bool fBreakAllowed = false;  // the current answer wait takes break requests
};

// The hold and break handler the session hands the work layer for its answer waits; pvSelf
// is the VMproxy. A record with work id "55" is written to the pipe as a hold with its
// "TM.TID" (poSTout). Otherwise one block of at most 14 bytes is taken from the pipe, waiting
// at most 100 ms for the rest of a block that has begun; exactly a break request "33" is sent
// to the terminal, anything else read is dropped. Returns 0.
int VMproxyIfBreak(void* pvSelf, tPadsData* poPD);

// The poll of the session's answer wait: gives up once the session's overall bound has
// passed; otherwise, in a state that allows a break, VMproxyIfBreak.
int VMproxyPoll(void* pvSelf, tPadsData* poPD);

// The wait class for the terminal's answer in state oSId of the command oWIdCmd.
tPadsWorkTimeType StateToTT(tEFTPStsId oSId, tEFTPWorkId oWIdCmd);
