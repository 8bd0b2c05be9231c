// The framed link: whole frames over a port of the port engine (units/link/port_work.h).
//
// A frame is a start marker, the message, an end marker and a check byte. Each frame sent is
// answered with ACK or NAK and sent again after a NAK (oMaxSend sends at most); each frame
// received is answered the same way (oMaxRecv receptions at most); an exchange is closed by
// EOT. PortSEtx_tag holds the frame buffers, the format's counts and flags, a port, a command
// layer over the frame table, and the operations as function-pointer members. The defaults of
// this module give a classic STX/ETX frame with an XOR check byte over the message and the
// end marker; a message layer replaces the members it needs after PortSEtxInit (the EFTP
// binding in proxy/link/eftp_link.h sets DLE STX / DLE ETX markers, its own check byte, frame
// reader and end handling, and the EFTP builder and parser).
//
// Buffers: pbCmd holds one frame at a time (a frame built until it is sent, a frame received
// until it is parsed); lCmdMax (16384) bounds every frame, and no operation writes past it.
// ClearCmd clears it after every exchange, keeping a copy of a frame sent in pbCmdSave.
//
// Ownership: the object lives in its owner, holds no resources and does not own the channel
// its port is bound to. Thread safety: one thread at a time.
#pragma once

#include "units/link/port_work.h"

typedef int tSEtxInt;

// Index into the frame table; -1 means no entry. Indices 0, 1 and 3 have no name.
typedef int tSEtxCmdId;
typedef tSEtxCmdId* ptSEtxCmdId;
enum : tSEtxCmdId {
  ePCISEack = 2,   // ACK
  ePCISEnack = 4,  // NAK
  ePCISEstx = 5,   // start marker
  ePCISEetx = 6,   // end marker
  ePCISEeot = 7,   // EOT
  ePCISEsi = 8,    // SI, start marker of the SI/SO frame
  ePCISEso = 9,    // SO, its end marker
  ePCISEnum = 10,
};

constexpr tLen kSEtxCmdMax = kMsgBufLen;

typedef struct PortSEtx_tag tPortSEtx;
typedef tPortSEtx* ptPortSEtx;

// Binds oPortWork to the channel and oPortCmds to the table; true when both are set up.
typedef tBool (*procSELSet)(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC);
// A parser without the marker out-parameter (ParsCmdOnly).
typedef tBool (*procParsCmdOnly)(ptPortSEtx poSelf, void* poSEWCD, tLen lLen);

// A copy target for a parsed command (ParsCmdCpy).
struct tSEWDPtr {
  void* pvMem;  // buffer
  tLen lMax;    // its size
  tLen lNeed;   // bytes the command has
  tLen lReal;   // bytes copied
};
typedef tSEWDPtr* ptSEWDPtr;

// The default frame table: ePCISEnum entries (STX 0x02, ETX 0x03, ACK, NAK, EOT, SI, SO).
extern tPortCmd moSEtxCmdDefs[ePCISEnum];

struct PortSEtx_tag {
  tByte mbCmd[kSEtxCmdMax];      // the frame being built, sent or received
  tByte mbCmdSave[kSEtxCmdMax];  // a copy of the last frame sent
  ptByte pbCmd;                  // mbCmd
  ptByte pbCmdSave;              // mbCmdSave
  tLen lCmdMax;                  // size of the buffers
  tLen lCmdSign;                 // bytes of the check byte: 1, or 0 for none
  tLen lCmdBeg;                  // length of the start marker
  tLen lCmdEnd;                  // length of the end marker
  tPortCmdId oPCISEAdd;          // entry written after every frame, -1 for none
  tSEtxInt oType;                // frame type, 0 (set, never read)
  tSEtxInt oMaxSend;             // sends of one frame at most
  tSEtxInt oMaxRecv;             // receptions of one frame at most
  tBool fUseAK;                  // frames are answered with ACK or NAK
  tBool fEnqSended;              // an ENQ for the next frame was already sent
  tBool fDirtyAK;                // other bytes may come before the ACK or NAK of a frame sent
  tBool fAck60;                  // a "60" answer is confirmed with "61"
  tPortWork oPortWork;           // the byte port
  tPortCmds oPortCmds;           // the command layer over oPortWork with the frame table

  // The bytes of entry oPPCI and (when poLen is given) its length; none for -1, an index
  // above 9 or an empty entry (then *poLen is left as it was).
  ptByte (*GetCmd)(ptPortSEtx, tSEtxCmdId oPPCI, ptLen poLen);
  // Appends (fSet) or checks the check byte of the frame of *plLen bytes in pbCmd (lMax bytes)
  // whose checked part starts at lOfs. True on success.
  tBool (*SecureDat)(ptPortSEtx, ptByte pbCmd, ptLen plLen, tLen lMax, tBool fSet, tLen lOfs);
  // Builds (MakeCmd), sends (SendCmd) and, when no answer is in hand, receives (WorkAck).
  tBool (*WorkCmd)(ptPortSEtx, void* poSEWCD);
  // The message builder: writes the frame without its check byte into pbCmd, returns its
  // length (0: nothing built). None by default.
  tLen (*MakeCmd)(ptPortSEtx, void* poSEWCD);
  // Sends the lLen-byte frame in pbCmd with its check byte until ACK, oMaxSend times at most;
  // without ACK writes EOT. True on ACK.
  tBool (*SendCmd)(ptPortSEtx, tLen lLen);
  // Appends the check byte and writes the frame once (plus the entry oPCISEAdd).
  tBool (*SendDat)(ptPortSEtx, tLen lLen);
  // Receives and parses a frame unless ParsCmd says one is in hand; clears pbCmd. True when no
  // reception was needed or it succeeded.
  tBool (*WorkAck)(ptPortSEtx, void* poSEWCD);
  // Reads frames (RecvDat) and answers each with ACK or NAK, oMaxRecv times at most; without a
  // good frame writes EOT and returns 0. Otherwise calls procPCO (when given) and returns the
  // frame's length.
  tLen (*RecvCmd)(ptPortSEtx, tSEtxCmdId oPPCI, procParsCmdOnly procPCO, void* poSEWCD);
  // Reads one frame ending with entry oPPCI into pbCmd; its length, 0 when none came whole.
  tLen (*RecvDat)(ptPortSEtx, tSEtxCmdId oPPCI);
  // The message parser: parses lLen bytes of pbCmd; with lLen 0 tells whether a message is in
  // hand. *poPPCI (when given) gets the end marker to wait for. None by default.
  tBool (*ParsCmd)(ptPortSEtx, void* poSEWCD, tLen lLen, ptSEtxCmdId poPPCI);
  // ParsCmd without the marker; false when there is no ParsCmd.
  tBool (*ParsCmdOnly)(ptPortSEtx, void* poSEWCD, tLen lLen);
  // fSend: writes EOT and drains the input, true. Else reads one byte: true when it is EOT.
  tBool (*SomeEot)(ptPortSEtx, tBool fSend);
  // Clears the whole object to zero bytes.
  void (*Done)(ptPortSEtx);
  void* pvExtra;  // none (set, never read)
};

// Sets the defaults and the default operations, then calls procSELS(poSelf, poHandle, poPC or
// moSEtxCmdDefs); sets the port's period to 1000 ms. False without poSelf or procSELS, or when
// procSELS fails.
tBool PortSEtxInit(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC, procSELSet procSELS);

// The default operations (see the members above).
ptByte PortSEtxGetCmd(ptPortSEtx poSelf, tSEtxCmdId oPPCI, ptLen poLen);
tBool PortSEtxSecureDat(ptPortSEtx poSelf, ptByte pbCmd, ptLen plLen, tLen lMax, tBool fSet,
                        tLen lOfs);
tBool PortSEtxSendDat(ptPortSEtx poSelf, tLen lLen);
tBool PortSEtxSendCmd(ptPortSEtx poSelf, tLen lLen);
tLen PortSEtxRecvDat(ptPortSEtx poSelf, tSEtxCmdId oPPCI);
tLen PortSEtxRecvCmd(ptPortSEtx poSelf, tSEtxCmdId oPPCI, procParsCmdOnly procPCO,
                     void* poSEWCD);
tBool PortSEtxSomeEot(ptPortSEtx poSelf, tBool fSend);
tBool PortSEtxWorkCmd(ptPortSEtx poSelf, void* poSEWCD);
tBool PortSEtxWorkAck(ptPortSEtx poSelf, void* poSEWCD);
tBool PortSEtxParsCmdOnly(ptPortSEtx poSelf, void* poSEWCD, tLen lLen);
void PortSEtxDone(ptPortSEtx poSelf);

// With fSave copies pbCmd to pbCmdSave, else clears pbCmdSave; then clears pbCmd.
void ClearCmd(ptPortSEtx poSelf, tBool fSave);
// lNeed := lSLen; copies lReal = min(lMax, lSLen) bytes to pvMem when both are given.
void ParsCmdCpy(ptSEWDPtr poSEWDP, const void* pvcSrc, tLen lSLen);
// The end handler of bare ports: does nothing, true.
tBool PortSElcSomeEotStub(ptPortSEtx poSelf, tBool fSend);

// Frame receivers.
// The check byte after a frame of *plDatLen bytes: reads it, checks it with SecureDat (which
// leaves it out of the length). A failed read or check, or no room, sets *plDatLen to 0.
// Returns whether *plDatLen is not 0. True at once without a check byte.
tBool PortSElcRecvSign(ptPortSEtx poSelf, ptLen plDatLen);
// Start marker oPPCIs (none: -1), message, end marker oPPCI, check byte. Bytes before the start
// marker are dropped. Returns the length (markers and message), 0 when no good frame came.
tLen PortSElcRecvDatEasyDo(ptPortSEtx poSelf, tSEtxCmdId oPPCI, tSEtxCmdId oPPCIs);
// PortSElcRecvDatEasyDo without a start marker.
tLen PortSElcRecvDatEasy(ptPortSEtx poSelf, tSEtxCmdId oPPCI);
// Frames with a length field of lDatLen bytes after the start marker (high byte first with
// fHL, else host order): start marker, length field, data, check byte, end marker. Sets
// lCmdBeg and lCmdEnd. Returns the length (end marker included, check byte not), 0 when no
// good frame came or it would not fit.
tLen PortSElcRecvDatDoP(ptPortSEtx poSelf, tSEtxCmdId oPPCI, tSEtxCmdId oPPCIs, tLen lDatLen,
                        tBool fHL);
tLen PortSElcRecvDatDo(ptPortSEtx poSelf, tSEtxCmdId oPPCI, tSEtxCmdId oPPCIs, tLen lDatLen);
