// CRs232: the serial channel ("RS"), a byte channel over one RS232Interface.
//
// get waits at most the time-out (SET_TO, ms; 0: returns at once with what has arrived) and
// returns kFail when the port fails or hung up before any byte. put waits until the line
// has sent the bytes (bounded). maybeget is the port's FIONREAD count. waitin waits on the
// port and says IN_GONE when the line hung up (a pseudo-terminal whose other side closed).
// Thread safety: one thread at a time.
#pragma once

#include "units/chan/channel.h"
#include "units/chan/serial.h"

class CRs232 : public IChannel, public RS232Interface {
 public:
  CRs232() : RS232Interface(0) {}
  ~CRs232() override = default;

  // Only when set up (else false): SET_TO stores the value (>= 0) as the read time-out;
  // GET_TO gives it back; other commands false.
  bool ioctl(E_CMD cmd, void* pvArg) override;
  bool clear() override { return true; }
  size_t get(char* buf, size_t len) override;
  bool put(const char* buf, size_t len) override;
  size_t maybeget() override { return static_cast<size_t>(PendingBytes()); }
  E_IN waitin(long lMs) override;

  // Opens port (1..256, or -1 with a device name set) and applies "<speed>,<bits>,<parity>,
  // <stops>". A channel already set up is closed first (keeping its device name). True when
  // set up; on failure the port is closed again.
  bool init(const char* pcParams, int port);
  // Closes the port when set up and clears bInit.
  void close();

  unsigned long ulTO = 0;  // the read time-out in ms
};
