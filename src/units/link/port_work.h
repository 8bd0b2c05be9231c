// The link port engine: the lowest layer of the terminal link.
//
// A port (PortWork_tag) reads and writes bytes on a byte channel within a time period, waits
// for a prompt sequence and detects waiting input. A command layer (PortCmds_tag) on top of a
// port sends and receives byte sequences ended by entries of a terminator table. Both are
// plain structures whose operations are function-pointer members, so that a higher layer can
// replace any of them after the init function has set the defaults: PortWorkInit sets the
// generic members, PortWorkInitASIC binds the byte and time members to an IChannel,
// PortCmdsInit sets every command member.
//
// Periods are in milliseconds and measured on the clock of units/base/ticks.h (PClock ticks,
// usually 10 ms each). A period of 0 turns the limit off: a member wait then runs until the
// bytes have moved, so every user of a channel sets a period first.
//
// Ownership: a port holds no resources; the channel in poHandle belongs to the caller and must
// outlive the port's use. Command tables are not copied: they must outlive the command layer.
//
// Thread safety: a port and its command layer are used by one thread at a time. PClock and
// PCperS may be called from any thread. The byte log base oGLBase is only touched by
// LogBaseClear (the channel binding never adds to it).
#pragma once

#include <deque>

#include "units/base/ticks.h"
#include "units/base/types.h"

typedef tBool* ptBool;
typedef tTicks* ptTicks;
typedef tLen* ptLen;

typedef struct PortWork_tag tPortWork;
typedef tPortWork* ptPortWork;
typedef struct PortCmds_tag tPortCmds;
typedef tPortCmds* ptPortCmds;

// Flow detection mode of one side.
enum tFlowDetect {
  eFDoff = 0,
  eFDhard = 1,
  eFDsoft = 2,  // read side: a lone EOT read marks news (eFSnews), which ends member waits
  eFDpresent = 3,
  eFDwrite = 4,  // selects the write side in FlowDetect
  eFDread = 8,   // selects the read side in FlowDetect
  eFDberr = 16,  // FlowDetect was given no side
};
typedef tFlowDetect* ptFlowDetect;

// Flow status of one side.
enum tFlowStatus { eFSis = 0, eFSnews = 5, eFSwait = 22, eFScont = 24 };

// Flow errors, a bit set.
typedef unsigned tFlowError;
typedef tFlowError* ptFlowError;
enum : tFlowError {
  eFEnone = 0,
  eFEdcd = 1,
  eFEcts = 2,
  eFEbrk = 4,
  eFEfrm = 8,
  eFEovr = 16,
  eFEprt = 32,
  eFEerr = 60,
  eFEpnd = 64,  // input is pending
  eFErng = 128,
  eFEflwR = 256,
  eFEflwW = 512,
  eFEinp = 1024,
};

// Result of a prompt wait, a bit set.
typedef unsigned tPromptResult;
typedef tPromptResult* ptPromptResult;
enum : tPromptResult {
  ePRnone = 0,
  ePRis = 1,    // the prompt was seen
  ePRecho = 2,  // what came equals what the buffer held (the device echoed it)
};

enum tLogDescId { eLDInone = 0, eLDIin = 1, eLDIout = 2 };
struct tLogDesc {
  tByte oId;  // a tLogDescId
};

enum tProcSts { ePSDone = 0, ePSInit = 1, ePSSet = 2, ePSDisp = 4, ePSErse = 8 };
enum tProcDispMsgId { ePDMITitle = 0, ePDMIName = 1, ePDMIData = 2, ePDMINum = 3 };

struct tProcDispMsg {
  const char* pcMsg;
  char cUse;
  int iBX, iBY, iMX;  // column, row, width
};
struct tProcDisp {
  tProcSts oWorkCur, oWorkNew;
  tLen oLenMax, oLenCur, oLenIn;
  tProcDispMsg moMsg[ePDMINum];
};
// A progress display callback: the display record and the data given to ProcDispCnt.
typedef void (*procProcDisp)(tProcDisp* poPD, void* pvOther);
struct tProcDispPack {
  procProcDisp procDisp;
  void* pvOther;
  tProcDisp oPD;
};

struct tFlowBlock {
  tFlowStatus oFS;
  tFlowDetect oFD;
};

// The byte log base: a queue of byte strings. Built empty when the program starts.
typedef std::deque<tString> tLogBase;
typedef tLogBase* ptLogBase;
extern tLogBase oGLBase;

// A byte procedure: moves up to oLen bytes, returns the count moved.
typedef tLen (*procRW)(ptPortWork poSelf, ptByte poByte, tLen oLen);
typedef tLen (*procRWP)(ptPortWork poSelf, ptByte poByte, tLen oLen, ptByte poPrompt,
                        tLen oPLen, tLen oELen, ptPromptResult poPR);

struct PortWork_tag {
  ptHandle poHandle;  // the byte channel (an IChannel* with the channel binding)
  ptHandle poHLog;    // always none
  procRW Write;
  procRW WriteW;
  procRWP WriteWP;
  procRW Read;
  procRW ReadW;
  procRWP ReadWP;
  tLen (*WaitRW)(ptPortWork, ptByte, tLen, procRW);
  tLen (*WaitRWPrompt)(ptPortWork, ptByte, tLen, ptByte, tLen, tLen, ptPromptResult, procRW);
  tTicks (*TimeStart)(ptPortWork, ptTicks poReal);
  tBool (*TimeEnd)(ptPortWork, tTicks oTS, const ptTicks poWMs);
  tTicks oTimePeriod;  // ms; 0: no limit
  tTicks (*TimePeriod)(ptPortWork, ptTicks poTP);
  tBool oTimeOut;  // the last member wait ran out
  tBool (*TimeOut)(ptPortWork, ptBool poTO);
  void (*ClearIn)(ptPortWork);
  void (*ClearOut)(ptPortWork);
  tLen (*WriteLog)(ptPortWork, const tByte* poByte, tLen oLen, const tLogDesc* poLogDesc);
  tBool (*GetDataTime)(ptPortWork, tByte* moYYYYMMDDHHMMSSW);
  void (*Escape)(ptPortWork, ptByte poEsc, tLen oLen);
  void (*Reset)(ptPortWork);
  tFlowError (*FlowError)(ptPortWork, ptFlowError poFE);
  tFlowBlock oFBRead;
  tFlowBlock oFBWrite;
  tFlowDetect (*FlowDetect)(ptPortWork, ptFlowDetect poFlowDetect, tFlowDetect oFDchg);
  tProcDispPack oPDP;
  void (*ProcDispCnt)(ptPortWork, procProcDisp procDisp, void* pvOther);
  void (*Process)(ptPortWork, tLen oLen, tProcSts oPS);
  int iPreReaded;  // one byte read ahead that the next Read delivers first, or -1
  // Set by the channel binding's Read when the channel failed (a peer that closed, a channel
  // not set up), and by its Write when a write failed on a channel that has ended; ends the
  // running member wait at once instead of letting it spin out its period. Cleared by every
  // member TimeStart and by FlowError with a record.
  tBool fReadFailed;
};

// One terminator table entry: oLen bytes at poByte; no bytes or length 0 is empty.
struct tPortCmd {
  tLen oLen;
  ptByte poByte;
};
typedef tPortCmd* ptPortCmd;

// Index into a terminator table; -1 always means no entry.
typedef int tPortCmdId;
enum : tPortCmdId {
  ePCInone = -1,
  ePCIoe = 0,    // end of output: CR
  ePCIie = 1,    // end of input: CR LF
  ePCIack = 2,   // positive reply: "I/OK" CR LF
  ePCIidle = 3,  // idle reply: "I/ONLINE" CR LF
  ePCIber = 4,   // error reply: "I/ERROR"
  ePCInum = 5,
};

// The default terminator table, ePCInum entries.
extern tPortCmd moPortCmdDefs[ePCInum];

struct PortCmds_tag {
  ptPortCmd poPC;  // the terminator table
  ptPortWork poPortWork;
  tLen (*Send)(ptPortCmds, ptByte poByte, tLen oLen, tPortCmdId oPCI);
  tLen (*SendStd)(ptPortCmds, ptByte poByte, tLen oLen);
  tLen (*SendRecv)(ptPortCmds, ptByte poByte, tLen oLen, tLen oMax, tPortCmdId oPCIout,
                   tPortCmdId oPCIin);
  tLen (*SendRecvStd)(ptPortCmds, ptByte poByte, tLen oLen, tLen oMax);
  tLen (*SendRecvAck)(ptPortCmds, ptByte poByte, tLen oLen, tLen oMax, tPortCmdId oPCIout,
                      tPortCmdId oPCIin, tPortCmdId oPCIack, ptBool poAck);
  tLen (*SendRecvAckStd)(ptPortCmds, ptByte poByte, tLen oLen, tLen oMax, ptBool poAck);
  tLen (*SendCmdStd)(ptPortCmds, ptByte poPrm, tLen oLCmd, tLen oLMax, ptLen poCode);
  tLen (*SendCmdAckStd)(ptPortCmds, ptByte poPrm, tLen oLCmd, tLen oLMax, ptLen poCode);
  tLen (*Recv)(ptPortCmds, ptByte poByte, tLen oMax, tPortCmdId oPCIin, tLen oELen,
               ptPromptResult poPR);
  tLen (*RecvStd)(ptPortCmds, ptByte poByte, tLen oMax, tLen oELen, ptPromptResult poPR);
  tLen (*RecvMore)(ptPortCmds, ptByte poByte, tLen oMax, tPortCmdId oPCIidle);
  tLen (*RecvMoreStd)(ptPortCmds, ptByte poByte, tLen oMax);
  tLen (*GetNumberDec)(ptByte poByte, tLen oLen, ptBool poFind, ptByte poSign);
  tLen (*ItConsist)(ptPortCmds, ptByte poByte, tLen oLen, tPortCmdId oPCI);
  // Entries in poPC: ePCInum for the default table, else kPortCmdTableMax. Indices at or
  // above it count as no entry.
  tPortCmdId oPCNum;
};

// Entries a table other than the default one holds (the framed link's tables have 10).
constexpr tPortCmdId kPortCmdTableMax = 10;

// ---- Clock (units/base/ticks.h): PClock() ticks, PCperS() ticks per second.

// ---- Port set-up.

// Sets the generic members: poHandle, the waits (ReadW, ReadWP, WriteW, WriteWP, WaitRW,
// WaitRWPrompt), TimeOut, TimePeriod, ProcDispCnt; clears the byte and time members, the
// flags, the period and the flow blocks; no held byte. False only without poSelf.
tBool PortWorkInit(ptPortWork poSelf, ptHandle poHandle);
// The channel binding: PortWorkInit, then the byte, time, flow and device members of this
// module over the IChannel* poHandle (which may be null: reads then deliver nothing and
// writes fail). False only without poSelf.
tBool PortWorkInitASIC(ptPortWork poSelf, ptHandle poHandle);
// Stores the port and the table (moPortCmdDefs when none) and sets every command member.
// True when poPortWork is given; false (and nothing set) without poSelf.
tBool PortCmdsInit(ptPortCmds poSelf, ptPortWork poPortWork, ptPortCmd poPC);

// ---- Generic waits (set by PortWorkInit).

// Moves oLen bytes with ProcRW within the period: returns the bytes moved (fewer when the
// period ran out or the channel failed; oTimeOut then tells a time-out). Without a buffer
// moves oLen bytes one at a time through a scratch byte and returns oLen.
tLen WaitRW(ptPortWork poSelf, ptByte poByte, tLen oLen, procRW ProcRW);
// Moves single bytes with ProcRW until the oPLen-byte prompt has come, the buffer (oLen bytes,
// when given and oLen is not 0) is full, or the period ran out. The prompt is found wherever
// it ends, also when it overlaps a partial match ("AAB" inside "AAAB"). Bytes are stored in
// the buffer (prompt included); *poPR gets ePRis when the prompt was seen and ePRecho when
// every byte equalled what the buffer held (only the first oELen bytes count, all when 0).
// Returns the bytes stored (0 without a buffer). Without a prompt: WaitRW. A buffer limit
// smaller than the prompt returns 0 at once.
tLen WaitRWPrompt(ptPortWork poSelf, ptByte poByte, tLen oLen, ptByte poPrompt, tLen oPLen,
                  tLen oELen, ptPromptResult poPR, procRW ProcRW);
tLen ReadW(ptPortWork poSelf, ptByte poByte, tLen oLen);
tLen WriteW(ptPortWork poSelf, ptByte poByte, tLen oLen);
tLen ReadWP(ptPortWork poSelf, ptByte poByte, tLen oLen, ptByte poPrompt, tLen oPLen,
            tLen oELen, ptPromptResult poPR);
tLen WriteWP(ptPortWork poSelf, ptByte poByte, tLen oLen, ptByte poPrompt, tLen oPLen,
             tLen oELen, ptPromptResult poPR);
// Returns the old period (ms); sets it from *poTP when given.
tTicks TimePeriod(ptPortWork poSelf, ptTicks poTP);
// Returns the old time-out flag; sets it from *poTO when given.
tBool TimeOut(ptPortWork poSelf, ptBool poTO);
// Stores the progress callback and its data, clears the display record and calls the
// callback (when given) with it.
void ProcDispCnt(ptPortWork poSelf, procProcDisp procDisp, void* pvOther);

// ---- Channel binding (set by PortWorkInitASIC).

// Writes oLen bytes with the channel's put; oLen when it succeeded, else 0. A failed put on a
// channel that has ended (IChannel::waitin says so) sets fReadFailed.
tLen PortASICWrite(ptPortWork poSelf, ptByte poByte, tLen oLen);
// Reads up to oLen bytes: the held byte first, then what has come on the channel. Returns the
// count. Whatever time-out the channel has of its own, the read never waits inside the
// channel's get: it waits for input on the channel (IChannel::waitin) for at most 10 ms (less
// when the period is shorter; not at all when it holds a byte already), then takes only the
// bytes that are there (IChannel::getnow), so the port's period bounds every read of every
// channel. Input, or a channel that has ended, ends that wait at once. A failed read counts as
// nothing read and sets fReadFailed.
tLen PortASICRead(ptPortWork poSelf, ptByte poByte, tLen oLen);
// Waits at most oMs ms for input on the port: 1 when a read delivers bytes now (a held byte,
// or bytes on the channel), 0 when none came in time, -1 when the channel has ended (closed,
// hung up, failed, not set up) or there is none: a read would fail at once.
int PortASICWaitIn(ptPortWork poSelf, tTicks oMs);
// Discards what it is given; 0.
tLen PortASICWriteLog(ptPortWork poSelf, const tByte* poByte, tLen oLen,
                      const tLogDesc* poLogDesc);
// With poReal: stores PClock() there and returns it. Without: a member wait starts (the
// time-out flag is cleared) and PClock() is returned; with a period of 0 returns 0.
tTicks PortASICTimeStart(ptPortWork poSelf, ptTicks poReal);
// The end test of a wait begun at oTS: *poWMs ms (explicit) or the period (member wait). An
// explicit wait of 0 is over at once; a member wait of 0 returns the flag unchanged. A member
// wait that is over sets the time-out flag; it is also over when the read side has news or
// the channel failed. Returns the flag (member) or the test's result (explicit).
tBool PortASICTimeEnd(ptPortWork poSelf, tTicks oTS, const ptTicks poWMs);
// Drains the input: reads while bytes are waiting; after a pause of 100 ms without bytes it
// looks once more and ends when none came. Bounded: it stops after the port's period (1 s
// when that is 0) even while bytes keep coming.
void PortASICClearIn(ptPortWork poSelf);
// Waits until no input is pending (FlowError without eFEpnd), at most the port's period (1 s
// when that is 0).
void PortASICClearOut(ptPortWork poSelf);
// Writes the escape sequence (default "+++") one byte every 100 ms, then drains the input.
void PortASICEscape(ptPortWork poSelf, ptByte poEsc, tLen oLen);
// Do nothing.
void PortASICReset(ptPortWork poSelf);
void PortASICProcess(ptPortWork poSelf, tLen oLen, tProcSts oPS);
void ProcessDisp(ptPortWork poSelf, tProcSts oPS, tProcDisp* poPD, tProcDispMsgId oPDMI);
// No device clock: false.
tBool PortASICGetDataTime(ptPortWork poSelf, tByte* moYYYYMMDDHHMMSSW);
// With a record (not read or written): clears both flow statuses, returns eFEnone. Without:
// eFEpnd | eFEflwR (0x140) when the channel reports waiting input, else eFEnone.
tFlowError PortASICFlowError(ptPortWork poSelf, ptFlowError poFE);
// oFDchg picks the side (eFDwrite or eFDread; other values: eFDberr). With poFlowDetect sets
// that side's mode and returns the old one; without returns eFDpresent for eFDoff, eFDhard
// and eFDsoft, else the mode.
tFlowDetect PortASICFlowDetect(ptPortWork poSelf, ptFlowDetect poFlowDetect,
                               tFlowDetect oFDchg);
// Empties the log base (when given and not empty) and passes poMChar, when given, to the
// channel binding's WriteLog (which discards it).
void LogBaseClear(const char* poMChar, ptLogBase poLogBase);

// ---- Command layer (set by PortCmdsInit).

// Writes oLen bytes, then the entry oPCI (none: -1 or empty). Returns oLen + the entry's
// length when everything went out within the period, else 0.
tLen PortCmdSend(ptPortCmds poSelf, ptByte poByte, tLen oLen, tPortCmdId oPCI);
// Reads at most oMax bytes into poByte until the entry oPCIin has come (none: a plain read of
// oMax bytes). Returns the bytes read (entry included), 0 when the period ran out.
tLen PortCmdRecv(ptPortCmds poSelf, ptByte poByte, tLen oMax, tPortCmdId oPCIin, tLen oELen,
                 ptPromptResult poPR);
// Send, then Recv into the same buffer; an answer that only echoes the command is read past.
// Returns the answer's length when the entry oPCIin was seen, else 0.
tLen PortCmdSendRecv(ptPortCmds poSelf, ptByte poByte, tLen oLen, tLen oMax,
                     tPortCmdId oPCIout, tPortCmdId oPCIin);
// SendRecv; *poAck tells whether the answer begins with oPCIack (with -1: nothing came).
tLen PortCmdSendRecvAck(ptPortCmds poSelf, ptByte poByte, tLen oLen, tLen oMax,
                        tPortCmdId oPCIout, tPortCmdId oPCIin, tPortCmdId oPCIack,
                        ptBool poAck);
// A command and its answer; *poCode gets the answer's first decimal number when it has one.
// Returns the answer's length, 0 without a command, an answer or for an error reply.
tLen PortCmdSendCmdStd(ptPortCmds poSelf, ptByte poPrm, tLen oLCmd, tLen oLMax, ptLen poCode);
// As SendCmdStd after a positive reply to the command; 0 without one.
tLen PortCmdSendCmdAckStd(ptPortCmds poSelf, ptByte poPrm, tLen oLCmd, tLen oLMax,
                          ptLen poCode);
// Reads until the received bytes end with the entry oPCIidle; returns them without it, 0
// when it never came. Without an entry: the bytes received until the buffer is full or a
// period passes without bytes.
tLen PortCmdRecvMore(ptPortCmds poSelf, ptByte poByte, tLen oMax, tPortCmdId oPCIidle);
tLen PortCmdSendStd(ptPortCmds poSelf, ptByte poByte, tLen oLen);
tLen PortCmdRecvStd(ptPortCmds poSelf, ptByte poByte, tLen oMax, tLen oELen,
                    ptPromptResult poPR);
tLen PortCmdSendRecvStd(ptPortCmds poSelf, ptByte poByte, tLen oLen, tLen oMax);
tLen PortCmdSendRecvAckStd(ptPortCmds poSelf, ptByte poByte, tLen oLen, tLen oMax,
                           ptBool poAck);
tLen PortCmdRecvMoreStd(ptPortCmds poSelf, ptByte poByte, tLen oMax);
// The first decimal number in the oLen bytes (GetNumbers in base 10).
tLen PortCmdGetNumberDec(ptByte poByte, tLen oLen, ptBool poFind, ptByte poSign);
// The entry's length when the oLen bytes begin with the entry oPCI; else 0.
tLen PortCmdItConsist(ptPortCmds poSelf, ptByte poByte, tLen oLen, tPortCmdId oPCI);

// The entry oPCI of the command layer's table, or null for none (-1, out of the table, or
// empty).
const tPortCmd* PortCmdEntry(const tPortCmds* poSelf, tPortCmdId oPCI);
