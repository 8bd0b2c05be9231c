// DUZedIChan: a connection from the proxy to a host for the terminal, over a TCP or TLS
// channel. It relays the terminal's data to the host and the host's data back.
//
// COMM "C" data: address ("<host>:<port>"); time-out (ms); kind: "0" TCP, "1" TLS verified
// against the system's trust store (SetTrustStore; Debian's ca-certificates bundle) together
// with the built-in CA set, "2" TLS with files of the work directory: CA file (the only CAs
// trusted); own certificate file; key file ":" password. File names stay inside the work
// directory (DUZedRes::IsPlainName; a subdirectory that exists there may hold them) and
// are refused when they are not regular files there.
//
// Time-out: the request's, as the terminal's session leaves it (at most 29000 ms); a missing,
// zero or larger value is taken as 29000 ms, so no connection, handshake or write waits
// without a bound. TLS channels verify their peer as every channel does.
//
// Relay: data collected from DATA requests goes to the host at "E" or "P", or once 32768
// bytes have collected. Host data is forwarded as "XDATAP" answers of at most the manager's
// answer room. When the host closes its side, or a write to it fails, the connection closes
// without an answer (none was asked for); the manager removes it, and the terminal's next
// request on its handle is answered as unfamiliar.
//
// Failures of COMM "C": 6 fields missing or wrong, 8 a TLS file missing, 2 the channel
// cannot be made, 3 it cannot be set up (refused, time-out, TLS failure).
//
// Threads: the manager's thread only. Key passwords are wiped once the channel is set up and
// never logged.
#pragma once

#include "units/chan/channel.h"
#include "units/duzed/duzedres.h"

namespace DUZedFkC {

enum tICType { eICTnone = 0, eICTip = 1, eICTsslt = 2, eICTsslf = 3 };

// What a COMM "C" request asks of the channel beyond its address and time-out.
struct tChanellCfgEE {
  tChanellKey oSSL;
  tICType oICType = eICTnone;
  // oICType 0, the four texts emptied (the password wiped).
  void Clear();
};

// The time-out a connection of the service takes at most, and in place of none.
constexpr long kDUZedTimeoutCapMs = 29000;
// The system's trust store: Debian's ca-certificates bundle.
constexpr char kSystemTrustStore[] = "/etc/ssl/certs/ca-certificates.crt";

// For eICTsslf puts oWP in front of the three file names; true when each names an existing
// regular file under oWP, reached without following a symbolic link (a link does not count).
// True for other kinds.
bool DUZedIChan_InsWP(tChanellCfgEE& oCCEE, const tString& oWP);

class DUZedIChan : public DUZedRes {
 public:
  explicit DUZedIChan(tUInt ulId);
  // Closes the channel: a manager that goes takes its connections with it.
  ~DUZedIChan() override;

  // Opens the connection of a COMM "C" request; the answer ("XEVNTA" + handle, or "XEVNTN"
  // with the failure's code) is built in oOut. True when open.
  tBool Open(tEEPBase& oEEPB, tBuffer& oOut);
  // The fields of COMM "C" into oCC (type, address, time-out text and iSSLto) and oCCEE.
  static tBool ParsePrmOpen(const tEEPBase& oEEPB, tChanellCfg& oCC, tChanellCfgEE& oCCEE);

  tUInt Send(tBuffer& oOut, tCnvType oCT) override;
  tUInt Recv(tBuffer& oOut, tCnvType oCT) override;
  tBool Idle(tBuffer& oOut) override;
  tBool IsAlive() override { return poChannel != nullptr; }
  void ClearInfo() override;
  void Close() override;
  // DATA requests as the base; COMM "D" naming this connection closes it and answers
  // "XEVNTA" + handle.
  tBool Process(tEEPBase& oEEPB, tBuffer& oOut, ptEEPECode poEC) override;
  int WaitFd() override;
  // The CA bundle a kind-1 connection trusts besides the built-in set; before Open.
  void SetTrustStore(const tBuffer& oPath) { oTrustStore = oPath; }

 private:
  IChannel* poChannel = nullptr;
  tBuffer oTrustStore = kSystemTrustStore;
  tChanellCfgEE oCCEE;
  bool fGone = false;  // a read failed: the host is gone
  std::unique_ptr<char[]> poRecvBuf;
  DUZedCnv oCnv;
};

}  // namespace DUZedFkC
