// The EFTP link binding: the terminal link frame of the system, on the framed link of
// units/link/port_setx.h.
//
// Framed format, for every EFTP message in either direction (ENQ/ACK before it belongs to the
// terminal work layer):
//   sender:   DLE STX (10 02), the message (14-byte header and data), DLE ETX (10 03), and the
//             XOR of the message bytes (header and data, markers excluded)
//   receiver: ACK (06), or NAK (15) for a bad frame; after a NAK the frame goes again, three
//             sends at most; then the sender writes EOT (04)
// The message bytes are not escaped: a receiver finds the end of a frame by the header's
// length field, never by a marker. Bare format ("H"): the message alone, no markers, check
// byte, ENQ, ACK, NAK or EOT, one send.
//
// Port settings after EFTPWorkInit:
//                      framed   bare
//   lCmdBeg, lCmdEnd   2, 2     0, 0
//   lCmdSign           1        0
//   fUseAK, fDirtyAK   1, 1     0, 0
//   oMaxSend/Recv      3        1
//   SomeEot            EFTPmEot PortSElcSomeEotStub
//   period (ms)        5000     15000
// and in both: MakeCmd EFTPLinkMakeCmd, ParsCmd EFTPLinkParsCmd, SecureDat EFTPSecureDat,
// RecvDat EFTPRecvDat.
//
// Thread safety: a port is used by one thread at a time; the frame table is read-only.
#pragma once

#include "units/link/port_setx.h"

// The EFTP frame table, indexed by tSEtxCmdId; index 3 holds ENQ (05).
extern tPortCmd moEFTPCmdDefs[ePCISEnum];
// The index of ENQ in moEFTPCmdDefs.
constexpr tSEtxCmdId kEFTPEnqCmd = 3;

// Sets up the port on the channel poHandle with the frame table poPC (moEFTPCmdDefs when none)
// and the set-up procedure procSELS (which binds the port to the channel), framed (fLow) or
// bare. True when the port is ready; false when the set-up procedure fails or the buffer is
// smaller than 16384 bytes (logged).
tBool EFTPWorkInit(ptPortSEtx poSelf, ptHandle poHandle, ptPortCmd poPC, procSELSet procSELS,
                   tBool fLow);

// Appends (fSet) or checks the check byte of a frame whose message starts at lOfs in pbCmd
// (lMax bytes). Append: *plLen is the frame's length up to the end of its end marker; the XOR
// of the bytes from lOfs to the end marker goes after it and *plLen grows by one. Check:
// *plLen is the length up to the end of the data; the XOR of the bytes from lOfs to there
// must equal the byte after the end marker; *plLen is not changed. True on success; true at
// once without a check byte (bare).
tBool EFTPSecureDat(ptPortSEtx poSelf, ptByte pbCmd, ptLen plLen, tLen lMax, tBool fSet,
                    tLen lOfs);

// Reads one frame into pbCmd: framed, everything up to DLE STX is dropped (logged), then the
// 14-byte header, the data of the length its field gives, the end marker and the check byte,
// which must match; bare, the header and the data. Returns the frame's length (markers,
// message and check byte), 0 when none came whole within the period, the length field is
// unreadable or too large for the buffer, or the check byte is wrong. oPPCI is not used.
tLen EFTPRecvDat(ptPortSEtx poSelf, tSEtxCmdId oPPCI);

// The end of an exchange. fSend: writes EOT; true (whether or not it went out). Else reads one
// byte: true for EOT; false for nothing; any other byte is held in the port (iPreReaded) so
// that the next read delivers it first (another frame began where EOT was awaited), false.
tBool EFTPmEot(ptPortSEtx poSelf, tBool fSend);

// The builder and parser of the EFTP messages, seen through the port: they hand the port's
// buffer and marker sizes to EFTPMakeCmd and EFTPParsCmd (proxy/eftp/body.h). poSEWCD is a
// tPadsData*. The parser always sets *poPPCI (when given) to ePCISEetx.
tLen EFTPLinkMakeCmd(ptPortSEtx poSelf, void* poSEWCD);
tBool EFTPLinkParsCmd(ptPortSEtx poSelf, void* poSEWCD, tLen lLen, ptSEtxCmdId poPPCI);
