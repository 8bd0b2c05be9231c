// The long waits of a cash-desk session, in milliseconds.
//
// A value, handed down from the program (VeltaMMain) to the session device and from there to
// the terminal work layer, as the library's tVeltaSOptions are. Each wait has the value the
// system is specified with; kiv_vm never changes them. Its test variant (built with the tests,
// never installed) passes shorter ones read from KIV_TEST_WAITS (units/base/test_waits.h), so
// that tests never sit out a 10, 30 or 60 s wait.
//
// The bound of the whole session (msSession) ends it at the step it has reached, with "#1":
// in the wait for a request of the cash desk it answers "5X" I8 (no request came), as when
// the request wait itself runs out; anywhere else (between steps, or while the terminal's
// answer is awaited) it answers "5X" I6 (no answer came from the terminal).
#pragma once

#include "units/base/types.h"

struct tSessionWaits {
  tTicks msRequest = 60000;  // a request from the cash desk (I8 when none comes)
  tTicks msTerm10 = 10000;   // the terminal's answer, short class
  tTicks msTerm30 = 30000;   // the terminal's answer, long class
  // The whole session, from the start of the loop: holds of the terminal restart its
  // answer wait, so without this bound a terminal (or a device) that only ever holds would
  // keep the cash desk waiting for good. Long enough for a slow end of day.
  tTicks msSession = 1800000;
  // The terminal service stream ("70" messages while the answer is awaited): the pause
  // after a block went to the terminal, and the longer one after its ENQ collided with the
  // terminal's own traffic (the block then waits). Times, not clock ticks: 2 s and 20 s
  // whatever the tick rate of the clock, the pace a terminal may rely on.
  tTicks msForkPace = 2000;
  tTicks msForkCollision = 20000;
  // The authorisation host's answer as a whole when its channel has no time-out of its own,
  // and the update exchange: as a whole, and the longest silence of the update server.
  tTicks msHost = 30000;
  tTicks msUpdate = 900000;
  tTicks msUpdateStall = 60000;
  // A TCP connection of the terminal's and the authorisation host's channels when their
  // time-out is 0; 0: the channels' own bound (CTcpSocket::kConnectBoundMs).
  tTicks msConnect = 0;
};
