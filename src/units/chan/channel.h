// Byte channels: the interface every byte stream of the proxy goes through (terminal,
// authorisation host, update server, the terminal's own connections) and the configuration
// record a channel is made from. The factory that makes channels of every type is
// units/chanfactory/chanfactory.h.
//
// Thread safety: a channel is used by one thread at a time.
#pragma once

#include <climits>
#include <cstddef>

#include "units/base/types.h"

enum tChanellType {
  eCTnone = 0,
  eCTtcpip = 1,     // "IP"
  eCTtcpipssl = 2,  // "IPS"
  eCTrs232 = 3,     // "RS"
  eCTnull = 4,      // "NULL"
  eCTppp = 5,       // "PPP": IpViaPpp over the process's PPP endpoint (units/ppp)
};

class IChannel;

// One channel section ([AUTH], [FT], [PROXY]) or a request of the terminal.
struct tChanellCfg {
  explicit tChanellCfg(tChanellType t = eCTnone);
  // Deletes the listening channel poSrv.
  ~tChanellCfg();
  // The record owns poSrv, so it is moved, never copied.
  tChanellCfg(const tChanellCfg&) = delete;
  tChanellCfg& operator=(const tChanellCfg&) = delete;
  tChanellCfg(tChanellCfg&& o) noexcept;
  tChanellCfg& operator=(tChanellCfg&& o) noexcept;

  tChanellType oCT;
  bool fAutoNone = false;     // the [AUTH] channel (TLS always verifies the peer; see sslchan.h)
  tString oParamS;            // TO: the time-out, milliseconds as decimal text
  tString oInitS;             // ADDR: "<host>:<port>", ":<port>", "<n>:<params>" or a device path
  tString oFmtS;              // FMT: read by the session, not by the channels
  int iPPort = 0;             // PPORT: the terminal's port reached over PPP
  int iAutoName = 0;          // DETECT: 0 off, else the probe's wait in ms (negative: 300)
  int iSSLto = 0;             // SSLTO: the TLS channel's time-out in ms
  bool fPSync = true;         // PSYNC
  bool fEftAck = false;       // EFTACK of the terminal channel
  // The bound of a TCP connection attempt when TO is 0 (ms); 0: the socket's own
  // (CTcpSocket::kConnectBoundMs). Not configured: the test variant of kiv_vm shortens it.
  long lConnectBoundMs = 0;
  IChannel* poSrv = nullptr;  // the listening channel of a server-side TCP channel; owned
};

// Files of a TLS channel. The password is wiped from memory by Clear and the destructor.
struct tChanellKey {
  tChanellKey() = default;
  ~tChanellKey();
  tChanellKey(const tChanellKey&) = default;
  tChanellKey& operator=(const tChanellKey&) = default;
  void Clear();

  tString oCA;        // CA file (PEM) the peer is verified against
  tString oCert;      // own certificate file (PEM)
  tString oKey;       // own private key file (PEM, possibly encrypted)
  tString oPassword;  // the private key's password
  tString oTrust;     // CA bundle (PEM) trusted besides the built-in set when oCA is empty
};

// The byte channel. Operations in the order of the interface; see each class for details.
class IChannel {
 public:
  enum E_CMD {
    SET_TO = 0,       // set the time-out from *(long*): milliseconds (>= 0)
    GET_TO = 1,       // store the time-out in milliseconds in *(long*)
    GET_ERR_NET = 2,  // store the network error code in *(long*)
    GET_ERR_PRE = 3,  // store the protocol layer's error code in *(long*)
  };
  // What waitin tells.
  enum E_IN {
    IN_GONE = -1,  // closed, failed, hung up or not set up: a get reports kFail at once
    IN_NONE = 0,   // no input came within the wait
    IN_READY = 1,  // bytes can be read now (maybeget is not 0)
  };
  // What get returns when the channel is not set up or fails (including a peer that closed).
  static constexpr size_t kFail = static_cast<size_t>(-1);
  // The most one get or put moves at a time, so that counts fit the int of countin.
  static constexpr size_t kMaxIo = static_cast<size_t>(INT_MAX);

  IChannel() = default;
  IChannel(const IChannel&) = delete;
  IChannel& operator=(const IChannel&) = delete;

  // Control; pvArg points to a long. False when the command does not apply or pvArg is null.
  virtual bool ioctl(E_CMD cmd, void* pvArg) = 0;
  virtual bool clear() = 0;
  // Reads up to len bytes (waiting as the channel's time-out says). Returns the count (0:
  // nothing came in time) or kFail when not set up or failed. Every count passes countin.
  virtual size_t get(char* buf, size_t len) = 0;
  // Reads up to len bytes that can be read now, never waiting, whatever the channel's
  // time-out says: the count (0: nothing waits), or kFail when not set up, failed or ended
  // with nothing left to read. Lets a reader that bounds its waits itself (waitin) take what
  // has come without a get that could wait on. The base reads min(len, maybeget()) bytes
  // with get, for channels whose maybeget counts exactly the bytes a get delivers at once.
  virtual size_t getnow(char* buf, size_t len);
  // Reads and drops up to len bytes one get at a time; stops at the first get that does not
  // deliver exactly one byte. Returns the number dropped.
  virtual size_t remove(size_t len);
  // Writes all len bytes; true when they all went out.
  virtual bool put(const char* buf, size_t len) = 0;
  // Bytes that can be read now without waiting.
  virtual size_t maybeget() = 0;
  // Adds a positive count to iCIn; returns the count widened with its sign (-1: kFail).
  virtual size_t countin(int iCount);
  virtual ~IChannel();
  // Waits at most lMs milliseconds (0 or less: only looks) until input can be read or the
  // channel has ended, whatever the channel's own time-out says; returns at once when either
  // is already so. Lets a reader bound its wait itself on a channel whose get would wait
  // without limit or not at all. The base polls maybeget every millisecond (for channels
  // without a descriptor) and says IN_GONE when the channel is not set up.
  virtual E_IN waitin(long lMs);

  bool bInit = false;  // set up and usable
  size_t iCIn = 0;     // running count of the bytes get delivered; callers may reset it
};

// The null channel: set up at once; reads deliver nothing, writes succeed, ioctl accepts all.
class CEmpty : public IChannel {
 public:
  CEmpty() { bInit = true; }
  bool ioctl(E_CMD, void*) override { return true; }
  bool clear() override { return true; }
  size_t get(char*, size_t) override { return 0; }
  bool put(const char*, size_t) override { return true; }
  size_t maybeget() override { return 0; }
};

// "IP" 1, "IPS" 2, "RS" 3, "PPP" 5, "NULL" 4, exact and case-sensitive; anything else (and
// null) eCTnone.
tChanellType ChanellTypeAssign(const char* pcCT);

