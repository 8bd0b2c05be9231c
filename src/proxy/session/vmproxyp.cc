/*
 * Runs the per-message decisions of a cash-desk session. VeltaM_Do_EftP builds a tVMDEftPP context
 * from the borrowed devices and program tree, then hands the session loop VeltaM_Do_EftPP as its
 * callback. That callback copies each incoming request into the working tree and calls the
 * decision, VeltaM_Do_EftPPmix by default, again while it jumps to a new state. On the NULL
 * channel the decision polls the update and host devices through VeltaM_Do_EftPPmixDev and exports
 * one host answer per step. The command, fCatch, fTrans and fApproved in the context carry state
 * from step to step.
 */
#include "proxy/session/vmproxyp.h"

#include "log/slogger.h"
#include "proxy/devices/fionline.h"
#include "proxy/devices/mixonline.h"
#include "proxy/session/waits.h"
#include "proxy/slip/widtrtype.h"
#include "units/base/ticks.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"

namespace {

// A decision that keeps jumping would be a fault of the rules: a few rounds are enough.
constexpr int kMaxJumps = 4;
// How often a device working on its thread is looked at.
constexpr unsigned kDevicePollMs = 10;

// An empty string also counts as all digits, so an empty amount passes the check in
// VeltaM_Do_EftPPmix. Only a character outside '0'..'9' fails it.
bool IsDigitsOnly(const tString& o) {
  for (char c : o)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// The work id is narrowed to its wire form by EFTPWireId before the global conversion, so only
// that part decides the type.
tTrType tVMDEftPP::WIdToTrType(tEFTPWorkId oWId) {
  return ::WIdToTrType(static_cast<unsigned long>(EFTPWireId(oWId)));
}

tVMpPErr VeltaM_Do_DJamp(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId oWWId, SqueezeT& oSTio) {
  KIV_LOG(100, "[VeltaM_Do_DJamp] %d, %d, %X", static_cast<int>(oVMpPD), static_cast<int>(oSId),
          static_cast<unsigned>(oWWId));
  // Three conditions must all hold: an outgoing step, state S1 and the day-report command.
  // Otherwise oSId is left untouched and no jump is reported.
  if (!(oVMpPD & eVMpPDout) || oSId != eEFTPsidS1 || oWWId != eEFTPwidRepDay) return eVMpPEnone;
  tString oRtp;
  // A missing, non-text or empty report type defaults to "1", so such a report jumps to SE. Only
  // the first character is read: "31" selects S2B through its '3'.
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
    // Any other first character leaves oSId as it was, and the loop relays the step normally.
    default:
      return eVMpPEnone;
  }
}

tVMpPErr VeltaM_Do_EftNoPrn(tVMpPErr oErr, tEFTPStsId oSId, tVMDEftPP* poCtx, tEFTPWorkId oLocWId) {
  // A break bit already in oErr wins, and only the states S2B and Save can finish early.
  if ((oErr & eVMpPEbreak) || (oSId != eEFTPsidS2B && oSId != eEFTPsidSave)) return oErr;
  if (poCtx == nullptr || poCtx->poVMpos == nullptr) return oErr;
  // A failure answer prepared for the cash desk is never replaced by an early finish.
  if (EFTPWireId(oLocWId) == eEFTPwidRubad) return oErr;
  // The till is asked with one number: the operation's wire id shifted left by 8, with 3 in the
  // low byte. Wire id 0x25 gives 0x2503. A status of 0 ends the session with eVMpPEfinOK.
  const tUNum oAsk = (static_cast<tUNum>(EFTPWireId(poCtx->oWId)) << 8) | 3;
  if (poCtx->poVMpos->GetStatus(oAsk) == 0) return eVMpPEfinOK;
  return oErr;
}

tVMpPErr VeltaM_Do_EftPPmix(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId,
                            SqueezeT& oSTio, tVMDEftPP* poCtx) {
  // The jump reads the report type from the working tree and the command from the context, not
  // from the step's own tree.
  if (VeltaM_Do_DJamp(oVMpPD, oSId, poCtx->oWId, poCtx->oST) == eVMpPEjamp) return eVMpPEjamp;
  // Passing eVMpPEnone means only the no-slip rule can produce eVMpPEfinOK here.
  if (VeltaM_Do_EftNoPrn(eVMpPEnone, oSId, poCtx, oWId) == eVMpPEfinOK) return eVMpPEfinOK;
  // A missing terminal id is written as an empty text.
  const tString oTid = poCtx->poTId != nullptr ? *poCtx->poTId : tString();

  if (oSId == eEFTPsidS1) {
    tString oAmt;
    // Only an amount held as eDTpdata is checked; an absent amount, or one stored as another type,
    // passes.
    if (poCtx->oST.GetData(poCtx->oST.Find(abisTRamt), &oAmt) == eDTpdata && !IsDigitsOnly(oAmt)) {
      // Only an outgoing step writes the failure answer over the terminal's; both directions
      // return eVMpPEnone.
      if (oVMpPD & eVMpPDout) {
        TreePutText(oSTio, abisTMtid, oTid);
        TreePutText(oSTio, abisEFecd, "05");
        TreePutText(oSTio, abisEFmsg, "Invalid amount");
        oWId = eEFTPwidRubad;
      }
      return eVMpPEnone;
    }
  }
  // With a real terminal channel, everything after the amount check is left to the loop.
  if (oVMpPD & eVMpPDwterm) return eVMpPEanother;

  // The NULL terminal channel: the proxy answers the cash desk itself.
  if (oVMpPD & eVMpPDin) {
    // The NULL channel accepts incoming requests only in Ready, S0 and S1; in any other state the
    // step breaks.
    if (oSId == eEFTPsidReady || oSId == eEFTPsidS0 || oSId == eEFTPsidS1) return eVMpPEnone;
    return eVMpPEbreak;
  }
  // Every NULL answer carries the terminal id, and a tree that refuses it breaks the session. The
  // work id then defaults to the failure answer, which each branch below keeps or overrides.
  if (!TreePutText(oSTio, abisTMtid, oTid)) return eVMpPEbreak;
  oWId = eEFTPwidRubad;
  // In Ready the answer is the login confirmation.
  if (oSId == eEFTPsidReady) {
    oWId = eEFTPwidLogok;
    return eVMpPEnone;
  }
  const bool fEndOfDay = EFTPWireId(poCtx->oWId) == eEFTPwidFinDay;
  // The upload rule applies in S1 to anything but the end of day, while fTrans is false and the
  // working tree has no UP.DTL node. The request is refused with the failure answer already set.
  if (oSId == eEFTPsidS1 && !fEndOfDay && !poCtx->fTrans &&
      poCtx->oST.GetData(poCtx->oST.Find(abisUPdtl), nullptr) == eDTnull) {
    TreePutText(oSTio, abisEFecd, "10");
    TreePutText(oSTio, abisEFmsg, "Must do upload");
    return eVMpPEnone;
  }
  // The step's wait comes from the wait class of this state and command; each device poll below
  // uses at most half of it.
  const tTicks msWait = PadsWorkSetTO(nullptr, StateToTT(oSId, poCtx->oWId), poCtx->oWaits);
  bool fTransFailed = false;
  // Only an end of day of a till that still owes its exchange runs the update device. While that
  // device works the cash desk gets a hold, and the next step polls again.
  if (fEndOfDay && !poCtx->fTrans) {
    if (VeltaM_Do_EftPPmixTrans(poCtx, msWait) != IVMstd::kWorkEnded) {
      oWId = eEFTPwidRhldrq;
      return eVMpPEnone;
    }
    fTransFailed = !VeltaM_Do_EftPPfiExport(poCtx, oSTio, oWId);
  }
  if (fTransFailed) {
    TreePutText(oSTio, abisEFecd, "09");
    TreePutText(oSTio, abisEFmsg, "HOST CONNECTION ERROR");
    return eVMpPEnone;
  }
  // The host device starts on the first call and is only polled on later ones. After it ends, the
  // fCatch flag makes every later call pass at once, so each step exports one more answer.
  if (VeltaM_Do_EftPPmixAuth(poCtx, msWait) != IVMstd::kWorkEnded) {
    oWId = eEFTPwidRhldrq;
    return eVMpPEnone;
  }
  const bool fHostAnswer = VeltaM_Do_EftPPmixExport(poCtx, oSTio, oWId);
  if (!fHostAnswer && poCtx->fApproved) {
    // The approval has reached the cash desk and stands with the host: a connection that ended
    // early costs the print lines still to come, never the payment.
    KIV_LOG(300, "[VeltaM] the host's answer ended after the approved result: the operation "
                 "ends approved, its remaining print lines are missing");
    return eVMpPEfinOK;
  }
  if (fHostAnswer && EFTPWireId(oWId) == eEFTPwidRespons) {
    // A further result whose response code is not "00" withdraws an approval given before.
    tString oRcd;
    // An approving "60" sets fApproved. Another response whose EF.RCD is missing or not "00"
    // clears it. A response with "00" that is not an authorisation result leaves it as it was.
    if (VeltaM_Do_IsApproved(oWId, poCtx->oWId, oSTio))
      poCtx->fApproved = true;
    else if (!TreeGetText(oSTio, abisEFrcd, oRcd) || oRcd != "00")
      poCtx->fApproved = false;
  }
  return eVMpPEnone;
}

// Both devices use this function. fIn is the context's own done flag, so a device starts at most
// once per session and is not polled after it ends.
unsigned char VeltaM_Do_EftPPmixDev(tVMDEftPP* poCtx, tTicks msWait, IVMstd* poDev, bool& fIn) {
  if (fIn) return IVMstd::kWorkEnded;
  if (poDev == nullptr) {
    fIn = true;
    return IVMstd::kWorkEnded;
  }
  // InWork returning 0 means the device has not begun, and only then is DoBegin called.
  unsigned char oIn = poDev->InWork();
  if (oIn == 0) {
    // The device works directly on the working tree, which the callbacks only read meanwhile.
    if (static_cast<int32_t>(poDev->DoBegin(poCtx->oST, 0, false)) < 0) {
      // No thread: the device counts as done, and its status (unusable) says so.
      fIn = true;
      return IVMstd::kWorkEnded;
    }
    oIn = poDev->InWork();
  }
  const int64_t llBeg = MonotonicMs();
  // With msWait 10000 the loop polls every 10 ms for at most 5000 ms. With msWait 0 it polls until
  // the device leaves kWorkBegun.
  while (oIn == IVMstd::kWorkBegun &&
         (msWait == 0 || MonotonicMs() - llBeg < static_cast<int64_t>(msWait / 2))) {
    SleepMS(kDevicePollMs);
    oIn = poDev->InWork();
  }
  // Any other state is returned as it is and fIn stays clear, so the caller answers a hold.
  if (oIn == IVMstd::kWorkEnded) {
    poDev->DoEnd();
    fIn = true;
  }
  return oIn;
}

unsigned char VeltaM_Do_EftPPmixAuth(tVMDEftPP* poCtx, tTicks msWait) {
  return VeltaM_Do_EftPPmixDev(poCtx, msWait, poCtx->poVMonline, poCtx->fCatch);
}

unsigned char VeltaM_Do_EftPPmixTrans(tVMDEftPP* poCtx, tTicks msWait) {
  return VeltaM_Do_EftPPmixDev(poCtx, msWait, poCtx->poVMfic, poCtx->fTrans);
}

// The failure answer is set first, so every false return leaves it in oWId.
bool VeltaM_Do_EftPPmixExport(tVMDEftPP* poCtx, SqueezeT& oSTio, tEFTPWorkId& oWId) {
  oWId = eEFTPwidRubad;
  // A missing host device is read as IVMstd::kUnusable.
  const tUNum oSts = poCtx->poVMonline != nullptr ? poCtx->poVMonline->GetStatus(0)
                                                  : IVMstd::kUnusable;
  // Read as a signed number: 0xFFFFFFFF (-1) is "the host was not reached".
  if (static_cast<int32_t>(oSts) <= 0) {
    TreePutText(oSTio, abisEFecd, "M1");
    TreePutText(oSTio, abisEFmsg, "COMMUNICATIONS IS BROKEN");
    return false;
  }
  if (oSts == 1) {
    TreePutText(oSTio, abisEFecd, "09");
    TreePutText(oSTio, abisEFmsg, "HOST CONNECTION ERROR");
    return false;
  }
  long lWid = 0;
  // An answer counts only when Export returns 2 and the tree then holds EF.WID as a long.
  // Otherwise the M2 answer follows.
  if (poCtx->poVMonline->Export(oSTio, 0) == 2 &&
      oSTio.GetLong(oSTio.Find(abisEFwid), lWid) == eDTlong) {
    oWId = static_cast<tEFTPWorkId>(lWid);
    return true;
  }
  TreePutText(oSTio, abisEFecd, "M2");
  TreePutText(oSTio, abisEFmsg, "NOTHING MORE");
  return false;
}

bool VeltaM_Do_IsApproved(tEFTPWorkId oWId, tEFTPWorkId oWIdCmd, const SqueezeT& oSTio) {
  // The work group is judged together with the command, so a "60" belonging to another group is
  // never an approval.
  if (EFTPWIdToWGId(oWId, oWIdCmd) != eEFTPwgidAthRes) return false;
  tString oRcd;
  return TreeGetText(oSTio, abisEFrcd, oRcd) && oRcd == "00";
}

bool VeltaM_Do_EftPPfiExport(tVMDEftPP* poCtx, SqueezeT& /*oSTio*/, tEFTPWorkId& /*oWId*/) {
  // Success needs an update device whose status is 2.
  const bool fOk = poCtx->poVMfic != nullptr && poCtx->poVMfic->GetStatus(0) == 2;
  SqueezeT* poProg = poCtx->poSTsup;
  // Without a program tree nothing is recorded, and the write below is logged as failed.
  if (poProg != nullptr) {
    if (fOk) {
      // The date of the exchange is the time this proxy started.
      poCtx->oST.CopyItem(abisTRdtt, abisUPdtl, poProg);
    } else {
      // After a failed exchange the program tree no longer holds an exchange date.
      poProg->Remove(abisUPdtl);
    }
  }
  KIV_LOG(150, "[VeltaM::Update] exchange %s", fOk ? "done" : "failed");
  // The general record is written whatever the outcome. A failed write is only logged and does not
  // change the result.
  if (poProg == nullptr || poCtx->poVMSH == nullptr || !poCtx->poVMSH->ExportGnr(*poProg))
    KIV_LOG(300, "[VeltaM::Update] the general record could not be written after the exchange");
  return fOk;
}

tVMpPErr VeltaM_Do_EftPP(tVMpPDirect oVMpPD, tEFTPStsId& oSId, tEFTPWorkId& oWId, SqueezeT& oSTio,
                         void* pvSome) {
  tVMDEftPP* poCtx = static_cast<tVMDEftPP*>(pvSome);
  // Without a context nothing can be decided, so the session breaks.
  if (poCtx == nullptr) return eVMpPEbreak;
  // Each incoming request is copied into the working tree, so later steps and the devices see all
  // of them. In S1 the request's work id becomes the session's command.
  if (oVMpPD & eVMpPDin) {
    oSTio.Copy(SQNull, "", &poCtx->oST);
    if (oSId == eEFTPsidS1) poCtx->oWId = oWId;
  }
  const tVMpPDecide fnDecide =
      poCtx->fnDecide != nullptr ? poCtx->fnDecide : VeltaM_Do_EftPPmix;
  tVMpPErr oVerdict = eVMpPEbreak;
  // A jump re-runs the decision on the same message in the new state, at most kMaxJumps times. The
  // loop stops at the first verdict that is not a jump, or at a jump that left the state
  // unchanged. The last verdict is returned, which may itself be a jump.
  for (int i = 0; i < kMaxJumps; ++i) {
    KIV_LOG(100, "[VeltaM] VeltaM_Do_EftPP: tVMpPDirect: %d, tEFTPStsId: %d, GWId: %X",
            static_cast<int>(oVMpPD), static_cast<int>(oSId), static_cast<unsigned>(poCtx->oWId));
    const tEFTPStsId oBefore = oSId;
    oVerdict = fnDecide(oVMpPD, oSId, oWId, oSTio, poCtx);
    KIV_LOG(100, "[VeltaM] VeltaM_Do_EftPP: tVMpPErr: %d, tEFTPStsId: %d",
            static_cast<int>(oVerdict), static_cast<int>(oSId));
    if (oVerdict != eVMpPEjamp || oSId == oBefore) break;
  }
  return oVerdict;
}

void VeltaM_Do_EftP(tString* poTId, IVMstd* poProxy, IVMstd* poHost, IVMstd* poTill,
                    VMStoreH* poStore, SqueezeT* poTree, IVMstd* poDuz, IVMstd* poUpdate,
                    tVMpPDecide fnDecide) {
  KIV_LOG(100, "[VeltaM] in VeltaM_Do_EftP");
  // Only a VMproxy terminal device with a program tree runs a session; otherwise the call does
  // nothing.
  VMproxy* poVMproxy = dynamic_cast<VMproxy*>(poProxy);
  if (poVMproxy == nullptr || poTree == nullptr) return;
  tVMDEftPP oCtx;
  oCtx.poVMonline = poHost;
  oCtx.poVMpos = poTill;
  oCtx.poVMfic = poUpdate;
  oCtx.poVMSH = poStore;
  oCtx.poTId = poTId;
  oCtx.poSTsup = poTree;
  oCtx.fnDecide = fnDecide;
  oCtx.oWaits = poVMproxy->Waits();
  // The working tree starts as a copy of the program tree, and requests are added to it later.
  poTree->Copy(SQNull, "", &oCtx.oST);
  // The devices' own long waits, as this process has them.
  if (MIXonline* poMix = dynamic_cast<MIXonline*>(poHost)) {
    poMix->SetDefaultWaitMs(static_cast<long>(oCtx.oWaits.msHost));
    poMix->SetConnectBoundMs(static_cast<long>(oCtx.oWaits.msConnect));
  }
  if (FIonline* poFi = dynamic_cast<FIonline*>(poUpdate))
    poFi->SetLimits(static_cast<long>(oCtx.oWaits.msUpdate),
                    static_cast<long>(oCtx.oWaits.msUpdateStall));
  // fTrans starts true, so only a till whose UP.UPD is exactly "Y" must exchange before its
  // operations.
  tString oUpd;
  if (poTree->GetData(poTree->Find(abisUPupd), &oUpd) == eDTpdata && oUpd == "Y")
    oCtx.fTrans = false;
  // oCtx is a local of this frame and is passed to every callback that DoMonoE makes.
  poVMproxy->DoMonoE(*poTree, 0, VeltaM_Do_EftPP, &oCtx, poDuz);
}
