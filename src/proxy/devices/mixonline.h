// MIXonline: the authorisation host device (device 2), reached over HTTP through the [AUTH]
// channel.
//
// One start of its work (DoBegin on the session's working tree, or DoMono) makes one exchange:
// the request of the working tree ("EF.WID" and its fields) goes as one EFTP message, unframed,
// in the body of
//   POST /eftpos?ver=2 HTTP/1.1 CR LF  Host: <[AUTH] ADDR> CR LF  Content-Length: <n> CR LF CR LF
// and the EFTP messages of the response body are kept, in order, for Export to hand out one per
// call. The response body is either a length body ("Content-Length:", at most kMaxBody bytes,
// messages separated by two bytes) or chunked (a size line of at most 14 bytes with its first
// hexadecimal number in its first 4 characters, then one or more messages back to back, then
// CR LF); every chunk is read up to the last one. Holds "55" are not kept: each extends the
// exchange's total wait by 10 s while that wait is at most 179999 ms.
//
// Waits: the total wait runs from the sending of the header: the channel's own time-out (GET_TO:
// [AUTH] TO, or SSLTO for TLS) less 3000 ms when it is longer than 3000 ms, or, when the channel
// reports none (or 0), the device's default (30 s, 7 x oDType ms for a work type other than 0).
// Every single read of a message waits at most 3 s; the header and the chunk size lines are
// read until the total wait has passed. A channel that has ended ends any read at once.
//
// Status (oStatus): 1 after the configuration loaded and when nothing more is to be exported;
// 0xFFFFFFFF from the start of a work until its channel is open (and so when no request or
// channel could be had: the host was not reached); 1 when the exchange failed after the channel
// was open (header or request not sent); 2 once an answer is kept. When the request went out
// and nothing usable came back, the device keeps its own answer "5X" "M3" "ERROR RECEIVING
// RESPONSE"; when the channel did not open with a network or TLS error code, "5X" "M4" "NETWORK
// ERROR[<type>]<ADDR>" or "M5" "SSL ERROR[<type>]<ADDR>". Callers read the status as a signed
// number.
//
// A result "60" whose fixed fields parse but a later field does not fit (longer than its width,
// or without its ESC) is kept as the fields read before that one, as the terminal link passes
// such a result on, and the body is read on.
// The response is read with the answers kept so far, and nothing more, when: the header does
// not end within kMaxHeader bytes or the total wait; its Content-Length is not a whole
// non-negative decimal number or is larger than kMaxBody; any other message does not parse; a
// chunk size line is malformed or larger than the body may be; the body ends early.
//
// Log lines (tag "[MIXonline]", level 150 unless noted): in, init, send header, send cmd,
// recive header, not peeked (n), hold received, read, connected (on failure), in export, out;
// "try recv head" and "try peek data" (100) at most once per 3 s of waiting. Card data of the
// request and of the answers is never logged.
//
// Threads: constructed, started and destroyed by the owner's thread; the work runs on the
// device's thread (DoBegin) and reads the tree it was started on, which the starter leaves
// unchanged until InWork() says 0xFF. Export runs in the owner's thread after the work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "proxy/devices/ivmstd.h"
#include "units/chan/channel.h"
#include "units/ini/ini.h"
#include "units/link/port_setx.h"

struct tPadsData;

class MIXonline : public IVMstd {
 public:
  // The total wait of an exchange when the channel reports no time-out of its own.
  static constexpr long kDefaultWaitMs = 30000;
  // One read of a message (the HTTP wait class of the terminal work layer).
  static constexpr long kReadWaitMs = 3000;
  static constexpr long kHoldExtensionMs = 10000;
  static constexpr long kHoldLimitMs = 179999;
  // The largest response body the device takes: a Content-Length of at most five digits.
  static constexpr long kMaxBody = 99999;
  // The longest response header; a longer one cannot be read reliably and fails.
  static constexpr size_t kMaxHeader = 8192;
  // The longest chunk size line, CR LF included.
  static constexpr size_t kMaxSizeLine = 14;

  // The channel of an exchange when not made from [AUTH]: a channel already set up, which
  // stays the caller's (the device never destroys it), or null for one that could not be.
  typedef std::function<IChannel*()> tChannelSource;

  MIXonline(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);
  ~MIXonline() override;

  // 0 when [AUTH] names a valid channel type, else -1.
  int LoadCfg(tString& oHome, tString& oParams, SqueezeT& oSTin, CSimpleIniA& oCfg);

  // The exchange (see above), once per start.
  void operator()() override;
  // With a positive status: the next kept answer's "EF", "TR" and "TM" branches into oST
  // (status 2), or, when every answer has been taken, status 1. Returns the status.
  tUNum Export(SqueezeT& oST, tUNum oType) override;
  // Returns 0.
  tUNum MakeRetRes(SqueezeT& oST, tUNum oType, void* pvSome) override;

  // Writes the request line and the headers in one put; the body length is what the port's
  // MakeCmd builds from the pads data. False when nothing was built or the put failed.
  bool SendHeader(IChannel* poCh, ptPortSEtx poPort, tPadsData* poPD);
  // Reads the response header until its empty line, at most until lWaitMs after llStartMs
  // (MonotonicMs) or the end of the channel. True when the header ended and its body can be
  // read: lLength is then the Content-Length, or -1 for a chunked body (no Content-Length).
  // False for a header that did not end, is longer than kMaxHeader, or whose Content-Length is
  // not one whole decimal number of 0 to kMaxBody.
  bool RecvHeader(IChannel* poCh, long& lLength, int64_t llStartMs, long lWaitMs);
  // The bytes available for the next message: lRemaining for a length body (lLength >= 0);
  // for a chunked body the size of the next chunk, read from its size line (0 for the last
  // chunk, and for a line that did not end within kMaxSizeLine bytes or the wait, or holds no
  // hexadecimal number in its first 4 characters).
  long PeekData(IChannel* poCh, long lRemaining, long lLength, int64_t llStartMs, long lWaitMs);

  // Tests and the test variant of kiv_vm: the total wait used when the channel reports none.
  // Call while no work runs.
  void SetDefaultWaitMs(long lMs) { lDefaultWaitMs = lMs; }
  // The bound of a connection to the host when [AUTH] has no time-out (0: the channel's own).
  void SetConnectBoundMs(long lMs) { oCC.lConnectBoundMs = lMs; }
  // Tests: channels come from fn instead of [AUTH] (empty fn: [AUTH] again). Call while no
  // work runs.
  void SetChannelSource(tChannelSource fn) { fnChannel = std::move(fn); }
  // The answers kept by the last exchange, and how many of them Export has handed out.
  int Kept() const { return iRcvNum; }
  int Exported() const { return iRcvOut; }

  const tChanellCfg& ChannelCfg() const { return oCC; }

 private:
  // Reads the body after the header; keeps its answers.
  void ReadBody(IChannel* poCh, ptPortSEtx poPort, tPadsData* poPD, long lLength,
                int64_t llStartMs, long& lWaitMs);
  // One byte within llEndMs (MonotonicMs): 1 when it came, 0 when the time passed or the
  // device was told to stop, -1 when the channel ended. pccTry is logged once per read's wait.
  int ReadByte(IChannel* poCh, char* pc, int64_t llEndMs, const char* pccTry,
               int64_t& llNextLogMs);
  // Keeps oST as the next answer.
  void Keep(SqueezeT& oST);
  // Keeps the device's own error answer "5X" with the code and text.
  void KeepError(const char* pccCode, const tString& oText);
  bool StopAsked() { return CanWork(0) != 0; }

  tChanellCfg oCC;
  std::vector<std::unique_ptr<SqueezeT>> oRcv;  // the answers of the last exchange, in order
  int iRcvNum = 0;                              // answers kept
  int iRcvOut = 0;                              // answers exported
  long lDefaultWaitMs = kDefaultWaitMs;
  tChannelSource fnChannel;
};
