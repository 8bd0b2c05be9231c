// The state table of a cash-desk session: what each state does next (read a request from
// the cash desk and send it to the terminal, or receive an answer and pass it on) and which
// state each message leads to, by the group of its work id. A message whose group has no
// transition in the current state is out of sequence.
//
// The tables are constant data; every function is thread-safe.
#pragma once

#include "units/eftp/workid.h"

enum tEFTPStsId : int {
  eEFTPsidErr = -1,  // no transition
  eEFTPsidStart = 0,
  eEFTPsidReady = 1,
  eEFTPsidS0 = 2,
  eEFTPsidS1 = 3,
  eEFTPsidS2 = 4,
  eEFTPsidS2A = 5,
  eEFTPsidS2B = 6,
  eEFTPsidSE = 7,  // entered only by the session's own jump
  eEFTPsidOnLine = 8,
  eEFTPsidSave = 9,
  eEFTPsidCheque = 10,
  eEFTPsidEnd = 11,    // ends the session as refused ("#2")
  eEFTPsidFinal = 12,  // ends the session as done ("#0")
  eEFTPsidDataRq = 13,
  eEFTPsidDataRi = 14,
  eEFTPsidDataRp = 15,
  eEFTPsidDataRs = 16,
  eEFTPsid_num = 17,
};

enum tEFTPWorkGId : int {
  eEFTPwgidErr = -1,
  eEFTPwgidLogin = 0,
  eEFTPwgidPayment = 1,
  eEFTPwgidFstStp = 2,
  eEFTPwgidFstRsp = 3,
  eEFTPwgidPinReq = 4,
  eEFTPwgidOnlReq = 5,
  eEFTPwgidAthRes = 6,
  eEFTPwgidAddRes = 7,
  eEFTPwgidTrnRes = 8,
  eEFTPwgidPrtLin = 9,
  eEFTPwgidTimOut = 10,  // no message has it: the transition of a failed or timed-out step
  eEFTPwgidBreak = 11,   // also asked to learn whether a state allows a break
  eEFTPwgidWait = 12,
  eEFTPwgidUniErr = 13,
  eEFTPwgidPrtLst = 14,
  eEFTPwgidNotify = 15,
  eEFTPwgidResLst = 16,
  eEFTPwgidDtaRQs = 17,
  eEFTPwgidDtaRQe = 18,
  eEFTPwgidDtaRSs = 19,
  eEFTPwgidDtaRSe = 20,
  eEFTPwgid_num = 21,
};

// The work of a state, a bit set.
enum tEFTPStateIO : int {
  eEFTPsioNone = 0,
  eEFTPsioResvRes = 1,  // receive an answer from the terminal
  eEFTPsioSendRes = 2,  // pass it to the cash desk
  eEFTPsioResvReq = 4,  // read a request from the cash desk
  eEFTPsioSendReq = 8,  // send it to the terminal
  eEFTPsioFullReq = 12,
  eEFTPsioFullRes = 3,
  eEFTPsioFullIO = 15,
};

// The work of each state, indexed by tEFTPStsId.
extern const int mccStsToDo[eEFTPsid_num];
// The next state, row by state and column by group, row after row; -1 is no transition.
extern const signed char mccIdToId[eEFTPsid_num * eEFTPwgid_num];

// The next state from oSIdFrom for a message of group oWGId; eEFTPsidErr when the table has
// no transition or either argument lies outside the table.
tEFTPStsId EFTPActionToState(tEFTPStsId oSIdFrom, tEFTPWorkGId oWGId);

// The work of a state; eEFTPsioNone for a state outside the table.
tEFTPStateIO EFTPStateIODo(tEFTPStsId oSId);

// The group of a message of work id oWId (with its variant). oWIdCmd is the work id of the
// session's first request, which decides the group of an authorisation result "60".
// eEFTPwgidErr for a message that no state expects ("33", "61", "70", closing messages, unset).
tEFTPWorkGId EFTPWIdToWGId(tEFTPWorkId oWId, tEFTPWorkId oWIdCmd);
