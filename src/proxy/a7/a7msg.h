// The A7 host's records: the 1400-byte request and response record (with an optional 22-byte
// prefix in front), and the 44-byte service messages.
//
// The record is fixed-width text, positions counted from 1; each field is left-aligned and
// filled with blanks unless said otherwise. A7MakeReq builds a request from a field tree;
// A7ParsRes checks a response against the request it answers and reads it into a result tree.
//
// Results: the functions returning const char* return nullptr on success and otherwise the tag
// constant (abis*, units/tree/abis.h) of the field that failed; compare by identity with the
// constants. A wrong response length returns abisERlen ("ER.len").
//
// Card data: the record carries the card number, track 2, expiry, CVV and PIN block in the
// clear, as the host expects; nothing here logs them unmasked (A7GetField masks the card
// number it logs).
//
// Thread safety: no state; every function works on the trees and strings it is given, on the
// caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "units/base/types.h"
#include "units/tree/abis.h"
#include "units/tree/squeezet.h"

// Message type of a record, written in decimal in its first four characters.
typedef long tA7Type;
constexpr tA7Type eA7Tauth = 256;      // authorisation request
constexpr tA7Type eA7Tauth2 = 257;     // authorisation request (second form)
constexpr tA7Type eA7Trev = 1024;      // reversal request
constexpr tA7Type eA7Trev2 = 1025;     // reversal request (second form)
constexpr tA7Type eA7TauthRes = 272;   // answer to 256 and 257
constexpr tA7Type eA7TrevRes = 1040;   // answer to 1024 and 1025

// Kind of a message received from the host, told by its length.
enum tA7MsgType : uint32_t {
  eA7MTnone = 0,     // not recognised
  eA7MTres = 1,      // response record, 1400 bytes
  eA7MTresPfx = 2,   // response record with the prefix, 1422 bytes
  eA7MTservice = 3,  // service message, 44 bytes
  eA7MTwait = 4,     // service message, 44 bytes, byte 16 is 0x01: keep waiting
};

// The packed response code (see A7ParsRes): the field's characters above the value of its
// decimal digits ("00", "0 ", "5 ", "05"), or above 255 when the field is not a number
// without a sign. Its low byte is 0 only for the codes "00" and "0 ".
typedef uint32_t tA7Res;

// Lengths on the wire.
constexpr size_t kA7RecLen = 1400;
constexpr size_t kA7PfxLen = 22;
constexpr size_t kA7RecPfxLen = kA7RecLen + kA7PfxLen;
constexpr size_t kA7SrvLen = 44;
// Offset of the flag byte of a service message (0x01: keep waiting).
constexpr size_t kA7SrvFlag = 16;
// The label that ends every request record.
constexpr char kA7Label[] = "KIV1";

// Builds the request record of type oType for the transaction in oST into oOut (cleared first):
// lTrn the transaction number, plChn the channel number or none, fPrefix puts the 22-byte
// prefix in front. On failure oOut holds the fields built so far and must not be sent.
// Fails with: "TM.TID" (prefix: absent or 9 characters or more; record: neither "TM.TID" nor
// "TM.MID"), "TR.TYP" (not a long, or no A7 code), "TR.DTT" (not a 14-character stamp; no
// reference number can be made), "TR.PNM" (a PIN block without a two-digit "TR.PNM"), any
// field whose value does not fit its width or is of the wrong node type.
const char* A7MakeReq(tA7Type oType, long lTrn, const long* plChn, SqueezeT& oST, tString& oOut,
                      bool fPrefix);

// Checks the response oRes to a request of type oType with number lTrn (and channel number
// *plChn when given) built from oSTreq, and stores its values in oSTres: "A7.CTP" and
// "TR.CCD" (prefix only), "TR.RFN", "A7.RCD" (long, the packed code, also written to *poRes
// when given), "TR.ACD", the non-empty "A7.R48", "A7.MSG", "TR.AAM", "TM.MID", "TR.S.PAN",
// "TR.EDT", "TR.PEX" (card type "LT" only) and "TR.AMT". With fPrefix the response must be
// 1422 bytes, else 1400 ("ER.len"). A failed check returns the field's constant and leaves
// in oSTres what was stored before it.
const char* A7ParsRes(tA7Type oType, long lTrn, const long* plChn, SqueezeT& oSTreq,
                      const tString& oRes, SqueezeT& oSTres, tA7Res* poRes, bool fPrefix);

// Width of the response field of tag oTag (by the constant's identity), and its position
// (from 1) through piPos when given; 0 and 0 for a tag the response table does not hold.
int A7GetFPos(tABIS oTag, int* piPos);

// Cuts the field of oTag out of the response record oRes (without prefix) into oVal, without
// its trailing blanks; empty for a tag without a field or a field beyond the end. Logs it at
// level 150 (the value only for the amounts, type, response code and the masked card number).
void A7GetField(tABIS oTag, const tString& oRes, tString& oVal);

// Classifies a message of iLen bytes at pccMsg by its length: kinds 1, 2, 3 or 4 and true, or
// kind 0 and false (also for a null message). The kind goes to *poType when given.
bool A7DetectMsg(const char* pccMsg, size_t iLen, tA7MsgType* poType);

// True when the iLen bytes at pccMsg begin as a response record without the prefix does: its
// type field (4 characters, trailing blanks aside) reads 272 or 1040.
bool A7IsBareResponse(const char* pccMsg, size_t iLen);

// Appends the reference number for oST's "TR.DTT" and the transaction number lTrn to oStr:
// last digit of the year, day of the year, hour (local time), then lTrn in six digits.
// Fails with "TR.DTT" when the stamp is absent or not a date, or when oStr is then not
// exactly 12 characters (a number of seven digits, or oStr not empty at the start).
const char* A7MakeRefNum(SqueezeT& oST, tString& oStr, long lTrn);

// "TR.S.TR2" when that node exists, else "TR.S.PAN" when that exists, else none.
const char* A7TrackOrPan(SqueezeT& oST);
// "TR.PNB" when that node exists, else none.
const char* A7PinB(SqueezeT& oST);
// "TM.TID" when that node exists, else "TM.MID" when that exists, else none.
const char* A7CheckTMID(SqueezeT& oST);
// The 10-character information field ("TM.INF") of oST's type and entry mode; always none.
const char* A7MakeInfFld(SqueezeT& oST, tString& oStr);
// The EMV field: always empty; always none.
const char* A7MakeEmvFld(SqueezeT& oST, tString& oStr);
