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
// With the terminal channel type NULL the callback answers the cash desk itself. This build
// confirms a login ("31"); any other operation in that mode needs the host and update
// devices' work, which this build does not have: the step ends the session ("#1") at once.
//
// Threads: the callbacks run in the session's thread.
#pragma once

#include "proxy/devices/ivmstd.h"
#include "units/eftp/state.h"
#include "units/eftp/workid.h"
#include "proxy/session/vmproxy.h"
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
  tEFTPWorkId oWId = eEFTPwidNone;  // the operation: the request that brought the session to S1
  SqueezeT oST{32, 512};            // the working tree: the program tree plus every request
  SqueezeT* poSTsup = nullptr;      // the program tree
  tVMpPDecide fnDecide = nullptr;   // the decision of each step; none: VeltaM_Do_EftPPmix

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
// The day report's jump: for an answer step in S1 of the command "25", SE or S2B by
// "TM.RTP" of oSTio (absent or empty: "1"), returning eVMpPEjamp; otherwise eVMpPEnone.
tVMpPErr VeltaM_Do_DJamp(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId oWWId, SqueezeT& oSTio);
// The finish without a slip: eVMpPEfinOK when oErr has no break bit, the state is S2B or
// Save, oLocWId is not "5X" and the till prints no slip for the command; else oErr.
tVMpPErr VeltaM_Do_EftNoPrn(tVMpPErr oErr, tEFTPStsId oSId, tVMDEftPP* poVMDEftPP,
                            tEFTPWorkId oLocWId);

// The mode-2 work: builds the callback context and runs the session of the terminal device
// poProxy (a VMproxy) in the calling thread. poDuz (may be null) is the DUZed device.
// fnDecide (none: VeltaM_Do_EftPPmix) decides each step.
void VeltaM_Do_EftP(tString* poTId, IVMstd* poProxy, IVMstd* poHost, IVMstd* poTill,
                    VMStoreH* poStore, SqueezeT* poTree, IVMstd* poDuz, IVMstd* poUpdate,
                    tVMpPDecide fnDecide = nullptr);
