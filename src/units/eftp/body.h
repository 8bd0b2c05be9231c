// The data of EFTP messages: the fields of each work id, each of fixed width or ended by ESC
// (0x1B), some optional. Inside the proxy a message lives as a field tree whose fields sit
// under the abis* paths; EFTPMakeCmd builds a message from a tree into a command buffer,
// EFTPParsCmd parses one from such a buffer into a tree.
//
// Field layouts, in order (F n: n characters; D n: digits padded on the left with "0" to n,
// read back as F n; V n: at most n characters ended by ESC; rest: all bytes left):
//   "#0" "#1" "21" "24" "33" "50".."55"   no data (any data is ignored when parsed)
//   "10".."15" "18" "1D" "1F" "1I".."1Q"  TR.AMT D12, TR.S.TR2 rest (optional, 1 to 37)
//   "16" "17" "1E"                        TR.AMT D12, TR.ACD F6, TR.S.TR2 rest (optional)
//   "19" "20" "26"                        TR.RFN F12
//   "1A" "1B" "1C" "1G" "1H"              TR.RFN F12, TR.AMT D12, TR.RAM D12 (optional)
//   "22"                                  EF.FIN rest (optional; records of 18)
//   "23"                                  TR.RFN F12, TR.AMT D12
//   "25"                                  TM.RTP F1
//   "30" "31"                             EF.LET F1, EF.LED rest (both optional)
//   "32"                                  EF.SLN F1, EF.PLN rest (optional); "1": last line
//   "34"                                  EF.SBR F1; "0": break now
//   "36"                                  EF.ITP F2, EF.IDT rest (optional); "11": records of 18
//   "37" "38"                             EF.DTF F1, EF.DTT F4, EF.DTD rest; "1": last part
//   "5M"                                  EF.MCN rest (optional)
//   "5X"                                  EF.ECD F2, EF.MSG rest (optional)
//   "60"                                  EF.COD F1, TR.AMT D12, TR.CCD F3, TR.DTT F14,
//                                         TM.MID D15, TR.RFN F12, EF.RCD F2, TR.ACD V6,
//                                         TR.PEX V25, EF.CTP V16, EF.MSG V60 (the four V
//                                         fields optional: ESC alone), EF.RAD rest (0 to 60)
//   "70"                                  FK.UNI rest
//   "80" "81" "84" "86"                   TR.AMT D12, TR.ACD F6, TR.RFN F12, EF.CTP rest (1-16)
//   "8A"                                  TR.RFN F12, TR.AMT D12, TR.ACD F6, EF.CTP V16
//                                         (optional), TR.RAM D12 (optional)
// Other work ids ("#2", "##", "35", "61", the classes) are neither built nor parsed.
//
// Card data: "TR.S.TR2", "TR.S.PAN" and "TR.PEX" are never logged in the clear; the contents of
// "70" service blocks are not logged beyond their kind (they may carry key passwords); every
// logged value has its non-printable bytes escaped.
//
// Thread safety: none of its own. A call works on the trees and the buffer it is given, which
// one thread uses at a time; logging goes through the global logger.
#pragma once

#include "units/eftp/header.h"
#include "units/base/types.h"
#include "units/tree/abis.h"
#include "units/tree/squeezet.h"

// The DUZed fork stream of a session; defined and owned by the session.
struct tPadsFork;

// The work record of one EFTP message. The trees and the fork stream are borrowed: the record
// owns nothing.
struct tPadsData {
  SqueezeT* poSTin = nullptr;       // the tree a message is built from
  SqueezeT* poSTout = nullptr;      // the tree a received message is parsed into
  tEFTPWorkId oPWI = eEFTPwidNone;  // the message's work id, with its variant after parsing
  tPadsFork* poPF = nullptr;        // the DUZed fork stream, or none
};

// Field modes, a bit set.
enum tEFTPppMode : int {
  eEFTPppMdef = 0,    // fixed width
  eEFTPppMvar = 1,    // variable, ended by ESC
  eEFTPppMlng = 2,    // the tree holds a long number
  eEFTPppMopt = 4,    // optional: when absent only the ESC is written
  eEFTPppMdig = 8,    // digits: padded on the left with "0"
  eEFTPppMopta = 16,  // optional: when absent nothing is written
  eEFTPppMlngv = 3,
  eEFTPppMoptv = 5,
};

// The part of a framed-link port that the builder and the parser work on: the command buffer
// and the sizes of the frame's start marker, end marker and check byte (all 0 on a bare port).
// The link binding fills it from its port when its MakeCmd and ParsCmd members call the
// builder and the parser (ParsCmd then names the end marker to wait for itself); the session
// fills it for messages from the pipe. The buffer and markers are borrowed.
struct tEFTPCmdBuf {
  ptByte pbCmd = nullptr;  // the command buffer, lCmdMax bytes
  tLen lCmdMax = 0;
  tLen lCmdBeg = 0;              // start marker bytes
  tLen lCmdEnd = 0;              // end marker bytes
  tLen lCmdSign = 0;             // check byte bytes
  const tByte* pbBeg = nullptr;  // the start marker, lCmdBeg bytes
  const tByte* pbEnd = nullptr;  // the end marker, lCmdEnd bytes
};

// Appends one field, read from poPD->poSTin at oAbis, to *poStr; oAbisL is the width (0: the
// whole value). A long in the tree is written as its decimal digits, padded with "0". A text
// is appended whole (width 0), padded to the width (on the left with "0" under eEFTPppMdig,
// else on the right with blanks), or, under eEFTPppMvar, whole and followed by ESC. An empty
// or absent value writes nothing under eEFTPppMopta, ESC alone under eEFTPppMopt.
// Returns true when the field was written or, being optional, left out. False, appending
// nothing: a required value absent, a value longer than a width that is not 0, an
// ESC-ended value that holds ESC itself, a value of another type, a missing tree or string.
tBool EFTPAddP(tPadsData* poPD, tString* poStr, tABIS oAbis, tLen oAbisL, int oMode);

// Builds the data of the message of work id poPD->oPWI from poPD->poSTin into oData (emptied
// first). False when the work id has no layout or a field fails; oData then holds the fields
// built so far and is not to be sent.
bool EFTPMakeData(tPadsData* poPD, tString& oData);

// Builds the message of poPD->oPWI (a tPadsData*) from poPD->poSTin into oBuf.pbCmd: start
// marker, the 14-byte header with "TM.TID" of the tree, the data, end marker. Returns the
// bytes written (the check byte is added when the frame is sent), or 0 with the buffer
// untouched: "TM.TID" absent, empty or longer than ten characters, a field failed, the data
// too long for a header, or the frame (with its check byte) larger than oBuf.lCmdMax.
tLen EFTPMakeCmd(const tEFTPCmdBuf& oBuf, void* poPPWCD);

// Parses the frame of lLen bytes at oBuf.pbCmd (the message lCmdBeg bytes in; markers and
// check byte are not examined) into poPD->poSTout (poPPWCD is a tPadsData*): "TM.TID" from
// the header, the fields of the work id, then "EF.WID" as a long with the variant. Sets
// poPD->oPWI from the header first, then to the variant on success. Returns true on success.
// False: a frame shorter than its markers and header or longer than lCmdMax, a length field
// that does not match the data present, a work id without a layout, a field or a condition on
// what is left that fails. Fields stored before a failure stay in the tree. Never reads
// beyond the lLen bytes. With lLen 0 it touches nothing and answers whether poPD->oPWI is set.
tBool EFTPParsCmd(const tEFTPCmdBuf& oBuf, void* poPPWCD, tLen lLen);

// Reads one field at *ppoCmd (with *poCmdL bytes left) into poSTout at oAbis, advancing both.
// Fixed width (oAbisL bytes; 0: all that is left) or, under eEFTPppMvar, at most oAbisL bytes
// ended by ESC, which must lie among the first oAbisL + 1 bytes; an ESC at once is an absent
// value, accepted (and skipped) only under eEFTPppMopt. Under eEFTPppMlng the value is read as
// a decimal number (leading non-digits skipped) and stored as a long. False, advancing nothing:
// too few bytes, no ESC in reach, no digit for a long, the tree refused the value.
tBool EFTPParsP(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL, tABIS oAbis, tLen oAbisL,
                int oMode);

// The data of "5X": the code "EF.ECD" (2 bytes) and the text "EF.MSG" (the rest, may be empty).
tBool EFTPParsPRubad(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL);
// The data of "60". *poFAdd (when given) becomes 1 when "EF.RAD" was present, else 0. A text
// "TR.PEX" is split into "TR.S.PAN" and "TR.EDT".
tBool EFTPParsPResp(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL, tByte* poFAdd);
// After EFTPParsCmd failed on a result "60" whose fixed fields (response code "EF.RCD" last)
// were all read, and a later field did not fit: stores "EF.WID" eEFTPwidRespons in
// poPD->poSTout, so that the fields read so far make an answer; true when stored. False,
// touching nothing, for any other message or when a fixed field is missing.
bool EFTPTakeResultReadSoFar(tPadsData* poPD);
// The data of "36": eEFTPwidRespInfo for type "11", eEFTPwidMsgInfo for another type,
// eEFTPwidNone when it does not parse.
tEFTPWorkId EFTPParsPInfo(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL);
// The data of "32". *poLLine (when given) becomes 1 for the line marked last, else 0.
tBool EFTPParsPPrLine(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL, tByte* poLLine);
