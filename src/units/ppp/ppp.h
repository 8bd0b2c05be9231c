// The PPP endpoint: when the terminal channel is of type PPP, the proxy reaches the payment
// terminal through a small PPP endpoint on the serial line. The terminal dials in with
// "CLIENT" and gets "CLIENTSERVER"; LCP and IPCP are answered in a fixed way; then IPv4 runs
// over HDLC-like framing. ICMP echo requests are answered, TCP connections the terminal opens
// are relayed to real hosts (ppprelay.h), and the proxy's PPP channel (pppchan.h) is one TCP
// connection the endpoint opens to the terminal's port.
//
// One PppEndpoint works one serial port on a thread of its own. The process has one of them
// for its PPP channel, reached through the free functions at the end (standaloneProxy,
// standaloneProxyStop, connectedPpp, pppPortName); tests make their own.
//
// Lifecycle: WStatus 0 (not started) -> Start opens the port and starts the thread (1) ->
// handshake until online -> cycles while WStatus is 1 and online -> 2, the thread has ended.
// LCP termination from either side ends the cycles. A stopped endpoint is not started again:
// Start refuses while WStatus is not 0.
//
// Threads: the endpoint's thread owns ppp, the port and the relay table during its cycles.
// Other threads touch WStatus and DoEnd (Stop), LocTmPpp (the session), the PPP channels'
// queues and the request queues (under their locks). Stop joins the thread before it uses
// the port or the relay table itself. The cycle functions (waitForPppFrame and below) may
// be run by a test in its own thread instead, as long as no endpoint thread runs.
//
// The pause at the start of every receive cycle is the process-wide LocTmPpp: the session
// sets it to 1 ms while it waits for the terminal and to 50 ms once data flows. The pause
// ends early when there is work (bytes on the line or from a host, a PPP channel's bytes or
// request, a stop), so the endpoint reacts at least as fast as a poll every LocTmPpp ms;
// after a cycle that had nothing to do it waits for work up to kIdleWaitMs, which keeps an
// idle endpoint from waking a thousand times a second.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "units/base/types.h"
#include "units/chan/rs232chan.h"
#include "units/ppp/ppprelay.h"

// The pause in milliseconds at the start of every receive cycle of the endpoint (1 at
// start). Written by the session thread, read by the endpoint's thread.
extern std::atomic<int> LocTmPpp;

// The endpoint's waits, with their defaults; tests set them short.
struct tPppTimes {
  long msClear = 100;       // input discarded before the handshake
  long msLinkSettle = 300;  // after IPCP, before the first own connection is opened
  long msStopWait = 3000;   // Stop waits this long for the thread to finish by itself
  long msHost = 300;        // each try of a relayed connection, each write wait to a host
  long msUnacked = 5000;    // data the terminal leaves unacknowledged this long: reset
  long msProbe = 1000;      // the terminal's window closed this long: ask for it again
};

struct pppType {
  static constexpr int kRing = 4096;
  static constexpr int kFrame = 4096;

  std::atomic<int> online{0};  // 1 once the handshake succeeded; 0 after LCP termination
  uint32_t hostIP = 0;         // the terminal's address (host order); kept across resets
  unsigned fcs = 0;            // running frame check sequence
  int ledState = 0;            // frames decoded
  int responseCounter = 0;     // frames sent
  int firstFrame = 1;          // hunting for an opening flag
  uint32_t sum = 0;            // running Internet checksum
  struct {
    unsigned char buf[kRing + 1];  // the last byte stays 0: it ends the handshake's search
    int head;                      // next write position
    int tail;                      // next read position
    int rtail;                     // where the frame being collected begins
    int buflevel;                  // written and not yet read
    int maxbuflevel;
    bool bufferfull;
  } rx = {};
  struct {
    int len;  // frame length with the two FCS bytes
    unsigned crc;
    unsigned char buf[kFrame];
  } pkt = {};
  struct {
    int frameStartIndex;
    int frameEndIndex;
  } hdlc = {};
  struct {
    int ident;
  } ipData = {10000};
  PWorker proxy;
  bool link = false;    // IPCP complete
  int64_t linkSt = 0;   // when link became true (ms)
  unsigned char ucLcpId = 0;
  std::atomic<int> WStatus{0};  // 0 not started, 1 running, 2 the thread has finished
  std::atomic<int> DoEnd{0};    // 0 none, 1 close connections, 2 send Terminate-Request, 3 sent
};

class PppEndpoint {
 public:
  static constexpr int kIdleWaitMs = 100;

  // The endpoint works oPort, which must outlive it. The port is opened by Start.
  explicit PppEndpoint(CRs232& oPort, const tPppTimes& oTimes = tPppTimes());
  // Stops a running thread (as Stop) and joins it.
  virtual ~PppEndpoint();
  PppEndpoint(const PppEndpoint&) = delete;
  PppEndpoint& operator=(const PppEndpoint&) = delete;

  // Opens the port (number, or -1 with its device name set) with pccParam (null:
  // "115200,8,N,1") and starts the thread. False at once when WStatus is not 0; false when
  // the port does not open. Logs "[PPP] init:%d[%d]".
  bool Start(int Port, const char* pccParam);
  // Closes the relayed connections and ends PPP: with a running thread, asks it to close the
  // connections one per cycle and send the LCP Terminate-Request, and waits up to msStopWait
  // for the terminal's answer to end it. Otherwise (or when the wait ran out) the thread is
  // told to end and joined, and the connections are closed with a FIN each and the
  // Terminate-Request sent from here ("[PPP] stop:kill"). The thread is always joined.
  void Stop();
  int connectedPpp() const { return ppp.online; }

  // The pieces, in the order a cycle uses them.
  bool initializePpp(int p, const char* pccParam);
  // The thread: the handshake, then the cycles.
  void pppDo();
  // The running frame check sequence: feeds one byte; sets it to 0xFFFF, feeds size bytes
  // and returns it.
  void fcsDo(int x);
  unsigned fcsBuf(const unsigned char* buf, int size);
  void pppInitStruct();
  void clearin(int toms);
  void waitForPcConnectString();
  void pppMessageLoop();
  void pppReceiveBlock();
  int pc_getBuf();
  // One cycle: read, decode what completed, then one step of the stop sequence, or data
  // for the terminal, or an own connection request.
  void waitForPppFrame();
  // The two halves of a cycle after the read: decodes the frames completed in the ring
  // (true when nothing new had arrived: the cycle is idle), then one step of the stop
  // sequence, or data for the terminal, or an own connection request.
  bool DecodeReceived();
  void CycleSend(bool idle);
  // How many bytes the ring takes at rx.head now (0: full of unread bytes). A full ring whose
  // bytes are all read holds a frame that can never end: it is dropped to make room.
  int RingRoom();
  // got bytes were stored at rx.head.
  void RingCommit(int got);
  void processPPPFrame(int start, int end);
  void determinePacketType();
  void LCPframe();
  void IPCPframe();
  void sendPppFrame(int dlen);
  bool sendlcpendreq();

  // IPv4, ICMP and TCP (pppip.cc).
  void IPframe();
  void ICMPpacket();
  void TCPpacket() { tcpHandler(0); }
  // 0: a received segment; > 0: send that many bytes placed after a stored header; < 0: a
  // FIN (PWorker::kRecvFin), a reset (PWorker::kRecvRst) or a window probe (a bare ACK,
  // PWorker::kRecvProbe) on a stored header.
  void tcpHandler(int dataLen);
  unsigned short dataCheckSum(const unsigned char* ptr, int len, int restart);
  void IpHeaderCheckSum();
  void checkSumPseudoHeader(unsigned packetLength);
  void swapIpAddresses();
  void swapIpPorts();

  // Frames dropped for a bad FCS, a bad header or a length that does not fit what arrived.
  int DroppedFrames() const { return iDropped.load(); }

  pppType ppp;
  CRs232& pc;
  tPppTimes oTimes;

 private:
  // The IPv4 header at frame offset 4 fits what arrived: version 4, IHL >= 5, total length
  // within the frame. Returns the total length or -1.
  int CheckedIpLength();
  // Sends the own connection's SYN for the first waiting request, when the link allows.
  void OpenRequested();
  // Answers a received segment (tcpHandler(0)).
  void TcpReceived(unsigned char* ip, int L, int H, int T);
  // Finishes and sends an answer built in place (step 6 of the responder).
  void TcpAnswer(unsigned char flags, uint32_t seq, uint32_t ack, int dataLen);
  void Drop(const char* pcWhy);
  // Waits up to ms for work: input on the port or a host connection, or a wake-up.
  void WaitForWork(int ms);

  std::thread oThread;
  bool fBusy = false;  // the last cycle did something: the next one pauses LocTmPpp at most
  std::atomic<int> iDropped{0};  // read by other threads for reports
  int iResets = 0;  // pppInitStruct calls, so a cycle notices a reset under its feet
  // The escaped frame being written, sized at the first send. A thread-local buffer would
  // lie in the block the loader clears at every start of the program, PPP or not.
  std::vector<unsigned char> vFrameOut;
};

// The process's endpoint and its serial port "pc" (unopened until standaloneProxy).
PppEndpoint& pppEndpoint();
// Starts the process's endpoint on port Port (-1: the device name set by pppPortName).
// async is not used: the endpoint always runs on its own thread.
bool standaloneProxy(int Port, const char* pccParam, bool async);
// Stops the process's endpoint (PppEndpoint::Stop).
void standaloneProxyStop();
int connectedPpp();
// Sets the device path of the process's serial port for the next standaloneProxy.
void pppPortName(const unsigned char* name, int len);
