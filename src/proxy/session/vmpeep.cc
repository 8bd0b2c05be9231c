#include "proxy/session/vmpeep.h"

#include "log/slogger.h"
#include "proxy/a7/a7online.h"
#include "proxy/session/vmauth.h"
#include "proxy/slip/vmposhelp.h"
#include "units/base/date_time.h"
#include "units/base/ticks.h"
#include "units/eftp/logtext.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace {

// The pause between two looks at a working host device: the cash desk gets a "55" each time.
constexpr unsigned kOnLinePollMs = 300;
// An operation needs an end of day at most this long before it.
constexpr long kUploadWindowS = 28 * 3600;

int32_t Signed(tUNum u) { return static_cast<int32_t>(u); }

bool GetText(const SqueezeT& oST, const char* pccPath, tString& oVal) {
  return oST.GetData(oST.Find(pccPath), &oVal) == eDTpdata;
}

bool Has(const SqueezeT& oST, const char* pccPath) {
  return oST.GetData(oST.Find(pccPath), nullptr) != eDTnull;
}

bool CopyOk(SqueezeT& oFrom, const char* pccFrom, const char* pccTo, SqueezeT& oTo) {
  const tDataType t = oFrom.CopyItem(pccFrom, pccTo, &oTo);
  return t != eDTnone && t != eDTwrong && t != eDTnull;
}

bool IsDigitsOnly(const tString& o) {
  for (char c : o)
    if (c < '0' || c > '9') return false;
  return true;
}

void PutError(SqueezeT& oSTio, const char* pccCode, const char* pccText, tEFTPWorkId& oWId) {
  TreePutText(oSTio, abisEFecd, pccCode);
  TreePutText(oSTio, abisEFmsg, pccText);
  oWId = eEFTPwidRubad;
}

// The host's error fields of the working tree into the message tree: true when both came.
bool CopyHostError(SqueezeT& oST, SqueezeT& oSTio) {
  const bool fMsg = CopyOk(oST, abisEFmsg, abisEFmsg, oSTio);
  const bool fEcd = CopyOk(oST, abisEFecd, abisEFecd, oSTio);
  return fMsg && fEcd;
}

// The transaction of an index record status is still live: it has an operation and is neither
// voided nor exported.
bool IsLive(tStoreHul ulStatus) {
  return (ulStatus & eTTopM) != 0 && (ulStatus & (eTT_void | eTT_exported)) == 0;
}

tString ReportType(const SqueezeT& oST) {
  tString oRtp;
  if (!GetText(oST, abisTMrtp, oRtp) || oRtp.empty()) oRtp = "1";
  return oRtp;
}

// ---------------------------------------------------------------------------- host stages

// One step of a report sequence of the host device: the call of kind uKind; when the host has
// sent its last record (2) or failed (below 1) the closing call, then its results (or its
// error fields) into the working tree and the stage oNext (or eEDEcrash); otherwise the stage
// oCont, to go on at the next step.
struct tHostStep {
  tUNum uKind;
  tUNum uClose;
  const char* pccName;
  tEofDSts oNext;
  tEofDSts oCont;
};

const tHostStep kSlipCon = {A7online::kSlip, A7online::kSlip | A7online::kClose, "CHQCON", eEDSend,
                            eEDSconcheque};
const tHostStep kSlipBeg = {A7online::kSlip | A7online::kFirst, A7online::kSlip | A7online::kClose,
                            "CHQBEG", eEDSend, eEDSconcheque};
const tHostStep kRepXCon = {A7online::kReportX, A7online::kReportX | A7online::kClose, "REPXCON",
                            eEDSbegcheque, eEDSconreport};
const tHostStep kRepXBeg = {A7online::kReportX | A7online::kFirst,
                            A7online::kReportX | A7online::kClose, "REPXBEG", eEDSbegcheque,
                            eEDSconreport};
const tHostStep kRepZCon = {A7online::kReportZ, A7online::kReportZ | A7online::kClose, "REPZCON",
                            eEDSbegcheque, eEDSconreport};
const tHostStep kRepZBeg = {A7online::kReportZ | A7online::kFirst,
                            A7online::kReportZ | A7online::kClose, "REPZBEG", eEDSbegcheque,
                            eEDSconreport};

void RunHostStep(tVMDEftPP& c, const tHostStep& s) {
  IVMstd* poHost = c.poVMonline;
  if (poHost == nullptr) {
    c.oEofD.oSts = eEDEcrash;
    return;
  }
  // Read as signed: a failure (0xFFFFFFFF) ends the sequence instead of going on for ever.
  const int32_t r = Signed(poHost->DoMono(c.oST, s.uKind));
  if (r < 1 || r == 2) {
    KIV_LOG(100, "[VMproxyP] VM_ONL_DO_%s END", s.pccName);
    poHost->DoMono(c.oST, s.uClose);
    if (r == 2) {
      poHost->Export(c.oST, 0);
      c.oEofD.oSts = s.oNext;
    } else {
      poHost->Export(c.oST, A7online::kExportErrors);
      c.oEofD.oSts = eEDEcrash;
    }
  } else {
    KIV_LOG(100, "[VMproxyP] VM_ONL_DO_%s CON", s.pccName);
    c.oEofD.oSts = s.oCont;
  }
}

// ---------------------------------------------------------------------------- S1

// An end of day at most 28 hours before the request. Both dates must be there and well-formed:
// a missing or malformed one refuses (the rule fails closed).
bool UploadIsRecent(tVMDEftPP& c) {
  const SqueezeT& oProg = c.poSTsup != nullptr ? *c.poSTsup : c.oST;
  tString oDtl, oDtt;
  const bool fDtl = GetText(oProg, abisUPdtl, oDtl);
  const bool fDtt = GetText(c.oST, abisTRdtt, oDtt);
  KIV_LOG(100, "[VMproxyP] UpdCmp: %s x %s", EFTPLogText(oDtl).c_str(), EFTPLogText(oDtt).c_str());
  if (!fDtl || !fDtt || oDtl.size() != 14 || oDtt.size() != 14) return false;
  const long tDtl = MakeLocTm(nullptr, oDtl.data(), 1);
  const long tDtt = MakeLocTm(nullptr, oDtt.data(), 1);
  if (tDtl == -1 || tDtt == -1) return false;
  return tDtt - tDtl <= kUploadWindowS;
}

tVMpPErr DoOperation(tVMDEftPP& c, tTrType oT, tEFTPWorkId& oWId, SqueezeT& oSTio) {
  if (!UploadIsRecent(c)) {
    PutError(oSTio, "10", "Must do upload", oWId);
    return eVMpPEnone;
  }
  c.oST.PutLong(abisTRtyp, static_cast<long>(oT));
  if (c.poVMpos == nullptr || c.poVMpos->Export(c.oST, 1) != 2 || c.poVMpos->GetStatus(1) == 0)
    return eVMpPEbreak;
  tString oRfn;
  const char* pccRef = nullptr;
  if (GetText(c.oST, abisTRrfn, oRfn) && oRfn.size() > 4) {
    const tString oHead = oRfn.substr(0, oRfn.size() - 4);
    if (oHead.find_first_not_of('0') == tString::npos) {
      KIV_LOG(150, "[VMproxyP] eEFTPsidS1: %s short present", abisTRrfn);
    } else {
      KIV_LOG(150, "[VMproxyP] eEFTPsidS1: %s full present", abisTRrfn);
      pccRef = abisTRrfn;
    }
  } else {
    KIV_LOG(150, "[VMproxyP] eEFTPsidS1: %s not present", abisTRrfn);
  }
  const tTrType oGo =
      VeltaM_Find_For_Rev(oT, &c.oVMIF, c.poVMSH, &c.oST, true, oT == eTTdublicate, pccRef);
  oWId = oGo != eTTnone ? eEFTPwidRfok : eEFTPwidRfnoRef;
  return eVMpPEnone;
}

// The general record after an end of day that passed every stored transaction on: the upload
// count and the date; a count of transactions the store lost makes the day incomplete.
void CloseExport(tVMDEftPP& c) {
  tEofD& e = c.oEofD;
  SqueezeT* poProg = c.poSTsup != nullptr ? c.poSTsup : &c.oST;
  long lNum = 0;
  poProg->GetLong(poProg->Find(abisUPnum), lNum);
  e.oUpl = (lNum >= 9999 || lNum < 0) ? 1 : lNum + 1;
  if (!e.fExp) return;
  poProg->PutLong(abisUPnum, e.oUpl);
  c.oST.CopyItem(abisTRdtt, abisUPdtl, poProg);
  const long nLost = StoreLostCount(*poProg);
  if (nLost > 0) {
    KIV_LOG(300, "[VMproxyP] end of day: %ld approved transactions were not stored", nLost);
    poProg->Remove(abisUPlst);
    e.fExp = false;  // reported once, as a day that is not complete
  }
  if (c.poVMSH != nullptr) c.poVMSH->ExportGnr(*poProg);
}

tVMpPErr DoDayEnd(tVMDEftPP& c, tTrType oT, tVMpPDirect oVMpPD, tEFTPStsId& oSId,
                  tEFTPWorkId& oWId, SqueezeT& oSTio) {
  tEofD& e = c.oEofD;
  if (e.oSts == eEDSbegin) {
    c.oST.PutLong(abisTRtyp, static_cast<long>(oT));
    if (c.poVMpos != nullptr) c.poVMpos->Export(c.oST, 0);
    e.fIsR = VeltaM_Get_Last_RFN(c.oST, c.poVMSH, nullptr);
    if (!e.fIsR) e.fIsRE = VeltaM_Get_Last_RFN(c.oST, c.poVMSH, c.poSTsup);
    KIV_LOG(100, "[VMproxyP] eod/rep %d %d", e.fIsR ? 1 : 0, e.fIsRE ? 1 : 0);
    if (!e.fIsRE) {
      e.oSts = eEDEcrash;
    } else if (oT == eTTeod) {
      TreePutText(c.oST, abisTMrtp, "1");
      const bool fAny = VeltaM_Do_EofDfirst(nullptr, c.poVMSH, &e);
      if (fAny && !e.fIsR) {
        // Stored transactions whose first has no reference number cannot be passed on: the
        // day is not complete.
        KIV_LOG(300, "[VMproxyP] end of day: stored record 1 has no reference number");
        e.fExp = false;
      }
      e.oSts = fAny && e.fIsR ? eEDSbegexport : eEDSconexport;
    } else {
      const tString oRtp = ReportType(c.oST);
      KIV_LOG(100, "[VMproxyP] reptype %s", EFTPLogText(oRtp).c_str());
      TreePutText(c.oST, abisTMrtp, oRtp);
      if (oRtp[0] == '2' || oRtp[0] == '3') {
        e.oSts = eEDSbegcheque;
      } else {
        VeltaM_Do_EofDfirst(nullptr, c.poVMSH, &e);
        if (oRtp[0] == '4') e.oI = e.oN;
        e.oSts = eEDSbegreport;
      }
      // The session judges a day report's answers from S2B after its first step, so the host's
      // reports are fetched after the jump: in SE, or in S2B before the slip.
      return VeltaM_Do_DJamp(oVMpPD, oSId, c.oWId, c.oST) == eVMpPEjamp ? eVMpPEjamp
                                                                         : eVMpPEbreak;
    }
  }

  if (e.oSts == eEDSconcheque) RunHostStep(c, kSlipCon);
  if (e.oSts == eEDSbegcheque) RunHostStep(c, kSlipBeg);
  if (e.oSts == eEDSconreport) RunHostStep(c, kRepXCon);
  if (e.oSts == eEDSbegreport) RunHostStep(c, kRepXBeg);
  if (e.oSts == eEDSbegexport && !VeltaM_Do_EofDnext(c.poVMonline, c.poVMSH, &e))
    e.oSts = eEDSconexport;
  if (e.oSts == eEDSconexport) {
    CloseExport(c);
    e.oSts = e.fIsR ? eEDSbegreport : eEDSbegcheque;
  }

  if (e.oSts != eEDSend && e.oSts != eEDEcrash) {
    oWId = eEFTPwidRhldrq;
    return eVMpPEnone;
  }
  KIV_LOG(100, "[VMproxyP] eod/rep x end/crash");
  tVMpPErr oJump = eVMpPEnone;
  if (oT == eTTeod) {
    c.oST.PutLong(abisUPucd, e.fExp && e.oSts == eEDSend ? 256 : 257);
    c.oST.CopyItem(abisEFfin, abisEFfin, &oSTio);
    oWId = eEFTPwidRespDay;
  } else {
    c.oST.PutLong(abisUPucd, e.oSts == eEDSend ? 512 : 513);
    oJump = VeltaM_Do_DJamp(oVMpPD, oSId, c.oWId, c.oST) == eVMpPEjamp ? eVMpPEjamp : eVMpPEbreak;
  }
  if (e.oSts == eEDEcrash && CopyHostError(c.oST, oSTio)) {
    oWId = eEFTPwidRubad;
    oJump = eVMpPEnone;
  }
  return oJump;
}

// ---------------------------------------------------------------------------- S2B, SE

// A day report of type "2" or "3" fetches its slip report from the host in S2B before the
// slip: true when this step is answered here ("55" while the host works, "5X" with its
// error); false when the slip may print. Type "5" asks the host nothing: a Z report may close
// the host's totals.
bool DayReportHostStep(tVMDEftPP& c, tEFTPWorkId& oWId, SqueezeT& oSTio) {
  tEofD& e = c.oEofD;
  const char cType = ReportType(c.oST)[0];
  if (cType != '2' && cType != '3') return false;
  bool fRan = false;
  if (e.oSts == eEDSconcheque) {
    RunHostStep(c, kSlipCon);
    fRan = true;
  }
  if (e.oSts == eEDSbegcheque) {
    RunHostStep(c, kSlipBeg);
    fRan = true;
  }
  if (!fRan) return false;
  if (e.oSts != eEDSend && e.oSts != eEDEcrash) {
    oWId = eEFTPwidRhldrq;
    return true;
  }
  KIV_LOG(100, "[VMproxyP] eod/rep x end/crash");
  c.oST.PutLong(abisUPucd, e.oSts == eEDSend ? 512 : 513);
  if (e.oSts == eEDEcrash && CopyHostError(c.oST, oSTio)) {
    oWId = eEFTPwidRubad;
    return true;
  }
  return false;
}

tVMpPErr DoSlipLine(tVMDEftPP& c, tEFTPStsId oSId, tEFTPWorkId& oWId, SqueezeT& oSTio) {
  tString oLine;
  const tUNum uKind = oSId == eEFTPsidCheque ? 3 : 1;
  const tUNum r = c.poVMpos != nullptr ? c.poVMpos->MakeRetRes(c.oST, uKind, &oLine) : 0;
  if (r == 2) {
    oWId = eEFTPwidPrLine;
    TreePutText(oSTio, abisEFsln, "0");
  } else {
    oWId = eEFTPwidPrLast;
    TreePutText(oSTio, abisEFsln, "1");
  }
  TreePutText(oSTio, abisEFpln, oLine);
  return eVMpPEnone;
}

tVMpPErr DoListing(tVMDEftPP& c, const tString& oTid, tEFTPWorkId& oWId, SqueezeT& oSTio) {
  tEofD& e = c.oEofD;
  if (e.oSts == eEDSconreport) RunHostStep(c, kRepZCon);
  if (e.oSts == eEDSbegreport) RunHostStep(c, kRepZBeg);
  if (e.oSts == eEDSbegcheque) {
    oSTio.Clear();
    if (e.oI < e.oN) {
      ++e.oI;
      const tPos n = e.oI;
      if (c.poVMSH != nullptr && c.poVMSH->FindStr(c.oVMIF, oSTio, &n, false)) {
        bool fRefused = false;
        VeltaM_Do_ExtractEFfromA7(oSTio, oSTio, eEFTPwidRepDay, fRefused, nullptr);
        if (fRefused) {
          e.fExp = false;
          e.oSts = eEDEcrash;
        } else {
          oWId = IsLive(c.oVMIF.oData.ulStatus) ? eEFTPwidRespons : eEFTPwidRhldrq;
        }
      } else {
        e.fExp = false;
        e.oSts = eEDEcrash;
      }
    } else {
      c.oST.CopyItem(abisEFfin, abisEFidt, &oSTio);
      TreePutText(oSTio, abisEFitp, "11");
      oWId = eEFTPwidRespInfo;
    }
    TreePutText(oSTio, abisTMtid, oTid);
  } else if (e.oSts != eEDEcrash) {
    oWId = eEFTPwidRhldrq;
  }
  if (e.oSts == eEDEcrash) {
    CopyHostError(c.oST, oSTio);
    oWId = eEFTPwidRubad;
  }
  return eVMpPEnone;
}

// ---------------------------------------------------------------------------- OnLine

tVMpPErr DoOnLine(tVMDEftPP& c, tEFTPWorkId& oWId, SqueezeT& oSTio) {
  IVMstd* poHost = c.poVMonline;
  if (poHost == nullptr || c.poSTsup == nullptr) return eVMpPEbreak;
  unsigned char cWork = poHost->InWork();
  bool fStarted = true;
  if (cWork == 0) {
    if (Signed(poHost->DoBegin(c.oST, 0, 0)) < 0) {
      // A device that cannot start would leave the step at "55" for good: the authorisation
      // fails now, answered like one that found no host.
      KIV_LOG(300, "[VMproxyP] the host device did not start: the authorisation fails");
      fStarted = false;
    } else {
      cWork = poHost->InWork();
    }
  }
  if (fStarted && cWork != IVMstd::kWorkEnded) {
    oWId = eEFTPwidRhldrq;
    YieldMS(kOnLinePollMs);
    return eVMpPEnone;
  }
  poHost->DoEnd();

  SqueezeT& oProg = *c.poSTsup;
  c.oST.Copy(SQNull, "", &oProg);
  const tTrType oT = tVMDEftPP::WIdToTrType(c.oWId);
  VeltaM_Do_AuthSave(oT, poHost, c.poVMSH, &oProg, &c.oVMIF);
  // A reversal goes out under its original's number: the counter stays as it was.
  if ((oT & eTT_reversal) == 0 && c.poVMSH != nullptr) c.poVMSH->ExportGnr(oProg);
  oWId = eEFTPwidRespons;
  oProg.Copy(SQNull, "", &oSTio);
  bool fRefused = false;
  if (!VeltaM_Do_ExtractEFfromA7(oSTio, oSTio, c.oWId, fRefused, nullptr)) {
    TreePutText(oSTio, abisEFrcd, "96");
    TreePutText(oSTio, abisEFmsg, "HOST CONNECTION ERROR");
    TreePutText(oSTio, abisTMmid, "0000000000");
    TreePutText(oSTio, abisTRrfn, "000000000000");
    TreePutText(oSTio, abisEFctp, "*** ???? ***");
    TreePutText(oSTio, abisTRccd, "643");
  } else if (fRefused) {
    oWId = eEFTPwidRubad;
  }
  oSTio.Copy(SQNull, "", &c.oST);
  return eVMpPEnone;
}

}  // namespace

// ---------------------------------------------------------------------------- handlers

tVMpPErr VeltaM_Do_EftPPeep(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                            SqueezeT& oSTio, tVMDEftPP* poCtx) {
  if (poCtx == nullptr) return eVMpPEbreak;
  tVMDEftPP& c = *poCtx;
  tVMpPErr oVerdict = eVMpPEbreak;

  if (oVMpPD & eVMpPDin) {
    if (oSId == eEFTPsidReady) {
      oVerdict = eVMpPEnone;
    } else if (oSId == eEFTPsidS1) {
      const int32_t iWid = EFTPWireId(oWId);
      if (iWid == eEFTPwidFinDay || iWid == eEFTPwidRepDay || Has(oSTio, abisTRtr2) ||
          Has(oSTio, abisTRrfn)) {
        oVerdict = eVMpPEnone;
        c.oEofD.oSts = eEDSbegin;
        c.oEofD.fIsR = true;
        c.oEofD.fIsRE = true;
        c.fCatch = true;
      }
    }
    return VeltaM_Do_EftNoPrn(oVerdict, oSId, poCtx, oWId);
  }

  const tString oTid = c.poTId != nullptr ? *c.poTId : tString();
  if (!TreePutText(oSTio, abisTMtid, oTid)) return VeltaM_Do_EftNoPrn(oVerdict, oSId, poCtx, oWId);
  switch (oSId) {
    case eEFTPsidReady:
      oWId = eEFTPwidLogok;
      oVerdict = eVMpPEnone;
      break;
    case eEFTPsidS1: {
      oVerdict = eVMpPEnone;
      const tTrType oT = tVMDEftPP::WIdToTrType(c.oWId);
      tString oAmt;
      if (GetText(c.oST, abisTRamt, oAmt) && !IsDigitsOnly(oAmt)) {
        PutError(oSTio, "05", "Invalid amount", oWId);
      } else if (oT == eTTnone) {
        oWId = eEFTPwidRubad;
      } else if (oT == eTTeod || oT == eTTrep) {
        const tVMpPErr oJump = DoDayEnd(c, oT, oVMpPD, oSId, oWId, oSTio);
        if (oJump != eVMpPEnone) return oJump;
      } else {
        oVerdict = DoOperation(c, oT, oWId, oSTio);
      }
      break;
    }
    case eEFTPsidS2: {
      KIV_LOG(50, "[VMproxyP] eEFTPsidS2: %X", static_cast<unsigned>(c.oWId));
      if (EFTPWireId(c.oWId) == eEFTPwidTransDt) {
        c.oST.Copy(SQNull, "", &oSTio);
        bool fRefused = false;
        VeltaM_Do_ExtractEFfromA7(c.oST, c.oST, c.oWId, fRefused, &oSTio);
        oWId = fRefused ? eEFTPwidRubad : eEFTPwidRespons;
      } else {
        oWId = eEFTPwidRonlrq;
      }
      oVerdict = eVMpPEnone;
      break;
    }
    case eEFTPsidS2B:
      if (tVMDEftPP::WIdToTrType(c.oWId) == eTTrep && DayReportHostStep(c, oWId, oSTio))
        return eVMpPEnone;
      oVerdict = DoSlipLine(c, oSId, oWId, oSTio);
      break;
    case eEFTPsidSave:
    case eEFTPsidCheque:
      oVerdict = DoSlipLine(c, oSId, oWId, oSTio);
      break;
    case eEFTPsidSE:
      oVerdict = DoListing(c, oTid, oWId, oSTio);
      break;
    case eEFTPsidOnLine:
      oVerdict = DoOnLine(c, oWId, oSTio);
      break;
    default:
      break;
  }
  return VeltaM_Do_EftNoPrn(oVerdict, oSId, poCtx, oWId);
}

tVMpPErr VeltaM_Do_EftPPapos(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                             SqueezeT& /*oSTio*/, tVMDEftPP* poCtx) {
  if (poCtx == nullptr) return eVMpPEbreak;
  if (VeltaM_Do_DJamp(oVMpPD, oSId, poCtx->oWId, poCtx->oST) == eVMpPEjamp) return eVMpPEjamp;
  return VeltaM_Do_EftNoPrn(eVMpPEanother, oSId, poCtx, oWId);
}

// ---------------------------------------------------------------------------- A7 fields

bool VeltaM_Do_ExtractEFcod(SqueezeT& oSTin, SqueezeT& oSTout, tEFTPWorkId oWId) {
  const int32_t iWid = EFTPWireId(oWId);
  char cCode = static_cast<char>(iWid & 0xFF);
  if (iWid == eEFTPwidTransDt || iWid == eEFTPwidRepDay) {
    long lType = 0;
    const char* pccPath = iWid == eEFTPwidTransDt ? abisTRtypR : abisTRtyp;
    if (oSTin.GetLong(oSTin.Find(pccPath), lType) != eDTlong) return false;
    const char* pccCode = GetPairValue(abisTRtyp, &lType, eTFSinternal);
    if (pccCode == nullptr || *pccCode == '\0') return false;  // no code for that type
    cCode = pccCode[0];
  }
  return oSTout.PutData(abisEFcod, &cCode, 1).ss_get() != nullptr;
}

bool VeltaM_Do_ExtractEFfromA7(SqueezeT& oSTin, SqueezeT& oSTout, tEFTPWorkId oWId, bool& fEr,
                               SqueezeT* poSTout) {
  fEr = false;
  if (!VeltaM_Do_ExtractEFcod(oSTin, oSTout, oWId)) return false;
  long lRcd = 0;
  if (oSTin.GetLong(oSTin.Find(abisA7rcd), lRcd) != eDTlong) return false;
  tString oCode;
  MakeRCD(oCode, lRcd, 0xFF, 8);
  tString oCtp;
  if (!GetText(oSTin, abisA7ctp, oCtp)) return true;
  if (oCtp != ":(") {
    if (!oCode.empty()) TreePutText(oSTout, abisEFrcd, oCode);
    if (!oCtp.empty()) TreePutText(oSTout, abisEFctp, oCtp);
    oSTin.CopyItem(abisA7msg, abisEFmsg, &oSTout);
    if (poSTout != nullptr)
      for (const char* p : {abisEFcod, abisEFrcd, abisEFmsg, abisEFctp}) oSTout.CopyItem(p, p, poSTout);
  } else {
    fEr = true;
    if (!oCode.empty()) TreePutText(oSTout, abisEFecd, oCode);
    oSTin.CopyItem(abisA7msg, abisEFmsg, &oSTout);
    if (poSTout != nullptr)
      for (const char* p : {abisEFecd, abisEFmsg}) oSTout.CopyItem(p, p, poSTout);
  }
  return true;
}
