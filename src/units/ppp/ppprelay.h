// The relay table of the PPP endpoint: up to 10 TCP connections running over the PPP link.
//
// A relayed connection is one the terminal opened to some host: the relay opens a real TCP
// connection to the same address and port and moves the bytes both ways. An own connection
// is one the proxy's PPP channel (IpViaPpp) asked for: its bytes go to and from the channel's
// queues. The segments themselves are read and built by the endpoint (ppp.h); a slot keeps
// the connection's stored header and its sequence numbers.
//
// Sequence numbers of a slot: oSeq is the endpoint's own count of what it sent to the
// terminal (only sending moves it; acknowledgements never move it back), oUna the highest
// of it the terminal has acknowledged, oAck the next sequence number expected from the
// terminal (it moves only with data taken in order). oWndEnd is the right edge of the
// terminal's receive window (its acknowledgement plus the window it advertised with it):
// nothing is sent past it, since what the terminal drops is never sent again. While the
// window stays closed the terminal is asked for it again now and then (a probe: an ACK
// one before oUna, which a TCP answers with its current window).
//
// Thread safety: used by the endpoint's thread only (and by the stop after that thread has
// ended). toOpening is taken under IpViaPpp::OpenLock().
#pragma once

#include <cstdint>

#include "units/chan/channel.h"
#include "units/ppp/pppchan.h"

typedef uint32_t tPAddr;   // IPv4 address as it stands in a header (network byte order)
typedef unsigned short tPPort;
typedef uint32_t tPId;     // TCP sequence number
typedef unsigned char tPHead[44];  // PPP, IPv4 and TCP header of a frame

struct PPoint {
  tPAddr oAddr = 0;
  tPPort oPort = 0;
  bool operator==(const PPoint& o) const { return oAddr == o.oAddr && oPort == o.oPort; }
};
typedef PPoint tPPoint;
typedef PPoint* ptPPoint;

// Opens the outgoing connection of a relayed slot: dotted address, port, the wait of each
// step in ms. Returns the connected channel (owned by the caller) or nullptr.
typedef IChannel* (*tPDial)(const char* pcAddr, int iPort, long lWaitMs);
// The default: a TCP channel; two tries, each waiting up to lWaitMs for the host.
IChannel* PDialTcp(const char* pcAddr, int iPort, long lWaitMs);

struct PSlot {
  PSlot();
  ~PSlot();
  PSlot(const PSlot&) = delete;
  PSlot& operator=(const PSlot&) = delete;

  // Not in use, no channels, numbers 0 (stored header and key kept).
  void init();
  // Closes and deletes the outgoing channel (the PPP channel is its owner's), then init.
  void close();
  // Opens the outgoing channel to the key through pfDial; on failure close, false.
  bool connect(tPDial pfDial, long lWaitMs);
  // Own connection: to the PPP channel's input; relayed: written to the host. False when
  // neither or the write failed.
  bool send(const char* data, int len);
  // At most iMax (at most 1400) bytes for the terminal: from the host (its waiting count
  // first: 0 or less is returned as it is; -1 also when the read fails) or from the PPP
  // channel's output.
  int recv(char* data, int iMax = 1400);
  // A relayed connection whose host has closed and left nothing to read.
  bool maybeclosed();
  // Closes the host's connection with a reset (it learns the connection broke rather than
  // ended), tells the PPP channel of an own connection it has ended, then close.
  void reset();
  // Synchronised: numbers taken from the terminal's first answer; data moves only then.
  bool synced() const { return fSync; }
  // How many bytes the terminal's window takes now (0 to 1400; 1400 while it is unknown).
  int room() const;

  bool fProc = false;
  tPHead oHead = {};
  IChannel* poChDst = nullptr;  // owned
  IPpp* poChInternal = nullptr;  // not owned
  int iFd = -1;                  // the outgoing connection's socket, for the idle wait
  tPPoint oSrc;
  tPPoint oDst;  // the key: destination of the terminal's segments
  tPId oSeq = 0;
  tPId oAck = 0;
  tPId oUna = 0;
  int64_t llUnackSince = 0;  // when data went out while everything before was acknowledged
  bool fSync = false;        // numbers taken (a sequence number of 0 is a valid one)
  tPId oWndEnd = 0;          // the terminal's window ends before this sequence number
  bool fWnd = false;         // oWndEnd is known
  int64_t llWndAt = 0;       // when the window was last heard of (or asked for)
};
typedef PSlot tPSlot;
typedef PSlot* ptPSlot;

struct PPacket {
  static constexpr int kSlots = 10;
  // empty: a free slot, none when the key is already in use or all are; otherwise the slot in
  // use with the key.
  ptPSlot find(const tPPoint& dst, bool empty);
  PSlot Slot[kSlots];
  int iSize = kSlots;
};

class PWorker {
 public:
  static constexpr int kMaxData = 1400;  // bytes moved per cycle and direction
  static constexpr int kRecvFin = -1;    // recv: send a FIN on the prepared header
  static constexpr int kRecvRst = -2;    // recv: send a reset on the prepared header
  static constexpr int kRecvProbe = -3;  // recv: send a window probe on the prepared header

  PWorker() = default;
  ~PWorker();
  PWorker(const PWorker&) = delete;
  PWorker& operator=(const PWorker&) = delete;

  // The SYN of an own connection to addr (host order):port into poHead (frame of 46 bytes,
  // checksums left to the caller). False, untouched, when no slot is free for the key.
  bool openreq(tPAddr addr, tPPort port, unsigned char* poHead);
  // Takes a slot for (addr, port): proxy true opens a relayed connection to it; proxy false
  // binds the PPP channel waiting in toOpening for the frame's source address and port.
  // The first 44 bytes of the frame become the stored header.
  bool connect(tPAddr addr, tPPort port, const unsigned char* poHead, bool proxy);
  // The slot in use for the key. A slot not yet synchronised takes both numbers from a
  // segment without data; afterwards a segment is in order when it starts at oAck, and then
  // oAck moves to its end (oAck_in). oSeq is never taken from the terminal's numbers: its
  // acknowledgement only moves oUna forward. skip: the segment was not taken.
  ptPSlot sync(tPAddr addr, tPPort port, tPId oSeq, tPId oAck, int len, bool& skip);
  // The window the terminal advertised with its acknowledgement oAckIn (after sync): taken
  // unless the acknowledgement is older than the slot's oUna or beyond what was sent.
  void window(ptPSlot poSlot, tPId oAckIn, unsigned uWnd);
  bool disconnect(tPAddr addr, tPPort port);
  // The connection is broken (the terminal reset it, or the relay lost data of it): the slot
  // is freed and the host's connection reset (PSlot::reset). True when there was one.
  bool reset(tPAddr addr, tPPort port);
  bool send(ptPSlot poSlot, const char* data, int len, const ptPPoint poPPoint);
  bool send(tPAddr addr, tPPort port, const char* data, int len);
  // Data for the terminal from the first synchronised slot that has some and room for it in
  // the terminal's window, into data + 44, with the slot's header (sequence oSeq,
  // acknowledgement oAck, as the terminal would have sent them) in front. Returns the byte
  // count, kRecvFin (the host closed while the terminal was idle; the slot is closed),
  // kRecvRst (the terminal left data unacknowledged too long; the header carries oUna, the
  // sequence number the terminal expects, and the slot is reset), kRecvProbe (the window has
  // been closed for lProbeMs; the header carries oUna - 1), or 0.
  int recv(char* data, int len, bool idle);
  // Stop sequence: the first slot in use is closed and its header prepared for a FIN (-1);
  // 0 when none is left.
  int close(char* data);

  PPacket Packet;
  tPDial pfDial = PDialTcp;
  long lWaitMs = 300;      // each connection try and each write wait to a host
  long lUnackedMs = 5000;  // data unacknowledged this long resets the connection
  long lProbeMs = 1000;    // a window closed this long is asked for again

 private:
  void PrepareHeader(ptPSlot poSlot, char* data);
};

void dbginfo(const char* pccMsg, ptPPoint poPt, ptPSlot poSlot, bool ok, int len);
