/*
 * Plays the host side of a session. Each call either takes an incoming request (eVMpPDin) into the
 * context's tree, or writes the answer for the current state into oSTio and sets the next work id.
 * Every path returns through VeltaM_Do_EftNoPrn. Requests stored in Ready and S1 supply the login
 * echo and the amount that later answers use. A process-wide atomic flag makes the first OnLine
 * step hold, and VeltaM_Do_EftPPstubRearm sets it again.
 */
#include "proxy/testdoors/vmstub.h"

#include <atomic>
#include <string>

#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace {

// The test host holds the first authorisation of the process once.
std::atomic<bool> gfStubHold{true};

}  // namespace

void VeltaM_Do_EftPPstubRearm() { gfStubHold.store(true); }

tVMpPErr VeltaM_Do_EftPPstub(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                             SqueezeT& oSTio, tVMDEftPP* poCtx) {
  if (poCtx == nullptr) return eVMpPEbreak;
  tVMDEftPP& c = *poCtx;
  tVMpPErr oVerdict = eVMpPEanother;

  if (oVMpPD & eVMpPDin) {
    // The whole request replaces the context tree; an S1 request also keeps its work id in the
    // context.
    oSTio.Copy(SQNull, "", &c.oST);
    if (oSId == eEFTPsidS1) c.oWId = oWId;
    oVerdict = (oSId == eEFTPsidReady || oSId == eEFTPsidS1) ? eVMpPEnone : eVMpPEbreak;
    return VeltaM_Do_EftNoPrn(oVerdict, oSId, poCtx, oWId);
  }

  const tString oTid = c.poTId != nullptr ? *c.poTId : tString();
  bool fTid = false;
  // A Ready step for terminal "0" gets the fixed test id; if that put fails the real id is tried,
  // and when both fail the session ends.
  if (oSId == eEFTPsidReady && oTid == "0") fTid = TreePutText(oSTio, abisTMtid, tStubData::kTid);
  if (!fTid && !TreePutText(oSTio, abisTMtid, oTid))
    return VeltaM_Do_EftNoPrn(eVMpPEbreak, oSId, poCtx, oWId);

  oVerdict = eVMpPEnone;
  switch (oSId) {
    case eEFTPsidReady:
      oWId = eEFTPwidLogok;
      if (c.oST.CopyItem(abisEFlet, abisEFlet, &oSTio) >= 0) TreePutText(oSTio, abisEFled, "0");
      break;
    case eEFTPsidS1:
      oWId = tVMDEftPP::WIdToTrType(oWId) == eTTsale ? eEFTPwidRfok : eEFTPwidRubad;
      break;
    case eEFTPsidS2:
      oWId = eEFTPwidRonlrq;
      break;
    case eEFTPsidOnLine:
      // exchange returns true to exactly one caller, so only one OnLine step holds, even across
      // concurrent sessions, until the flag is rearmed.
      if (gfStubHold.exchange(false)) {
        oWId = eEFTPwidRhldrq;
        break;
      }
      // The amount comes from the request stored at Ready or S1, not from the current request.
      c.oST.CopyItem(abisTRamt, abisTRamt, &oSTio);
      TreePutText(oSTio, abisTRccd, tStubData::kCurrency);
      TreePutText(oSTio, abisEFcod, "0");
      TreePutText(oSTio, abisTRdtt, tStubData::kDateTime);
      TreePutText(oSTio, abisTMmid, tStubData::kMerchant);
      TreePutText(oSTio, abisTRrfn, tStubData::kRefNum);
      TreePutText(oSTio, abisEFrcd, tStubData::kRespCode);
      TreePutText(oSTio, abisTRacd, tStubData::kApproval);
      TreePutText(oSTio, abisTRpex, tStubData::kCardExp);
      TreePutText(oSTio, abisEFctp, tStubData::kCardType);
      TreePutText(oSTio, abisEFmsg, tStubData::kMessage);
      oWId = eEFTPwidRespons;
      break;
    case eEFTPsidSave:
      TreePutText(oSTio, abisEFsln, "0");
      TreePutText(oSTio, abisEFpln, tStubData::kLine1);
      oWId = eEFTPwidPrLine;
      break;
    case eEFTPsidCheque:
      TreePutText(oSTio, abisEFsln, "1");
      TreePutText(oSTio, abisEFpln, tStubData::kLine2);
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
