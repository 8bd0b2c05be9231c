#include "proxy/session/vmauth.h"

#include <cstring>

#include "log/slogger.h"
#include "proxy/a7/a7msg.h"
#include "proxy/devices/eeppos.h"
#include "units/base/text_fields.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace {

int32_t Signed(tUNum u) { return static_cast<int32_t>(u); }

// The transaction of an index record status may still be reversed or passed on: it has an
// operation, and is neither voided nor exported.
bool IsLive(tStoreHul ulStatus) {
  return (ulStatus & eTTopM) != 0 && (ulStatus & (eTT_void | eTT_exported)) == 0;
}

// A stored record can be the original of a request of type oTrT.
bool Qualifies(tTrType oTrT, tStoreHul ulStatus) {
  if (oTrT == eTTdublicate) return true;
  if ((ulStatus & eTTopM) == 0) return false;
  if ((ulStatus & (eTT_void | eTT_exported | eTT_reversal | eTT_notrev)) != 0) return false;
  return oTrT == eTTvoid || (ulStatus & eTTopMe) == (oTrT & eTTopMe);
}

// The values at oPath of both trees exist and are equal (type and bytes).
bool SameValue(const SqueezeT& oA, const SqueezeT& oB, const char* oPath) {
  tString oVa, oVb;
  const tDataType ta = oA.GetData(oA.Find(oPath), &oVa);
  const tDataType tb = oB.GetData(oB.Find(oPath), &oVb);
  if (ta == eDTnull || ta == eDTnone || ta == eDTnode) return false;
  return ta == tb && oVa == oVb;
}

bool Copied(SqueezeT& oFrom, const char* oPath, SqueezeT& oTo) {
  const tDataType t = oFrom.CopyItem(oPath, oPath, &oTo);
  return t != eDTnone && t != eDTwrong && t != eDTnull;
}

bool GetText(const SqueezeT& oST, const char* oPath, tString& oVal) {
  return oST.GetData(oST.Find(oPath), &oVal) == eDTpdata;
}

void PrintTree(SqueezeT& oST) { oST.Copy(SQNull, "", nullptr, eTWdbgpr); }

// An approved transaction that the store could not keep: counted in oST and in the general
// record at once (a reversal does not write the general record afterwards), so that the next
// end of day reports the day as not complete.
void NoteStoreLost(SqueezeT& oST, VMStoreH* poSH, const char* pccWhy) {
  long n = StoreLostCount(oST);
  SqueezeT oGnr(32, 512);
  const bool fGnr = poSH != nullptr && poSH->ImportGnr(oGnr);
  if (fGnr && StoreLostCount(oGnr) > n) n = StoreLostCount(oGnr);
  ++n;
  oST.PutLong(abisUPlst, n);
  bool fKept = false;
  if (fGnr) {
    oGnr.PutLong(abisUPlst, n);
    fKept = poSH->ExportGnr(oGnr);
  }
  KIV_LOG(300, "[VMproxyP] approved transaction not stored (%s): %ld since the last end of day%s",
          pccWhy, n, fKept ? "" : ", not kept in the general record");
}

}  // namespace

long StoreLostCount(const SqueezeT& oST) {
  long n = 0;
  if (oST.GetLong(oST.Find(abisUPlst), n) != eDTlong || n < 0) return 0;
  return n;
}

bool PrepareVMIdxField(tVMIdxField& oIdx, tTrType& oTrT, SqueezeT& oST) {
  oIdx = tVMIdxField();
  oIdx.oData.ulStatus = oTrT;
  tString oSha;
  if (!FormPosHash(oST, oSha) || oSha.size() != tVMIdxField::kKeyBytes) return false;
  std::memcpy(oIdx.oHash, oSha.data(), tVMIdxField::kKeyBytes);
  return true;
}

tTrType VeltaM_Find_For_Rev(tTrType oTrT, tVMIdxField* poIdx, VMStoreH* poSH, SqueezeT* poST,
                            bool fNewestOnly, bool fCopyAll, const char* pccCmp) {
  if ((oTrT & eTT_reversal) == 0) return oTrT;
  if (poIdx == nullptr || poSH == nullptr || poST == nullptr) return eTTnone;
  SqueezeT& oST = *poST;
  if (!PrepareVMIdxField(*poIdx, oTrT, oST)) return eTTnone;

  // Backward from the newest record with the key; each FindStr goes on from the last found.
  SqueezeT oOrig(32, 512);
  bool fFound = false;
  for (bool fNew = true;; fNew = false) {
    oOrig.Clear();
    if (!poSH->FindStr(*poIdx, oOrig, nullptr, fNew)) break;
    if (Qualifies(oTrT, poIdx->oData.ulStatus)) {
      fFound = true;
      break;
    }
    if (fNewestOnly) break;
  }
  if (!fFound) return eTTnone;
  if (oST.PutLong(abisTRtypR, static_cast<long>(poIdx->oData.ulStatus)).ss_get() == nullptr)
    return eTTnone;
  if (pccCmp != nullptr && !SameValue(oOrig, oST, pccCmp)) return eTTnone;

  if (fCopyAll) {
    for (const char* p : {abisTMmid, abisTRacd, abisTRccd, abisA7msg, abisA7ctp, abisA7rcd,
                          abisTRedt})
      oOrig.CopyItem(p, p, &oST);
  }
  for (const char* p : {abisTRpex, abisTRdtt, abisTRrfn})
    if (!Copied(oOrig, p, oST)) return eTTnone;

  long lTrn = 0;
  if (oST.PutLong(abisTRtyp, static_cast<long>(oTrT)).ss_get() == nullptr) return eTTnone;
  if (oOrig.GetLong(oOrig.Find(abisA7trn), lTrn) != eDTlong) return eTTnone;
  if (oST.PutLong(abisA7trn, lTrn - 1).ss_get() == nullptr) return eTTnone;

  tString oOrigAmt;
  if (!GetText(oOrig, abisTRamt, oOrigAmt)) return eTTnone;
  if (oTrT == eTTvoid || oTrT == eTTdublicate) {
    if (!TreePutText(oST, abisTRamt, oOrigAmt)) return eTTnone;
    return oTrT;
  }
  tString oAmt;
  if (!GetText(oST, abisTRamt, oAmt)) return eTTnone;
  const int iCmp = AmountCmp(oOrigAmt, oAmt);
  if (iCmp < 0) return eTTnone;  // more than the original
  if (iCmp > 0 && !TreePutText(oST, abisTRram, oAmt)) return eTTnone;  // a partial reversal
  return oTrT;
}

bool VeltaM_Do_Auth(tTrType oTrT, IVMstd* poDev, VMStoreH* poSH, SqueezeT* poST) {
  if (poDev == nullptr || poST == nullptr) return false;
  tVMIdxField oIdx;
  oTrT = VeltaM_Find_For_Rev(oTrT, &oIdx, poSH, poST, false, false, nullptr);
  if (oTrT == eTTnone) return false;
  PrintTree(*poST);
  poDev->DoMono(*poST, 0);
  return VeltaM_Do_AuthSave(oTrT, poDev, poSH, poST, &oIdx);
}

bool VeltaM_Do_AuthSave(tTrType oTrT, IVMstd* poDev, VMStoreH* poSH, SqueezeT* poST,
                        tVMIdxField* poIdx) {
  tVMIdxField oLocal;
  if (poIdx == nullptr) poIdx = &oLocal;
  if (poDev == nullptr || poST == nullptr) return false;
  SqueezeT& oST = *poST;
  if (Signed(poDev->Export(oST, 0)) <= 0) return false;
  PrintTree(oST);
  if (Signed(poDev->GetStatus(2)) != 1) return false;

  // Approved: from here the answer stays approval whatever the store does.
  // A duplicate carries the reversal bit but reverses nothing.
  if ((oTrT & eTT_reversal) != 0 && oTrT != eTTdublicate) {
    poIdx->oData.ulStatus |= eTT_void;
    if (poSH == nullptr || !poSH->ModifyStr(*poIdx)) NoteStoreLost(oST, poSH, "original not voided");
  }
  const bool fStored = (oTrT & eTTopM) != 0 && (oTrT & (eTT_void | eTT_exported)) == 0;
  if (!PrepareVMIdxField(*poIdx, oTrT, oST)) {
    if (fStored) NoteStoreLost(oST, poSH, "no key");
    return true;
  }
  if (fStored && (poSH == nullptr || !poSH->AppendStr(*poIdx, oST)))
    NoteStoreLost(oST, poSH, "append failed");
  return true;
}

bool VeltaM_Do_EofDfirst(IVMstd* /*poDev*/, VMStoreH* poSH, tEofD* poEofD) {
  if (poEofD == nullptr) return false;
  tEofD& o = *poEofD;
  // A store that cannot be read cannot be passed on: the day is not complete.
  o.fExp = poSH != nullptr && poSH->GoodStr();
  o.oDoS = kEofDFirst | kEofDExport;
  o.oN = o.fExp ? poSH->GetNStr() : 0;
  o.oI = 0;
  o.oUpl = 0;
  o.oExp.Clear();
  if (!o.fExp) KIV_LOG(300, "[VMproxyP] end of day: the store is unusable");
  return o.oN > 0;
}

bool VeltaM_Do_EofDnext(IVMstd* poDev, VMStoreH* poSH, tEofD* poEofD) {
  if (poEofD == nullptr) return false;
  tEofD& o = *poEofD;
  if (poDev == nullptr || poSH == nullptr) {
    o.fExp = false;
    return false;
  }
  if (o.oI < o.oN && o.fExp) {
    ++o.oI;
    if (o.oI == o.oN) o.oDoS |= kEofDLast;
    o.oExp.Clear();
    tVMIdxField oIdx;
    const tPos n = o.oI;
    if (!poSH->FindStr(oIdx, o.oExp, &n, false)) {
      KIV_LOG(300, "[VMproxyP] end of day: record %lld cannot be read", static_cast<long long>(n));
      o.fExp = false;
    } else if (IsLive(oIdx.oData.ulStatus)) {
      if (Signed(poDev->DoMono(o.oExp, o.oDoS)) > 0) {
        oIdx.oData.ulStatus |= eTT_exported;
        if (!poSH->ModifyStr(oIdx)) o.fExp = false;
      } else {
        o.fExp = false;
      }
      o.oDoS &= ~kEofDFirst;
    }
    if (o.fExp) return true;
  }
  poDev->DoMono(o.oExp, kEofDClose | kEofDExport);
  if (o.fExp) poSH->ClearStr();
  return false;
}

bool VeltaM_Do_EofD(IVMstd* poDev, VMStoreH* poSH, SqueezeT* poGnr) {
  tEofD oEofD;
  bool fOk = true;
  if (VeltaM_Do_EofDfirst(poDev, poSH, &oEofD)) {
    while (VeltaM_Do_EofDnext(poDev, poSH, &oEofD)) {
    }
  }
  fOk = oEofD.fExp;
  if (poGnr != nullptr) {
    const long nLost = StoreLostCount(*poGnr);
    if (nLost > 0) {
      KIV_LOG(300, "[VMproxyP] end of day: %ld approved transactions were not stored", nLost);
      // Reported once: an end of day that passed everything on starts the count anew.
      if (fOk) poGnr->Remove(abisUPlst);
      fOk = false;
    }
  }
  return fOk;
}

bool VeltaM_Get_Last_RFN(SqueezeT& oST, VMStoreH* poSH, SqueezeT* poGnr) {
  if (poGnr == nullptr) {
    if (poSH == nullptr) return false;
    tVMIdxField oIdx;
    SqueezeT oRec(32, 512);
    const tPos one = 1;
    if (!poSH->FindStr(oIdx, oRec, &one, false)) return false;
    return Copied(oRec, abisTRrfn, oST);
  }
  long lTrn = 0;
  if (poGnr->GetLong(poGnr->Find(abisA7trn), lTrn) != eDTlong) return false;
  tString oRfn;
  if (A7MakeRefNum(*poGnr, oRfn, lTrn + 1) != nullptr) return false;
  if (!TreePutText(oST, abisTRrfn, oRfn)) return false;
  KIV_LOG(100, "[GenCurRFN] %s", oRfn.c_str());
  return true;
}
