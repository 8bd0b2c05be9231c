// The storing handler and the relay handler of the session, and the EFTP answer fields of an A7
// host result.
//
// VeltaM_Do_EftPPeep decides each step itself (as the context's fnDecide, under
// VeltaM_Do_EftPP) with an A7 host device (A7online) as the context's host device, the till
// device and the terminal's store:
//   - a login "30" is confirmed ("31");
//   - an operation is refused with "5X" "10" "Must do upload" unless an end of day ("UP.DTL"
//     of the program tree) lies at most 28 hours before the request's "TR.DTT" (a missing or
//     malformed date refuses too), and with "05" "Invalid amount" for an amount that is not all
//     digits; a reversal or duplicate finds its original in the store ("50", or "54" when there
//     is none); the authorisation runs on the host device's thread ("55" holds, 300 ms apart)
//     and its outcome is stored ("60", or "5X" when the host refused); a duplicate is answered
//     from the stored original;
//   - an end of day "21" passes the stored transactions to the host, counts "UP.NUM" (9999 is
//     followed by 1), keeps the date as "UP.DTL", fetches the X report and the slip report, and
//     answers "22" ("UP.UCD" 256 when everything was passed on and the day is complete, else
//     257), or "5X" with the host's error;
//   - a day report "25" of type "1" or "4" fetches the Z report and, for "1", lists the stored
//     transactions ("60" for each live one, "55" for voided or exported ones), closed by the
//     information message of type "11" with the day totals; types "2" and "3" fetch the slip
//     report and then print the slip; type "5" prints the slip at once and asks the host
//     nothing;
//   - slips come line by line from the till device ("32", the last one marked).
// While the host device works the cash desk gets "55" and its next step goes on. Every status of
// the host device is read as a signed number.
//
// VeltaM_Do_EftPPapos is the relay handler for a real terminal: the day report's jump,
// otherwise the message goes on.
//
// Threads: the session's thread. The authorisation runs on the host device's thread on the
// working tree, which the handler reads again only after the device has ended (DoEnd).
#pragma once

#include "proxy/session/vmproxyp.h"

// The storing handler (a decision handler, tVMpPDecide); oSTio is the message tree.
tVMpPErr VeltaM_Do_EftPPeep(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                            SqueezeT& oSTio, tVMDEftPP* poVMDEftPP);
// The relay handler: the day report's jump when it applies, otherwise eVMpPEanother (through
// VeltaM_Do_EftNoPrn).
tVMpPErr VeltaM_Do_EftPPapos(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                             SqueezeT& oSTio, tVMDEftPP* poVMDEftPP);

// Puts the one-character operation code "EF.COD" into oSTout: for the commands "20" and "25"
// the first character of the internal code of the long "TR.TPR" ("20") or "TR.TYP" ("25") of
// oSTin (false when it is no long); for every other command the second character of its work
// id. False when the put fails.
bool VeltaM_Do_ExtractEFcod(SqueezeT& oSTin, SqueezeT& oSTout, tEFTPWorkId oWId);

// The EFTP answer fields of the A7 result in oSTin, put into oSTout (and the ones named below
// into *poSTout when given): "EF.COD"; for a host answer whose card type "A7.CTP" is not ":("
// "EF.RCD" (the response code text), "EF.CTP" and "EF.MSG" (from "A7.MSG"); for ":(" (refused,
// fEr true) "EF.ECD" (the code text) and "EF.MSG". False when "EF.COD" cannot be formed or
// "A7.RCD" is no long (no host answer); true otherwise, also without a card type.
bool VeltaM_Do_ExtractEFfromA7(SqueezeT& oSTin, SqueezeT& oSTout, tEFTPWorkId oWId, bool& fEr,
                               SqueezeT* poSTout);
