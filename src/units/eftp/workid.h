// Work ids of EFTP messages.
//
// The low 16 bits of a work id are its two characters as they go on the wire, the first
// character in bits 8 to 15 ("10" is 0x3130). A value of 0x10000 or more is a variant that
// lives only inside the programs: bits 16 and up hold the variant number, the low 16 bits the
// work id the header carries. A value below 0x100 names a class of work ids by their first
// character and is never sent.
#pragma once

#include <cstdint>

enum tEFTPWorkId : int32_t {
  eEFTPwidEmpty = -1,  // no message
  eEFTPwidNone = 0,    // work id not set

  eEFTPwidEndOk = 0x2330,   // "#0": the session ran to its end
  eEFTPwidEndBad = 0x2331,  // "#1": the session broke off
  eEFTPwidCancel = 0x2332,  // "#2": refused, or the end state was reached
  eEFTPwidStub = 0x2323,    // "##": placeholder before a message's own id is known; never sent

  eEFTPwidOpClass = '1',
  eEFTPwidSale = 0x3130,         // "10"
  eEFTPwidPreA = 0x3131,         // "11"
  eEFTPwidCashA = 0x3132,        // "12"
  eEFTPwidMailO = 0x3133,        // "13"
  eEFTPwidCredit = 0x3134,       // "14"
  eEFTPwidEComm = 0x3135,        // "15"
  eEFTPwidOfSl = 0x3136,         // "16"
  eEFTPwidOfCs = 0x3137,         // "17"
  eEFTPwidRecurring = 0x3138,    // "18"
  eEFTPwidVoid = 0x3139,         // "19"
  eEFTPwidRevSale = 0x3141,      // "1A"
  eEFTPwidRevCredit = 0x3142,    // "1B"
  eEFTPwidRevCash = 0x3143,      // "1C"
  eEFTPwidSale_B = 0x3144,       // "1D"
  eEFTPwidOfSl_B = 0x3145,       // "1E"
  eEFTPwidCredit_B = 0x3146,     // "1F"
  eEFTPwidRevSale_B = 0x3147,    // "1G"
  eEFTPwidRevCredit_B = 0x3148,  // "1H"
  eEFTPwidCash_B = 0x3149,       // "1I"
  eEFTPwidVerify = 0x314A,       // "1J"
  eEFTPwidCreditOn = 0x314B,     // "1K"
  eEFTPwidBalanceI = 0x314C,     // "1L"
  eEFTPwidInfo_B = 0x314D,       // "1M"
  eEFTPwidDebit_B = 0x314E,      // "1N"
  eEFTPwidRevInfo_B = 0x314F,    // "1O"
  eEFTPwidActiv = 0x3150,        // "1P"
  eEFTPwidActivLoad = 0x3151,    // "1Q"

  eEFTPwidDtClass = '2',
  eEFTPwidTransDt = 0x3230,     // "20": transaction data by reference number
  eEFTPwidFinDay = 0x3231,      // "21": end of day
  eEFTPwidRespDay = 0x3232,     // "22": end-of-day answer with totals
  eEFTPwidFinAmount = 0x3233,   // "23"
  eEFTPwidRespAmount = 0x3234,  // "24"
  eEFTPwidRepDay = 0x3235,      // "25": day report
  eEFTPwidTransConf = 0x3236,   // "26"

  eEFTPwidMiClass = '3',
  eEFTPwidLogin = 0x3330,                // "30"
  eEFTPwidLogok = 0x3331,                // "31"
  eEFTPwidPrLine = 0x3332,               // "32": print line of the slip
  eEFTPwidPrLast = 0x10000 | 0x3332,     // "32" marked as the last line
  eEFTPwidBrkReq = 0x3333,               // "33"
  eEFTPwidBrkRes = 0x3334,               // "34"
  eEFTPwidBrkNow = 0x40000 | 0x3334,     // "34" whose result is "0"
  eEFTPwidMsgInfo = 0x3336,              // "36"
  eEFTPwidRespInfo = 0x30000 | 0x3336,   // "36" of type "11"
  eEFTPwidDtaReq = 0x3337,               // "37"
  eEFTPwidDtaReqLst = 0x50000 | 0x3337,  // "37", last part
  eEFTPwidDtaRes = 0x3338,               // "38"
  eEFTPwidDtaResLst = 0x60000 | 0x3338,  // "38", last part

  eEFTPwidRsClass = '5',
  eEFTPwidRfok = 0x3530,     // "50": request accepted
  eEFTPwidRfnoLog = 0x3531,  // "51": no login
  eEFTPwidRpinrq = 0x3532,   // "52": PIN request
  eEFTPwidRonlrq = 0x3533,   // "53": online request
  eEFTPwidRfnoRef = 0x3534,  // "54": no reference
  eEFTPwidRhldrq = 0x3535,   // "55": hold
  eEFTPwidRmsgcon = 0x354D,  // "5M": message content
  eEFTPwidRubad = 0x3558,    // "5X": error answer

  eEFTPwidTrClass = '6',
  eEFTPwidRespons = 0x3630,             // "60": authorisation result
  eEFTPwidRespLast = 0x20000 | 0x3630,  // "60" with additional response data
  eEFTPwidRespAck = 0x3631,             // "61": confirmation of a "60"

  eEFTPwidFkClass = '7',
  eEFTPwidForkUni = 0x3730,  // "70": terminal service block

  eEFTPwidClClass = '8',
  eEFTPwidClRefSale = 0x3830,  // "80"
  eEFTPwidClRefRreA = 0x3831,  // "81"
  eEFTPwidClRefCred = 0x3834,  // "84"
  eEFTPwidClRefOffS = 0x3836,  // "86"
  eEFTPwidClRefRevs = 0x3841,  // "8A"
};

// The work id as it goes on the wire: the variant bits dropped.
inline int32_t EFTPWireId(tEFTPWorkId oWId) { return static_cast<int32_t>(oWId) & 0xFFFF; }

// The work id made of two characters, first character high.
inline tEFTPWorkId EFTPWorkIdOf(unsigned char c1, unsigned char c2) {
  return static_cast<tEFTPWorkId>((c1 << 8) | c2);
}
