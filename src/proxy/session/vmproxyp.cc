#include "proxy/session/vmproxyp.h"

#include "log/slogger.h"
#include "proxy/slip/widtrtype.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace {

// A decision that keeps jumping would be a fault of the rules: a few rounds are enough.
constexpr int kMaxJumps = 4;

bool IsDigitsOnly(const tString& o) {
  for (char c : o)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

tTrType tVMDEftPP::WIdToTrType(tEFTPWorkId oWId) {
  return ::WIdToTrType(static_cast<unsigned long>(EFTPWireId(oWId)));
}

tVMpPErr VeltaM_Do_DJamp(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId oWWId, SqueezeT& oSTio) {
  KIV_LOG(100, "[VeltaM_Do_DJamp] %d, %d, %X", static_cast<int>(oVMpPD), static_cast<int>(oSId),
          static_cast<unsigned>(oWWId));
  if (!(oVMpPD & eVMpPDout) || oSId != eEFTPsidS1 || oWWId != eEFTPwidRepDay) return eVMpPEnone;
  tString oRtp;
  if (oSTio.GetData(oSTio.Find(abisTMrtp), &oRtp) != eDTpdata || oRtp.empty()) oRtp = "1";
  switch (oRtp[0]) {
    case '1':
    case '4':
      oSId = eEFTPsidSE;
      return eVMpPEjamp;
    case '2':
    case '3':
    case '5':
      oSId = eEFTPsidS2B;
      return eVMpPEjamp;
    default:
      return eVMpPEnone;
  }
}

tVMpPErr VeltaM_Do_EftNoPrn(tVMpPErr oErr, tEFTPStsId oSId, tVMDEftPP* poCtx, tEFTPWorkId oLocWId) {
  if ((oErr & eVMpPEbreak) || (oSId != eEFTPsidS2B && oSId != eEFTPsidSave)) return oErr;
  if (poCtx == nullptr || poCtx->poVMpos == nullptr) return oErr;
  if (EFTPWireId(oLocWId) == eEFTPwidRubad) return oErr;
  const tUNum oAsk = (static_cast<tUNum>(EFTPWireId(poCtx->oWId)) << 8) | 3;
  if (poCtx->poVMpos->GetStatus(oAsk) == 0) return eVMpPEfinOK;
  return oErr;
}

tVMpPErr VeltaM_Do_EftPPmix(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                            SqueezeT& oSTio, tVMDEftPP* poCtx) {
  if (VeltaM_Do_DJamp(oVMpPD, oSId, poCtx->oWId, poCtx->oST) == eVMpPEjamp) return eVMpPEjamp;
  if (VeltaM_Do_EftNoPrn(eVMpPEnone, oSId, poCtx, oWId) == eVMpPEfinOK) return eVMpPEfinOK;
  const tString oTid = poCtx->poTId != nullptr ? *poCtx->poTId : tString();

  if (oSId == eEFTPsidS1) {
    tString oAmt;
    if (poCtx->oST.GetData(poCtx->oST.Find(abisTRamt), &oAmt) == eDTpdata && !IsDigitsOnly(oAmt)) {
      if (oVMpPD & eVMpPDout) {
        TreePutText(oSTio, abisTMtid, oTid);
        TreePutText(oSTio, abisEFecd, "05");
        TreePutText(oSTio, abisEFmsg, "Invalid amount");
        oWId = eEFTPwidRubad;
      }
      return eVMpPEnone;
    }
  }
  if (oVMpPD & eVMpPDwterm) return eVMpPEanother;

  // The NULL terminal channel: the proxy answers the cash desk itself.
  if (oVMpPD & eVMpPDin) {
    if (oSId == eEFTPsidReady || oSId == eEFTPsidS0 || oSId == eEFTPsidS1) return eVMpPEnone;
    return eVMpPEbreak;
  }
  if (!TreePutText(oSTio, abisTMtid, oTid)) return eVMpPEbreak;
  if (oSId == eEFTPsidReady) {
    oWId = eEFTPwidLogok;
    return eVMpPEnone;
  }
  KIV_LOG(300, "[VeltaM] no host work in this build: the session ends");
  return eVMpPEbreak;
}

tVMpPErr VeltaM_Do_EftPP(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId, SqueezeT& oSTio,
                         void* pvSome) {
  tVMDEftPP* poCtx = static_cast<tVMDEftPP*>(pvSome);
  if (poCtx == nullptr) return eVMpPEbreak;
  if (oVMpPD & eVMpPDin) {
    oSTio.Copy(SQNull, "", &poCtx->oST);
    if (oSId == eEFTPsidS1) poCtx->oWId = oWId;
  }
  tVMpPErr oVerdict = eVMpPEbreak;
  for (int i = 0; i < kMaxJumps; ++i) {
    KIV_LOG(100, "[VeltaM] VeltaM_Do_EftPP: tVMpPDirect: %d, tEFTPStsId: %d, GWId: %X",
            static_cast<int>(oVMpPD), static_cast<int>(oSId), static_cast<unsigned>(poCtx->oWId));
    const tEFTPStsId oBefore = oSId;
    oVerdict = VeltaM_Do_EftPPmix(oVMpPD, oSId, oWId, oSTio, poCtx);
    KIV_LOG(100, "[VeltaM] VeltaM_Do_EftPP: tVMpPErr: %d, tEFTPStsId: %d",
            static_cast<int>(oVerdict), static_cast<int>(oSId));
    if (oVerdict != eVMpPEjamp || oSId == oBefore) break;
  }
  return oVerdict;
}

void VeltaM_Do_EftP(tString* poTId, IVMstd* poProxy, IVMstd* poHost, IVMstd* poTill,
                    VMStoreH* poStore, SqueezeT* poTree, IVMstd* poDuz, IVMstd* poUpdate) {
  KIV_LOG(100, "[VeltaM] in VeltaM_Do_EftP");
  VMproxy* poVMproxy = dynamic_cast<VMproxy*>(poProxy);
  if (poVMproxy == nullptr || poTree == nullptr) return;
  tVMDEftPP oCtx;
  oCtx.poVMonline = poHost;
  oCtx.poVMpos = poTill;
  oCtx.poVMfic = poUpdate;
  oCtx.poVMSH = poStore;
  oCtx.poTId = poTId;
  oCtx.poSTsup = poTree;
  poTree->Copy(SQNull, "", &oCtx.oST);
  tString oUpd;
  if (poTree->GetData(poTree->Find(abisUPupd), &oUpd) == eDTpdata && oUpd == "Y")
    oCtx.fTrans = false;
  poVMproxy->DoMonoE(*poTree, 0, VeltaM_Do_EftPP, &oCtx, poDuz);
}
