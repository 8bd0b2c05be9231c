/*
 * Defines the tag path constants declared in abis.h, the table of transaction type codes and
 * GetPairValue, which turns a numeric field value into its code text. Each exported constant
 * points at a private array of its own. GetPairValue tells fields apart by comparing those
 * pointers, not their text, so a caller must pass the exported constant itself; any other pointer,
 * even to equal text, gets "". For TR.TYP a row of mmcCopToVal is picked by the type number and a
 * column by the format. Entry mode and condition have codes only in the A7 format.
 */
#include "units/tree/abis.h"

namespace {
// Each text is an array of its own, so no other "TR.TYP" in the program can share the address
// GetPairValue recognises.
const char k_abisTRall[] = "TR";
const char k_abisTRtyp[] = "TR.TYP";
const char k_abisTRtypR[] = "TR.TPR";
const char k_abisTRamt[] = "TR.AMT";
const char k_abisTRdtt[] = "TR.DTT";
const char k_abisTRedt[] = "TR.EDT";
const char k_abisTRscd[] = "TR.SCD";
const char k_abisTRenm[] = "TR.ENM";
const char k_abisTRcnd[] = "TR.CND";
const char k_abisTRpnb[] = "TR.PNB";
const char k_abisTRpnm[] = "TR.PNM";
const char k_abisTRrfn[] = "TR.RFN";
const char k_abisTRacd[] = "TR.ACD";
const char k_abisTRaam[] = "TR.AAM";
const char k_abisTRram[] = "TR.RAM";
const char k_abisTRreg[] = "TR.REG";
const char k_abisTRsha[] = "TR.SHA";
const char k_abisTRccd[] = "TR.CCD";
const char k_abisTRpex[] = "TR.PEX";
const char k_abisTRmdt[] = "TR.MDT";
const char k_abisTRchq[] = "TR.CHQ";
const char k_abisTRsec[] = "TR.S";
const char k_abisTRpan[] = "TR.S.PAN";
const char k_abisTRtr2[] = "TR.S.TR2";
const char k_abisTRcvv[] = "TR.S.CVV";
const char k_abisTMtid[] = "TM.TID";
const char k_abisTMgid[] = "TM.GID";
const char k_abisTMmid[] = "TM.MID";
const char k_abisTMinf[] = "TM.INF";
const char k_abisTMrtp[] = "TM.RTP";
const char k_abisEFwid[] = "EF.WID";
const char k_abisEFcod[] = "EF.COD";
const char k_abisEFrcd[] = "EF.RCD";
const char k_abisEFctp[] = "EF.CTP";
const char k_abisEFmsg[] = "EF.MSG";
const char k_abisEFecd[] = "EF.ECD";
const char k_abisEFsln[] = "EF.SLN";
const char k_abisEFpln[] = "EF.PLN";
const char k_abisEFfin[] = "EF.FIN";
const char k_abisEFrep[] = "EF.REP";
const char k_abisEFsbr[] = "EF.SBR";
const char k_abisEFdtf[] = "EF.DTF";
const char k_abisEFdtt[] = "EF.DTT";
const char k_abisEFdtd[] = "EF.DTD";
const char k_abisEFlet[] = "EF.LET";
const char k_abisEFled[] = "EF.LED";
const char k_abisEFrad[] = "EF.RAD";
const char k_abisEFitp[] = "EF.ITP";
const char k_abisEFidt[] = "EF.IDT";
const char k_abisEFmcn[] = "EF.MCN";
const char k_abisUPnum[] = "UP.NUM";
const char k_abisUPucd[] = "UP.UCD";
const char k_abisUPdtl[] = "UP.DTL";
const char k_abisUPupd[] = "UP.UPD";
const char k_abisUPlst[] = "UP.LST";
const char k_abisCHnam[] = "CH.NAM";
const char k_abisCHvam[] = "CH.VAM";
const char k_abisCHnco[] = "CH.NCO";
const char k_abisCHvco[] = "CH.VCO";
const char k_abisFKuni[] = "FK.UNI";
const char k_abisFKupi[] = "FK.UPI";
const char k_abisA7type[] = "A7.TYP";
const char k_abisA7trn[] = "A7.TRN";
const char k_abisA7chn[] = "A7.CHN";
const char k_abisA7rcd[] = "A7.RCD";
const char k_abisA7arc[] = "A7.ARC";
const char k_abisA7r48[] = "A7.R48";
const char k_abisA7msg[] = "A7.MSG";
const char k_abisA7123[] = "A7.123";
const char k_abisA7emv[] = "A7.EMV";
const char k_abisA7rst[] = "A7.RST";
const char k_abisA7lbl[] = "A7.LBL";
const char k_abisA7ctp[] = "A7.CTP";
const char k_abis3Dxid[] = "3D.XID";
const char k_abis3Dcav[] = "3D.CAV";
const char k_abisERlen[] = "ER.len";
const char k_abisEEPver[] = "EEP.VER";
const char k_abisEEPvrb[] = "EEP.VRB";
const char k_abisEEPqul[] = "EEP.QUL";
const char k_abisEEPedt[] = "EEP.EDT";
const char k_abisEEPdsc[] = "EEP.DSC";
const char k_abisEEPecd[] = "EEP.ECD";
const char k_abisEEPems[] = "EEP.EMS";
const char k_abisEEPtdt[] = "EEP.TDT";
}  // namespace

// These namespace-scope const pointers have external linkage only because abis.h, included above,
// declares them extern. Each is set from the address of an array with static storage, which is a
// constant initialisation, so other files that read them during their own static start-up already
// see the final addresses.
const tABIS abisTRall = k_abisTRall;
const tABIS abisTRtyp = k_abisTRtyp;
const tABIS abisTRtypR = k_abisTRtypR;
const tABIS abisTRamt = k_abisTRamt;
const tABIS abisTRdtt = k_abisTRdtt;
const tABIS abisTRedt = k_abisTRedt;
const tABIS abisTRscd = k_abisTRscd;
const tABIS abisTRenm = k_abisTRenm;
const tABIS abisTRcnd = k_abisTRcnd;
const tABIS abisTRpnb = k_abisTRpnb;
const tABIS abisTRpnm = k_abisTRpnm;
const tABIS abisTRrfn = k_abisTRrfn;
const tABIS abisTRacd = k_abisTRacd;
const tABIS abisTRaam = k_abisTRaam;
const tABIS abisTRram = k_abisTRram;
const tABIS abisTRreg = k_abisTRreg;
const tABIS abisTRsha = k_abisTRsha;
const tABIS abisTRccd = k_abisTRccd;
const tABIS abisTRpex = k_abisTRpex;
const tABIS abisTRmdt = k_abisTRmdt;
const tABIS abisTRchq = k_abisTRchq;
const tABIS abisTRsec = k_abisTRsec;
const tABIS abisTRpan = k_abisTRpan;
const tABIS abisTRtr2 = k_abisTRtr2;
const tABIS abisTRcvv = k_abisTRcvv;
const tABIS abisTMtid = k_abisTMtid;
const tABIS abisTMgid = k_abisTMgid;
const tABIS abisTMmid = k_abisTMmid;
const tABIS abisTMinf = k_abisTMinf;
const tABIS abisTMrtp = k_abisTMrtp;
const tABIS abisEFwid = k_abisEFwid;
const tABIS abisEFcod = k_abisEFcod;
const tABIS abisEFrcd = k_abisEFrcd;
const tABIS abisEFctp = k_abisEFctp;
const tABIS abisEFmsg = k_abisEFmsg;
const tABIS abisEFecd = k_abisEFecd;
const tABIS abisEFsln = k_abisEFsln;
const tABIS abisEFpln = k_abisEFpln;
const tABIS abisEFfin = k_abisEFfin;
const tABIS abisEFrep = k_abisEFrep;
const tABIS abisEFsbr = k_abisEFsbr;
const tABIS abisEFdtf = k_abisEFdtf;
const tABIS abisEFdtt = k_abisEFdtt;
const tABIS abisEFdtd = k_abisEFdtd;
const tABIS abisEFlet = k_abisEFlet;
const tABIS abisEFled = k_abisEFled;
const tABIS abisEFrad = k_abisEFrad;
const tABIS abisEFitp = k_abisEFitp;
const tABIS abisEFidt = k_abisEFidt;
const tABIS abisEFmcn = k_abisEFmcn;
const tABIS abisUPnum = k_abisUPnum;
const tABIS abisUPucd = k_abisUPucd;
const tABIS abisUPdtl = k_abisUPdtl;
const tABIS abisUPupd = k_abisUPupd;
const tABIS abisUPlst = k_abisUPlst;
const tABIS abisCHnam = k_abisCHnam;
const tABIS abisCHvam = k_abisCHvam;
const tABIS abisCHnco = k_abisCHnco;
const tABIS abisCHvco = k_abisCHvco;
const tABIS abisFKuni = k_abisFKuni;
const tABIS abisFKupi = k_abisFKupi;
const tABIS abisA7type = k_abisA7type;
const tABIS abisA7trn = k_abisA7trn;
const tABIS abisA7chn = k_abisA7chn;
const tABIS abisA7rcd = k_abisA7rcd;
const tABIS abisA7arc = k_abisA7arc;
const tABIS abisA7r48 = k_abisA7r48;
const tABIS abisA7msg = k_abisA7msg;
const tABIS abisA7123 = k_abisA7123;
const tABIS abisA7emv = k_abisA7emv;
const tABIS abisA7rst = k_abisA7rst;
const tABIS abisA7lbl = k_abisA7lbl;
const tABIS abisA7ctp = k_abisA7ctp;
const tABIS abis3Dxid = k_abis3Dxid;
const tABIS abis3Dcav = k_abis3Dcav;
const tABIS abisERlen = k_abisERlen;
const tABIS abisEEPver = k_abisEEPver;
const tABIS abisEEPvrb = k_abisEEPvrb;
const tABIS abisEEPqul = k_abisEEPqul;
const tABIS abisEEPedt = k_abisEEPedt;
const tABIS abisEEPdsc = k_abisEEPdsc;
const tABIS abisEEPecd = k_abisEEPecd;
const tABIS abisEEPems = k_abisEEPems;
const tABIS abisEEPtdt = k_abisEEPtdt;

// Row n - 1 serves the type whose number is n, as the trailing comments count; column 0 holds the
// internal code and column 1 the A7 code. For example, type 3 reads row 2 and gives "2" internally
// or "010000" for A7.
const tChrsValue mmcCopToVal[27] = {
    {"0", "000000"},  // 1 eTTsale
    {"4", "200000"},  // 2 eTTcredit
    {"2", "010000"},  // 3 eTTcash
    {"1", "000000"},  // 4 eTTprea
    {"L", "304000"},  // 5 eTTreqb
    {"J", "000000"},  // 6 eTTverify
    {"P", "720000"},  // 7 eTTactonly
    {"Q", "280000"},  // 8 eTTactload
    {"9", "000000"},  // 9 eTTvoid
    {"8", "000000"},  // 10 eTTsaler
    {"D", "000000"},  // 11 eTTsaleb
    {"E", "000000"},  // 12 eTTosaleb
    {"G", "000000"},  // 13 eTTrevsaleb
    {"F", "200000"},  // 14 eTTcredb
    {"H", "200000"},  // 15 eTTrevcredb
    {"I", "010000"},  // 16 eTTcashb
    {"K", "200000"},  // 17 eTTcredon
    {"A", "000000"},  // 18 eTTrevsale
    {"6", "000000"},  // 19 eTTosale
    {"7", "010000"},  // 20 eTTocash
    {"3", "000000"},  // 21 eTTmorder
    {"5", "000000"},  // 22 eTTecomm
    {"B", "200000"},  // 23 eTTrevcred
    {"C", "010000"},  // 24 eTTrevcash
    {"M", "200000"},  // 25 eTTinfob
    {"O", "200000"},  // 26 eTTrevinfob
    {"N", "200000"},  // 27 eTTcorrdebb
};

// The field's constant decides which code set applies, and each set is checked in turn; every path
// ends in a string literal or "", so the result never needs freeing and stays valid for the whole
// run.
const char* GetPairValue(tABIS oABIS, ptLongValue poOne, tTypeFmtSource oTFS) {
  // A missing value gives "" before any dereference, whatever the field.
  if (poOne == nullptr) return "";
  const long v = *poOne;
  if (oABIS == abisTRtyp) {
    // Only the bits kept by eTTopMn pick the row, so other bits set in the value do not change the
    // code. For example, v with number 5 reads row 4: "L" internally, "304000" for A7.
    const long n = v & eTTopMn;
    // Types whose number lies beyond the table (eTTdublicate is 201) have no code either.
    if (n == 0 || n > 27) return "";
    // With a valid row, the internal format reads column 0 and the A7 format column 1; eTFSnone
    // falls through to "".
    if (oTFS == eTFSinternal) return mmcCopToVal[n - 1][0];
    if (oTFS == eTFSa7) return mmcCopToVal[n - 1][1];
    return "";
  }
  // Apart from TR.TYP, only the A7 format has codes, so the internal and none formats get "" for
  // every other field.
  if (oTFS != eTFSa7) return "";
  // The whole value is compared, so a combination of entry mode bits other than eEMmag | eEMpin
  // has no code.
  if (oABIS == abisTRenm) {
    switch (v) {
      case eEMman:
        return "0100";
      case eEMmag:
        return "9000";
      case eEMmag | eEMpin:
        return "9010";
      default:
        return "";
    }
  }
  // Conditions are likewise matched by whole value; an unlisted condition gives "".
  if (oABIS == abisTRcnd) {
    switch (v) {
      case eTCnone:
        return "00";
      case eTCbonus:
        return "21";
      case eTCverify:
        return "51";
      case eTCmoto:
        return "08";
      case eTCecom:
        return "59";
      default:
        return "";
    }
  }
  // Fields other than TR.TYP, TR.ENM and TR.CND have no code text.
  return "";
}
