// Tag paths of the field tree: the dotted paths under which the whole system stores its fields,
// and the code texts of transaction types, entry modes and conditions.
//
// A path's first component names a branch: TR transaction (TR.S card data in clear, which
// the store never keeps and logs never show), TM terminal and till identity, EF fields of an
// EFTP message, UP update state, CH slip values, FK terminal service blocks, A7/3D/ER the A7
// host messages, EEP the DUZed service. A field is identified by its constant; GetPairValue
// looks at the constant's address, not at its text.
//
// Thread safety: everything here is constant; any thread may use it.
#pragma once

#include "units/tree/trtype.h"

typedef const char* tABIS;

// TR: transaction
extern const tABIS abisTRall;   // "TR"
extern const tABIS abisTRtyp;   // "TR.TYP"
extern const tABIS abisTRtypR;  // "TR.TPR"
extern const tABIS abisTRamt;   // "TR.AMT"
extern const tABIS abisTRdtt;   // "TR.DTT"
extern const tABIS abisTRedt;   // "TR.EDT"
extern const tABIS abisTRscd;   // "TR.SCD"
extern const tABIS abisTRenm;   // "TR.ENM"
extern const tABIS abisTRcnd;   // "TR.CND"
extern const tABIS abisTRpnb;   // "TR.PNB"
extern const tABIS abisTRpnm;   // "TR.PNM"
extern const tABIS abisTRrfn;   // "TR.RFN"
extern const tABIS abisTRacd;   // "TR.ACD"
extern const tABIS abisTRaam;   // "TR.AAM"
extern const tABIS abisTRram;   // "TR.RAM"
extern const tABIS abisTRreg;   // "TR.REG"
extern const tABIS abisTRsha;   // "TR.SHA"
extern const tABIS abisTRccd;   // "TR.CCD"
extern const tABIS abisTRpex;   // "TR.PEX"
extern const tABIS abisTRmdt;   // "TR.MDT"
extern const tABIS abisTRchq;   // "TR.CHQ"
extern const tABIS abisTRsec;   // "TR.S"
extern const tABIS abisTRpan;   // "TR.S.PAN"
extern const tABIS abisTRtr2;   // "TR.S.TR2"
extern const tABIS abisTRcvv;   // "TR.S.CVV"

// TM: terminal and till identity
extern const tABIS abisTMtid;  // "TM.TID"
extern const tABIS abisTMgid;  // "TM.GID"
extern const tABIS abisTMmid;  // "TM.MID"
extern const tABIS abisTMinf;  // "TM.INF"
extern const tABIS abisTMrtp;  // "TM.RTP"

// EF: fields of an EFTP message
extern const tABIS abisEFwid;  // "EF.WID"
extern const tABIS abisEFcod;  // "EF.COD"
extern const tABIS abisEFrcd;  // "EF.RCD"
extern const tABIS abisEFctp;  // "EF.CTP"
extern const tABIS abisEFmsg;  // "EF.MSG"
extern const tABIS abisEFecd;  // "EF.ECD"
extern const tABIS abisEFsln;  // "EF.SLN"
extern const tABIS abisEFpln;  // "EF.PLN"
extern const tABIS abisEFfin;  // "EF.FIN"
extern const tABIS abisEFrep;  // "EF.REP"
extern const tABIS abisEFsbr;  // "EF.SBR"
extern const tABIS abisEFdtf;  // "EF.DTF"
extern const tABIS abisEFdtt;  // "EF.DTT"
extern const tABIS abisEFdtd;  // "EF.DTD"
extern const tABIS abisEFlet;  // "EF.LET"
extern const tABIS abisEFled;  // "EF.LED"
extern const tABIS abisEFrad;  // "EF.RAD"
extern const tABIS abisEFitp;  // "EF.ITP"
extern const tABIS abisEFidt;  // "EF.IDT"
extern const tABIS abisEFmcn;  // "EF.MCN"

// UP: update state
extern const tABIS abisUPnum;  // "UP.NUM"
extern const tABIS abisUPucd;  // "UP.UCD"
extern const tABIS abisUPdtl;  // "UP.DTL"
extern const tABIS abisUPupd;  // "UP.UPD"
// Approved transactions the store could not keep since the last end of day (a long).
extern const tABIS abisUPlst;  // "UP.LST"

// CH: slip values
extern const tABIS abisCHnam;  // "CH.NAM"
extern const tABIS abisCHvam;  // "CH.VAM"
extern const tABIS abisCHnco;  // "CH.NCO"
extern const tABIS abisCHvco;  // "CH.VCO"

// FK: terminal service blocks
extern const tABIS abisFKuni;  // "FK.UNI"
extern const tABIS abisFKupi;  // "FK.UPI"

// A7: A7 host fields
extern const tABIS abisA7type;  // "A7.TYP"
extern const tABIS abisA7trn;   // "A7.TRN"
extern const tABIS abisA7chn;   // "A7.CHN"
extern const tABIS abisA7rcd;   // "A7.RCD"
extern const tABIS abisA7arc;   // "A7.ARC"
extern const tABIS abisA7r48;   // "A7.R48"
extern const tABIS abisA7msg;   // "A7.MSG"
extern const tABIS abisA7123;   // "A7.123"
extern const tABIS abisA7emv;   // "A7.EMV"
extern const tABIS abisA7rst;   // "A7.RST"
extern const tABIS abisA7lbl;   // "A7.LBL"
extern const tABIS abisA7ctp;   // "A7.CTP"

// 3D: A7 host fields (3-D Secure)
extern const tABIS abis3Dxid;  // "3D.XID"
extern const tABIS abis3Dcav;  // "3D.CAV"

// ER: A7 host answer
extern const tABIS abisERlen;  // "ER.len"

// EEP: DUZed request and answer fields
extern const tABIS abisEEPver;  // "EEP.VER"
extern const tABIS abisEEPvrb;  // "EEP.VRB"
extern const tABIS abisEEPqul;  // "EEP.QUL"
extern const tABIS abisEEPedt;  // "EEP.EDT"
extern const tABIS abisEEPdsc;  // "EEP.DSC"
extern const tABIS abisEEPecd;  // "EEP.ECD"
extern const tABIS abisEEPems;  // "EEP.EMS"
extern const tABIS abisEEPtdt;  // "EEP.TDT"

// Which column of mmcCopToVal (and which code set) GetPairValue answers in.
enum tTypeFmtSource : int { eTFSnone = 0, eTFSinternal = 1, eTFSa7 = 2 };

// One row of mmcCopToVal: [0] the internal code, [1] the A7 code.
typedef const char* tChrsValue[2];

// Codes of the transaction types: row n - 1 belongs to the types whose low byte is n (1 to 27).
extern const tChrsValue mmcCopToVal[27];

typedef long* ptLongValue;

// The code text of the value *poOne of field oABIS in format oTFS, or "" (never none):
// - abisTRtyp: row (low byte) of mmcCopToVal, column oTFS; "" for a low byte of 0 or above 27
//   and for eTFSnone;
// - abisTRenm with eTFSa7: 1 "0100", 2 "9000", 10 "9010"; any other value or format "";
// - abisTRcnd with eTFSa7: 0 "00", 1 "21", 2 "51", 3 "08", 4 "59"; any other value or format "";
// - no value pointer, or any other field: "".
// The result is a constant of the program; the caller never frees it.
const char* GetPairValue(tABIS oABIS, ptLongValue poOne, tTypeFmtSource oTFS);
