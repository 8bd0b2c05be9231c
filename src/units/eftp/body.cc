/*
 * Builds and parses the data part of EFTP messages from per-work-id field tables. kWorkLayouts
 * maps each work id to a tLayout that pairs a field list with a parse function. EFTPMakeData walks
 * the field list and writes each field from the input tree through EFTPAddP. EFTPMakeCmd then
 * wraps that data in the header and the frame markers. EFTPParsCmd checks the frame and the
 * header's length field, runs the layout's parser (built on EFTPParsP) into the output tree, lets
 * it switch the work id to a variant, and stores the final id as "EF.WID". Parsed values reach the
 * log only as ShowOf allows, so card data is masked or left out.
 */
#include "units/eftp/body.h"

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>

#include "log/slogger.h"
#include "units/eftp/logtext.h"
#include "units/base/card_data.h"
#include "units/base/numbers.h"
#include "units/tree/tree_text.h"

namespace {

// Terminator of ESC-ended (eEFTPppMvar) fields; a value holding this byte cannot be written, since
// it would end the field early.
const char kEsc = 0x1B;

// How one field of a layout is built.
struct tField {
  const tABIS* poAbis;  // points at the constant: the table is built before any dynamic init
  tLen lWidth;          // 0: the whole value
  // A tEFTPppMode bit set, passed unchanged to EFTPAddP.
  int iMode;
  tLen lMaxRest;    // a whole value may not be longer than this (0: no limit)
  bool fAfterPrev;  // written only when the field before it wrote something
};

// C++ allows no zero-length array, so this holds one unused entry; kNoData gives a count of 0, so
// the entry is never read.
const tField kNoFields[] = {{nullptr, 0, 0, 0, false}};

// The 37-byte limit on track 2 makes the build fail for the same values that ParseTrack2Rest
// rejects on receipt.
const tField kSaleFields[] = {
    {&abisTRamt, 12, eEFTPppMdig, 0, false},
    {&abisTRtr2, 0, eEFTPppMopta, 37, false},
};
const tField kOfflineFields[] = {
    {&abisTRamt, 12, eEFTPppMdig, 0, false},
    {&abisTRacd, 6, eEFTPppMdef, 0, false},
    {&abisTRtr2, 0, eEFTPppMopta, 0, false},
};
const tField kRefFields[] = {
    {&abisTRrfn, 12, eEFTPppMdef, 0, false},
};
const tField kReversalFields[] = {
    {&abisTRrfn, 12, eEFTPppMdef, 0, false},
    {&abisTRamt, 12, eEFTPppMdig, 0, false},
    {&abisTRram, 12, eEFTPppMdig | eEFTPppMopta, 0, false},
};
const tField kDayTotalsFields[] = {
    {&abisEFfin, 0, eEFTPppMopta, 0, false},
};
const tField kFinAmountFields[] = {
    {&abisTRrfn, 12, eEFTPppMdef, 0, false},
    {&abisTRamt, 12, eEFTPppMdig, 0, false},
};
const tField kReportFields[] = {
    {&abisTMrtp, 1, eEFTPppMdef, 0, false},
};
// EF.LED is written only if EF.LET wrote something, so a message never carries the flag without
// its type.
const tField kLoginFields[] = {
    {&abisEFlet, 1, eEFTPppMopta, 0, false},
    {&abisEFled, 0, eEFTPppMopta, 0, true},
};
const tField kPrintFields[] = {
    {&abisEFsln, 1, eEFTPppMdef, 0, false},
    {&abisEFpln, 0, eEFTPppMopta, 0, false},
};
const tField kBreakFields[] = {
    {&abisEFsbr, 1, eEFTPppMdef, 0, false},
};
const tField kInfoFields[] = {
    {&abisEFitp, 2, eEFTPppMdef, 0, false},
    {&abisEFidt, 0, eEFTPppMopta, 0, false},
};
const tField kDataFields[] = {
    {&abisEFdtf, 1, eEFTPppMdef, 0, false},
    {&abisEFdtt, 4, eEFTPppMdef, 0, false},
    {&abisEFdtd, 0, eEFTPppMopta, 0, false},
};
const tField kContentFields[] = {
    {&abisEFmcn, 0, eEFTPppMopta, 0, false},
};
const tField kErrorFields[] = {
    {&abisEFecd, 2, eEFTPppMdef, 0, false},
    {&abisEFmsg, 0, eEFTPppMopta, 0, false},
};
// Same order and widths as kRespFixed and kVar in EFTPParsPResp; a change to one must be made to
// the other, or a built "60" will not parse back.
const tField kResultFields[] = {
    {&abisEFcod, 1, eEFTPppMdef, 0, false},   {&abisTRamt, 12, eEFTPppMdig, 0, false},
    {&abisTRccd, 3, eEFTPppMdef, 0, false},   {&abisTRdtt, 14, eEFTPppMdef, 0, false},
    {&abisTMmid, 15, eEFTPppMdig, 0, false},  {&abisTRrfn, 12, eEFTPppMdef, 0, false},
    {&abisEFrcd, 2, eEFTPppMdef, 0, false},   {&abisTRacd, 6, eEFTPppMoptv, 0, false},
    {&abisTRpex, 25, eEFTPppMoptv, 0, false}, {&abisEFctp, 16, eEFTPppMoptv, 0, false},
    {&abisEFmsg, 60, eEFTPppMoptv, 0, false}, {&abisEFrad, 0, eEFTPppMopta, 0, false},
};
const tField kForkFields[] = {
    {&abisFKuni, 0, eEFTPppMdef, 0, false},
};
const tField kClassEightFields[] = {
    {&abisTRamt, 12, eEFTPppMdig, 0, false},
    {&abisTRacd, 6, eEFTPppMdef, 0, false},
    {&abisTRrfn, 12, eEFTPppMdef, 0, false},
    {&abisEFctp, 0, eEFTPppMdef, 0, false},
};
// EF.CTP is ESC-ended here (V16), unlike its rest form in kClassEightFields, because TR.RAM may
// follow it.
const tField kClassEightRevFields[] = {
    {&abisTRrfn, 12, eEFTPppMdef, 0, false},
    {&abisTRamt, 12, eEFTPppMdig, 0, false},
    {&abisTRacd, 6, eEFTPppMdef, 0, false},
    {&abisEFctp, 16, eEFTPppMoptv, 0, false},
    {&abisTRram, 12, eEFTPppMdig | eEFTPppMopta, 0, false},
};

// The kind of a service block ("XCOMMC", "XDATAP" ...) and its length: all a log line shows of
// it, since a channel request carries a key password and data blocks carry the terminal's
// own traffic.
tString ForkLogText(const tByte* pb, tLen lLen) {
  // Only the first six bytes (the block kind) are shown. A 40-byte block logs its kind, then "...
  // (40 bytes)"; a 4-byte block logs all four bytes, then " (4 bytes)".
  tString oOut = EFTPLogText(pb, lLen < 6 ? lLen : 6);
  oOut += lLen > 6 ? "... (" : " (";
  oOut += std::to_string(lLen);
  oOut += " bytes)";
  return oOut;
}

// Whether the value of field oAbis may be shown in a log line, and how.
enum tShow { eShowNone, eShowValue, eShowMasked };
// Compared by text, not by address: a caller's own copy of "TR.PEX" must be masked too.
// Card data shows masked where its mask leaves part of the card number, else not at all.
tShow ShowOf(tABIS oAbis) {
  // Any card path whose mask is not eCMpex or eCMpan is never shown. Outside card data, only the
  // six paths in the list below show their value; every other path logs only its length.
  const tCardMask oCard = CardMaskOfPath(oAbis);
  if (oCard == eCMpex || oCard == eCMpan) return eShowMasked;
  if (oCard != eCMnone) return eShowNone;
  for (const tABIS* ppo : {&abisTRamt, &abisTRram, &abisEFrcd, &abisEFcod, &abisEFecd, &abisTMrtp})
    if (std::strcmp(oAbis, *ppo) == 0) return eShowValue;
  return eShowNone;
}

// Fields are stored without renewing the tree's stamp for each one: a renewal reads the
// process clock, a system call, and would cost more than the whole parse. The tree still
// renews it whenever a put moves or deletes nodes, so no cursor can resolve to a wrong node.
bool PutText(SqueezeT* poST, tABIS oAbis, const tByte* pb, tLen lLen) {
  // PutDataEx gives nullptr when the tree refuses the value, which turns into false here and fails
  // the parse.
  return poST->PutDataEx(oAbis, reinterpret_cast<const char*>(pb), lLen, eDTpdata) != nullptr;
}

bool PutText(SqueezeT* poST, tABIS oAbis, const tString& oText) {
  return poST->PutDataEx(oAbis, oText.data(), oText.size(), eDTpdata) != nullptr;
}

// As PutLong stores it: the 8 bytes of the number in native order.
bool PutNumber(SqueezeT* poST, tABIS oAbis, long lNum) {
  // Stored as eDTlong, so EFTPAddP later writes it back as decimal digits.
  return poST->PutDataEx(oAbis, reinterpret_cast<const char*>(&lNum), sizeof lNum, eDTlong) !=
         nullptr;
}

// A "rest" field: all bytes left, stored as they are (also none).
bool ParsRest(SqueezeT* poST, const tByte** ppo, tLen* pl, tABIS oAbis) {
  // Width 0 takes every remaining byte, so with nothing left it stores an empty value and still
  // succeeds.
  return EFTPParsP(poST, ppo, pl, oAbis, 0, eEFTPppMdef);
}

bool ParsFixed(SqueezeT* poST, const tByte** ppo, tLen* pl, tABIS oAbis, tLen lWidth) {
  return EFTPParsP(poST, ppo, pl, oAbis, lWidth, eEFTPppMdef);
}

// The parse of a layout: reads the data of a received message into poST; on success *poWId
// (the header's work id) may take its variant.
typedef bool (*tParseFn)(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId* poWId);

bool ParseNothing(SqueezeT*, const tByte**, tLen*, tEFTPWorkId*) {
  // Leaves *pl and *ppo as they are; EFTPParsCmd does not require the data to be consumed.
  return true;  // any data is ignored
}

// Track 2 after the amount (and an authorisation code): at most 37 bytes, or none.
bool ParseTrack2Rest(SqueezeT* poST, const tByte** ppo, tLen* pl) {
  // Checked before any store, so a 38-byte remainder fails without writing TR.S.TR2. An empty
  // remainder stores no node at all.
  if (*pl > 37) return false;
  return *pl == 0 || ParsRest(poST, ppo, pl, abisTRtr2);
}

bool ParseSale(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  // && stops at the first failing field; fields stored before it stay in the tree.
  return ParsFixed(poST, ppo, pl, abisTRamt, 12) && ParseTrack2Rest(poST, ppo, pl);
}

bool ParseOffline(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  return ParsFixed(poST, ppo, pl, abisTRamt, 12) && ParsFixed(poST, ppo, pl, abisTRacd, 6) &&
         ParseTrack2Rest(poST, ppo, pl);
}

bool ParseRef(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  return ParsFixed(poST, ppo, pl, abisTRrfn, 12);
}

bool ParseReversal(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  if (!ParsFixed(poST, ppo, pl, abisTRrfn, 12) || !ParsFixed(poST, ppo, pl, abisTRamt, 12))
    return false;
  // After the 24 fixed bytes, either nothing or exactly 12 more may follow: 36 bytes parse, 30
  // fail.
  if (*pl == 0) return true;
  return *pl == 12 && ParsFixed(poST, ppo, pl, abisTRram, 12);
}

bool ParseDayTotals(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  if (*pl == 0) return true;
  // 36 bytes (two records) parse; 20 fail before anything is stored.
  return *pl % 18 == 0 && ParsRest(poST, ppo, pl, abisEFfin);
}

bool ParseFinAmount(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  return ParsFixed(poST, ppo, pl, abisTRrfn, 12) && ParsFixed(poST, ppo, pl, abisTRamt, 12);
}

bool ParseReport(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  return ParsFixed(poST, ppo, pl, abisTMrtp, 1);
}

bool ParseLogin(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId* poWId) {
  if (*pl == 0) return true;
  // A login of type "1" carries nothing more ("30") or one flag byte ("31").
  if ((*ppo)[0] == '1' && *pl != (*poWId == eEFTPwidLogin ? 1u : 2u)) return false;
  // Whatever follows the type byte, possibly nothing, becomes EF.LED.
  return ParsFixed(poST, ppo, pl, abisEFlet, 1) && ParsRest(poST, ppo, pl, abisEFled);
}

bool ParsePrint(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId* poWId) {
  tByte fLast = 0;
  if (!EFTPParsPPrLine(poST, ppo, pl, &fLast)) return false;
  // The flag is set only after a successful parse, so a failed line never switches the work id.
  if (fLast) *poWId = eEFTPwidPrLast;
  return true;
}

bool ParseBreak(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId* poWId) {
  // Read before ParsFixed advances the pointer; the *pl test keeps an empty body from being read.
  const bool fNow = *pl != 0 && (*ppo)[0] == '0';
  if (!ParsFixed(poST, ppo, pl, abisEFsbr, 1)) return false;
  // "34" with "0" becomes eEFTPwidBrkNow; any other byte keeps the header's id.
  if (fNow) *poWId = eEFTPwidBrkNow;
  return true;
}

bool ParseInfo(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId* poWId) {
  const tEFTPWorkId oInfo = EFTPParsPInfo(poST, ppo, pl);
  // eEFTPwidNone marks a failed parse; otherwise the helper's answer is the variant.
  if (oInfo == eEFTPwidNone) return false;
  *poWId = oInfo;
  return true;
}

bool ParseData(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId* poWId) {
  // Taken before parsing moves *ppo. A last part of "37" becomes DtaReqLst; one of any other data
  // id becomes DtaResLst.
  const bool fLast = *pl != 0 && (*ppo)[0] == '1';
  if (!ParsFixed(poST, ppo, pl, abisEFdtf, 1) || !ParsFixed(poST, ppo, pl, abisEFdtt, 4) ||
      !ParsRest(poST, ppo, pl, abisEFdtd))
    return false;
  if (fLast) *poWId = *poWId == eEFTPwidDtaReq ? eEFTPwidDtaReqLst : eEFTPwidDtaResLst;
  return true;
}

bool ParseContent(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  return *pl == 0 || ParsRest(poST, ppo, pl, abisEFmcn);
}

bool ParseError(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  return EFTPParsPRubad(poST, ppo, pl);
}

bool ParseResult(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId* poWId) {
  tByte fAdd = 0;
  if (!EFTPParsPResp(poST, ppo, pl, &fAdd)) return false;
  // A result carrying EF.RAD is reported as eEFTPwidRespLast.
  if (fAdd) *poWId = eEFTPwidRespLast;
  return true;
}

bool ParseFork(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  return ParsRest(poST, ppo, pl, abisFKuni);
}

bool ParseClassEight(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  if (!ParsFixed(poST, ppo, pl, abisTRamt, 12) || !ParsFixed(poST, ppo, pl, abisTRacd, 6) ||
      !ParsFixed(poST, ppo, pl, abisTRrfn, 12))
    return false;
  // After the 30 fixed bytes, EF.CTP must be 1 to 16 bytes; an empty rest fails here.
  if (*pl < 1 || *pl > 16) return false;
  return ParsRest(poST, ppo, pl, abisEFctp);
}

bool ParseClassEightRev(SqueezeT* poST, const tByte** ppo, tLen* pl, tEFTPWorkId*) {
  if (!ParsFixed(poST, ppo, pl, abisTRrfn, 12) || !ParsFixed(poST, ppo, pl, abisTRamt, 12) ||
      !ParsFixed(poST, ppo, pl, abisTRacd, 6) ||
      !EFTPParsP(poST, ppo, pl, abisEFctp, 16, eEFTPppMoptv))
    return false;
  if (*pl == 0) return true;
  // As in ParseReversal: the optional TR.RAM is either missing entirely or exactly 12 bytes.
  return *pl == 12 && ParsFixed(poST, ppo, pl, abisTRram, 12);
}

// A layout: its fields as they are built, and the parse of its data.
struct tLayout {
  const tField* poFields;
  size_t nFields;
  tParseFn fnParse;
};

template <size_t N>
constexpr tLayout LayoutOf(const tField (&moFields)[N], tParseFn fnParse) {
  return tLayout{moFields, N, fnParse};
}

const tLayout kNoData = {kNoFields, 0, ParseNothing};
const tLayout kSale = LayoutOf(kSaleFields, ParseSale);
const tLayout kOffline = LayoutOf(kOfflineFields, ParseOffline);
const tLayout kRef = LayoutOf(kRefFields, ParseRef);
const tLayout kReversal = LayoutOf(kReversalFields, ParseReversal);
const tLayout kDayTotals = LayoutOf(kDayTotalsFields, ParseDayTotals);
const tLayout kFinAmount = LayoutOf(kFinAmountFields, ParseFinAmount);
const tLayout kReport = LayoutOf(kReportFields, ParseReport);
const tLayout kLogin = LayoutOf(kLoginFields, ParseLogin);
const tLayout kPrint = LayoutOf(kPrintFields, ParsePrint);
const tLayout kBreak = LayoutOf(kBreakFields, ParseBreak);
const tLayout kInfo = LayoutOf(kInfoFields, ParseInfo);
const tLayout kData = LayoutOf(kDataFields, ParseData);
const tLayout kContent = LayoutOf(kContentFields, ParseContent);
const tLayout kError = LayoutOf(kErrorFields, ParseError);
const tLayout kResult = LayoutOf(kResultFields, ParseResult);
const tLayout kFork = LayoutOf(kForkFields, ParseFork);
const tLayout kClassEight = LayoutOf(kClassEightFields, ParseClassEight);
const tLayout kClassEightRev = LayoutOf(kClassEightRevFields, ParseClassEightRev);

// The layout of every work id that has one: the builder looks up the work id with its
// variant, the parser the one of the header (variants are found only by the builder). A work
// id missing here is neither built nor parsed.
const struct {
  tEFTPWorkId oWId;
  const tLayout* poLayout;
} kWorkLayouts[] = {
    {eEFTPwidEndOk, &kNoData},         {eEFTPwidEndBad, &kNoData},
    {eEFTPwidFinDay, &kNoData},        {eEFTPwidRespAmount, &kNoData},
    {eEFTPwidBrkReq, &kNoData},        {eEFTPwidRfok, &kNoData},
    {eEFTPwidRfnoLog, &kNoData},       {eEFTPwidRpinrq, &kNoData},
    {eEFTPwidRonlrq, &kNoData},        {eEFTPwidRfnoRef, &kNoData},
    {eEFTPwidRhldrq, &kNoData},

    {eEFTPwidSale, &kSale},            {eEFTPwidPreA, &kSale},
    {eEFTPwidCashA, &kSale},           {eEFTPwidMailO, &kSale},
    {eEFTPwidCredit, &kSale},          {eEFTPwidEComm, &kSale},
    {eEFTPwidRecurring, &kSale},       {eEFTPwidSale_B, &kSale},
    {eEFTPwidCredit_B, &kSale},        {eEFTPwidCash_B, &kSale},
    {eEFTPwidVerify, &kSale},          {eEFTPwidCreditOn, &kSale},
    {eEFTPwidBalanceI, &kSale},        {eEFTPwidInfo_B, &kSale},
    {eEFTPwidDebit_B, &kSale},         {eEFTPwidRevInfo_B, &kSale},
    {eEFTPwidActiv, &kSale},           {eEFTPwidActivLoad, &kSale},
    {eEFTPwidOfSl, &kOffline},         {eEFTPwidOfCs, &kOffline},
    {eEFTPwidOfSl_B, &kOffline},

    {eEFTPwidVoid, &kRef},             {eEFTPwidTransDt, &kRef},
    {eEFTPwidTransConf, &kRef},
    {eEFTPwidRevSale, &kReversal},     {eEFTPwidRevCredit, &kReversal},
    {eEFTPwidRevCash, &kReversal},     {eEFTPwidRevSale_B, &kReversal},
    {eEFTPwidRevCredit_B, &kReversal},
    {eEFTPwidRespDay, &kDayTotals},    {eEFTPwidFinAmount, &kFinAmount},
    {eEFTPwidRepDay, &kReport},

    {eEFTPwidLogin, &kLogin},          {eEFTPwidLogok, &kLogin},
    {eEFTPwidPrLine, &kPrint},         {eEFTPwidPrLast, &kPrint},
    {eEFTPwidBrkRes, &kBreak},         {eEFTPwidBrkNow, &kBreak},
    {eEFTPwidMsgInfo, &kInfo},         {eEFTPwidRespInfo, &kInfo},
    {eEFTPwidDtaReq, &kData},          {eEFTPwidDtaRes, &kData},
    {eEFTPwidDtaReqLst, &kData},       {eEFTPwidDtaResLst, &kData},

    {eEFTPwidRmsgcon, &kContent},      {eEFTPwidRubad, &kError},
    {eEFTPwidRespons, &kResult},       {eEFTPwidRespLast, &kResult},
    {eEFTPwidForkUni, &kFork},

    {eEFTPwidClRefSale, &kClassEight}, {eEFTPwidClRefRreA, &kClassEight},
    {eEFTPwidClRefCred, &kClassEight}, {eEFTPwidClRefOffS, &kClassEight},
    {eEFTPwidClRefRevs, &kClassEightRev},
};

// nullptr makes both the builder and the parser fail for the id.
const tLayout* LayoutOfWorkId(tEFTPWorkId oWId) {
  for (const auto& o : kWorkLayouts)
    if (o.oWId == oWId) return o.poLayout;
  return nullptr;
}

}  // namespace

tBool EFTPAddP(tPadsData* poPD, tString* poStr, tABIS oAbis, tLen oAbisL, int oMode) {
  if (poPD == nullptr || poPD->poSTin == nullptr || poStr == nullptr || oAbis == nullptr)
    return false;
  const SqueezeT& oST = *poPD->poSTin;
  // The value comes from the input tree; whether it is present is judged by the type GetData
  // reports.
  const SSqueeze oNode = oST.Find(oAbis);
  tString oValue;
  tDataType oDT = oST.GetData(oNode, &oValue);
  if (oDT == eDTlong) {
    // A number goes out as its decimal digits whatever the mode: its eight stored bytes would
    // be garbage on the wire.
    long lNum = 0;
    // The long is reread with GetLong because the text GetData filled is not its decimal form.
    if (oST.GetLong(oNode, lNum) != eDTlong) return false;
    SSqueeze::fmtLongToString(lNum, oValue, 0, eFdec, ' ');
    // Digits pad on the left with "0": with width 12, 150 becomes "000000000150".
    oMode |= eEFTPppMdig;
  }
  KIV_LOG(kLogDetail, "[VeltaM] try EFTPAddP: %s T:%d Sz:%d", oAbis, static_cast<int>(oDT),
          static_cast<int>(poStr->size()));

  switch (oDT) {
    case eDTpdata:
    case eDTlong:
      break;
    case eDTpempel:
    case eDTnone:
    case eDTnull:
      // eEFTPppMopta wins over eEFTPppMopt when both are set; a required field fails here without
      // appending anything.
      if (oMode & eEFTPppMopta) return true;
      if (oMode & eEFTPppMopt) {
        poStr->push_back(kEsc);
        return true;
      }
      return false;
    default:
      return false;
  }

  // Width 0 means no limit for ESC-ended values.
  if (oMode & eEFTPppMvar) {
    // An ESC inside, or a value past its width, would shift every later field.
    if (oAbisL != 0 && oValue.size() > oAbisL) return false;
    if (oValue.find(kEsc) != tString::npos) return false;
    poStr->append(oValue);
    poStr->push_back(kEsc);
    return true;
  }
  // Width 0 takes the value whole, unpadded.
  if (oAbisL == 0) {
    poStr->append(oValue);
    return true;
  }
  if (oValue.size() > oAbisL) return false;
  // Padded here rather than through a C-string helper: a value may hold NUL bytes.
  const tLen lFill = oAbisL - oValue.size();
  if (oMode & eEFTPppMdig) {
    poStr->append(lFill, '0');
    poStr->append(oValue);
  } else {
    poStr->append(oValue);
    poStr->append(lFill, ' ');
  }
  return true;
}

bool EFTPMakeData(tPadsData* poPD, tString& oData) {
  oData.clear();
  if (poPD == nullptr || poPD->poSTin == nullptr) return false;
  const tLayout* poLayout = LayoutOfWorkId(poPD->oPWI);
  if (poLayout == nullptr) return false;
  // Starts true, so a first field marked fAfterPrev is still written.
  bool fPrevWritten = true;
  for (size_t i = 0; i < poLayout->nFields; ++i) {
    const tField& f = poLayout->poFields[i];
    const size_t lBefore = oData.size();
    // A skipped field leaves fPrevWritten false, so a chain of such fields is skipped as a whole.
    if (f.fAfterPrev && !fPrevWritten) continue;
    // Only a text value is measured; an absent one goes on to EFTPAddP, whose mode decides if it
    // may be left out.
    if (f.lMaxRest != 0) {
      tString oValue;
      if (poPD->poSTin->GetData(poPD->poSTin->Find(*f.poAbis), &oValue) == eDTpdata &&
          oValue.size() > f.lMaxRest)
        return false;
    }
    if (!EFTPAddP(poPD, &oData, *f.poAbis, f.lWidth, f.iMode)) return false;
    // An optional field that was left out counts as not written for the next field.
    fPrevWritten = oData.size() != lBefore;
  }
  return true;
}

tLen EFTPMakeCmd(const tEFTPCmdBuf& oBuf, void* poPPWCD) {
  tPadsData* poPD = static_cast<tPadsData*>(poPPWCD);
  if (poPD == nullptr || poPD->poSTin == nullptr || oBuf.pbCmd == nullptr) return 0;
  if ((oBuf.lCmdBeg != 0 && oBuf.pbBeg == nullptr) || (oBuf.lCmdEnd != 0 && oBuf.pbEnd == nullptr))
    return 0;

  tString oId;
  // Without a terminal id the header cannot be built, so nothing is written to the buffer.
  if (poPD->poSTin->GetData(poPD->poSTin->Find(abisTMtid), &oId) != eDTpdata || oId.empty()) {
    KIV_LOG(kLogDetail, "[EFTPMakeCmd] abisTMtid is absent");
    return 0;
  }

  tString oData;
  const bool fFields = EFTPMakeData(poPD, oData);
  // The check byte is counted although it is not written here, so the frame still fits once it is
  // added on sending.
  const tLen lFrame = oBuf.lCmdBeg + kEFTPHeaderLen + oData.size() + oBuf.lCmdEnd + oBuf.lCmdSign;
  tString oMsg;
  // All checks happen before the first memcpy, so a failure leaves pbCmd untouched.
  if (!fFields || lFrame > oBuf.lCmdMax || EFTPMakeHeader(oMsg, poPD->oPWI, &oId, &oData) == 0) {
    KIV_LOG(kLogNormal, "[EFTPMakeCmd] oWId: %X, oData.length( ): %d", static_cast<unsigned>(poPD->oPWI),
            static_cast<int>(oData.size()));
    return 0;
  }
  KIV_LOG(kLogNormal, "[EFTPMakeCmd] [dl:%lu]", static_cast<unsigned long>(oData.size()));

  // Layout in the buffer: start marker, header and data (oMsg), end marker.
  ptByte pb = oBuf.pbCmd;
  if (oBuf.lCmdBeg != 0) std::memcpy(pb, oBuf.pbBeg, oBuf.lCmdBeg);
  std::memcpy(pb + oBuf.lCmdBeg, oMsg.data(), oMsg.size());
  if (oBuf.lCmdEnd != 0) std::memcpy(pb + oBuf.lCmdBeg + oMsg.size(), oBuf.pbEnd, oBuf.lCmdEnd);
  // The returned count leaves out lCmdSign.
  const tLen lBuilt = oBuf.lCmdBeg + oMsg.size() + oBuf.lCmdEnd;

  // A service block is logged only by its kind and length, through ForkLogText.
  if (EFTPWireId(poPD->oPWI) == eEFTPwidForkUni) {
    KIV_LOG(kLogNormal, "[EFTPMakeCmd] [\xF1l:%lu] '%s%s'", static_cast<unsigned long>(lBuilt - 4),
            EFTPLogText(oMsg.data(), kEFTPHeaderLen).c_str(),
            ForkLogText(reinterpret_cast<const tByte*>(oData.data()), oData.size()).c_str());
  }
  return lBuilt;
}

tBool EFTPParsP(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL, tABIS oAbis, tLen oAbisL,
                int oMode) {
  if (poSTout == nullptr || ppoCmd == nullptr || poCmdL == nullptr || oAbis == nullptr)
    return false;
  const tByte* pb = *ppoCmd;
  const tLen lLeft = *poCmdL;
  if (pb == nullptr && lLeft != 0) return false;

  // Fixed width; width 0 takes every remaining byte.
  tLen lValue = oAbisL == 0 ? lLeft : oAbisL;
  tLen lSkip = 0;  // the ESC after the value
  if (oMode & eEFTPppMvar) {
    // The ESC may sit at most oAbisL bytes in. With width 6 and 20 bytes left, the first 7 bytes
    // are searched; an ESC at offset 4 gives a 4-byte value and then skips the ESC.
    const tLen lReach = oAbisL + 1 < lLeft ? oAbisL + 1 : lLeft;
    const void* pvEsc = lReach != 0 ? std::memchr(pb, kEsc, lReach) : nullptr;
    // An optional absent field consumes only its ESC and stores nothing in the tree.
    if (pvEsc == pb && (oMode & eEFTPppMopt)) {
      *ppoCmd = pb + 1;
      *poCmdL = lLeft - 1;
      KIV_LOG(kLogNormal, "[VeltaM] EFTPParsP [%s] - optional, var, absent", oAbis);
      return true;
    }
    // No ESC in reach, or an ESC at once without eEFTPppMopt, fails with *ppoCmd and *poCmdL
    // unchanged.
    if (pvEsc == nullptr || pvEsc == pb) {
      KIV_LOG(kLogNormal, "[VeltaM] EFTPParsP [%s] - var, absent", oAbis);
      return false;
    }
    lValue = static_cast<tLen>(static_cast<const tByte*>(pvEsc) - pb);
    lSkip = 1;
  }

  // Service blocks are logged before reading, as kind and length only.
  if (std::strcmp(oAbis, abisFKuni) == 0) {
    KIV_LOG(kLogNormal, "[VeltaM] EFTPParsP [dL:%ld] '%s'", static_cast<long>(lLeft),
            ForkLogText(pb, lLeft).c_str());
  }
  // Can only fail for fixed widths; an ESC-ended value always lies within lLeft.
  if (lLeft < lValue) {
    KIV_LOG(kLogNormal, "[VeltaM] EFTPParsP [%s] - not detected", oAbis);
    return false;
  }

  if (oMode & eEFTPppMlng) {
    char fFound = 0;
    const unsigned long ulNum = GetNumbers(pb, lValue, IsTo, 10, &fFound, nullptr);
    // A value without any digit fails instead of storing 0.
    if (!fFound) return false;
    if (!PutNumber(poSTout, oAbis, static_cast<long>(ulNum))) return false;
  } else if (!PutText(poSTout, oAbis, pb, lValue)) {
    return false;
  }
  *ppoCmd = pb + lValue + lSkip;
  *poCmdL = lLeft - lValue - lSkip;

  switch (ShowOf(oAbis)) {
    case eShowValue:
      KIV_LOG(kLogNormal, "[VeltaM] EFTPParsP [%s] - present [dL:%d] '%s'", oAbis,
              static_cast<int>(lValue), EFTPLogText(pb, lValue).c_str());
      break;
    case eShowMasked:
      if (poGSLog != nullptr && poGSLog->Enabled(kLogNormal)) {
        tString oMasked(reinterpret_cast<const char*>(pb), lValue);
        MaskCard(oMasked, CardMaskOfPath(oAbis));
        KIV_LOG(kLogNormal, "[VeltaM] EFTPParsP [%s] - present [dL:%d] '%s'", oAbis,
                static_cast<int>(lValue), EFTPLogText(oMasked).c_str());
      }
      break;
    case eShowNone:
      // Print lines are left out of the log entirely, even their length.
      if (std::strcmp(oAbis, abisEFpln) != 0 && std::strcmp(oAbis, abisEFsln) != 0)
        KIV_LOG(kLogNormal, "[VeltaM] EFTPParsP [%s] - present [dL:%d]", oAbis, static_cast<int>(lValue));
      break;
  }
  return true;
}

tBool EFTPParsPRubad(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL) {
  // At least the two-byte code must be present; EF.MSG may then be empty.
  if (poCmdL == nullptr || *poCmdL < 2) return false;
  return ParsFixed(poSTout, ppoCmd, poCmdL, abisEFecd, 2) &&
         ParsRest(poSTout, ppoCmd, poCmdL, abisEFmsg);
}

namespace {

// The fixed fields of a result "60", in the order they arrive.
const struct {
  // EFTPTakeResultReadSoFar takes the last entry here as proof that every fixed field was read;
  // keep the field whose presence signals that last.
  const tABIS* poAbis;
  tLen lWidth;
} kRespFixed[] = {{&abisEFcod, 1},  {&abisTRamt, 12}, {&abisTRccd, 3}, {&abisTRdtt, 14},
                  {&abisTMmid, 15}, {&abisTRrfn, 12}, {&abisEFrcd, 2}};

}  // namespace

tBool EFTPParsPResp(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL, tByte* poFAdd) {
  // Reset first, so any failure leaves *poFAdd 0.
  if (poFAdd != nullptr) *poFAdd = 0;
  for (const auto& f : kRespFixed)
    if (!ParsFixed(poSTout, ppoCmd, poCmdL, *f.poAbis, f.lWidth)) return false;
  static const struct {
    const tABIS* poAbis;
    tLen lWidth;
  } kVar[] = {{&abisTRacd, 6}, {&abisTRpex, 25}, {&abisEFctp, 16}, {&abisEFmsg, 60}};
  for (const auto& f : kVar)
    if (!EFTPParsP(poSTout, ppoCmd, poCmdL, *f.poAbis, f.lWidth, eEFTPppMoptv)) return false;
  // Checked before storing: more than 60 remaining bytes fail the whole result.
  if (*poCmdL > 60) return false;
  if (*poCmdL != 0) {
    if (!ParsRest(poSTout, ppoCmd, poCmdL, abisEFrad)) return false;
    if (poFAdd != nullptr) *poFAdd = 1;
  }

  // The card number and expiry ride in "TR.PEX" as track-2 data.
  tString oPex;
  if (poSTout->GetData(poSTout->Find(abisTRpex), &oPex) == eDTpdata) {
    tString oPan, oExp, oSCod, oSec;
    // A result of 0 from PortionTrack2opt means the value was split; empty parts are not stored.
    if (PortionTrack2opt(oPex, oPan, oExp, oSCod, oSec) == 0) {
      if (!oPan.empty() && !PutText(poSTout, abisTRpan, oPan)) return false;
      if (!oExp.empty() && !PutText(poSTout, abisTRedt, oExp)) return false;
    } else if (!PutText(poSTout, abisTRpan, oPex)) {
      return false;
    }
  }
  return true;
}

bool EFTPTakeResultReadSoFar(tPadsData* poPD) {
  if (poPD == nullptr || poPD->poSTout == nullptr) return false;
  // A failed parse leaves the header's work id; the fixed fields are read in order, so the
  // last of them in the tree means all of them are.
  const tABIS oLastFixed = *std::end(kRespFixed)[-1].poAbis;
  tString oValue;
  // On success EFTPParsCmd has already stored EF.WID and may have set a variant, so only the plain
  // header id is handled.
  if (poPD->oPWI != eEFTPwidRespons || !TreeGetText(*poPD->poSTout, oLastFixed, oValue))
    return false;
  return PutNumber(poPD->poSTout, abisEFwid, static_cast<long>(eEFTPwidRespons));
}

tEFTPWorkId EFTPParsPInfo(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL) {
  if (poCmdL == nullptr || ppoCmd == nullptr || *poCmdL < 2) return eEFTPwidNone;
  // Taken before ParsFixed advances the pointer.
  const bool fResp = (*ppoCmd)[0] == '1' && (*ppoCmd)[1] == '1';
  // Type "11" needs the rest to be whole 18-byte records: 38 bytes in total (36 after the type)
  // pass, 39 fail before anything is stored.
  if (fResp && (*poCmdL - 2) % 18 != 0) return eEFTPwidNone;
  if (!ParsFixed(poSTout, ppoCmd, poCmdL, abisEFitp, 2) ||
      !ParsRest(poSTout, ppoCmd, poCmdL, abisEFidt))
    return eEFTPwidNone;
  return fResp ? eEFTPwidRespInfo : eEFTPwidMsgInfo;
}

tBool EFTPParsPPrLine(SqueezeT* poSTout, const tByte** ppoCmd, tLen* poCmdL, tByte* poLLine) {
  // Cleared first, so a failed parse never reports a last line.
  if (poLLine != nullptr) *poLLine = 0;
  if (poCmdL == nullptr || ppoCmd == nullptr || *poCmdL < 1) return false;
  // Read before the pointer moves; only "1" marks the last line.
  const bool fLast = (*ppoCmd)[0] == '1';
  if (!ParsFixed(poSTout, ppoCmd, poCmdL, abisEFsln, 1) ||
      !ParsRest(poSTout, ppoCmd, poCmdL, abisEFpln))
    return false;
  if (poLLine != nullptr) *poLLine = fLast ? 1 : 0;
  return true;
}

tBool EFTPParsCmd(const tEFTPCmdBuf& oBuf, void* poPPWCD, tLen lLen) {
  tPadsData* poPD = static_cast<tPadsData*>(poPPWCD);
  if (poPD == nullptr) return false;
  // A zero length reads no buffer and only reports whether a work id was taken earlier.
  if (lLen == 0) return poPD->oPWI != eEFTPwidNone;
  if (oBuf.pbCmd == nullptr || poPD->poSTout == nullptr || lLen > oBuf.lCmdMax) return false;
  const tLen lFrame = oBuf.lCmdBeg + oBuf.lCmdEnd + oBuf.lCmdSign;
  // The message must at least hold the header. Example: lLen 40 with markers 1 and 1 and check
  // byte 1 gives lMsg 37, which leaves 23 data bytes after a 14-byte header.
  if (lFrame > lLen || lLen - lFrame < kEFTPHeaderLen) return false;

  const tByte* pbMsg = oBuf.pbCmd + oBuf.lCmdBeg;
  const tLen lMsg = lLen - lFrame;
  // The work id comes from the first two bytes; poPD->oPWI keeps it even if a later step fails.
  poPD->oPWI = EFTPWorkIdOf(pbMsg[0], pbMsg[1]);
  SqueezeT* poST = poPD->poSTout;
  // The terminal id follows the work id at offset 2.
  if (!PutText(poST, abisTMtid, pbMsg + 2, kEFTPTidLen)) return false;

  char fFound = 0;
  // The two-byte length at offset 12 must equal the data actually present, so no parser reads past
  // lLen.
  const tLen lData = EFTPParsDLen(pbMsg + 12, 2, &fFound);
  if (!fFound || lData != lMsg - kEFTPHeaderLen) return false;

  const tByte* pbData = pbMsg + kEFTPHeaderLen;
  tLen lLeft = lData;
  tEFTPWorkId oWId = poPD->oPWI;
  const tLayout* poLayout = LayoutOfWorkId(oWId);
  // The layout is chosen by the header's id; the parser may change the local copy to a variant.
  if (poLayout == nullptr || !poLayout->fnParse(poST, &pbData, &lLeft, &oWId)) return false;
  // EF.WID is stored only after the whole parse succeeds, so a tree without it marks a failed
  // message.
  if (!PutNumber(poST, abisEFwid, static_cast<long>(oWId))) return false;
  poPD->oPWI = oWId;
  return true;
}
