// The per-message callbacks of the session, and the mode-2 entry that runs the session.
//
// With a real terminal channel the callback applies three rules and otherwise lets the loop
// relay the message:
//   - a day report "25" jumps, on its first answer step, to SE (report type "1" or "4", or
//     none) or to S2B (types "2", "3", "5");
//   - in S2B and Save, when the till prints no slip for the command, the session ends at once
//     with "#0" instead of waiting for print lines;
//   - in S1, an amount "TR.AMT" that is not all digits is never sent: the cash desk gets "5X"
//     "05" "Invalid amount" and the session ends with "#0".
// With the terminal channel type NULL the callback answers the cash desk itself:
//   - a login ("30") is confirmed with "31" and the terminal id;
//   - when the till is set to update ("UP.UPD" "Y") and no update exchange has been done in
//     this session, an operation other than the end of day "21" is refused with "5X" "10"
//     "Must do upload" unless the general record holds the date of an exchange ("UP.DTL");
//   - an end of day "21" of such a till first runs the update device (3); its outcome is
//     recorded in the general record ("UP.DTL" set to the proxy's start time, or removed) and
//     a failed exchange is answered "5X" "09" "HOST CONNECTION ERROR";
//   - every other request goes to the authorisation host device (2), whose answers are handed
//     out one per answer step: "5X" "M1" when the host was not reached, "09" when the exchange
//     failed after the channel opened, "M2" "NOTHING MORE" when every answer has been given;
//   - but once an approved authorisation result (a "60" of the payment group whose response
//     code "EF.RCD" is "00") has gone to the cash desk, a host whose answer ends early (cut,
//     closed, garbage) no longer fails the operation: it ends with "#0" as approved, the
//     print lines that did not come are missing, and the log says so. A later "60" of the
//     host whose response code is not "00" withdraws the approval.
// A device runs on its own thread on the working tree, once per session; the answer step
// looks at it every 10 ms for at most half of the step's wait class and answers "55" (a hold
// for the cash desk) while it is still working; the next step looks again.
//
// Threads: the callbacks run in the session's thread.
#pragma once

#include "proxy/devices/ivmstd.h"
#include "units/eftp/state.h"
#include "units/eftp/workid.h"
#include "proxy/session/vmproxy.h"
#include "proxy/session/waits.h"
#include "proxy/store/vmstoreh.h"
#include "units/tree/trtype.h"

// Stages of an end of day.
enum tEofDSts : int {
  eEDSbegin = 0,
  eEDSbegexport = 1,
  eEDSconexport = 2,
  eEDSbegreport = 3,
  eEDSconreport = 4,
  eEDSbegcheque = 5,
  eEDSconcheque = 6,
  eEDEcrash = 7,
  eEDSend = 8,
};

// The end-of-day state kept in the callback context.
struct tEofD {
  bool fExp = false;
  tPos oN = 0;
  tPos oI = 0;
  tUNum oDoS = 0;
  SqueezeT oExp{32, 512};
  tString oRFN;
  long oUpl = 0;
  bool fIsR = false;
  bool fIsRE = false;
  tEofDSts oSts = eEDSbegin;
};

struct tVMDEftPP;
// A decision handler: decides one step of the session, as VeltaM_Do_EftPPmix does.
typedef tVMpPErr (*tVMpPDecide)(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                                SqueezeT& oSTio, tVMDEftPP* poVMDEftPP);

// The callback context of one session. The devices, the store and the trees it points to are
// borrowed; the context owns only its own trees.
struct tVMDEftPP {
  IVMstd* poVMonline = nullptr;  // the authorisation host device (2)
  IVMstd* poVMpos = nullptr;     // the till device (1)
  IVMstd* poVMfic = nullptr;     // the update device (3)
  VMStoreH* poVMSH = nullptr;    // the terminal's store
  tVMIdxField oVMIF;
  tEofD oEofD;
  tString* poTId = nullptr;         // "TM.TID" of the program tree
  bool fCatch = false;              // the host device has finished for this session
  bool fTrans = true;               // the update exchange is done or not needed
  // NULL mode: an approved authorisation result of the host has been handed out, and no later
  // "60" with another response code withdrew it. Once the session asks for a further answer,
  // that result has gone to the cash desk.
  bool fApproved = false;
  tEFTPWorkId oWId = eEFTPwidNone;  // the operation: the request that brought the session to S1
  SqueezeT oST{32, 512};            // the working tree: the program tree plus every request
  SqueezeT* poSTsup = nullptr;      // the program tree
  tVMpPDecide fnDecide = nullptr;   // the decision of each step; none: VeltaM_Do_EftPPmix
  tSessionWaits oWaits;             // the session's waits: the steps' and the devices' bounds

  // The transaction type of an operation; eTTnone for other work ids.
  static tTrType WIdToTrType(tEFTPWorkId oWId);
};

// The callback of the session (pvSome is the tVMDEftPP): adds a request to the working tree,
// sets the command in S1, and decides the step (the context's fnDecide), again as long as the
// decision jumps to another state.
tVMpPErr VeltaM_Do_EftPP(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId, SqueezeT& oSTio,
                         void* pvSome);
// The decision of one step.
tVMpPErr VeltaM_Do_EftPPmix(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                            SqueezeT& oSTio, tVMDEftPP* poVMDEftPP);
// Starts the device on the working tree (when it has not begun) and looks at it every 10 ms
// while it works, at most half of msWait (0: until it ends). When it has ended it is stopped
// (DoEnd) and fIn is set; a set fIn answers 0xFF at once, and so does a device that is null or
// whose thread did not start (its status then tells). Returns 0xFF when done, else 1.
unsigned char VeltaM_Do_EftPPmixDev(tVMDEftPP* poVMDEftPP, tTicks msWait, IVMstd* poDev, bool& fIn);
// VeltaM_Do_EftPPmixDev for the host device with fCatch, and for the update device with fTrans.
unsigned char VeltaM_Do_EftPPmixAuth(tVMDEftPP* poVMDEftPP, tTicks msWait);
unsigned char VeltaM_Do_EftPPmixTrans(tVMDEftPP* poVMDEftPP, tTicks msWait);
// The host device's next answer into oSTio and its work id into oWId (true); "5X" with "M1"
// (status 0 or less, read as a signed number), "09" (status 1) or "M2" (no further answer)
// otherwise (false: the device's own failure answer).
bool VeltaM_Do_EftPPmixExport(tVMDEftPP* poVMDEftPP, SqueezeT& oSTio, tEFTPWorkId& oWId);
// True when the answer oSTio of work id oWId is an approved authorisation result of the
// operation oWIdCmd: a "60" of the payment group (not the transaction result of a duplicate
// or day report) whose response code "EF.RCD" is "00".
bool VeltaM_Do_IsApproved(tEFTPWorkId oWId, tEFTPWorkId oWIdCmd, const SqueezeT& oSTio);
// Records the update exchange's outcome: "UP.DTL" of the program tree := "TR.DTT" of the
// working tree when the update device's status is 2, else "UP.DTL" removed; then the general
// record is written to the store (a failed write is logged as an error). True when the exchange
// succeeded.
bool VeltaM_Do_EftPPfiExport(tVMDEftPP* poVMDEftPP, SqueezeT& oSTio, tEFTPWorkId& oWId);
// The day report's jump: for an answer step in S1 of the command "25", SE or S2B by
// "TM.RTP" of oSTio (absent or empty: "1"), returning eVMpPEjamp; otherwise eVMpPEnone.
tVMpPErr VeltaM_Do_DJamp(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId oWWId, SqueezeT& oSTio);
// The finish without a slip: eVMpPEfinOK when oErr has no break bit, the state is S2B or
// Save, oLocWId is not "5X" and the till prints no slip for the command; else oErr.
tVMpPErr VeltaM_Do_EftNoPrn(tVMpPErr oErr, tEFTPStsId oSId, tVMDEftPP* poVMDEftPP,
                            tEFTPWorkId oLocWId);

// The mode-2 work: builds the callback context and runs the session of the terminal device
// poProxy (a VMproxy) in the calling thread. poDuz (may be null) is the DUZed device. The host
// and update devices get the session's waits (VMproxy::Waits) first. fnDecide (none:
// VeltaM_Do_EftPPmix) decides each step.
void VeltaM_Do_EftP(tString* poTId, IVMstd* poProxy, IVMstd* poHost, IVMstd* poTill,
                    VMStoreH* poStore, SqueezeT* poTree, IVMstd* poDuz, IVMstd* poUpdate,
                    tVMpPDecide fnDecide = nullptr);
