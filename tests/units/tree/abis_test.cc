// Tag path constants and the code texts of GetPairValue.
#include "units/tree/abis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

// Each row pairs a constant with the text it must hold. The test also demands distinct storage:
// the address set and the text set must each grow by one per row, so two constants sharing one
// string, or a repeated row, leaves a size short of the row count.
TEST(Abis, EveryConstantHasItsText) {
  struct Case {
    tABIS constant;
    const char* text;
  };
  const Case cases[] = {
      {abisTRall, "TR"},       {abisTRtyp, "TR.TYP"},   {abisTRtypR, "TR.TPR"},
      {abisTRamt, "TR.AMT"},   {abisTRdtt, "TR.DTT"},   {abisTRedt, "TR.EDT"},
      {abisTRscd, "TR.SCD"},   {abisTRenm, "TR.ENM"},   {abisTRcnd, "TR.CND"},
      {abisTRpnb, "TR.PNB"},   {abisTRpnm, "TR.PNM"},   {abisTRrfn, "TR.RFN"},
      {abisTRacd, "TR.ACD"},   {abisTRaam, "TR.AAM"},   {abisTRram, "TR.RAM"},
      {abisTRreg, "TR.REG"},   {abisTRsha, "TR.SHA"},   {abisTRccd, "TR.CCD"},
      {abisTRpex, "TR.PEX"},   {abisTRmdt, "TR.MDT"},   {abisTRchq, "TR.CHQ"},
      {abisTRsec, "TR.S"},     {abisTRpan, "TR.S.PAN"}, {abisTRtr2, "TR.S.TR2"},
      {abisTRcvv, "TR.S.CVV"}, {abisTMtid, "TM.TID"},   {abisTMgid, "TM.GID"},
      {abisTMmid, "TM.MID"},   {abisTMinf, "TM.INF"},   {abisTMrtp, "TM.RTP"},
      {abisEFwid, "EF.WID"},   {abisEFcod, "EF.COD"},   {abisEFrcd, "EF.RCD"},
      {abisEFctp, "EF.CTP"},   {abisEFmsg, "EF.MSG"},   {abisEFecd, "EF.ECD"},
      {abisEFsln, "EF.SLN"},   {abisEFpln, "EF.PLN"},   {abisEFfin, "EF.FIN"},
      {abisEFrep, "EF.REP"},   {abisEFsbr, "EF.SBR"},   {abisEFdtf, "EF.DTF"},
      {abisEFdtt, "EF.DTT"},   {abisEFdtd, "EF.DTD"},   {abisEFlet, "EF.LET"},
      {abisEFled, "EF.LED"},   {abisEFrad, "EF.RAD"},   {abisEFitp, "EF.ITP"},
      {abisEFidt, "EF.IDT"},   {abisEFmcn, "EF.MCN"},   {abisUPnum, "UP.NUM"},
      {abisUPucd, "UP.UCD"},   {abisUPdtl, "UP.DTL"},   {abisUPupd, "UP.UPD"},
      {abisCHnam, "CH.NAM"},   {abisCHvam, "CH.VAM"},   {abisCHnco, "CH.NCO"},
      {abisCHvco, "CH.VCO"},   {abisFKuni, "FK.UNI"},   {abisFKupi, "FK.UPI"},
      {abisA7type, "A7.TYP"},  {abisA7trn, "A7.TRN"},   {abisA7chn, "A7.CHN"},
      {abisA7rcd, "A7.RCD"},   {abisA7arc, "A7.ARC"},   {abisA7r48, "A7.R48"},
      {abisA7msg, "A7.MSG"},   {abisA7123, "A7.123"},   {abisA7emv, "A7.EMV"},
      {abisA7rst, "A7.RST"},   {abisA7lbl, "A7.LBL"},   {abisA7ctp, "A7.CTP"},
      {abis3Dxid, "3D.XID"},   {abis3Dcav, "3D.CAV"},   {abisERlen, "ER.len"},
      {abisEEPver, "EEP.VER"}, {abisEEPvrb, "EEP.VRB"}, {abisEEPqul, "EEP.QUL"},
      {abisEEPedt, "EEP.EDT"}, {abisEEPdsc, "EEP.DSC"}, {abisEEPecd, "EEP.ECD"},
      {abisEEPems, "EEP.EMS"}, {abisEEPtdt, "EEP.TDT"},
  };
  std::set<const void*> addresses;
  std::set<std::string> texts;
  for (const Case& c : cases) {
    // A null constant ends the test at once, before EXPECT_STREQ and the set insertions; the
    // streamed text names the failing row.
    ASSERT_NE(c.constant, nullptr) << c.text;
    EXPECT_STREQ(c.constant, c.text);
    addresses.insert(c.constant);
    texts.insert(c.text);
  }
  // Addresses are counted as well as texts because GetPairValue recognises a field by its
  // constant's address, as the last test in this file shows.
  EXPECT_EQ(addresses.size(), sizeof cases / sizeof cases[0]);
  EXPECT_EQ(texts.size(), sizeof cases / sizeof cases[0]);
}

// For every operation type, GetPairValue on abisTRtyp must give the one-character internal code
// and the six-digit A7 code, and eTFSnone must give an empty string. Types may share an A7 code,
// as eTTsale and eTTvoid do with 000000; only their internal codes tell them apart.
TEST(GetPairValue, TransactionTypeCodes) {
  struct Case {
    tTrType type;
    const char* internal;
    const char* a7;
  };
  const Case cases[] = {
      {eTTsale, "0", "000000"},
      {eTTcredit, "4", "200000"},
      {eTTcash, "2", "010000"},
      {eTTprea, "1", "000000"},
      {eTTreqb, "L", "304000"},
      {eTTverify, "J", "000000"},
      {eTTactonly, "P", "720000"},
      {eTTactload, "Q", "280000"},
      {eTTvoid, "9", "000000"},
      {eTTsaler, "8", "000000"},
      {eTTsaleb, "D", "000000"},
      {eTTosaleb, "E", "000000"},
      {eTTrevsaleb, "G", "000000"},
      {eTTcredb, "F", "200000"},
      {eTTrevcredb, "H", "200000"},
      {eTTcashb, "I", "010000"},
      {eTTcredon, "K", "200000"},
      {eTTrevsale, "A", "000000"},
      {eTTosale, "6", "000000"},
      {eTTocash, "7", "010000"},
      {eTTmorder, "3", "000000"},
      {eTTecomm, "5", "000000"},
      {eTTrevcred, "B", "200000"},
      {eTTrevcash, "C", "010000"},
      {eTTinfob, "M", "200000"},
      {eTTrevinfob, "O", "200000"},
      {eTTcorrdebb, "N", "200000"},
      // No operation number, or one beyond the table.
      {eTTeod, "", ""},
      {eTTnone, "", ""},
      {eTTdublicate, "", ""},
  };
  for (const Case& c : cases) {
    // GetPairValue takes the value by address as a long, so each enum is widened into a local
    // first.
    long v = static_cast<long>(c.type);
    EXPECT_STREQ(GetPairValue(abisTRtyp, &v, eTFSinternal), c.internal) << std::hex << c.type;
    EXPECT_STREQ(GetPairValue(abisTRtyp, &v, eTFSa7), c.a7) << std::hex << c.type;
    EXPECT_STREQ(GetPairValue(abisTRtyp, &v, eTFSnone), "") << std::hex << c.type;
  }
  // Plain numbers are mapped as well as enum names: the long 257 must give eTTsale's internal
  // code, and 131601 both codes of eTTcredon.
  long sale = 257;
  EXPECT_STREQ(GetPairValue(abisTRtyp, &sale, eTFSinternal), "0");
  long credon = 131601;
  EXPECT_STREQ(GetPairValue(abisTRtyp, &credon, eTFSinternal), "K");
  EXPECT_STREQ(GetPairValue(abisTRtyp, &credon, eTFSa7), "200000");
}

// TR.ENM and TR.CND have A7 codes only, so every row expects an empty internal code. Entry modes
// combine as flags: eEMmag gives 9000 but eEMmag | eEMpin gives 9010, while eEMpin or eEMchp alone
// has no code. Condition values outside the listed ones, such as 5 or -1, give empty text, and so
// does TR.AMT, a field with no table.
TEST(GetPairValue, EntryModeAndCondition) {
  struct Case {
    tABIS field;
    long value;
    const char* a7;
  };
  const Case cases[] = {
      {abisTRenm, eEMman, "0100"},
      {abisTRenm, eEMmag, "9000"},
      {abisTRenm, eEMmag | eEMpin, "9010"},
      {abisTRenm, eEMnul, ""},
      {abisTRenm, eEMchp, ""},
      {abisTRenm, eEMpin, ""},
      {abisTRcnd, eTCnone, "00"},
      {abisTRcnd, eTCbonus, "21"},
      {abisTRcnd, eTCverify, "51"},
      {abisTRcnd, eTCmoto, "08"},
      {abisTRcnd, eTCecom, "59"},
      {abisTRcnd, 5, ""},
      {abisTRcnd, -1, ""},
      {abisTRamt, 1, ""},
  };
  for (const Case& c : cases) {
    // Copied out of the const table so that the call can be given its address.
    long v = c.value;
    EXPECT_STREQ(GetPairValue(c.field, &v, eTFSa7), c.a7) << c.field << " " << c.value;
    EXPECT_STREQ(GetPairValue(c.field, &v, eTFSinternal), "") << c.field << " " << c.value;
  }
}

// The same text at another address is not the field: a local array and a literal both holding
// TR.TYP give an empty code where abisTRtyp gives 0. A null value or a null field also gives empty
// text.
TEST(GetPairValue, FieldIsKnownByTheConstantNotItsText) {
  const char other[] = "TR.TYP";
  long v = eTTsale;
  EXPECT_STREQ(GetPairValue(other, &v, eTFSinternal), "");
  EXPECT_STREQ(GetPairValue("TR.TYP", &v, eTFSinternal), "");
  EXPECT_STREQ(GetPairValue(abisTRtyp, nullptr, eTFSinternal), "");
  EXPECT_STREQ(GetPairValue(nullptr, &v, eTFSinternal), "");
}
