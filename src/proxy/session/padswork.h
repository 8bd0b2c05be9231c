// The terminal work layer: drives the terminal port of a session on the EFTP link binding.
//
// It sets the port up on the terminal channel, gives every step of the link its time limit,
// sends a request (ENQ, frame, EOT) and waits for and receives the terminal's answer. On the
// way it relays the terminal's holds "55" to the cash desk, confirms results "60" with "61"
// when the port says so, and carries the terminal service stream: DUZed blocks travel in "70"
// messages between the terminal and the DUZed thread through the block buffers of the
// session's fork stream: pipeRW2 (terminal requests, written here) and pipeRW1 (answers, read
// here).
//
// Waits: every wait of this layer is bounded by the period of its time class; the answer
// wait additionally ends when the session's poll asks for it (the session's overall bound).
// The periods come from the session's waits (tPadsSession::oWaits): service blocks are paced
// msForkPace apart, and a block whose ENQ collides with the terminal's own traffic waits
// msForkCollision (times, whatever the tick rate of the clock). A block sent within the last
// 5 s of a wait sends a hold to the cash desk first and restarts the wait.
//
// Ownership: the port, the pads data, its trees and its fork stream belong to the caller.
// Threads: a port and its fork stream are used by the session thread only, except the fork
// stream's pipeRW1 and pipeRW2, which are shared with the DUZed thread; each PipeData call
// holds the buffer's own lock.
#pragma once

#include <deque>

#include "log/slogger.h"
#include "units/eftp/body.h"
#include "proxy/link/eftp_link.h"
#include "proxy/session/waits.h"
#include "units/base/types.h"
#include "units/proc/pipedata.h"
#include "units/proc/pipes.h"

// Time classes of the link steps.
enum tPadsWorkTimeType : int {
  ePWTTnone = 0,
  ePWTT00 = 1,
  ePWTT10 = 2,    // the terminal's answer, short (10 s)
  ePWTT30 = 3,    // the terminal's answer, long (30 s)
  ePWTTena = 4,   // ENQ and its ACK
  ePWTTdta = 5,   // the first frame of a message
  ePWTTdtal = 6,  // a further frame
  ePWTThttp = 7,  // the HTTP host
  ePWTTeot = 8,   // the EOT
  ePWTT03 = 9,
};

// Device types of PadsWorkInit.
typedef int tDevType;
enum : tDevType { ePWDeftp = 1 };

// Room of one service block waiting for the terminal.
constexpr tLen kPadsForkBlockMax = kMsgBufLen;
// The longest service block a "70" message can carry: the header's length field cannot
// tell longer data from a text length.
constexpr tLen kPadsForkMsgMax = kEFTPMaxData;

// The terminal service stream of a session. It owns the block buffers that the DUZed device
// reads and writes: the session hands them to the device before starting it and stops the
// device before the stream goes.
struct tPadsFork {
  UnnamedPipes oUPWork;             // the DUZed device's pipe pair: only its readiness is used
  tByte mbTemp[kPadsForkBlockMax];  // one service block waiting to go to the terminal
  tLen lMsg = 0;                    // its length; 0 when none waits
  tString oTId;                     // the terminal id of the "55" and "70" messages
  // Error answers owed to the terminal (a service block that could not be carried); they go
  // out before the next block of pipeRW1.
  std::deque<tString> oRefused;
  PipeData pipeRW1;  // DUZed thread -> session: answers for the terminal
  PipeData pipeRW2;  // session -> DUZed thread: requests of the terminal
};

// The answer put in place of a block that cannot be carried ("XEVNTN", code, ";", text).
extern const char kPadsRefusedRequest[];  // a terminal request that does not fit pipeRW2
extern const char kPadsRefusedAnswer[];   // an answer too long for a "70" message

// A call of the session with (pv, record): the poll of the answer wait (0: go on waiting;
// anything else gives the wait up) or the hold and break handler (its result is not used).
typedef int (*tPadsPollFn)(void* pv, tPadsData* poPD);

// What an answer wait takes from its session.
struct tPadsSession {
  tSessionWaits oWaits;          // the terminal's answer periods and the service stream's pauses
  tPadsPollFn fnPoll = nullptr;  // called on every pass of the wait; none: never gives up
  // The hold and break handler: gets every hold "55" for the cash desk (the terminal's own,
  // and one before a late service block). None: holds are dropped.
  tPadsPollFn fnHold = nullptr;
  void* pv = nullptr;  // handed to both
  // Opened on the global logger once a message of the terminal begins to come in (input
  // seen, before its ENQ is answered): no log line waits from there on (see
  // SLogger::NoWaitSpan). Closed again once a hold or a service block has been handed on,
  // and when no message came; left open with a message returned, for the caller to close
  // once it has handed it on. None: no span.
  SLogger::NoWaitSpan* poAnswerSpan = nullptr;
};

// For device type ePWDeftp sets the port up on the channel poHandle (an IChannel*), framed
// (fLow) or bare; true when ready. Any other type: false.
tBool PadsWorkInit(tDevType oDev, ptPortSEtx poSelf, ptHandle poHandle, tBool fLow);
// The port's set-up procedure: binds the port to the channel and the command layer to the
// table, and installs PortConTimeEndKB. True when both bindings succeeded.
tBool SEtxLocalSet(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC);
// The port's TimeEnd: forwards to the channel binding's.
tBool PortConTimeEndKB(ptPortWork poSelf, tTicks oTS, ptTicks poWMs);

// The period of class oTT in milliseconds (3000 for unknown classes; ePWTT10 and ePWTT30 as
// oWaits gives them); with a port also sets the port's period. ePWTTdta and ePWTTdtal are
// longer on a port that uses ACK.
tTicks PadsWorkSetTO(ptPortSEtx poSelf, tPadsWorkTimeType oTT,
                     const tSessionWaits& oWaits = tSessionWaits());

// ENQ until ACK, iTries + 1 times at most, each within the period of oTT. With fOne the
// first byte must be the ACK. Returns the bytes read up to the ACK; 0 when none came.
tLen PadsWorkSendENQ(ptPortSEtx poSelf, tPadsWorkTimeType oTT, tBool fOne, int iTries);

// Sends the message of poPD (work id oPWI, built from poSTin): ENQ (framed port, unless
// fEnqSended), the frame with three sends at most, EOT. True when the frame was
// acknowledged (bare: written). oTT, fn and pv are not used.
tBool PadsWorkSend(ptPortSEtx poSelf, tPadsData* poPD, tPadsWorkTimeType oTT, tPadsPollFn fn,
                   void* pv);

// Waits up to the period of oTT for a message of the terminal and receives it into poPD
// (poSTout; oPWI its work id with variant). Holds "55" go to oSes.fnHold and restart the
// wait; "70" blocks go to the fork stream's pipeRW2 (when poPD->poPF is given and ready) and
// keep it; service blocks of its pipeRW1 are sent in "70" messages meanwhile; a "60" is
// confirmed with "61" when the port's fAck60 is set. oSes.fnPoll is called on every pass.
// oSes.poAnswerSpan is open from a message's ENQ on, and stays open when one is returned.
// True: a message other than "55" and "70" is in poPD (it may have failed to parse: the work
// id from its header is kept). False: nothing came within the period, no ENQ after input
// began, the frame did not come after three tries, its EOT was wrong, the poll gave up, or
// the channel ended (the terminal closed the connection or hung up; noticed at once).
tBool PadsWorkRecv(ptPortSEtx poSelf, tPadsData* poPD, tPadsWorkTimeType oTT,
                   const tPadsSession& oSes);

// Puts the message of lLen bytes at pbSrc into the port buffer where a frame holds it.
// Returns the frame length (lLen + markers + check byte), 0 when it does not fit.
tLen PadsCmdPaste(ptPortSEtx poSelf, const tByte* pbSrc, tLen lLen);
// Copies the message out of a frame of lLen bytes that MakeCmd built (markers dropped) into
// pbDst (lMax bytes, cleared first). Returns its length; 0 when the frame holds nothing or
// the message is longer than lMax.
tLen PadsCmdCopy(ptPortSEtx poSelf, ptByte pbDst, tLen lMax, tLen lLen);

// Writes the port byte log base as log lines (level 300) when the logger's level is at most
// 150, then empties it. pcText is passed on to LogBaseClear.
void PadsWorkPopLog(char* pcText);
// One entry of the byte log base as a log line: the link's control bytes by name ("{ENQ}"),
// any other control byte (below 0x20, and 0x7F) as "{x" two hex digits "}", every other byte
// as it is (national texts stay readable).
tString PadsWorkLogLine(const tString& oEntry);

// Lowers the time-out of a terminal connection request ("XCOMMC" block: the text between its
// first and second ";") to "29000" when it is longer than 5 characters or is 5 characters
// not below "29000". Other blocks stay as they are.
void PadsCapChannelRequest(tString& oBlock);
