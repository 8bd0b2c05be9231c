/*
 * Carries out the A7 host work behind the device interface: authorisation or reversal, export of
 * stored transactions, and X, Z and slip reports, with DoMono choosing one by the bits of the work
 * order. Each work builds its fixed-width message in a blank-filled buffer through PutToMem, sends
 * it on the channel and reads the answer with A7ReadFull or A7ReadAnswer under time bounds,
 * putting values into oSTres. Export and report sequences span several calls that share the open
 * channel, oReports and lReportStartMs: the first-call bit opens the channel and the close bit
 * closes it. A failure sets the status to -1; only Export brings it back to 1.
 */
#include "proxy/a7/a7online.h"

#include <algorithm>
#include <cstring>

#include "log/slogger.h"
#include "proxy/a7/a7msg.h"
#include "proxy/devices/chancfg.h"
#include "proxy/slip/vmposhelp.h"
#include "units/base/card_data.h"
#include "units/tree/abis.h"
#include "units/base/date_time.h"
#include "units/base/text_fields.h"
#include "units/base/ticks.h"
#include "units/chanfactory/chanfactory.h"

namespace {

// Wire layouts of the short messages (offsets from 0).
constexpr size_t kExptLen = 74;      // export record, device to host
constexpr size_t kRepReqLen = 29;    // report request, device to host
constexpr size_t kInfoLen = 31;      // information message, host to device
constexpr size_t kTidAt = 8;         // terminal id in every short message, 8 bytes
constexpr size_t kFlagAt = 16;       // flag byte of every short message
constexpr char kExptMark = 0x02;
constexpr char kAckMark = 0x03;
constexpr char kRepReqMark = 0x0A;
constexpr char kRepRecMark1 = 0x0B;
constexpr char kInfoMark = 0x0C;
constexpr char kRepRecMark2 = 0x0D;
// Bit in the flag byte of a report record that marks the last record; it is tested as a mask, so
// other bits in that byte do not matter.
constexpr unsigned char kRepLast = 0x02;

// What each report kind is called, where its text goes, how long its records are and the
// digit that asks for it.
struct tRepKind {
  const char* pccName;
  const tABIS* poField;  // none: no text is composed
  size_t iRecLen;
  char cDigit;
};

// A kind not listed gets length 0 and no field. DoYRep then sends and reads nothing and composes
// no text. eYRchq never gets here, because DoYRep resolves it to one of the three slip kinds
// first.
tRepKind RepKind(A7online::tYRepType oKind) {
  switch (oKind) {
    case A7online::eYRx:
      return {"ReportX", &abisEFfin, 54, '0'};
    case A7online::eYRchqSum:
      return {"Cheque", &abisEFrep, 54, '2'};
    case A7online::eYRchqType:
      return {"Cheque", &abisEFrep, 54, '1'};
    case A7online::eYRchqList:
      // List records are 91 bytes because the last single field, "TR" at offset 79 and 12 wide,
      // ends at 91. The totals fields end by 54.
      return {"Cheque", &abisEFrep, 91, '3'};
    case A7online::eYRz:
      return {"ReportZ", &abisEFfin, 54, '4'};
    default:
      return {"Unknown", nullptr, 0, ' '};
  }
}

// A field of a report record: key, offset, width.
struct tRepField {
  const char* pccKey;
  size_t iAt;
  size_t iLen;
};
// Totals (kinds 3 and 4), in the order of the text.
const tRepField kTotals[] = {{"TC", 17, 1}, {"CT", 18, 2},  {"NA", 25, 12},
                             {"NC", 20, 5}, {"VA", 42, 12}, {"VC", 37, 5}};
// Single transactions (kind 5), in the order of the text.
const tRepField kSingles[] = {{"TC", 17, 1},  {"CT", 19, 2},  {"TS", 18, 1},  {"TT", 21, 3},
                              {"CN", 25, 20}, {"CM", 24, 1},  {"CE", 45, 4},  {"TA", 49, 6},
                              {"AA", 55, 12}, {"TU", 67, 12}, {"TR", 79, 12}};

// A record's field: its first word, without leading blanks.
tString Word(const A7online::tReport& oRec, const tRepField& oF) {
  // An offset past the record's end gives an empty value. A field running past the end is cut
  // short by substr.
  tString oVal = oF.iAt < oRec.size() ? oRec.substr(oF.iAt, oF.iLen) : tString();
  ShrinkTail(oVal, static_cast<int>(oVal.size()), ' ');
  return oVal;
}

// The report text of the records. The slip shows the card number of a card of type "LT" as it
// is; the log text (fForLog) masks every card number.
tString Compose(A7online::tYRepType oKind, const std::list<A7online::tReport>& oRecs,
                bool fForLog) {
  tString oText;
  for (const A7online::tReport& oRec : oRecs) {
    // Only complete records reach here, since DoYRep keeps only full reads, so the fixed substr
    // offsets stay in range. The continue also skips the ";", so X and Z records follow each other
    // directly: two records give 36 characters.
    if (oKind == A7online::eYRx || oKind == A7online::eYRz) {
      // Type code, count and amount as they are: 18 characters a record.
      oText += oRec.substr(17, 1) + oRec.substr(20, 5) + oRec.substr(25, 12);
      continue;
    }
    if (oKind == A7online::eYRchqSum || oKind == A7online::eYRchqType) {
      // Each total is written as key=value, so a record gives six pairs such as "TC=1,CT=LT," and
      // so on.
      for (const tRepField& oF : kTotals) oText += tString(oF.pccKey) + "=" + Word(oRec, oF) + ",";
    } else {
      // kSingles[1] is "CT", the card type at offset 19. It decides whether the card number is
      // masked on the slip.
      const tString oType = Word(oRec, kSingles[1]);
      for (const tRepField& oF : kSingles) {
        tString oVal = Word(oRec, oF);
        if (std::strcmp(oF.pccKey, "CN") == 0 && (fForLog || oType != "LT"))
          MaskCardOnPaper(oVal, CardMaskOfPath(abisTRpan));
        oText += tString(oF.pccKey) + "=" + oVal + ",";
      }
    }
    // Every slip record, totals or singles, ends with ";".
    oText += ";";
  }
  return oText;
}

// DoExpt uses this to find export fields left unwritten. PutToMem leaves the blanks untouched when
// it fails.
bool AllBlank(const char* pc, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (pc[i] != ' ') return false;
  return true;
}

bool Put(SqueezeT& oST, tABIS oTag, const char* pccVal) {
  // True when PutData gives back a node. It takes only NUL-terminated text, because the length
  // comes from strlen.
  return oST.PutData(oTag, pccVal, std::strlen(pccVal)).ss_get() != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------- wire helpers

size_t A7ReadFull(IChannel* poChannel, char* pcBuf, size_t iLen, long lMs) {
  // A null buffer is accepted only for a zero-length read, which returns 0 at once.
  if (poChannel == nullptr || (pcBuf == nullptr && iLen > 0)) return 0;
  long lOldTo = 0;
  // The channel's own time-out is remembered only when the channel reports one, so it can be
  // restored on every exit path at the end.
  const bool fHasTo = poChannel->ioctl(IChannel::GET_TO, &lOldTo);
  // A negative lMs counts as 0. The first bound check then breaks, and nothing is read.
  const int64_t lEnd = MonotonicMs() + std::max(lMs, 0L);
  size_t iGot = 0;
  while (iGot < iLen) {
    const int64_t lLeft = lEnd - MonotonicMs();
    if (lLeft <= 0) break;
    const IChannel::E_IN oIn = poChannel->waitin(static_cast<long>(lLeft));
    if (oIn == IChannel::IN_GONE) break;
    // Nothing has arrived yet, so the loop goes back to the remaining-time check instead of
    // reading.
    if (oIn == IChannel::IN_NONE) continue;
    // The channel's own wait must not outlast the message's: a TLS read collects until the
    // count or its time-out.
    long lTo = static_cast<long>(std::max<int64_t>(1, lEnd - MonotonicMs()));
    if (fHasTo) poChannel->ioctl(IChannel::SET_TO, &lTo);
    const size_t r = poChannel->get(pcBuf + iGot, iLen - iGot);
    // A failed get ends the read. The bytes gathered so far are kept and counted in the result.
    if (r == IChannel::kFail) break;
    iGot += r;
  }
  if (fHasTo) poChannel->ioctl(IChannel::SET_TO, &lOldTo);
  return iGot;
}

void A7ReadAnswer(IChannel* poChannel, size_t iRecLen, long lMsgMs, long lTotalMs, tString& oMsg,
                  unsigned* pnWaits, size_t iBareLen) {
  unsigned nWaits = 0;
  const int64_t lEnd = MonotonicMs() + std::max(lTotalMs, 0L);
  // The buffer is sized for the larger of the record and a service message, so the first 44-byte
  // read always fits.
  oMsg.assign(std::max(iRecLen, kA7SrvLen), '\0');
  size_t iGot = 0;
  for (;;) {
    // Each message's bound is capped by the overall end. With lTotalMs 300000, 280000 already used
    // and lMsgMs 60000, this message gets 20000 ms.
    const int64_t lMsgEnd = std::min<int64_t>(lEnd, MonotonicMs() + std::max(lMsgMs, 0L));
    iGot = A7ReadFull(poChannel, &oMsg[0], kA7SrvLen, static_cast<long>(lMsgEnd - MonotonicMs()));
    // A wait message is dropped, and its buffer is reused for the next read. When the total bound
    // runs out, the read returns 0 and the loop breaks with nothing.
    if (iGot == kA7SrvLen && oMsg[kA7SrvFlag] == '\x01') {
      ++nWaits;
      KIV_LOG(kLogNormal, "[A7online] %d readed", static_cast<int>(iGot));
      continue;
    }
    // A 44-byte message that is not a wait message is the start of the record, when the record is
    // longer. A short read, or a record of 44 bytes or less, ends with what came.
    if (iGot == kA7SrvLen && iRecLen > kA7SrvLen) {
      // A host may answer without the prefix: a record that begins as a bare one ends at its
      // own length instead of waiting out the bound for bytes that never come.
      const size_t iFirst = iBareLen > kA7SrvLen && iBareLen < iRecLen ? iBareLen : iRecLen;
      iGot += A7ReadFull(poChannel, &oMsg[iGot], iFirst - iGot,
                         static_cast<long>(lMsgEnd - MonotonicMs()));
      // The last 22 bytes are read only when the first part came whole and does not begin as a
      // bare response.
      if (iGot == iFirst && iFirst < iRecLen && !A7IsBareResponse(oMsg.data(), iGot))
        iGot += A7ReadFull(poChannel, &oMsg[iGot], iRecLen - iGot,
                           static_cast<long>(lMsgEnd - MonotonicMs()));
    }
    KIV_LOG(kLogNormal, "[A7online] %d readed", static_cast<int>(iGot));
    break;
  }
  // The length is what the caller goes by: A7DetectMsg classifies the answer by its size.
  oMsg.resize(iGot);
  if (pnWaits != nullptr) *pnWaits = nWaits;
}

const char* PutToMem(tABIS oTag, tDataType oType, SqueezeT* poST, void* pvDest, int iWidth) {
  // Null tree, null destination or a negative width fail with the tag, and nothing is written.
  if (poST == nullptr || pvDest == nullptr || iWidth < 0) return oTag;
  tString oText;
  if (oType == eDTpdata) {
    // An empty data node is accepted too. It becomes a field of blanks only.
    const tDataType t = poST->GetData(poST->Find(oTag), &oText);
    if (t != eDTpdata && t != eDTpempel) return oTag;
    // A stamp that does not convert as yymmddhhmmss fails the field, and the destination stays as
    // it was.
    if (oTag == abisTRdtt) {
      tDateTame oDT;
      if (!oDT.Convert(oText, eDTTyymmddhhmmss)) return oTag;
    }
  } else if (oType == eDTlong) {
    long lVal = 0;
    bool fLong = poST->GetLong(poST->Find(oTag), lVal) == eDTlong;
    // For abisTRtypR, a missing or non-long node falls back to abisTRtyp.
    if (!fLong && oTag == abisTRtypR) fLong = poST->GetLong(poST->Find(abisTRtyp), lVal) == eDTlong;
    if (!fLong) return oTag;
    // Whatever the tag, the long is turned into text through the transaction-type pairs of
    // abisTRtyp.
    oText = GetPairValue(abisTRtyp, &lVal, eTFSinternal);
  } else {
    return oTag;
  }
  // Every byte counts: a digest may hold a zero byte.
  if (oText.size() > static_cast<size_t>(iWidth)) return oTag;
  // Padding to the width: a terminal id "12345" in 8 bytes becomes "12345" followed by three
  // blanks.
  oText.resize(static_cast<size_t>(iWidth), ' ');
  std::memcpy(pvDest, oText.data(), oText.size());
  return nullptr;
}

bool SendOk(IChannel* poChannel, SqueezeT& oST) {
  char mcAck[kA7SrvLen];
  std::memset(mcAck, ' ', sizeof mcAck);
  // If the terminal id cannot be written, the acknowledgement goes out with blanks there.
  PutToMem(abisTMtid, eDTpdata, &oST, mcAck + kTidAt, 8);
  mcAck[0] = kAckMark;
  mcAck[kFlagAt] = 0x00;
  // A null channel gives false without sending anything.
  const bool fOk = poChannel != nullptr && poChannel->put(mcAck, sizeof mcAck);
  KIV_LOG(kLogDetail, fOk ? "[VMONL_A7] SendOk" : "[VMONL_A7] not SendOk");
  return fOk;
}

bool RecvInfo(IChannel* poChannel, SqueezeT& oSTres, SqueezeT& oSTin, long lNoTimeoutMs) {
  long lTo = 0;
  // A channel without a positive time-out, or a null one, waits up to lNoTimeoutMs.
  if (poChannel == nullptr || !poChannel->ioctl(IChannel::GET_TO, &lTo) || lTo <= 0)
    lTo = lNoTimeoutMs;
  char mcInfo[kInfoLen];
  if (A7ReadFull(poChannel, mcInfo, sizeof mcInfo, lTo) != sizeof mcInfo || mcInfo[0] != kInfoMark) {
    KIV_LOG(kLogDetail, "[VMONL_A7] Report not recived info");
    return false;
  }
  // The merchant id is the last 15 bytes (offsets 16 to 30). It is stored even when blank.
  const tString oMid(mcInfo + 16, 15);
  oSTres.PutData(abisTMmid, oMid.data(), oMid.size());
  if (oMid.find_first_not_of(' ') != tString::npos) {
    // The acknowledgement's own result does not change the outcome.
    SendOk(poChannel, oSTin);
    return true;
  }
  Put(oSTres, abisEFecd, "06");
  Put(oSTres, abisEFmsg, "MID field was not received");
  return false;
}

// ---------------------------------------------------------------------------- the device

A7online::A7online(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg) {
  // The status becomes 1 only when the configuration loads; otherwise it keeps its initial value.
  if (LoadCfg(oHome, oParams, oSTin, oCfg) >= 0) oStatus.store(1);
}

A7online::~A7online() {
  // The device thread is stopped before the channel is destroyed, so no running work uses a closed
  // channel.
  DoEnd();
  Close();
}

int A7online::LoadCfg(tString& /*oHome*/, tString& /*oParams*/, SqueezeT& oSTin,
                      CSimpleIniA& oCfg) {
  tString oNoHome;
  // oHome is not passed on; ChanellCfg receives an empty string instead.
  return ChanellCfg(oSTin, oCfg, 2, oCC, oNoHome) ? 0 : -1;
}

void A7online::operator()() {
  if (!BeginWork()) return;
  // Reruns the order stored by the last DoMono, or by the starter, on the same tree.
  if (oDoD.poSTin != nullptr) DoMono(*oDoD.poSTin, oDoD.oDType);
  EndWork();
}

tUNum A7online::DoMono(SqueezeT& oSTin, tUNum oDType) {
  // Stored before the work, because In() and Work() read them throughout. The next call replaces
  // them.
  oDoD.poSTin = &oSTin;
  oDoD.oDType = oDType;
  // kAuth is 0, so only an order with no bits at all authorises; it always builds the prefixed
  // form. Otherwise export, X, Z and slip are tried in that order: 0x28 is a Z report, and 0x20
  // alone does nothing.
  if (oDType == kAuth)
    DoAuth(true);
  else if ((oDType & kExport) != 0)
    DoExpt();
  else if ((oDType & kReportX) != 0)
    DoReport(eYRx);
  else if ((oDType & kReportZ) != 0)
    DoReport(eYRz);
  else if ((oDType & kSlip) != 0)
    DoChq();
  return oStatus.load();
}

tUNum A7online::GetStatus(tUNum oSType) {
  if (oSType != 2) return IVMstd::GetStatus(oSType);
  long lCode = 0;
  int32_t iRes = 0;
  // The low byte of the packed code decides: "00" gives 1, "05" gives -1. With no stored code the
  // answer is 0.
  if (oSTres.GetLong(oSTres.Find(abisA7rcd), lCode) == eDTlong) iRes = (lCode & 0xFF) == 0 ? 1 : -1;
  KIV_LOG(kLogNormal, "[A7online] Resp code: %d", static_cast<int>(lCode));
  return static_cast<tUNum>(iRes);
}

tUNum A7online::Export(SqueezeT& oST, tUNum oIType) {
  // With status 2 and a kind other than 0 or 333, nothing is copied, but the status still returns
  // to 1.
  if (oStatus.load() == 2 || oIType == kExportErrors) {
    if (oIType == 0) oSTres.Copy(SQNull, "", &oST);
    if (oIType == kExportErrors) {
      oSTres.CopyItem(abisEFecd, abisEFecd, &oST);
      oSTres.CopyItem(abisEFmsg, abisEFmsg, &oST);
    }
    oStatus.store(1);
    KIV_LOG(kLogNormal, "[VMONL_A7] Exported: %d, %d", Status(), static_cast<int>(oIType));
  } else {
    KIV_LOG(kLogNormal, "[VMONL_A7] Not exported: %d", Status());
  }
  return oStatus.load();
}

tUNum A7online::MakeRetRes(SqueezeT&, tUNum, void*) { return 0; }

bool A7online::Open() {
  // Any channel left from earlier is destroyed first, so poChannel holds only the new one.
  Close();
  if (!ChanellCreate(&poChannel, oCC)) return false;
  if (!ChanellInit(poChannel, oCC, nullptr)) {
    // A channel that was created but could not be set up is destroyed, so poChannel is left null.
    Close();
    return false;
  }
  return true;
}

void A7online::Close() { ChanellDestroy(&poChannel); }

long A7online::ReadBoundMs(long lNoTimeoutMs) const {
  long lTo = 0;
  if (poChannel == nullptr || !poChannel->ioctl(IChannel::GET_TO, &lTo) || lTo <= 0)
    return lNoTimeoutMs;
  return lTo;
}

void A7online::DoAuth(bool fPrefix) {
  // An unusable device returns here with its status and result tree unchanged.
  if (Status() <= 0) return;
  // -1 from the start means every early exit counts as failed. Only a request that actually went
  // out raises it to 2.
  SetStatus(-1);
  oSTres.Clear();
  SqueezeT& oIn = In();
  bool fSent = false;
  long lTrn = 0, lChn = 0, lType = 0;
  tString oReq;

  if (oIn.GetLong(oIn.Find(abisA7trn), lTrn) == eDTlong &&
      oIn.GetLong(oIn.Find(abisA7chn), lChn) == eDTlong) {
    // The number wraps after 9999: 41 gives 42, 9999 gives 1.
    lTrn = lTrn == 9999 ? 1 : lTrn + 1;
    const bool fType = oIn.GetLong(oIn.Find(abisTRtyp), lType) == eDTlong;
    // Only the first forms, 1024 and 256, are built here; the reversal bit of the type decides
    // which.
    const tA7Type oType = (lType & eTT_reversal) != 0 ? eA7Trev : eA7Tauth;
    if (fType && A7MakeReq(oType, lTrn, nullptr, oIn, oReq, fPrefix) == nullptr) {
      // The channel is created without Open. Close at the end destroys it on every path.
      if (ChanellCreate(&poChannel, oCC)) {
        KIV_LOG(kLogNormal, "[A7online] Auth before connected");
        if (ChanellInit(poChannel, oCC, nullptr)) {
          KIV_LOG(kLogNormal, "[A7online] Auth connected");
          if (poChannel->put(oReq.data(), oReq.size())) {
            KIV_LOG(kLogNormal, "[A7online] Req sended");
            SetStatus(2);
            fSent = true;
          }
        }
      }
    }
    if (fSent) {
      tString oRes;
      // A channel configured without a time-out waits for the answer as long as the
      // authorisation may last.
      A7ReadAnswer(poChannel, fPrefix ? kA7RecPfxLen : kA7RecLen, ReadBoundMs(oLimits.lAuthMs),
                   oLimits.lAuthMs, oRes, nullptr, fPrefix ? kA7RecLen : 0);
      tA7MsgType oKind = eA7MTnone;
      // Any other length, including a short or timed-out read, is not parsed, and the result tree
      // holds only the transaction number.
      A7DetectMsg(oRes.data(), oRes.size(), &oKind);
      // Either form answers a prefixed request; each is read as it came.
      if (oKind == eA7MTresPfx || oKind == eA7MTres) {
        // The status stays 2 whatever the parse says; GetStatus(2) reports the outcome.
        const char* pccErr = A7ParsRes(oType, lTrn, nullptr, oIn, oRes, oSTres, nullptr,
                                       oKind == eA7MTresPfx);
        if (pccErr == nullptr)
          KIV_LOG(kLogNormal, "[A7online] Response is correct");
        else
          KIV_LOG(kLogNormal, "[A7online] Wrong response: %s!", pccErr);
      }
    }
  }
  // Stored only when the request went out, so Export can return the number used even without a
  // valid answer.
  if (fSent) oSTres.PutLong(abisA7trn, lTrn);
  Close();
}

void A7online::DoExpt() {
  KIV_LOG(kLogNormal, "[VMONL_A7] Export In: %d", Status());
  bool fOk = false;
  if (Status() > 0) {
    // Only the first call opens the channel; later calls use the one left open.
    fOk = (Work() & kFirst) == 0 || Open();
    // A record call on a channel that was never opened would report an export that never
    // happened.
    if ((Work() & (kFirst | kClose)) == 0 && poChannel == nullptr) fOk = false;
  }
  if (fOk && poChannel != nullptr && (Work() & kClose) == 0) {
    char mcRec[kExptLen];
    std::memset(mcRec, ' ', sizeof mcRec);
    mcRec[0] = kExptMark;
    SqueezeT& oIn = In();
    PutToMem(abisTMtid, eDTpdata, &oIn, mcRec + kTidAt, 8);
    // Byte 17 carries the first flag (0x01) and the last-transaction flag (0x02), so 0x61 gives
    // 0x03.
    mcRec[17] = static_cast<char>(((Work() & kFirst) != 0 ? 0x01 : 0) |
                                  ((Work() & kLastTr) != 0 ? 0x02 : 0));
    // A refund amount is used with abisTRtypR as its type; otherwise the sale amount is used with
    // abisTRtyp. Layout: type at 16, digest 18 to 37, amount 38 to 49, date 50 to 61, reference 62
    // to 73, ending at 74.
    if (PutToMem(abisTRram, eDTpdata, &oIn, mcRec + 38, 12) == nullptr) {
      PutToMem(abisTRtypR, eDTlong, &oIn, mcRec + 16, 1);
    } else {
      PutToMem(abisTRamt, eDTpdata, &oIn, mcRec + 38, 12);
      PutToMem(abisTRtyp, eDTlong, &oIn, mcRec + 16, 1);
    }
    PutToMem(abisTRsha, eDTpdata, &oIn, mcRec + 18, 20);
    PutToMem(abisTRrfn, eDTpdata, &oIn, mcRec + 62, 12);
    PutToMem(abisTRdtt, eDTpdata, &oIn, mcRec + 50, 12);
    // A field still all blanks is one PutToMem failed to write.
    const bool fAmount = !AllBlank(mcRec + 38, 12);
    const bool fRef = !AllBlank(mcRec + 62, 12);
    const bool fDate = !AllBlank(mcRec + 50, 12);
    if (!fAmount || !fRef || !fDate) {
      // A record without amount, reference or date would be acknowledged and taken as passed
      // on, and the store cleared of it.
      KIV_LOG(kLogNormal, "[VMONL_A7] Export record incomplete: amount %d, reference %d, date %d",
              fAmount ? 1 : 0, fRef ? 1 : 0, fDate ? 1 : 0);
      fOk = false;
    } else {
      char mcAck[kA7SrvLen];
      // The acknowledgement is read only after a successful send. It must come whole, with flag
      // 0x00 or 0x02.
      fOk = poChannel->put(mcRec, sizeof mcRec) &&
            A7ReadFull(poChannel, mcAck, sizeof mcAck, ReadBoundMs(oLimits.lReadMs)) == sizeof mcAck &&
            (mcAck[kFlagAt] == 0x00 || mcAck[kFlagAt] == 0x02);
    }
  }
  // The close call shuts the channel whether or not this step succeeded.
  if ((Work() & kClose) != 0) {
    Close();
    KIV_LOG(kLogNormal, "[VMONL_A7] Export closed: %d", Status());
  }
  // A success leaves the status as it was; a failure sets -1.
  if (!fOk) {
    SetStatus(-1);
    KIV_LOG(kLogNormal, "[VMONL_A7] Export was crashed");
  }
}

// Any kind other than Z runs as an X report.
void A7online::DoReport(tYRepType oKind) { DoYRep(oKind == eYRz ? eYRz : eYRx); }

void A7online::DoChq() { DoYRep(eYRchq); }

void A7online::DoYRep(tYRepType oKind) {
  SqueezeT& oIn = In();
  if (oKind == eYRchq) {
    tString oRtp;
    const tDataType t = oIn.GetData(oIn.Find(abisTMrtp), &oRtp);
    const char c = (t == eDTpdata && !oRtp.empty()) ? oRtp[0] : '\0';
    // "1" gives totals by type, "3" single transactions, anything else (absent included) totals.
    oKind = c == '1' ? eYRchqType : c == '3' ? eYRchqList : eYRchqSum;
  }
  const tRepKind oK = RepKind(oKind);
  const char* pccName = oK.pccName;
  KIV_LOG(kLogNormal, "[VMONL_A7] %s In: %d", pccName, Status());
  // Remembered before the work so that a call on an unusable device still closes on the close bit
  // and then ends with -1.
  const bool fWasUsable = Status() > 0;
  bool fOk = false;

  if (fWasUsable) {
    KIV_LOG(kLogDetail, "[VMONL_A7] %s Is Norm", pccName);
    // The first call starts clean: the results and records are cleared and the sequence clock is
    // set.
    if ((Work() & kFirst) != 0) {
      KIV_LOG(kLogDetail, "[VMONL_A7] %s first before connect", pccName);
      oSTres.Clear();
      oReports.clear();
      lReportStartMs = MonotonicMs();
      fOk = Open();
      if (fOk) {
        KIV_LOG(kLogDetail, "[VMONL_A7] %s first connected", pccName);
      } else {
        // These fields are what Export with kind 333 hands back.
        Put(oSTres, abisEFecd, "09");
        Put(oSTres, abisEFmsg, "Host connection error");
      }
    } else {
      fOk = true;
      KIV_LOG(kLogDetail, "[VMONL_A7] %s Is not first", pccName);
      // A record call without a connection would answer "more to come" for ever.
      if ((Work() & kClose) == 0 && poChannel == nullptr) fOk = false;
    }
  }

  // The close call sends and reads nothing, and neither does a kind without a record length.
  if (fOk && poChannel != nullptr && (Work() & kClose) == 0 && oK.iRecLen > 0) {
    KIV_LOG(kLogDetail, "[VMONL_A7] %s proc", pccName);
    if ((Work() & kFirst) != 0) {
      // Request layout: mark at 0, terminal id 8 to 15, kind digit at 16, reference 17 to 28, 29
      // bytes in all.
      char mcReq[kRepReqLen];
      std::memset(mcReq, ' ', sizeof mcReq);
      mcReq[0] = kRepReqMark;
      PutToMem(abisTMtid, eDTpdata, &oIn, mcReq + kTidAt, 8);
      mcReq[16] = oK.cDigit;
      PutToMem(abisTRrfn, eDTpdata, &oIn, mcReq + 17, 12);
      fOk = poChannel->put(mcReq, sizeof mcReq);
      if (fOk) KIV_LOG(kLogDetail, "[VMONL_A7] %s sended request", pccName);
      // After the request the host must send the information message with a merchant id; RecvInfo
      // acknowledges it itself.
      if (fOk && !RecvInfo(poChannel, oSTres, oIn, oLimits.lReadMs)) fOk = false;
    }
    // These bounds end a sequence whose last record never comes. The defaults are 100000 records
    // or 600000 ms since the first call.
    if (fOk && (oReports.size() >= oLimits.ulReportRecords ||
                MonotonicMs() - lReportStartMs > oLimits.lReportMs)) {
      KIV_LOG(kLogDetail, "[VMONL_A7] %s no last record after %d records", pccName,
              static_cast<int>(oReports.size()));
      fOk = false;
    }
    if (fOk) {
      tReport oRec(oK.iRecLen, '\0');
      const size_t iGot = A7ReadFull(poChannel, &oRec[0], oRec.size(), ReadBoundMs(oLimits.lReadMs));
      const char cMark = iGot > 0 ? oRec[0] : '\0';
      // A record must arrive whole and begin with one of the two record marks.
      if (iGot != oRec.size() || (cMark != kRepRecMark1 && cMark != kRepRecMark2)) {
        KIV_LOG(kLogDetail, "[VMONL_A7] %s not recived response; len: %d[%d], type: %d", pccName,
                static_cast<int>(iGot), static_cast<int>(oK.iRecLen),
                static_cast<int>(static_cast<unsigned char>(cMark)));
        fOk = false;
      } else {
        const bool fLast = (static_cast<unsigned char>(oRec[kFlagAt]) & kRepLast) != 0;
        oReports.push_back(std::move(oRec));
        // 2 tells the caller to stop and close; 1 asks for another record call.
        SetStatus(fLast ? 2 : 1);
        if (fLast)
          KIV_LOG(kLogDetail, "[VMONL_A7] %s recived last response", pccName);
        else
          KIV_LOG(kLogDetail, "[VMONL_A7] %s recived any response", pccName);
        // Every kept record is acknowledged; a failed acknowledgement is not noticed here.
        SendOk(poChannel, oIn);
      }
    }
  }

  // The channel closes on the close bit even after a failure.
  if ((Work() & kClose) != 0) {
    Close();
    KIV_LOG(kLogNormal, "[VMONL_A7] %s closed: %d", pccName, Status());
    if (oK.poField != nullptr) {
      // Two texts are built: the stored one shows "LT" card numbers, and the logged one masks
      // every card number.
      const tString oText = Compose(oKind, oReports, false);
      const tString oShown = Compose(oKind, oReports, true);
      // Cleared so that no record from this sequence is left over for the next one.
      oReports.clear();
      if (!oText.empty()) oSTres.PutData(*oK.poField, oText.data(), oText.size());
      KIV_LOG(kLogDetail, "[VMONL_A7] %s %s: %s", pccName, *oK.poField, oShown.c_str());
    }
  }
  // A step that failed, or a call on an unusable device, ends with -1.
  if (!fOk || !fWasUsable) {
    SetStatus(-1);
    KIV_LOG(kLogNormal, "[VMONL_A7] %s was crashed", pccName);
  }
}
