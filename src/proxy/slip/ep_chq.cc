/*
 * Fills slip templates with data from a transaction tree. LoadT splits a template file per slip
 * type into lines, and LoadB loads the message base that supplies texts. GetNextLine hands out one
 * line per call and replaces each field, written as \x plus hex digits, with a value from the tree
 * or the message base. Each value is placed at the field, centred or right-aligned. For the report
 * type, the template line holding field 0x70 gives way to the lines in oReport that PrepReport
 * prepares. ResetT restarts a type for another copy.
 */
#include "proxy/slip/ep_chq.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <iterator>

#include "log/slogger.h"
#include "proxy/slip/vmposhelp.h"
#include "units/base/card_data.h"
#include "units/files/file_io.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"
#include "units/tree/trtype.h"

namespace {

// Indexed by type, so a type must pass ValidType before it indexes this table.
const char* const mccTemplateFile[EP_Chq::eType_N] = {"PT.D", "QT.D", "VT.D", "DT.D", "RT.D"};

bool ValidType(int oT) { return oT >= EP_Chq::eTypeStd && oT < EP_Chq::eType_N; }

// Reads a whole small file; false when it cannot be read or exceeds iMax bytes. One that is
// not a regular file (a FIFO, a directory) is not waited for, and the log names it.
bool ReadSmallFile(const tString& oName, long iMax, tString& oData) {
  // A non-positive iMax is passed as 0.
  const int iErr =
      kiv_files::ReadRegularFile(oName.c_str(), iMax > 0 ? static_cast<size_t>(iMax) : 0, oData);
  if (kiv_files::NotRegularFile(iErr)) {
    KIV_LOG(kLogError, "[EP_Chq] %s cannot be read (%s)", oName.c_str(),
            kiv_files::FileReadFailure(iErr).c_str());
  }
  // Only a result of 0 counts as read; callers log other failures as a missing file.
  return iErr == 0;
}

bool GetLongV(SqueezeT& oST, const char* pccPath, long& nlVal) {
  return oST.GetLong(oST.Find(pccPath, SQNull), nlVal) == eDTlong;
}

bool GetMsg(SimpleCfg& oMsgB, const tString& oKey, tString& oVal) {
  // Messages are looked up only in the section "RUS"; a missing key leaves oVal unchanged.
  const char* pcc = oMsgB.GetValue("RUS", oKey.c_str(), nullptr);
  if (pcc == nullptr) return false;
  oVal = pcc;
  return true;
}

// "TT" + the low byte of the type as two upper-case hexadecimal digits; a voided type counts as
// eTTvoid. With fEodRep the end of day and the report have keys of their own.
tString TypeKey(long nlType, bool fEodRep) {
  const unsigned long t = static_cast<unsigned long>(nlType);
  if (fEodRep && t == eTTeod) return "TTupl";
  if (fEodRep && t == eTTrep) return "TTrep";
  // Without eTT_void, type 0x1A3 gives "TTA3"; with eTT_void set, the key is that of eTTvoid.
  const unsigned long op = (t & eTT_void) ? (eTTvoid & 0xFFu) : (t & 0xFFu);
  char mb[8];
  std::snprintf(mb, sizeof mb, "TT%02lX", op);
  return mb;
}

const char* EntryModeText(long nlMode) {
  // Only the low three bits choose the text: mode 10 has low bits 2 and gives "(D)".
  switch (nlMode & 7) {
    case 2:
      return "(D)";
    case 4:
      return "(S)";
    case 1:
      return "(T)";
    default:
      return "(X)";
  }
}

// "UP.UCD" as a long with the bit 0x100 set; fZeroLow selects a low byte of 0 or not 0.
bool UpdateCodeIs(SqueezeT& oST, bool fZeroLow) {
  long l = 0;
  if (!GetLongV(oST, abisUPucd, l) || (l & 0x100) == 0) return false;
  // 0x100 matches fZeroLow true, 0x105 matches false, and 0x05 matches neither.
  return ((l & 0xFF) == 0) == fZeroLow;
}

// An id in this list drops its whole line when it has no value; other unknown ids only stay blank.
bool IsDroppedField(unsigned long ulId) {
  static const unsigned long mcDropped[] = {0x18, 0x19, 0x20, 0x21, 0x30, 0x31, 0x36, 0x37, 0x43,
                                            0x44, 0x46, 0x48, 0x49, 0x50, 0x51, 0x52, 0x53, 0x60,
                                            0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x70};
  return std::find(std::begin(mcDropped), std::end(mcDropped), ulId) != std::end(mcDropped);
}

}  // namespace

// ---- value helpers ----

void InsertACType(tString& oVal, long /*nlVal*/) { oVal.insert(0, "(X) "); }

void AppendRCD(tString& oVal, long nlVal) {
  tString oCode;
  MakeRCD(oCode, nlVal, 0xFF, 8);
  oVal += oCode;
}

// Takes a 14-character yyyymmddhhmmss value to "dd/mm/yyyy"; any other length is left as it is.
bool ReformDDTtoD(tString& oVal) {
  if (oVal.size() != 14) return false;
  oVal = oVal.substr(6, 2) + "/" + oVal.substr(4, 2) + "/" + oVal.substr(0, 4);
  return true;
}

// The same layout gives "hh:mm".
bool ReformDDTtoT(tString& oVal) {
  if (oVal.size() != 14) return false;
  oVal = oVal.substr(8, 2) + ":" + oVal.substr(10, 2);
  return true;
}

// Keeps the last four characters: "123456789012" becomes "9012".
void ReformRfnToChq(tString& oVal) {
  if (oVal.size() > 4) oVal.erase(0, oVal.size() - 4);
}

// A point goes before the last two digits, and leading zeros are stripped. "000150" becomes "1.50"
// and "0" becomes "0.00".
void ReformAmount(tString& oVal) {
  if (oVal.size() > 1) oVal.insert(oVal.size() - 2, ".");
  const size_t first = oVal.find_first_not_of('0');
  if (first == tString::npos)
    oVal = "0";
  else
    oVal.erase(0, first);
  if (oVal == "0") oVal = "0.00";
}

// ---- fields ----

bool EP_Chq_ReturnVal(SimpleCfg& oMsgB, unsigned long ulId, tString& oVal, SqueezeT& oSTin,
                      tEPCType& oEPCT, EP_Chq::tSts oSts) {
  // The caller passes the field key in oVal, as "x" and the hex digits. It is kept as the message
  // name before oVal is cleared for the result.
  const tString oKey = oVal;
  const bool fSig = (oSts & EP_Chq::eStsSig) != 0;
  // The contract: true places oVal according to oEPCT, false leaves the field blank, and eEPCTnone
  // drops the whole line.
  oEPCT = eEPCTcur;
  oVal.clear();
  tString v;
  long l = 0;

  // A text node placed as it is; an empty text stays an empty value.
  auto text = [&](const char* pccPath, tEPCType oAt) {
    if (!TreeGetText(oSTin, pccPath, v)) return false;
    oEPCT = oAt;
    oVal = v;
    return true;
  };
  // A text node converted by fConv unless it is empty.
  auto textConv = [&](const char* pccPath, tEPCType oAt, auto fConv) {
    if (!TreeGetText(oSTin, pccPath, v)) return false;
    if (!v.empty()) fConv(v);
    oEPCT = oAt;
    oVal = v;
    return true;
  };
  auto message = [&](const tString& oMsgKey, tEPCType oAt) {
    if (!GetMsg(oMsgB, oMsgKey, v)) return false;
    oEPCT = oAt;
    oVal = v;
    return true;
  };
  // A text node whose value, behind a prefix, names a message key.
  auto composite = [&](const char* pccPath, const char* pccPrefix, tEPCType oAt) {
    if (!TreeGetText(oSTin, pccPath, v)) return false;
    // An empty node gives an empty value, but the line is kept.
    if (v.empty()) {
      oEPCT = oAt;
      return true;
    }
    return message(pccPrefix + v, oAt);
  };
  // A missing type drops the line; a type with no message only blanks the field.
  auto typeText = [&](const char* pccPath, bool fEodRep, tEPCType oAt) {
    if (!GetLongV(oSTin, pccPath, l)) {
      oEPCT = eEPCTnone;
      return false;
    }
    return message(TypeKey(l, fEodRep), oAt);
  };
  auto entryMode = [&](tEPCType oAt) {
    if (!GetLongV(oSTin, abisTRenm, l)) return false;
    oEPCT = oAt;
    oVal = EntryModeText(l);
    return true;
  };

  switch (ulId) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x26:
    case 0x27:
      // For these ids the template key itself names the text; without that message the line is
      // dropped.
      if (message(oKey, eEPCTcur)) return true;
      oEPCT = eEPCTnone;
      return false;
    case 0x06:
      return text(abisTMtid, eEPCTcur);
    case 0x07:
      // A missing number only blanks the field.
      if (!GetLongV(oSTin, abisUPnum, l)) return false;
      SSqueeze::fmtLongToString(l, oVal, 4, eFdecajr, '0');
      return true;
    case 0x08:
      return text(abisTMmid, eEPCTcur);
    case 0x09:
    case 0x34:
      return textConv(abisTRrfn, eEPCTcur, ReformRfnToChq);
    case 0x10:
      return composite(abisEFctp, "CT", eEPCTcenter);
    case 0xEE10:
      // Same text as 0x10, but left at the field's place instead of centred.
      return composite(abisEFctp, "CT", eEPCTcur);
    case 0x11:
      // The card number before "=", always masked on paper.
      return textConv(abisTRpex, eEPCTcur, [](tString& s) {
        const size_t eq = s.find('=');
        if (eq != tString::npos) s.erase(eq);
        MaskCardOnPaper(s, CardMaskOfPath(abisTRpex));
      });
    case 0x12:
      // The expiry is card data too: its place on the slip stays, its digits do not.
      return textConv(abisTRedt, eEPCTcur, [](tString& s) {
        ConvertExpToP(s, '/');
        MaskCard(s, CardMaskOfPath(abisTRedt));
      });
    case 0x13:
      return entryMode(eEPCTcur);
    case 0xEE06:
      return entryMode(eEPCTright);
    case 0x14:
      return typeText(abisTRtyp, true, eEPCTcenter);
    case 0xEE05:
      return typeText(abisTRtyp, true, eEPCTcur);
    case 0x32:
      return typeText(abisTRtypR, false, eEPCTcenter);
    case 0x16:
      return composite(abisTRccd, "CC", eEPCTcur);
    case 0x17:
      return textConv(abisTRamt, eEPCTright, ReformAmount);
    case 0xEE17:
      return textConv(abisTRamt, eEPCTcur, ReformAmount);
    case 0x22:
      // Shown only with the signature status. Credit is tested before debit, so a type with both
      // bits gets "ACCPLUS".
      if (!fSig || !GetLongV(oSTin, abisTRtyp, l)) {
        oEPCT = eEPCTnone;
        return false;
      }
      return message((l & eTT_credit)  ? "ACCPLUS"
                     : (l & eTT_debit) ? "ACCMINUS"
                                       : "ACCANY",
                     eEPCTcur);
    case 0x23:
      // InsertACType ignores its number and always prefixes "(X) ".
      return textConv(abisTRacd, eEPCTright, [](tString& s) { InsertACType(s, 0); });
    case 0xEE23:
      return textConv(abisTRacd, eEPCTcur, [](tString& s) { InsertACType(s, 0); });
    case 0x24:
      return textConv(abisTRdtt, eEPCTcur, ReformDDTtoD);
    case 0x25:
      return textConv(abisTRdtt, eEPCTcur, ReformDDTtoT);
    case 0x35:
      if (!fSig) {
        oEPCT = eEPCTnone;
        return false;
      }
      return message(oKey, eEPCTcur);
    case 0x38:
    case 0x39:
    case 0x45:
      // These three ids need an update code with bit 0x100 and a zero low byte; 0x41 and 0x42 need
      // a nonzero low byte.
      if (!UpdateCodeIs(oSTin, true)) {
        oEPCT = eEPCTnone;
        return false;
      }
      return message(oKey, ulId == 0x45 ? eEPCTcur : eEPCTcenter);
    case 0x40:
      // This field never has a value. Without the signature status it drops its line; otherwise it
      // stays blank.
      if (!fSig) oEPCT = eEPCTnone;
      return false;
    case 0x41:
    case 0x42:
      if (!UpdateCodeIs(oSTin, false)) {
        oEPCT = eEPCTnone;
        return false;
      }
      return message(oKey, eEPCTcenter);
    case 0x71:
      if (!message(oKey, eEPCTcur)) return false;
      // The response code is appended only when abisA7rcd holds a long; otherwise the message
      // alone stands.
      if (GetLongV(oSTin, abisA7rcd, l)) AppendRCD(oVal, l);
      return true;
    case 0x151:
      return message(oKey, eEPCTright);
    case 0x152:
    case 0x153:
      return message(oKey, eEPCTcenter);
    case 0xFE141:
    case 0xFE154:
      return message(oKey, eEPCTcur);
    case 0xEE01:
      return textConv(abisCHnam, eEPCTright, ReformAmount);
    case 0xEE02:
      return textConv(abisCHvam, eEPCTright, ReformAmount);
    case 0xEE03:
      return text(abisCHnco, eEPCTcur);
    case 0xEE04:
      return text(abisCHvco, eEPCTcur);
    case 0xEE07:
      return text(abisTRmdt, eEPCTright);
    default:
      if (IsDroppedField(ulId)) oEPCT = eEPCTnone;
      return false;
  }
}

// Works in place. Each field is first blanked to spaces of its own length, and then its value is
// written over the line, which widens when needed. A handler that drops the line empties the whole
// line at once.
void EP_Chq_ReformLineStd(SimpleCfg& oMsgB, tString& oLine, SqueezeT& oSTin, EP_Chq::tFmt /*oFmt*/,
                          EP_Chq::tSts oSts) {
  size_t pos = 0;
  for (;;) {
    // The next field: "\x" and at least one hexadecimal digit.
    size_t at = pos;
    // A "\x" with no hex digit after it is literal text, and the search moves past it.
    for (;;) {
      at = oLine.find("\\x", at);
      if (at == tString::npos ||
          (at + 2 < oLine.size() && std::isxdigit(static_cast<unsigned char>(oLine[at + 2]))))
        break;
      at += 2;
    }
    if (at == tString::npos) break;
    size_t end = at + 2;
    unsigned long ulId = 0;
    bool fHuge = false;
    while (end < oLine.size() && std::isxdigit(static_cast<unsigned char>(oLine[end]))) {
      const char c = oLine[end];
      const unsigned long d = std::isdigit(static_cast<unsigned char>(c))
                                  ? static_cast<unsigned long>(c - '0')
                                  : static_cast<unsigned long>(std::tolower(c) - 'a' + 10);
      // Guards the shift against overflow, so an id with too many digits becomes ULONG_MAX.
      if (ulId > (ULONG_MAX >> 4)) fHuge = true;
      ulId = (ulId << 4) | d;
      ++end;
    }
    if (fHuge) ulId = ULONG_MAX;  // no field has such a number: it stays blank
    const size_t len = end - at;
    tString oVal = oLine.substr(at + 1, len - 1);  // the key: "x" and the digits as written
    // The field becomes the same number of spaces, so the line keeps its width: "\x17" becomes
    // four spaces.
    oLine.replace(at, len, len, ' ');

    tEPCType oEPCT = eEPCTcur;
    const bool fVal = EP_Chq_ReturnVal(oMsgB, ulId, oVal, oSTin, oEPCT, oSts);
    if (oEPCT == eEPCTnone) {
      oLine.clear();
      return;
    }
    size_t next = at + len;
    if (fVal) {
      long start = static_cast<long>(at);
      // On a 40-character line a 6-character value is centred at position 17. A right-aligned
      // value ends where its field ended.
      if (oEPCT == eEPCTcenter)
        start = (static_cast<long>(oLine.size()) - static_cast<long>(oVal.size())) / 2;
      else if (oEPCT == eEPCTright)
        start = static_cast<long>(at + len) - static_cast<long>(oVal.size());
      if (start < 0) start = 0;  // a value too long for its place starts at the line's start
      const size_t s = static_cast<size_t>(start);
      if (s + oVal.size() > oLine.size()) oLine.resize(s + oVal.size(), ' ');
      oLine.replace(s, oVal.size(), oVal);
      // Never scan backwards: values written earlier are not read again as fields.
      if (s + oVal.size() > next) next = s + oVal.size();
    }
    pos = next;
  }
  if (oLine.size() > 1) oLine.pop_back();
}

// ---- EP_Chq ----

EP_Chq::EP_Chq() : oMsgB(false, false, false) {}

EP_Chq::~EP_Chq() {
  for (int i = 0; i < eType_N; ++i) FreeT(static_cast<tType>(i));
}

// Restarts the type at its first line and makes the report due again. Returns false when the type
// has no template lines.
bool EP_Chq::ResetT(tType oT) {
  if (!ValidType(oT)) return false;
  tPack& p = moPack[oT];
  p.oLineCur = 0;
  p.oLineMax = static_cast<int>(p.oTemplate.size());
  p.fReportDue = true;
  return p.oLineMax != 0;
}

bool EP_Chq::FreeT(tType oT) {
  if (!ValidType(oT)) return false;
  moPack[oT].oTemplate.clear();
  ResetT(oT);
  return true;
}

bool EP_Chq::LoadT(const char* pccPath, tType oT) {
  // An invalid type takes the standard file's name, but FreeT then rejects it, so nothing is
  // loaded.
  const tString oName = tString(pccPath != nullptr ? pccPath : "") +
                        mccTemplateFile[ValidType(oT) && oT != eTypeStd ? oT : eTypeStd];
  if (!FreeT(oT)) return false;
  tString oData;
  if (!ReadSmallFile(oName, kMaxFileBytes, oData)) {
    KIV_LOG(kLogDetail, "[EP_Chq] no template %s", oName.c_str());
    return false;
  }
  // Every LF ends a line; what follows the last LF (possibly nothing) is one more line.
  tStrVec& t = moPack[oT].oTemplate;
  size_t from = 0;
  for (;;) {
    const size_t lf = oData.find('\n', from);
    if (lf == tString::npos) {
      t.push_back(oData.substr(from));
      break;
    }
    t.push_back(oData.substr(from, lf - from));
    from = lf + 1;
  }
  // ResetT sets oLineMax to the number of lines just read.
  ResetT(oT);
  return true;
}

bool EP_Chq::LoadB(const char* pccPath) {
  const tString oName = tString(pccPath != nullptr ? pccPath : "") + "cheque.msg";
  tString oData;
  if (!ReadSmallFile(oName, kMaxFileBytes, oData)) {
    KIV_LOG(kLogDetail, "[EP_Chq] no message file %s", oName.c_str());
    return false;
  }
  // True only when the parser reports SI_OK.
  return oMsgB.LoadData(oData.data(), oData.size()) == SI_OK;
}

// Template lines that come out empty are skipped, so a dropped field yields no blank line. When
// the template's end is reached, "\r" is returned and the position moves past the end, so later
// calls return false until ResetT.
bool EP_Chq::GetNextLine(tString& oLine, SqueezeT& oSTin, tType oT, tFmt oFmt, tSts oSts) {
  if (!ValidType(oT)) {
    oLine.clear();
    return false;
  }
  tPack& p = moPack[oT];
  tString oRes;
  while (oRes.empty() && p.oLineCur < p.oLineMax) {
    if (oT == eTypeReport && p.fReportDue) {
      // Once per copy, also when the report's place is the template's first line.
      p.fReportDue = false;
      PrepReport(oSTin, oFmt, oSts);
    }
    const tString& oTL = p.oTemplate[static_cast<size_t>(p.oLineCur)];
    // The line holding field 0x70 is handed out as the report's lines, one per call, and is passed
    // only when none remain. With no report lines it is given once, unreplaced, with its last
    // character dropped.
    if (oT == eTypeReport && oTL.find("\\x70") != tString::npos) {
      if (!oReport.empty()) {
        oRes = oReport.front();
        oReport.erase(oReport.begin());
      } else {
        oRes = oTL;
        if (oRes.size() > 1) oRes.pop_back();
      }
      if (oReport.empty()) ++p.oLineCur;
    } else {
      oRes = oTL;
      // Only eFmtStd replaces fields; other formats give the template line as written.
      if (oFmt == eFmtStd) EP_Chq_ReformLineStd(oMsgB, oRes, oSTin, oFmt, oSts);
      ++p.oLineCur;
    }
  }
  if (p.oLineCur == p.oLineMax) {
    oRes = "\r";
    ++p.oLineCur;
  }
  if (oRes.empty()) {
    oLine.clear();
    return false;
  }
  oLine = oRes;
  return true;
}
