#include "proxy/testdoors/vmstub.h"

#include <atomic>
#include <string>

#include "units/tree/abis.h"

namespace {

// The test host holds the first authorisation of the process once.
std::atomic<bool> gfStubHold{true};

bool PutText(SqueezeT& oST, const char* pccPath, const char* pccVal) {
  return oST.PutData(pccPath, pccVal, std::char_traits<char>::length(pccVal)).ss_get() != nullptr;
}

bool PutText(SqueezeT& oST, const char* pccPath, const tString& oVal) {
  return oST.PutData(pccPath, oVal.data(), oVal.size()).ss_get() != nullptr;
}

}  // namespace

void VeltaM_Do_EftPPstubRearm() { gfStubHold.store(true); }

tVMpPErr VeltaM_Do_EftPPstub(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                             SqueezeT& oSTio, tVMDEftPP* poCtx) {
  if (poCtx == nullptr) return eVMpPEbreak;
  tVMDEftPP& c = *poCtx;
  tVMpPErr oVerdict = eVMpPEanother;

  if (oVMpPD & eVMpPDin) {
    oSTio.Copy(SQNull, "", &c.oST);
    if (oSId == eEFTPsidS1) c.oWId = oWId;
    oVerdict = (oSId == eEFTPsidReady || oSId == eEFTPsidS1) ? eVMpPEnone : eVMpPEbreak;
    return VeltaM_Do_EftNoPrn(oVerdict, oSId, poCtx, oWId);
  }

  const tString oTid = c.poTId != nullptr ? *c.poTId : tString();
  bool fTid = false;
  if (oSId == eEFTPsidReady && oTid == "0") fTid = PutText(oSTio, abisTMtid, tStubData::kTid);
  if (!fTid && !PutText(oSTio, abisTMtid, oTid))
    return VeltaM_Do_EftNoPrn(eVMpPEbreak, oSId, poCtx, oWId);

  oVerdict = eVMpPEnone;
  switch (oSId) {
    case eEFTPsidReady:
      oWId = eEFTPwidLogok;
      if (c.oST.CopyItem(abisEFlet, abisEFlet, &oSTio) >= 0) PutText(oSTio, abisEFled, "0");
      break;
    case eEFTPsidS1:
      oWId = tVMDEftPP::WIdToTrType(oWId) == eTTsale ? eEFTPwidRfok : eEFTPwidRubad;
      break;
    case eEFTPsidS2:
      oWId = eEFTPwidRonlrq;
      break;
    case eEFTPsidOnLine:
      if (gfStubHold.exchange(false)) {
        oWId = eEFTPwidRhldrq;
        break;
      }
      c.oST.CopyItem(abisTRamt, abisTRamt, &oSTio);
      PutText(oSTio, abisTRccd, tStubData::kCurrency);
      PutText(oSTio, abisEFcod, "0");
      PutText(oSTio, abisTRdtt, tStubData::kDateTime);
      PutText(oSTio, abisTMmid, tStubData::kMerchant);
      PutText(oSTio, abisTRrfn, tStubData::kRefNum);
      PutText(oSTio, abisEFrcd, tStubData::kRespCode);
      PutText(oSTio, abisTRacd, tStubData::kApproval);
      PutText(oSTio, abisTRpex, tStubData::kCardExp);
      PutText(oSTio, abisEFctp, tStubData::kCardType);
      PutText(oSTio, abisEFmsg, tStubData::kMessage);
      oWId = eEFTPwidRespons;
      break;
    case eEFTPsidSave:
      PutText(oSTio, abisEFsln, "0");
      PutText(oSTio, abisEFpln, tStubData::kLine1);
      oWId = eEFTPwidPrLine;
      break;
    case eEFTPsidCheque:
      PutText(oSTio, abisEFsln, "1");
      PutText(oSTio, abisEFpln, tStubData::kLine2);
      oWId = eEFTPwidPrLast;
      break;
    default:
      oVerdict = eVMpPEbreak;
      break;
  }
  return VeltaM_Do_EftNoPrn(oVerdict, oSId, poCtx, oWId);
}

tVMpPErr VeltaM_Do_EftPPstubCB(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                               SqueezeT& oSTio, void* pvSome) {
  return VeltaM_Do_EftPPstub(oVMpPD, oSId, oWId, oSTio, static_cast<tVMDEftPP*>(pvSome));
}
