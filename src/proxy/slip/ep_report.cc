// Report slips: the report text "EF.REP" ("NAME=value," fields, items ended by ";") turned into
// lines of the slip message file, filled against one small tree per item.
#include <algorithm>
#include <string>

#include "log/slogger.h"
#include "proxy/slip/widtrtype.h"
#include "units/base/card_data.h"
#include "proxy/slip/ep_chq.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace {

// Takes the next item (up to its ";") off the front of oRep; false when no complete item is left.
bool NextItem(tString& oRep, tString& oItem) {
  // Text after the last ";" stays in oRep and is never returned: "A=1,;B=2" gives the item "A=1,",
  // leaves "B=2", and the next call is false.
  const size_t semi = oRep.find(';');
  if (semi == tString::npos) return false;
  oItem = oRep.substr(0, semi);
  oRep.erase(0, semi + 1);
  return true;
}

// The report text as it may be logged: every card number masked, also those of the card types
// that the slip shows in full.
tString LoggedReport(const tString& oRep) {
  tString oOut = oRep;
  // The search goes on after each "CN=" tag. A value that reaches the text's end without "," or
  // ";" runs to the end, because std::min turns npos into the size.
  for (size_t at = oOut.find("CN="); at != tString::npos; at = oOut.find("CN=", at + 3)) {
    const size_t from = at + 3;
    const size_t end = std::min(oOut.find_first_of(",;", from), oOut.size());
    tString oPan = oOut.substr(from, end - from);
    MaskCardOnPaper(oPan, CardMaskOfPath(abisTRpan));
    oOut.replace(from, end - from, oPan);
  }
  return oOut;
}

// Any other letter, and an absent "CM" (empty), gives eEMnul.
long EntryModeOfLetter(const tString& oCM) {
  if (oCM == "S") return eEMchp;
  if (oCM == "T") return eEMman;
  if (oCM == "D") return eEMmag;
  return eEMnul;
}

}  // namespace

void EP_Chq_FindField(const tString& oLine, const tString& oName, tString& oVal) {
  oVal.clear();
  const tString oTag = oName + "=";
  const size_t at = oLine.find(oTag);
  if (at != tString::npos) {
    const size_t from = at + oTag.size();
    const size_t comma = oLine.find(',', from);
    if (comma != tString::npos) oVal = oLine.substr(from, comma - from);
  }
  // A value made only of blanks becomes empty.
  const size_t first = oVal.find_first_not_of(' ');
  oVal.erase(0, first == tString::npos ? oVal.size() : first);
  // Values of up to two characters are filled to three, absent ones too: "5" gives "005" and ""
  // gives "000".
  if ((oName == "NC" || oName == "VC" || oName == "CE") && oVal.size() <= 2)
    oVal.insert(0, 3 - oVal.size(), '0');
}

void EP_Chq::AppendReportLine(const char* pccKey, SqueezeT& oST, tFmt oFmt, tSts oSts) {
  // A key missing from "RUS" still adds a line, filled from an empty text, so each call adds
  // exactly one line.
  const char* pcc = oMsgB.GetValue("RUS", pccKey, nullptr);
  tString oLine = pcc != nullptr ? pcc : "";
  EP_Chq_ReformLineStd(oMsgB, oLine, oST, oFmt, oSts);
  oReport.push_back(oLine);
}

bool EP_Chq::PrepReport(SqueezeT& oSTin, tFmt oFmt, tSts oSts) {
  oReport.clear();
  tString oRep;
  const tDataType t = oSTin.GetData(oSTin.Find(abisEFrep, SQNull), &oRep, nullptr);
  // Any other data type, an absent node included, is handled as the single total item
  // "NA=0,NC=0,;", which leads to the list report.
  if (t != eDTpdata && t != eDTpempel) oRep = "NA=0,NC=0,;";
  KIV_LOG(kLogDetail, "[EP_Chq::PrepReport] %s", LoggedReport(oRep).c_str());
  // An empty report text builds nothing, and oReport stays cleared.
  if (oRep.empty()) return false;
  tString oAA;
  // "AA=" anywhere in the text selects the full report; otherwise the list report is built.
  EP_Chq_FindField(oRep, "AA", oAA);
  return oAA.empty() ? PrepReportL(oSTin, oFmt, oSts, oRep) : PrepReportF(oSTin, oFmt, oSts, oRep);
}

bool EP_Chq::PrepReportF(SqueezeT& /*oSTin*/, tFmt oFmt, tSts oSts, tString& oRep) {
  SqueezeT oST(32, 512);
  tString oItem, v;
  while (NextItem(oRep, oItem)) {
    oST.Clear();
    tString oCT;
    EP_Chq_FindField(oItem, "CT", oCT);
    // An item with a card type is a transaction. An item without one is a total, whose "AA" is the
    // name and "CE" the count.
    if (!oCT.empty()) {
      TreePutText(oST, abisEFctp, oCT);
      EP_Chq_FindField(oItem, "AA", v);
      if (!v.empty()) TreePutText(oST, abisTRamt, v);
      EP_Chq_FindField(oItem, "TR", v);
      if (!v.empty()) TreePutText(oST, abisTRrfn, v);
      EP_Chq_FindField(oItem, "CN", v);
      if (!v.empty()) TreePutText(oST, abisTRpex, v);
      EP_Chq_FindField(oItem, "CM", v);
      // Stored even when "CM" is absent, as eEMnul.
      oST.PutLong(abisTRenm, EntryModeOfLetter(v));
      EP_Chq_FindField(oItem, "TT", v);
      if (!v.empty()) TreePutText(oST, abisTRmdt, v);
      EP_Chq_FindField(oItem, "TA", v);
      if (!v.empty()) TreePutText(oST, abisTRacd, v);
      EP_Chq_FindField(oItem, "TU", v);
      // Only a 12-character value is stored, with "20" put in front, which gives the 14-character
      // stamp the date and time reformers take.
      if (v.size() == 12) TreePutText(oST, abisTRdtt, "20" + v);
      AppendReportLine("CHQR_Space", oST, oFmt, oSts);
      AppendReportLine("CHQR_FullH", oST, oFmt, oSts);
      AppendReportLine("CHQR_FullB", oST, oFmt, oSts);
      AppendReportLine("CHQR_FullF", oST, oFmt, oSts);
    } else {
      EP_Chq_FindField(oItem, "AA", v);
      if (!v.empty()) TreePutText(oST, abisCHnam, v);
      EP_Chq_FindField(oItem, "CE", v);
      // Stored even when absent, as "000".
      TreePutText(oST, abisCHnco, v);
      AppendReportLine("CHQR_Space", oST, oFmt, oSts);
      AppendReportLine("CHQR_Space", oST, oFmt, oSts);
      AppendReportLine("CHQR_Summa", oST, oFmt, oSts);
      AppendReportLine("CHQR_InfoC", oST, oFmt, oSts);
    }
  }
  return true;
}

bool EP_Chq::PrepReportL(SqueezeT& /*oSTin*/, tFmt oFmt, tSts oSts, tString& oRep) {
  SqueezeT oST(32, 512);
  AppendReportLine("CHQR_Begin", oST, oFmt, oSts);
  tString oPrevCT, oItem, v;
  while (NextItem(oRep, oItem)) {
    oST.Clear();
    tString oTC, oCT;
    EP_Chq_FindField(oItem, "TC", oTC);
    const bool fTC = !oTC.empty();
    if (fTC) {
      // The first character of "TC" becomes the second character of a work id whose first
      // character is '1'. For example, "TC" of "A" gives 0x3141, which is eTTrevsale; a letter
      // outside the table stores eTTnone.
      const unsigned long ulWId =
          (static_cast<unsigned long>('1') << 8) | static_cast<unsigned char>(oTC[0]);
      oST.PutLong(abisTRtyp, static_cast<long>(WIdToTrType(ulWId)));
    }
    EP_Chq_FindField(oItem, "CT", oCT);
    const bool fCT = !oCT.empty();
    bool fNew = true;
    if (fCT) {
      TreePutText(oST, abisEFctp, oCT);
      // Only items with a card type update oPrevCT, so an item without one, placed between two
      // items of the same type, does not start a new group.
      fNew = oCT != oPrevCT;
      oPrevCT = oCT;
    }
    EP_Chq_FindField(oItem, "NA", v);
    if (!v.empty()) TreePutText(oST, abisCHnam, v);
    EP_Chq_FindField(oItem, "NC", v);
    TreePutText(oST, abisCHnco, v);
    EP_Chq_FindField(oItem, "VC", v);
    if (!v.empty() && v != "0") {
      TreePutText(oST, abisCHvco, v);
      EP_Chq_FindField(oItem, "VA", v);
      if (!v.empty()) TreePutText(oST, abisCHvam, v);
    }
    // Heading lines come for the first item of each card type group and for every item without
    // "TC". An item without "CT" counts as new each time.
    if (fNew || !fTC) {
      AppendReportLine("CHQR_Space", oST, oFmt, oSts);
      if (!fCT) AppendReportLine("CHQR_Space", oST, oFmt, oSts);
      if (fTC) AppendReportLine("CHQR_Title", oST, oFmt, oSts);
    }
    // Example: two items of one card type, each with "TC", give Space, Title, TypeO, InfoC, then
    // only TypeO, InfoC.
    AppendReportLine(fTC ? "CHQR_TypeO" : fCT ? "CHQR_Itogo" : "CHQR_Summa", oST, oFmt, oSts);
    AppendReportLine("CHQR_InfoC", oST, oFmt, oSts);
  }
  return true;
}
