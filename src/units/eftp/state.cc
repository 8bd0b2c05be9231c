/*
 * Holds the session's state machine as two constant tables and three lookups. mccStsToDo gives
 * each state's work: Start and DataRq read a request from the cash desk, End and Final do nothing,
 * and all other states receive an answer. A caller first maps a message's work id to a group with
 * EFTPWIdToWGId, then asks EFTPActionToState for the next state; a group of eEFTPwgidErr falls
 * outside the table and comes back as eEFTPsidErr, so the two calls can be chained without a check
 * in between.
 */
#include "units/eftp/state.h"

// clang-format off
const int mccStsToDo[eEFTPsid_num] = {
    eEFTPsioFullReq,                   // Start
    eEFTPsioFullRes, eEFTPsioFullRes,  // Ready, S0
    eEFTPsioFullRes, eEFTPsioFullRes,  // S1, S2
    eEFTPsioFullRes, eEFTPsioFullRes,  // S2A, S2B
    eEFTPsioFullRes, eEFTPsioFullRes,  // SE, OnLine
    eEFTPsioFullRes, eEFTPsioFullRes,  // Save, Cheque
    eEFTPsioNone, eEFTPsioNone,        // End, Final
    eEFTPsioFullReq,                   // DataRq
    eEFTPsioFullRes, eEFTPsioFullRes,  // DataRi, DataRp
    eEFTPsioFullRes,                   // DataRs
};

namespace {
// Short names so that each row of the table reads as one line.
constexpr signed char xx = eEFTPsidErr, St = eEFTPsidStart, Rd = eEFTPsidReady,
                      S0 = eEFTPsidS0, S1 = eEFTPsidS1, S2 = eEFTPsidS2, SA = eEFTPsidS2A,
                      SB = eEFTPsidS2B, SE = eEFTPsidSE, On = eEFTPsidOnLine,
                      Sv = eEFTPsidSave, Ch = eEFTPsidCheque, En = eEFTPsidEnd,
                      Fi = eEFTPsidFinal, Dq = eEFTPsidDataRq, Di = eEFTPsidDataRi,
                      Dp = eEFTPsidDataRp, Ds = eEFTPsidDataRs;
}  // namespace

// The table has 17 rows of 21 columns, stored row after row. In every state except End and Final,
// TimOut and UniErr lead to End. Break keeps the current state except in Save, Cheque, End and
// Final, which have no transition for it, so a break is refused there. End and Final have no
// outgoing transitions at all.
const signed char mccIdToId[eEFTPsid_num * eEFTPwgid_num] = {
    //            Login   FstStp  PinReq  AthRes  TrnRes  TimOut  Wait    PrtLst  ResLst  DtaRQe  DtaRSe
    //                Payment FstRsp  OnlReq  AddRes  PrtLin  Break   UniErr  Notify  DtaRQs  DtaRSs
    /* Start   */ Rd, S1, xx, xx, xx, xx, xx, xx, xx, xx, En, St, xx, En, xx, S0, xx, Dq, Di, xx, xx,
    /* Ready   */ Fi, S1, xx, xx, xx, xx, xx, xx, xx, xx, En, Rd, Rd, En, xx, S0, xx, xx, xx, xx, xx,
    /* S0      */ xx, xx, Fi, Fi, xx, xx, xx, xx, xx, xx, En, S0, S0, En, xx, xx, xx, xx, xx, xx, xx,
    /* S1      */ xx, xx, Fi, S2, xx, xx, Sv, SB, xx, xx, En, S1, S1, En, xx, xx, xx, xx, xx, xx, xx,
    /* S2      */ xx, xx, xx, S2, SA, On, Sv, xx, SB, xx, En, S2, S2, En, xx, xx, Fi, xx, xx, xx, xx,
    /* S2A     */ xx, xx, xx, xx, SA, On, Sv, xx, xx, xx, En, SA, SA, En, xx, xx, Fi, xx, xx, xx, xx,
    /* S2B     */ xx, xx, Fi, xx, xx, xx, xx, xx, xx, Ch, En, SB, SB, En, Fi, xx, xx, xx, xx, xx, xx,
    /* SE      */ xx, xx, Fi, xx, xx, xx, xx, Fi, SE, xx, En, SE, SE, En, xx, xx, xx, xx, xx, xx, xx,
    /* OnLine  */ xx, xx, xx, xx, xx, On, Sv, xx, xx, xx, En, On, On, En, xx, xx, Fi, xx, xx, xx, xx,
    /* Save    */ xx, xx, xx, xx, xx, xx, xx, xx, xx, Ch, En, xx, Sv, En, Fi, xx, xx, xx, xx, xx, xx,
    /* Cheque  */ xx, xx, xx, xx, xx, xx, xx, xx, xx, Ch, En, xx, Ch, En, Fi, xx, xx, xx, xx, xx, xx,
    /* End     */ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /* Final   */ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, xx,
    /* DataRq  */ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, En, Dq, Dq, En, xx, xx, xx, Dq, Di, xx, xx,
    /* DataRi  */ xx, xx, Fi, Dp, xx, xx, xx, xx, xx, xx, En, Di, Di, En, xx, xx, xx, xx, xx, xx, xx,
    /* DataRp  */ xx, xx, xx, xx, Ds, xx, xx, xx, xx, xx, En, Dp, Dp, En, xx, xx, xx, xx, xx, Ds, Fi,
    /* DataRs  */ xx, xx, xx, xx, xx, xx, xx, xx, xx, xx, En, Ds, Ds, En, xx, xx, xx, xx, xx, Ds, Fi,
};
// clang-format on

tEFTPStsId EFTPActionToState(tEFTPStsId oSIdFrom, tEFTPWorkGId oWGId) {
  // This range check lets eEFTPsidErr from an earlier lookup be passed straight back in without
  // indexing outside the table.
  if (oSIdFrom < 0 || oSIdFrom >= eEFTPsid_num) return eEFTPsidErr;
  if (oWGId < 0 || oWGId >= eEFTPwgid_num) return eEFTPsidErr;
  // For example, state S1 (3) with group AthRes (6) gives index 3*21+6 = 69, which holds Sv.
  return static_cast<tEFTPStsId>(mccIdToId[oSIdFrom * eEFTPwgid_num + oWGId]);
}

tEFTPStateIO EFTPStateIODo(tEFTPStsId oSId) {
  // A state outside the table, eEFTPsidErr included, does no work.
  if (oSId < 0 || oSId >= eEFTPsid_num) return eEFTPsioNone;
  return static_cast<tEFTPStateIO>(mccStsToDo[oSId]);
}

tEFTPWorkGId EFTPWIdToWGId(tEFTPWorkId oWId, tEFTPWorkId oWIdCmd) {
  // This takes the first character from bits 8 to 15; the variant bits from 16 up are masked away.
  const int iFirst = (static_cast<int32_t>(oWId) >> 8) & 0xFF;
  // Every "1x" and "8x" id, with or without variant bits, counts as a payment. The switch below
  // compares whole values, so each other variant must match its own case exactly: 0x13332 gives
  // PrtLst, while 0x3332 gives PrtLin.
  if (iFirst == '1' || iFirst == '8') return eEFTPwgidPayment;
  switch (oWId) {
    case eEFTPwidTransDt:
    case eEFTPwidFinDay:
    case eEFTPwidFinAmount:
    case eEFTPwidRepDay:
      return eEFTPwgidPayment;
    case eEFTPwidLogin:
    case eEFTPwidLogok:
      return eEFTPwgidLogin;
    case eEFTPwidRespDay:
    case eEFTPwidRespAmount:
    case eEFTPwidRespInfo:
      return eEFTPwgidAddRes;
    case eEFTPwidTransConf:
      return eEFTPwgidNotify;
    case eEFTPwidPrLine:
      return eEFTPwgidPrtLin;
    case eEFTPwidPrLast:
      return eEFTPwgidPrtLst;
    case eEFTPwidBrkRes:
      return eEFTPwgidBreak;
    case eEFTPwidBrkNow:
    case eEFTPwidRubad:
      return eEFTPwgidUniErr;
    case eEFTPwidMsgInfo:
    case eEFTPwidRhldrq:
    case eEFTPwidRmsgcon:
      return eEFTPwgidWait;
    case eEFTPwidDtaReq:
      return eEFTPwgidDtaRQs;
    case eEFTPwidDtaReqLst:
      return eEFTPwgidDtaRQe;
    case eEFTPwidDtaRes:
      return eEFTPwgidDtaRSs;
    case eEFTPwidDtaResLst:
      return eEFTPwgidDtaRSe;
    case eEFTPwidRfok:
      return eEFTPwgidFstRsp;
    case eEFTPwidRfnoLog:
    case eEFTPwidRfnoRef:
      return eEFTPwgidFstStp;
    case eEFTPwidRpinrq:
      return eEFTPwgidPinReq;
    case eEFTPwidRonlrq:
      return eEFTPwgidOnlReq;
    // The answer is grouped by the session's first request, passed in oWIdCmd.
    case eEFTPwidRespons:
      // A day's transaction data and the day report end with results of their own kind.
      if (oWIdCmd == eEFTPwidTransDt || oWIdCmd == eEFTPwidRepDay) return eEFTPwgidTrnRes;
      return eEFTPwgidAthRes;
    // Only the day report makes a last result a TrnRes; for transaction data "20" it stays ResLst.
    case eEFTPwidRespLast:
      if (oWIdCmd == eEFTPwidRepDay) return eEFTPwgidTrnRes;
      return eEFTPwgidResLst;
    // This covers every id or variant not listed above, for example "33", "61", "70" and the
    // closing "#" ids.
    default:
      return eEFTPwgidErr;
  }
}
