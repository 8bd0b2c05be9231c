// CRsViaIp: the TCP channel ("IP"), a byte channel over one CTcpSocket.
//
// get waits for bytes at most the time-out (SET_TO, milliseconds; 0: no limit) and returns
// what one receive delivers; a peer that closed makes get return kFail at once and leaves the
// socket CLOSED. put writes everything, each wait bounded by the time-out, without SIGPIPE.
// maybeget is the byte count waiting on the socket; getnow takes what waits with one
// receive. waitin waits on the socket itself and says IN_GONE as soon as the peer has closed
// or reset the connection.
// Thread safety: one thread at a time.
#pragma once

#include "units/chan/channel.h"
#include "units/chan/csocket.h"

class CRsViaIp : public IChannel, public CTcpSocket {
 public:
  CRsViaIp() = default;
  ~CRsViaIp() override = default;

  // SET_TO and GET_TO in milliseconds (any value >= 0; negatives are refused); GET_ERR_NET:
  // the socket's Err; GET_ERR_PRE: false.
  bool ioctl(E_CMD cmd, void* pvArg) override;
  bool clear() override { return true; }
  size_t get(char* buf, size_t len) override;
  size_t getnow(char* buf, size_t len) override;
  bool put(const char* buf, size_t len) override;
  size_t maybeget() override { return ready_for_read(); }
  E_IN waitin(long lMs) override;

  // Connects without blocking (two tries, bounded by the time-out and sharing it as eWait
  // says), sets TCP_NODELAY; closes again on failure. The result becomes bInit.
  bool init(const char* _ip, int _port, ConnectWait eWait = ConnectWait::kShared);
  // Closes the connection when set up.
  void shutdown();

 protected:
  long TimeoutWordMs() const;
};
