// A7online: the device that talks to an A7 host over the channel of the [AUTH] section.
//
// No device table creates it; its user (the storing handler and the end of day) constructs it
// with a configuration whose [AUTH] section names the channel, and drives it through the
// IVMstd interface: DoMono (or DoBegin/DoEnd on the device thread), GetStatus and Export.
//
// Work kinds (the oDType of DoMono and DoBegin):
//   0x00  authorisation or reversal: one request record with the prefix, one response with
//         the prefix or without it (the bare 1400-byte record, read without a card type).
//         Needs the longs "A7.TRN" (the last transaction number; the request carries the next,
//         1 after 9999) and "A7.CHN" in the tree, and the long "TR.TYP" (a reversal when it has
//         eTT_reversal). Ends with status 2 once the request went out, -1 when it did not.
//   0x01  export of the stored transaction in the tree: one 74-byte record, acknowledged. A
//         record whose amount ("TR.RAM", else "TR.AMT"), "TR.RFN" or "TR.DTT" cannot be
//         written is not sent and the step fails.
//   0x02  X report, 0x08 Z report, 0x04 slip report (kind by "TM.RTP": "1" totals by type,
//         "3" single transactions, else totals); one record per call.
//   0x20  first call of a sequence: opens the channel (reports: also clears the results and
//         sends the request); 0x40 export: the last transaction; 0x80 last call: sends
//         nothing, closes the channel (reports: composes the records into the result).
//   Of 0x01, 0x02, 0x08, 0x04 the first set in that order decides; any other value does
//   nothing. A record call (neither 0x20 nor 0x80) without an open channel fails.
//
// Sequences:
//   export   0x21 or 0x61 (first, and last when it is the only one), then 0x01 ..., 0x41 for
//            the last; each answers the status: positive when the record was acknowledged
//            (left as it was), -1 when it failed. Always end with 0x81.
//   reports  0x22 (X), 0x28 (Z) or 0x24 (slip) first, then the bare kind while the answer is
//            1; 2 means the last record came, -1 a failure. Always end with the kind | 0x80,
//            then Export(tree, 0) after 2 ("TM.MID" and "EF.FIN" or "EF.REP"), or
//            Export(tree, 333) after a failure.
//
// Status (DoMono's result, read as a signed number): 1 idle and usable (after construction,
// after Export, after a report record that is not the last); 2 after an authorisation request
// went out and after the last record of a report; -1 after a failure; 0xFFFFFFFF when [AUTH]
// names no channel type. Work started while the status is not positive fails at once (an
// authorisation returns without a word); Export with kind 333 makes the device usable again.
//
// Results: GetStatus(2) tells the outcome of the last authorisation: 1 approved (response code
// 0: "00" or "0 "), 0xFFFFFFFF (-1) refused or an unreadable code (a sign, letters, blanks), 0
// no valid response. Export(tree, 0) copies the result tree into the tree when the status is 2:
// after an authorisation the response's values (A7ParsRes) and the long "A7.TRN" used (also
// when no valid response came); after a report "TM.MID" and the composed text. Export(tree,
// 333) copies "EF.ECD" and "EF.MSG" ("09" "Host connection error", "06" "MID field was not
// received") whatever the status. Either sets the status to 1; with any other status Export
// copies nothing.
//
// Card data: the report text shows card numbers masked, except those of card type "LT"; the
// log masks them all.
//
// Waits: every read has a bound. A message is read to its full length within the channel's
// time-out ([AUTH] TO; SSLTO for TLS); when the channel has none, within tLimits::lReadMs
// (an authorisation's answer: tLimits::lAuthMs). An authorisation that keeps receiving wait
// messages ends after tLimits::lAuthMs in all; a report sequence ends as failed after
// tLimits::ulReportRecords records or tLimits::lReportMs without its last record.
//
// Threads: the work runs on the caller's thread (DoMono) or on the device thread (DoBegin);
// the starter reads the results only after InWork() says the work has ended. The result
// tree, the report list and the channel have no locks.
#pragma once

#include <cstdint>
#include <list>

#include "proxy/devices/ivmstd.h"
#include "units/base/types.h"
#include "units/chan/channel.h"
#include "units/ini/ini.h"
#include "units/tree/abis.h"
#include "units/tree/squeezet.h"

class A7online : public IVMstd {
 public:
  enum tYRepType : int {
    eYRnone = 0,
    eYRx = 1,        // X report
    eYRchq = 2,      // slip report; its kind follows from "TM.RTP"
    eYRchqSum = 3,   // slip report: totals (digit "2")
    eYRchqType = 4,  // slip report: totals by type (digit "1")
    eYRchqList = 5,  // slip report: single transactions (digit "3")
    eYRz = 6,        // Z report
  };
  // One report record as the host sent it (54 or 91 bytes).
  typedef tString tReport;

  // Work kind bits.
  static constexpr tUNum kAuth = 0x00;
  static constexpr tUNum kExport = 0x01;
  static constexpr tUNum kReportX = 0x02;
  static constexpr tUNum kSlip = 0x04;
  static constexpr tUNum kReportZ = 0x08;
  static constexpr tUNum kFirst = 0x20;
  static constexpr tUNum kLastTr = 0x40;
  static constexpr tUNum kClose = 0x80;
  // Export kind that copies the error fields.
  static constexpr tUNum kExportErrors = 333;

  // Bounds of the waits that the channel's own time-out does not cover.
  struct tLimits {
    long lReadMs = 60000;              // one message, when the channel has no time-out
    long lAuthMs = 300000;             // an authorisation with all its wait messages
    long lReportMs = 600000;           // a report sequence, from its first call
    unsigned long ulReportRecords = 100000;  // records of one report sequence
  };

  // Reads [AUTH]; the status becomes 1 when it names a valid channel type.
  A7online(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);
  // Closes the channel; stops the device thread first.
  ~A7online() override;

  // 0 when [AUTH] names a valid channel type, else -1.
  int LoadCfg(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);

  // The work of one start: DoMono on the work order.
  void operator()() override;
  // Runs the work of kind oDType on oSTin in the caller's thread; returns the status.
  tUNum DoMono(SqueezeT& oSTin, tUNum oDType) override;
  // Kind 2: the outcome of the last authorisation (see above); other kinds: the status.
  tUNum GetStatus(tUNum oSType) override;
  // See above. Returns the status.
  tUNum Export(SqueezeT& oST, tUNum oIType) override;
  // Does nothing; returns 0.
  tUNum MakeRetRes(SqueezeT& oST, tUNum oType, void* pvSome) override;

  // The works behind DoMono (public for the callers that name them).
  void DoAuth(bool fPrefix);
  void DoExpt();
  void DoYRep(tYRepType oKind);
  // kind 6 for eYRz, else kind 1.
  void DoReport(tYRepType oKind);
  void DoChq();

  void SetLimits(const tLimits& oL) { oLimits = oL; }
  const tLimits& Limits() const { return oLimits; }
  const tChanellCfg& ChannelCfg() const { return oCC; }
  // The result tree (read it only while no work runs).
  const SqueezeT& Results() const { return oSTres; }

 private:
  // Creates and sets up the channel from [AUTH]; false (no channel kept) when either fails.
  bool Open();
  void Close();
  // The bound of one message on the open channel: its time-out, or lNoTimeoutMs without one.
  long ReadBoundMs(long lNoTimeoutMs) const;
  tUNum Work() const { return oDoD.oDType; }
  SqueezeT& In() { return *oDoD.poSTin; }
  void SetStatus(int32_t iSts) { oStatus.store(static_cast<tUNum>(iSts)); }
  int32_t Status() const { return static_cast<int32_t>(oStatus.load()); }

  tChanellCfg oCC;
  IChannel* poChannel = nullptr;
  SqueezeT oSTres{32, 512};
  std::list<tReport> oReports;
  tLimits oLimits;
  int64_t lReportStartMs = 0;  // when the running report sequence began
};

// Copies the field oTag of type oType (eDTpdata: its bytes, all of them, "TR.DTT" as
// yymmddhhmmss; eDTlong: the internal code of the transaction type, "TR.TPR" falling back to
// "TR.TYP") of *poST into the iWidth bytes at pvDest, filled with blanks. Returns none when
// the destination was written; else oTag, and the destination is untouched (absent, wrong
// type, too long).
const char* PutToMem(tABIS oTag, tDataType oType, SqueezeT* poST, void* pvDest, int iWidth);

// Sends the 44-byte acknowledgement with oST's "TM.TID"; true when the write succeeded.
bool SendOk(IChannel* poChannel, SqueezeT& oST);

// Receives the 31-byte information message (within the channel's time-out, or lNoTimeoutMs
// when it has none): puts the merchant id as "TM.MID" into oSTres and acknowledges it with
// the terminal id of oSTin. False when it did not come whole, is not one, or its merchant id
// is blank (then "EF.ECD" "06" and "EF.MSG" "MID field was not received" go into oSTres).
bool RecvInfo(IChannel* poChannel, SqueezeT& oSTres, SqueezeT& oSTin, long lNoTimeoutMs = 60000);

// Reads exactly iLen bytes into pcBuf unless lMs milliseconds pass or the channel ends; no
// decision rests on how the bytes were split. Returns the count read (iLen when complete).
size_t A7ReadFull(IChannel* poChannel, char* pcBuf, size_t iLen, long lMs);

// Reads the host's answer to a request: 44 bytes; while byte 16 is 0x01 (keep waiting) they
// are dropped and the next 44 read; otherwise the rest of the iRecLen-byte record. With
// iBareLen (the record without its prefix) the record ends after iBareLen bytes when it
// begins as a bare response does (A7IsBareResponse), else it goes on to iRecLen; one that
// stops at iBareLen within the bound is that long. Each message must come whole within
// lMsgMs, all of them within lTotalMs. oMsg receives the bytes of the last message (iRecLen
// or iBareLen when complete); *pnWaits the wait messages dropped.
void A7ReadAnswer(IChannel* poChannel, size_t iRecLen, long lMsgMs, long lTotalMs, tString& oMsg,
                  unsigned* pnWaits, size_t iBareLen = 0);
