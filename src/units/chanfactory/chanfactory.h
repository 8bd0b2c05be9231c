// The channel factory: makes, sets up and destroys the byte channels of every type from their
// configuration record (units/chan/channel.h), PPP channels over the process's PPP endpoint
// (units/ppp) included.
//
// Use: ChanellCreate, ChanellInit (false: the channel is unusable; destroy it), any number of
// get/put/maybeget/remove/ioctl, ChanellDestroy. The caller owns the channel through the
// IChannel* that ChanellCreate stored.
//
// Thread safety: the factory functions keep no state and may run on several threads at once,
// each on its own channels and records. ChanellInitRS232 reads and writes the port memory
// files of the working directory, so port detection runs on one thread at a time (it runs
// only for the terminal channel).
#pragma once

#include "units/chan/channel.h"

// Destroys any channel in *ppoChannel, then creates the class for oCC.oCT and stores it.
// True when a channel was created; false (and *ppoChannel null) for eCTnone or any other
// value, or a null ppoChannel.
bool ChanellCreate(IChannel** ppoChannel, tChanellCfg& oCC);

// Sets the channel up from the record; poCK (may be null) names TLS files. The time-out is
// TO as whole decimal text (else 0); for "IPS" it is iSSLto instead. Meaning of the time-out:
// IP every socket wait (0: no limit, except the connection's, bounded by oCC.lConnectBoundMs,
// else CTcpSocket::kConnectBoundMs; both tries of a connection together stay within the
// time-out); IPS every TLS wait (0: reads return at once, the connection itself is bounded
// by 10000 ms); RS the total wait of each get (0: at once);
// PPP the wait for the terminal to accept the connection to its port iPPort (0: 5000 ms).
// False when poChannel is null, the type is not set up here, or any step fails; a half set-up
// channel is left for the caller to destroy. A TCP, TLS or PPP channel that cannot be set up
// logs why (level 300): the address, the port and the reason (ChanellFailText).
bool ChanellInit(IChannel* poChannel, tChanellCfg& oCC, tChanellKey* poCK);
// Why the set-up of a TCP or TLS channel failed, as ChanellInit logs it: "no connection to
// <host>:<port>: <reason>" (the system's text: "Connection refused", "No route to host" ...;
// "timed out, no answer within <ms> ms"; "the host name does not resolve"), "no TLS session
// with <host>:<port>: ..." when the connection stood and the TLS layer refused it, or what
// is wrong with the address. Empty for other types. Call right after the failed ChanellInit.
tString ChanellFailText(IChannel* poChannel, const tChanellCfg& oCC);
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
// first that answers is written back into "./proxyrsp.cfg". Either file is read only when it
// is a regular file: anything else in its place (a FIFO, a directory) is not waited for, the
// log names it, and it counts as missing (a refused port memory is not written either).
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
