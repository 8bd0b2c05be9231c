/*
 * Turns the transaction tree into one fixed-width A7 request record and reads an A7 response
 * record back into a result tree. A7MakeReq appends each field in a fixed order and width, taking
 * values from the request tree. A7ParsRes cuts the response at the positions of A7GetFPos, checks
 * that its type, transaction number, channel and reference match the request, and stores the
 * fields it reads. Both return nullptr on success or the tag of the first field that failed, and
 * with fPrefix a header comes before the record on both sides. A7DetectMsg and A7IsBareResponse
 * sort incoming bytes by their length and by their leading type field.
 */
#include "proxy/a7/a7msg.h"

#include <algorithm>

#include "log/slogger.h"
#include "units/base/card_data.h"
#include "units/base/date_time.h"
#include "units/base/text_fields.h"
#include "units/tree/ssqueeze.h"

namespace {

// What a path of the tree holds, as the record builder sees it.
enum tNodeKind { eNKabsent, eNKtext, eNKother };

// Only data nodes of the two text types count as text. An absent node gives eDTnull, any other
// node is eNKother, and *poVal changes only for text.
tNodeKind TextAt(const SqueezeT& oST, tABIS oTag, tString* poVal) {
  tString oVal;
  const tDataType t = oST.GetData(oST.Find(oTag), &oVal);
  if (t == eDTnull) return eNKabsent;
  if (t != eDTpdata && t != eDTpempel) return eNKother;
  if (poVal != nullptr) poVal->swap(oVal);
  return eNKtext;
}

bool LongAt(const SqueezeT& oST, tABIS oTag, long& lVal) {
  return oST.GetLong(oST.Find(oTag), lVal) == eDTlong;
}

// One field of the record: the text left-aligned and filled with blanks to its width.
bool Pad(tString& oOut, const char* pccText, int iWidth) {
  return AppendStrPad(oOut, pccText, iWidth, ' ', true) != 0;
}
bool Blanks(tString& oOut, int iWidth) { return Pad(oOut, nullptr, iWidth); }

// A field that may be present (its text) or absent (blanks); any other node fails.
bool Optional(tString& oOut, SqueezeT& oST, tABIS oTag, int iWidth) {
  tString oVal;
  switch (TextAt(oST, oTag, &oVal)) {
    case eNKabsent:
      return Blanks(oOut, iWidth);
    case eNKtext:
      return Pad(oOut, oVal.c_str(), iWidth);
    default:
      return false;
  }
}

// A field that must be present.
bool Required(tString& oOut, SqueezeT& oST, tABIS oTag, int iWidth) {
  tString oVal;
  return TextAt(oST, oTag, &oVal) == eNKtext && Pad(oOut, oVal.c_str(), iWidth);
}

// The A7 code of a long field (type, entry mode, condition); false when absent or empty.
bool A7Code(tString& oOut, SqueezeT& oST, tABIS oTag, int iWidth) {
  long lVal = 0;
  if (!LongAt(oST, oTag, lVal)) return false;
  const char* pccCode = GetPairValue(oTag, &lVal, eTFSa7);
  return pccCode[0] != '\0' && Pad(oOut, pccCode, iWidth);
}

// A number in decimal, right-aligned in its width with cFill; false when it does not fit.
bool Number(tString& oOut, long lVal, int iWidth, char cFill) {
  tString oNum;
  SSqueeze::fmtLongToString(lVal, oNum, iWidth, eFdecajr, cFill);
  return AppendStrPad(oOut, oNum.c_str(), iWidth, cFill, false) != 0;
}

// A response field read as a whole decimal number. A zero byte inside is not a number.
bool FieldNumber(const tString& oField, long& lVal) {
  lVal = 0;
  // An empty field, or one with an embedded zero byte, fails before fmtGetLong sees it, since its
  // C string would stop at the zero.
  if (oField.empty() || oField.find('\0') != tString::npos) return false;
  return SSqueeze::fmtGetLong(oField.c_str(), lVal, eFdec) != 0;
}

bool TwoDigits(const tString& oField) {
  return oField.size() == 2 && oField[0] >= '0' && oField[0] <= '9' && oField[1] >= '0' &&
         oField[1] <= '9';
}

bool DigitsOnly(const tString& oField) {
  return !oField.empty() && oField.find_first_not_of("0123456789") == tString::npos;
}

bool Store(SqueezeT& oST, tABIS oTag, const tString& oVal) {
  return oST.PutData(oTag, oVal.data(), oVal.size()).ss_get() != nullptr;
}

void TrimRight(tString& oVal) {
  const size_t n = oVal.find_last_not_of(' ');
  // A field of blanks only becomes empty.
  oVal.erase(n == tString::npos ? 0 : n + 1);
}

}  // namespace

const char* A7TrackOrPan(SqueezeT& oST) {
  // Track 2 wins when both are present. The caller compares the returned tag as a pointer to
  // decide which of the two fields is filled and which is left blank.
  if (oST.Find(abisTRtr2).ss_get() != nullptr) return abisTRtr2;
  if (oST.Find(abisTRpan).ss_get() != nullptr) return abisTRpan;
  return nullptr;
}

const char* A7PinB(SqueezeT& oST) {
  return oST.Find(abisTRpnb).ss_get() != nullptr ? abisTRpnb : nullptr;
}

// The terminal ID comes before the merchant ID. A7MakeReq only tests for null, so either one being
// present lets the request go on.
const char* A7CheckTMID(SqueezeT& oST) {
  if (oST.Find(abisTMtid).ss_get() != nullptr) return abisTMtid;
  if (oST.Find(abisTMmid).ss_get() != nullptr) return abisTMmid;
  return nullptr;
}

const char* A7MakeInfFld(SqueezeT& oST, tString& oStr) {
  oStr.clear();
  long lType = 0, lMode = 0;
  if (LongAt(oST, abisTRtyp, lType) && LongAt(oST, abisTRenm, lMode)) {
    // When either long is missing, the field is ten blanks. An e-commerce type with manual entry
    // gives "0", "9" and "00000007": ten characters. Another type with magnetic entry gives "42",
    // and the resize adds eight blanks.
    const bool fCardNotPresent = lType == eTTmorder || lType == eTTecomm || lType == eTTsaler;
    oStr += fCardNotPresent ? '0' : '4';
    if ((lMode & eEMmag) != 0) {
      oStr += '2';
    } else if ((lMode & eEMman) != 0) {
      oStr += '9';
      if (lType == eTTmorder) oStr += "00000001";
      if (lType == eTTecomm) oStr += "00000007";
      if (lType == eTTsaler) oStr += "00000002";
    }
  }
  oStr.resize(10, ' ');
  return nullptr;
}

const char* A7MakeEmvFld(SqueezeT&, tString& oStr) {
  oStr.clear();
  return nullptr;
}

// Appends to oStr, so oStr is expected to be empty. Success needs the date text and the six
// zero-filled digits of lTrn to make exactly 12 characters. A number that does not format to
// exactly six characters adds nothing, and the length check then fails.
const char* A7MakeRefNum(SqueezeT& oST, tString& oStr, long lTrn) {
  tString oRef;
  if (TextAt(oST, abisTRdtt, &oRef) != eNKtext) return abisTRdtt;
  tDateTame oDT;
  if (!oDT.Convert(oRef, eDTTref)) return abisTRdtt;
  oStr += oRef;
  tString oNum;
  SSqueeze::fmtLongToString(lTrn, oNum, 6, eFdecajr, '0');
  if (oNum.size() == 6) oStr += oNum;
  return oStr.size() == 12 ? nullptr : abisTRdtt;
}

const char* A7MakeReq(tA7Type oType, long lTrn, const long* plChn, SqueezeT& oST, tString& oOut,
                      bool fPrefix) {
  const char* pccCard = A7TrackOrPan(oST);
  const char* pccPin = A7PinB(oST);
  const char* pccTerm = A7CheckTMID(oST);
  oOut.clear();
  tString oVal;

  if (fPrefix) {
    // The terminal ID must be present and shorter than nine characters, and it is right-aligned in
    // 15 after the 0x01 byte. Only the first character of the internal type code is used.
    if (TextAt(oST, abisTMtid, &oVal) != eNKtext || oVal.size() >= 9) return abisTMtid;
    long lType = 0;
    if (!LongAt(oST, abisTRtyp, lType)) return abisTRtyp;
    oOut += '\x01';
    AppendStrPad(oOut, oVal.c_str(), 15, ' ', false);
    oOut += GetPairValue(abisTRtyp, &lType, eTFSinternal)[0];  // a zero byte when empty
    // The header is 1 + 15 + 1 + 5 = 22 characters before the record proper.
    oOut.append(5, ' ');
  }

  {
    tString oNum;
    // The type is left-aligned in 4, so readers of a type field trim its trailing blanks.
    SSqueeze::fmtLongToString(oType, oNum, 4, eFdecajl, ' ');
    if (!Pad(oOut, oNum.c_str(), 4)) return abisA7type;
  }
  // When track 2 is present, the PAN field stays blank even if a PAN exists. The expiry and track
  // 2 fields below follow the same choice.
  if (pccCard == abisTRpan ? !Required(oOut, oST, abisTRpan, 20) : !Blanks(oOut, 20))
    return abisTRpan;
  // The fields run from position 1: type 4, PAN 20, transaction type code 6 (25 to 30), amount 12
  // from 31, date 10, transaction number 6 from 53, expiry 4 from 59, entry mode 4 and channel 4
  // from 67. A7GetFPos reads a response at these same positions.
  if (!A7Code(oOut, oST, abisTRtyp, 6)) return abisTRtyp;

  if (TextAt(oST, abisTRamt, &oVal) != eNKtext) return abisTRamt;
  // Leading zeros are removed, and the amount is then padded left-aligned in 12.
  EraseLeftChars(oVal, '0', "0");
  if (!Pad(oOut, oVal.c_str(), 12)) return abisTRamt;

  switch (TextAt(oST, abisTRdtt, &oVal)) {
    case eNKabsent:
      Blanks(oOut, 10);
      break;
    case eNKtext: {
      tDateTame oDT;
      if (!oDT.Convert(oVal, eDTTmmddhhmmss) || !Pad(oOut, oVal.c_str(), 10)) return abisTRdtt;
      break;
    }
    default:
      return abisTRdtt;
  }

  // Zero-filled to six: 42 gives "000042".
  if (!Number(oOut, lTrn, 6, '0')) return abisA7trn;
  if (pccCard == abisTRpan ? !Required(oOut, oST, abisTRedt, 4) : !Blanks(oOut, 4))
    return abisTRedt;
  if (!A7Code(oOut, oST, abisTRenm, 4)) return abisTRenm;
  // The channel is right-aligned with blanks, which A7ParsRes strips before it compares.
  if (plChn != nullptr ? !Number(oOut, *plChn, 4, ' ') : !Blanks(oOut, 4)) return abisA7chn;
  if (!A7Code(oOut, oST, abisTRcnd, 2)) return abisTRcnd;

  // A PIN block makes the PIN mode required, written as two zero-filled digits (1 gives "01"). A
  // mode that formats to anything else fails.
  if (pccPin != nullptr) {
    long lPinMode = 0;
    tString oNum;
    if (!LongAt(oST, abisTRpnm, lPinMode)) return abisTRpnm;
    SSqueeze::fmtLongToString(lPinMode, oNum, 2, eFdecajr, '0');
    if (!TwoDigits(oNum) || !Pad(oOut, oNum.c_str(), 2)) return abisTRpnm;
  } else {
    Blanks(oOut, 2);
  }

  if (pccCard == abisTRtr2 ? !Required(oOut, oST, abisTRtr2, 37) : !Blanks(oOut, 37))
    return abisTRtr2;

  // A reference in the tree is used as it stands. Otherwise one is built from the date and the
  // transaction number, and a failure there is reported against the date tag.
  if (TextAt(oST, abisTRrfn, &oVal) == eNKtext) {
    if (!Pad(oOut, oVal.c_str(), 12)) return abisTRrfn;
  } else {
    tString oRef;
    if (A7MakeRefNum(oST, oRef, lTrn) != nullptr) return abisTRdtt;
    oOut += oRef;
  }

  if (!Optional(oOut, oST, abisTRacd, 6)) return abisTRacd;
  Blanks(oOut, 2);  // "A7.RCD"

  // At least one of terminal ID and merchant ID must exist; each is then filled or left blank on
  // its own.
  if (pccTerm == nullptr) return abisTMtid;
  if (!Optional(oOut, oST, abisTMtid, 8)) return abisTMtid;
  if (!Optional(oOut, oST, abisTMmid, 15)) return abisTMmid;

  Blanks(oOut, 25);  // "A7.ARC"
  Blanks(oOut, 48);  // "A7.R48"
  Blanks(oOut, 16);  // "A7.MSG"
  if (pccPin != nullptr ? !Required(oOut, oST, abisTRpnb, 16) : !Blanks(oOut, 16))
    return abisTRpnb;
  Blanks(oOut, 120);  // "TR.AAM"

  // From here on the record goes past the layout that A7GetFPos reads, which ends with the
  // 120-character field at 260 to 379.
  A7MakeInfFld(oST, oVal);
  if (!Pad(oOut, oVal.c_str(), 10)) return abisTMinf;

  switch (TextAt(oST, abisTRram, &oVal)) {
    case eNKabsent:
      Blanks(oOut, 12);
      break;
    case eNKtext:
      EraseLeftChars(oVal, '0', nullptr);
      if (!Pad(oOut, oVal.c_str(), 12)) return abisTRram;
      break;
    default:
      return abisTRram;
  }

  Blanks(oOut, 29);  // "A7.123"
  if (!Optional(oOut, oST, abisTRcvv, 4)) return abisTRcvv;
  A7MakeEmvFld(oST, oVal);
  if (!Pad(oOut, oVal.c_str(), 814)) return abisA7emv;
  if (!Optional(oOut, oST, abisTRreg, 1)) return abisTRreg;
  Blanks(oOut, 67);  // "A7.RST"
  if (!Optional(oOut, oST, abis3Dxid, 40)) return abis3Dxid;
  if (!Optional(oOut, oST, abis3Dcav, 40)) return abis3Dcav;
  oOut += kA7Label;
  return nullptr;
}

int A7GetFPos(tABIS oTag, int* piPos) {
  struct tPos {
    const tABIS* poTag;
    int iPos;
    int iWidth;
  };
  // Positions are 1-based and match the request layout. For example, the transaction number at 53
  // follows type 4, PAN 20, type code 6, amount 12 and date 10 (1 + 4 + 20 + 6 + 12 + 10 = 53).
  // Tags are held by address and compared by value.
  static const tPos kTable[] = {
      {&abisA7type, 1, 4},   {&abisTRpan, 5, 20},   {&abisTRamt, 31, 12},
      {&abisA7trn, 53, 6},   {&abisTRedt, 59, 4},   {&abisA7chn, 67, 4},
      {&abisTRrfn, 112, 12}, {&abisTRacd, 124, 6},  {&abisA7rcd, 130, 2},
      {&abisTMmid, 140, 15}, {&abisA7arc, 155, 25}, {&abisA7r48, 180, 48},
      {&abisA7msg, 228, 16}, {&abisTRaam, 260, 120},
  };
  for (const tPos& p : kTable) {
    if (*p.poTag == oTag) {
      if (piPos != nullptr) *piPos = p.iPos;
      return p.iWidth;
    }
  }
  if (piPos != nullptr) *piPos = 0;
  return 0;
}

void A7GetField(tABIS oTag, const tString& oRes, tString& oVal) {
  int iPos = 0;
  const int iWidth = A7GetFPos(oTag, &iPos);
  oVal.clear();
  // A record that ends early gives a shorter field, or an empty one when iPos is one past its end.
  // A tag not in the table gives an empty value.
  if (iWidth > 0 && static_cast<size_t>(iPos) <= oRes.size()) {
    oVal = oRes.substr(static_cast<size_t>(iPos) - 1, static_cast<size_t>(iWidth));
    TrimRight(oVal);
  }
  const char* pccTag = oTag != nullptr ? oTag : "";
  // Only these fields are logged with their value, masked by the mask of their path. oVal itself
  // stays unmasked, and the other fields log only their length.
  if (oTag == abisTRamt || oTag == abisTRaam || oTag == abisA7type || oTag == abisA7rcd ||
      oTag == abisTRpan) {
    tString oShown = oVal;
    MaskCard(oShown, CardMaskOfPath(oTag));
    KIV_LOG(kLogNormal, "[VeltaM] A7GetField [%s] - present [dL:%d] '%s'", pccTag,
            static_cast<int>(oVal.size()), oShown.c_str());
  } else {
    KIV_LOG(kLogNormal, "[VeltaM] A7GetField [%s] - present [dL:%d]", pccTag,
            static_cast<int>(oVal.size()));
  }
}

bool A7DetectMsg(const char* pccMsg, size_t iLen, tA7MsgType* poType) {
  tA7MsgType oType = eA7MTnone;
  if (pccMsg != nullptr) {
    if (iLen == kA7RecLen) oType = eA7MTres;
    if (iLen == kA7RecPfxLen) oType = eA7MTresPfx;
    // Messages are sorted by length alone. A message of service length whose flag byte is 0x01 is
    // a wait message.
    if (iLen == kA7SrvLen) oType = pccMsg[kA7SrvFlag] == '\x01' ? eA7MTwait : eA7MTservice;
  }
  if (poType != nullptr) *poType = oType;
  return oType != eA7MTnone;
}

bool A7IsBareResponse(const char* pccMsg, size_t iLen) {
  if (pccMsg == nullptr || iLen < 4) return false;
  // The first four characters are the type, left-aligned, so trailing blanks are trimmed. A
  // leading blank or a sign fails DigitsOnly.
  tString oType(pccMsg, 4);
  TrimRight(oType);
  long lType = 0;
  return DigitsOnly(oType) && FieldNumber(oType, lType) &&
         (lType == eA7TauthRes || lType == eA7TrevRes);
}

const char* A7ParsRes(tA7Type oType, long lTrn, const long* plChn, SqueezeT& oSTreq,
                      const tString& oRes, SqueezeT& oSTres, tA7Res* poRes, bool fPrefix) {
  // The length must match the record exactly, with or without the prefix.
  if (oRes.size() != (fPrefix ? kA7RecPfxLen : kA7RecLen)) return abisERlen;
  tString oRec = oRes;
  tString oCardType;
  if (fPrefix) {
    oCardType = oRes.substr(20, 2);
    if (!Store(oSTres, abisA7ctp, oCardType)) return abisA7ctp;
    // In the prefix, characters 17 to 19 give the currency ("RUB" becomes the ISO 4217 code 643,
    // anything else "000") and characters 20 to 21 the card type. The prefix is then cut off, so
    // the positions of A7GetFPos apply to the rest.
    const tString oCur = oRes.compare(17, 3, "RUB") == 0 ? "643" : "000";
    if (!Store(oSTres, abisTRccd, oCur)) return abisTRccd;
    oRec.erase(0, kA7PfxLen);
  }

  tString oRef;
  // The expected reference is rebuilt from the request tree in the same way A7MakeReq builds one
  // when the tree gives none.
  if (const char* pccErr = A7MakeRefNum(oSTreq, oRef, lTrn)) return pccErr;

  tString oVal;
  long lVal = 0;
  A7GetField(abisA7type, oRec, oVal);
  // Auth requests expect the auth response type and reversal requests the reversal one. The type
  // field must read as that number.
  const long lWant = (oType == eA7Tauth || oType == eA7Tauth2) ? eA7TauthRes
                     : (oType == eA7Trev || oType == eA7Trev2) ? eA7TrevRes
                                                               : -1;
  if (!FieldNumber(oVal, lVal) || lVal != lWant) return abisA7type;

  A7GetField(abisA7trn, oRec, oVal);
  if (!FieldNumber(oVal, lVal) || lVal != lTrn) return abisA7trn;

  if (plChn != nullptr) {
    A7GetField(abisA7chn, oRec, oVal);
    // The channel was written right-aligned with blanks, so leading blanks go before it is read: "
    // 12" becomes "12".
    oVal.erase(0, std::min(oVal.find_first_not_of(' '), oVal.size()));
    if (!FieldNumber(oVal, lVal) || lVal != *plChn) return abisA7chn;
  }

  A7GetField(abisTRrfn, oRec, oVal);
  if (oVal != oRef || !Store(oSTres, abisTRrfn, oVal)) return abisTRrfn;

  // The code's characters above its value, the field read as a decimal number ("0 " is 0,
  // "5 " is 5). A sign makes it unreadable, so that "+0" or "-0" never reads as an approval.
  A7GetField(abisA7rcd, oRec, oVal);
  tA7Res oCode = 0;
  // For example, "05" packs 0x30 and 0x35 and then the value 5, giving 0x303505. "00" gives
  // 0x303000, and a blank field, trimmed to empty, gives 0xFF.
  for (unsigned char c : oVal) oCode = (oCode << 8) | c;
  oCode <<= 8;
  oCode |= DigitsOnly(oVal) && FieldNumber(oVal, lVal) ? static_cast<tA7Res>(lVal & 0xFF) : 255u;
  if (poRes != nullptr) *poRes = oCode;
  if (oSTres.PutLong(abisA7rcd, static_cast<long>(oCode)).ss_get() == nullptr) return abisA7rcd;

  A7GetField(abisTRacd, oRec, oVal);
  if (!Store(oSTres, abisTRacd, oVal)) return abisTRacd;
  A7GetField(abisA7arc, oRec, oVal);

  tString oPan, oExp;
  // Empty fields are not stored. The PAN and expiry are kept for the card type check below.
  for (tABIS oTag : {abisA7r48, abisA7msg, abisTRaam, abisTMmid, abisTRpan, abisTRedt}) {
    A7GetField(oTag, oRec, oVal);
    if (oTag == abisTRpan) oPan = oVal;
    if (oTag == abisTRedt) oExp = oVal;
    if (!oVal.empty() && !Store(oSTres, oTag, oVal)) return oTag;
  }
  // For the card type "LT" from the prefix, the PAN and the expiry are also stored joined by "=".
  if (fPrefix && oCardType == "LT") {
    if (!Store(oSTres, abisTRpex, oPan + "=" + oExp)) return abisTRpex;
  }
  A7GetField(abisTRamt, oRec, oVal);
  if (!oVal.empty() && !Store(oSTres, abisTRamt, oVal)) return abisTRamt;
  return nullptr;
}
