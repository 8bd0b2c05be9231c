// The built-in test host: a session callback that answers every step itself with fixed test
// data, so that a cash desk can run a login, a sale and its slip without terminal or host.
// Built with the tests only; no deliverable carries it.
//
// Steps: a login "30" is answered "31" (its "EF.LET" echoed with "EF.LED" "0"); a sale "10"
// "50", any other operation "5X"; S2 "53"; OnLine a hold "55" the first time in the process,
// then the approval "60" with the request's amount and the fixed data; Save and Cheque the
// two fixed print lines. Requests in Ready and S1 are taken into the working tree; any other
// state ends the session. The stub's own answers reach the cash desk (the step is done here,
// eVMpPEnone), so it serves a session whose terminal channel is NULL.
//
// The fixed card data is a masked test card: no card number or expiry date appears in clear.
//
// Threads: the session's thread. The hold flag is process-wide (an atomic).
#pragma once

#include "proxy/session/vmproxyp.h"

// The test host for one step (the signature of VeltaM_Do_EftPP with the context typed).
tVMpPErr VeltaM_Do_EftPPstub(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                             SqueezeT& oSTio, tVMDEftPP* poVMDEftPP);
// The same as a session callback (pvSome is the tVMDEftPP).
tVMpPErr VeltaM_Do_EftPPstubCB(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                               SqueezeT& oSTio, void* pvSome);
// Makes the next OnLine step hold once more, as at the start of the process (tests).
void VeltaM_Do_EftPPstubRearm();

// The test host's fixed values.
struct tStubData {
  static constexpr const char* kTid = "00000001";
  static constexpr const char* kCurrency = "643";
  static constexpr const char* kDateTime = "20240315093000";
  static constexpr const char* kMerchant = "000000000000001";
  static constexpr const char* kRefNum = "407509000001";
  static constexpr const char* kRespCode = "00";
  static constexpr const char* kApproval = "TEST01";
  static constexpr const char* kCardExp = "************1111=****";
  static constexpr const char* kCardType = "TEST CARD";
  static constexpr const char* kMessage = "TEST APPROVED";
  static constexpr const char* kLine1 = "TEST HOST SLIP";
  static constexpr const char* kLine2 = "TEST HOST LAST LINE";
};
