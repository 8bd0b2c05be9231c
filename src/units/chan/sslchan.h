// CRsViaIpSSL: the TLS channel ("IPS"), a TLS 1.2 client session over a CRsViaIp socket.
//
// The server is always verified (chain against the CA file, else the built-in CA set and the
// trust bundle when one is set; the certificate against the host name or address; a refusal
// is logged with its reason; see yassl.h). The time-out (SET_TO, ms) bounds
// every wait: get collects bytes until the asked count or the time-out (0: returns at once
// with what is readable), put waits for the peer to take the bytes, and the connection and
// handshake are bounded by it (10000 ms when it is 0). A peer that closes ends a get at once:
// it returns what came before, and kFail when nothing did. maybeget counts the decrypted
// bytes the library holds plus the bytes waiting on the socket. waitin counts only whole
// records: it is ready when the library holds decrypted bytes, keeps waiting while a record
// is still arriving, and says IN_GONE once the peer has closed (with or without its alert).
//
// Thread safety: any thread may set up its own channels concurrently (no shared buffers); an
// established channel is used by one thread at a time.
#pragma once

#include "units/chan/fdwait.h"
#include "units/chan/tcpchan.h"
#include "units/chan/yassl.h"

class CRsViaIpSSL : public CRsViaIp {
 public:
  CRsViaIpSSL() = default;
  ~CRsViaIpSSL() override;

  // Sets up the files (null or empty: none) and the password, connects to _ip:_port and runs
  // the handshake; the result becomes bInit. fAutoNone (the [AUTH] channel) no longer changes
  // anything: every TLS channel verifies its peer. The password is wiped afterwards.
  bool init(const char* _ip, int _port, bool fAutoNone, const char* pcCA, const char* pcCert,
            const char* pcKey, const char* pcPswd);
  // A PEM bundle of CAs trusted besides the built-in set when no CA file is given (null or
  // empty: none); for the next init.
  void SetTrustBundle(const char* pcFile) { oSSLcl.SetTrustBundle(pcFile); }
  // TCP connection (two tries), TCP_NODELAY and the handshake; logs the TLS result.
  bool connect(const char* address, int port);

  // As CRsViaIp; GET_ERR_PRE stores the library's error code for the session (0: none).
  bool ioctl(E_CMD cmd, void* pvArg) override;
  size_t get(char* buf, size_t len) override;
  // What the library holds decrypted and what whole records on the socket give, never
  // waiting for the rest of a record (maybeget counts the socket's bytes undecrypted).
  size_t getnow(char* buf, size_t len) override;
  bool put(const char* buf, size_t len) override;
  size_t maybeget() override;
  E_IN waitin(long lMs) override;
  // Collects up to len bytes within the time-out; returns the count or kFail (see above).
  virtual size_t getit(char* buf, size_t len);

  // The bound of the connection and of writes when the time-out is 0.
  static constexpr long kZeroTimeoutBoundMs = 10000;

 private:
  long IoBoundMs() const;
  // Collects up to len bytes until dl (see getit).
  size_t collect(char* buf, size_t len, const kivchan::Deadline& dl);
  yaSSL::Client oSSLcl;
  bool fPeerGone = false;
};
