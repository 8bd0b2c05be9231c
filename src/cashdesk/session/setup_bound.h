// How long a proxy may take, from its start, before it says "HELLO".
//
// The proxy says "HELLO" once its terminal channel is set up (or has failed to be), and each
// channel bounds its set-up by its own configured waits. So a proxy that has said nothing
// for longer than those waits allow, plus a margin for its own start, will never say it: the
// session ends it then. Until then a slow set-up (a TLS or PPP terminal, a connect with a
// long TO) is waited for however many HELLO waits it takes.
//
// The channel is the proxy's [PROXY] section: <home>veltamgl.cfg with the terminal's own
// <home><terminal id without leading zeros>.cfg loaded over it, as the proxy reads them. Its
// set-up takes at most:
//   IP    TO, or the TCP connect bound when TO is 0 (both tries of the connect share it);
//   IPS   twice SSLTO (default 10000, 0: 10000): the connect's two tries share it, then the
//         handshake has it again;
//   RS    nothing, unless DETECT is set: then a probe (DETECT ms, negative: 300, and the
//         bounds of its two one-byte writes) of the port and of each candidate port listed in
//         ./proxyrsd.cfg (one non-zero byte each, in the working directory the proxy shares
//         with the cash desk);
//   PPP   TO, or 5000 when TO is 0 (the terminal accepting the connection to its port);
//   NULL, or anything else: nothing (the proxy does not wait, or does not start).
// TO is read as the channels read it: a whole decimal number, anything else 0.
//
// No state; any thread.
#pragma once

#include <cstddef>

#include "units/base/types.h"
#include "units/ini/ini.h"

struct tSetUpWaits {
  tTicks ulConnectMs = 20000;  // the TCP connect bound when TO is 0, as the proxy has it
  tTicks ulMarginMs = 10000;   // the proxy's own start: loading, its store, name lookup
};

// The bound for the channel [PROXY] of oCfg, lCandidates being the number of candidate ports
// a serial port detection would probe besides the configured one.
tTicks ProxySetUpBoundMs(const CSimpleIniA& oCfg, size_t lCandidates, const tSetUpWaits& oWaits);

// The bound for a proxy of the home oHome (ending in "/") started for the terminal id oTid,
// from the files it reads. Files that do not load count as empty, as for the proxy; one that
// is not a regular file (a FIFO, a directory) is not waited for, and the log names it.
tTicks ProxySetUpBoundMs(const tString& oHome, const tString& oTid, const tSetUpWaits& oWaits);
