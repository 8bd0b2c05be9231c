// Byte channels: the interface every byte stream of the proxy goes through (terminal,
// authorisation host, update server, the terminal's own connections), the configuration
// record a channel is made from, and the factory.
//
// Use: ChanellCreate, ChanellInit (false: the channel is unusable; destroy it), any number of
// get/put/maybeget/remove/ioctl, ChanellDestroy. The caller owns the channel through the
// IChannel* that ChanellCreate stored.
//
// Thread safety: a channel is used by one thread at a time. The factory functions keep no
// state and may run on several threads at once, each on its own channels and records.
// ChanellInitRS232 reads and writes the port memory files of the working directory, so port
// detection runs on one thread at a time (it runs only for the terminal channel).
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

// Destroys any channel in *ppoChannel, then creates the class for oCC.oCT and stores it.
// True when a channel was created; false (and *ppoChannel null) for eCTnone or any other
// value, or a null ppoChannel.
bool ChanellCreate(IChannel** ppoChannel, tChanellCfg& oCC);

// Sets the channel up from the record; poCK (may be null) names TLS files. The time-out is
// TO as whole decimal text (else 0); for "IPS" it is iSSLto instead. Meaning of the time-out:
// IP every socket wait (0: no limit); IPS every TLS wait (0: reads return at once, the
// connection itself is bounded by 10000 ms); RS the total wait of each get (0: at once);
// PPP the wait for the terminal to accept the connection to its port iPPort (0: 5000 ms).
// False when poChannel is null, the type is not set up here, or any step fails; a half set-up
// channel is left for the caller to destroy.
bool ChanellInit(IChannel* poChannel, tChanellCfg& oCC, tChanellKey* poCK);
// The TCP/TLS step: a client connects to "<host>:<port>"; ":<port>" with type IP makes a
// listening channel in oCC.poSrv (replacing any) and leaves poChannel unconnected for
// ChanellAccept. False for a bad address, a channel of the wrong class, or a failed step.
bool ChanellInitTcpIp(IChannel* poChannel, tChanellCfg& oCC, tChanellKey* poCK);
// The PPP step: starts the process's PPP endpoint on the serial address (a device path or
// "<n>:<params>") and waits up to lWaitMs (0 or less: 5000) for the terminal to accept the
// channel's connection to its port oCC.iPPort. False for another class, a bad address, a port
// that does not open, an endpoint already started in this process, or no connection in time.
bool ChanellInitPpp(IChannel* poChannel, tChanellCfg& oCC, long lWaitMs);
// Port number and parameter text of a serial address (see chanparse.h). Logs the result.
bool NameRS232(const tChanellCfg& oCC, long& oPort, tString& oParm);
// The serial step, with port detection when oCC.iAutoName is not 0: "./proxyrsp.cfg" (one
// byte, the port last found; created with 0x00 when missing or empty) overrides the port,
// and when the probe fails the ports listed in "./proxyrsd.cfg" are probed in order; the
// first that answers is written back into "./proxyrsp.cfg".
bool ChanellInitRS232(IChannel* poChannel, tChanellCfg& oCC);
// The probe: sets the time-out to lMainTOms (negative: 300), sends ENQ, reads one byte, sends
// EOT in every case. True only when ACK came and both writes went out.
bool rs232enq(IChannel* poChannel, long lMainTOms);

// Deletes the channel and sets *ppoChannel to null; nothing when it is null already. A PPP
// channel stops the process's PPP endpoint first (which cannot be started again).
void ChanellDestroy(IChannel** ppoChannel);

// Accepts a connection from the listening channel oCC.poSrv into *ppoChannel (type IP).
// Re-creates the listener when it is closed; with fMono closes it after the accept. True when
// a connection was accepted (or the channel already holds one); RS, NULL and PPP: true with
// nothing done; null pointers or other types: false.
bool ChanellAccept(IChannel** ppoChannel, tChanellCfg& oCC, bool fMono);

// Creates and sets up a channel of the named type with the address and time-out texts, then
// destroys it. True when the set-up succeeded.
bool ChanellTest(const char* pcCT, const char* pcInitS, const char* pcParamS);
