/*
 * Checks the EFTP header builder and its length parser: a table of every work id with its numeric
 * value and two-character wire form, then byte-exact headers for closing, padded-id, appended,
 * variant and length cases, and refusals that leave the output string untouched. A header is 14
 * characters: two for the work id at offset 0, ten for the id, and two for the data length at
 * offset 12, followed by the data. Msg builds each header into a fresh string and checks the
 * returned length against the string's size, so every header test also checks that return value.
 */
#include "units/eftp/header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One row of kWorkIds; a null pcWire marks the two ids with no wire form, eEFTPwidEmpty and
// eEFTPwidNone, which the loop checks only by value.
struct WorkIdRow {
  tEFTPWorkId oWId;
  int32_t iValue;
  const char* pcWire;  // the characters of the header; one character for a class; none
};

// Every work id with its value and the characters it puts on the wire.
const WorkIdRow kWorkIds[] = {
    {eEFTPwidEmpty, -1, nullptr},       {eEFTPwidNone, 0, nullptr},
    {eEFTPwidEndOk, 9008, "#0"},        {eEFTPwidEndBad, 9009, "#1"},
    {eEFTPwidCancel, 9010, "#2"},       {eEFTPwidStub, 8995, "##"},
    {eEFTPwidOpClass, 49, "1"},         {eEFTPwidSale, 12592, "10"},
    {eEFTPwidPreA, 12593, "11"},        {eEFTPwidCashA, 12594, "12"},
    {eEFTPwidMailO, 12595, "13"},       {eEFTPwidCredit, 12596, "14"},
    {eEFTPwidEComm, 12597, "15"},       {eEFTPwidOfSl, 12598, "16"},
    {eEFTPwidOfCs, 12599, "17"},        {eEFTPwidRecurring, 12600, "18"},
    {eEFTPwidVoid, 12601, "19"},        {eEFTPwidRevSale, 12609, "1A"},
    {eEFTPwidRevCredit, 12610, "1B"},   {eEFTPwidRevCash, 12611, "1C"},
    {eEFTPwidSale_B, 12612, "1D"},      {eEFTPwidOfSl_B, 12613, "1E"},
    {eEFTPwidCredit_B, 12614, "1F"},    {eEFTPwidRevSale_B, 12615, "1G"},
    {eEFTPwidRevCredit_B, 12616, "1H"}, {eEFTPwidCash_B, 12617, "1I"},
    {eEFTPwidVerify, 12618, "1J"},      {eEFTPwidCreditOn, 12619, "1K"},
    {eEFTPwidBalanceI, 12620, "1L"},    {eEFTPwidInfo_B, 12621, "1M"},
    {eEFTPwidDebit_B, 12622, "1N"},     {eEFTPwidRevInfo_B, 12623, "1O"},
    {eEFTPwidActiv, 12624, "1P"},       {eEFTPwidActivLoad, 12625, "1Q"},
    {eEFTPwidDtClass, 50, "2"},         {eEFTPwidTransDt, 12848, "20"},
    {eEFTPwidFinDay, 12849, "21"},      {eEFTPwidRespDay, 12850, "22"},
    {eEFTPwidFinAmount, 12851, "23"},   {eEFTPwidRespAmount, 12852, "24"},
    {eEFTPwidRepDay, 12853, "25"},      {eEFTPwidTransConf, 12854, "26"},
    {eEFTPwidMiClass, 51, "3"},         {eEFTPwidLogin, 13104, "30"},
    {eEFTPwidLogok, 13105, "31"},       {eEFTPwidPrLine, 13106, "32"},
    {eEFTPwidPrLast, 78642, "32"},      {eEFTPwidBrkReq, 13107, "33"},
    {eEFTPwidBrkRes, 13108, "34"},      {eEFTPwidBrkNow, 275252, "34"},
    {eEFTPwidMsgInfo, 13110, "36"},     {eEFTPwidRespInfo, 209718, "36"},
    {eEFTPwidDtaReq, 13111, "37"},      {eEFTPwidDtaReqLst, 340791, "37"},
    {eEFTPwidDtaRes, 13112, "38"},      {eEFTPwidDtaResLst, 406328, "38"},
    {eEFTPwidRsClass, 53, "5"},         {eEFTPwidRfok, 13616, "50"},
    {eEFTPwidRfnoLog, 13617, "51"},     {eEFTPwidRpinrq, 13618, "52"},
    {eEFTPwidRonlrq, 13619, "53"},      {eEFTPwidRfnoRef, 13620, "54"},
    {eEFTPwidRhldrq, 13621, "55"},      {eEFTPwidRmsgcon, 13645, "5M"},
    {eEFTPwidRubad, 13656, "5X"},       {eEFTPwidTrClass, 54, "6"},
    {eEFTPwidRespons, 13872, "60"},     {eEFTPwidRespLast, 144944, "60"},
    {eEFTPwidRespAck, 13873, "61"},     {eEFTPwidFkClass, 55, "7"},
    {eEFTPwidForkUni, 14128, "70"},     {eEFTPwidClClass, 56, "8"},
    {eEFTPwidClRefSale, 14384, "80"},   {eEFTPwidClRefRreA, 14385, "81"},
    {eEFTPwidClRefCred, 14388, "84"},   {eEFTPwidClRefOffS, 14390, "86"},
    {eEFTPwidClRefRevs, 14401, "8A"},
};

// Builds a header for oWId into an empty string; the id and data are optional pointers, and the
// returned length must equal everything appended, header plus data.
std::string Msg(tEFTPWorkId oWId, const std::string* poId, const std::string* poData) {
  std::string oMsg;
  const tLen lLen = EFTPMakeHeader(oMsg, oWId, poId, poData);
  EXPECT_EQ(lLen, oMsg.size());
  return oMsg;
}

// Views a string's characters as the tByte pointer that EFTPParsDLen takes.
const tByte* Bytes(const std::string& s) { return reinterpret_cast<const tByte*>(s.data()); }

}  // namespace

TEST(EFTPWorkId, EveryValueAndWireForm) {
  // 77 rows; adding a work id without adding a row here breaks this count.
  EXPECT_EQ(sizeof(kWorkIds) / sizeof(kWorkIds[0]), 77u);
  for (const WorkIdRow& row : kWorkIds) {
    SCOPED_TRACE(row.iValue);
    EXPECT_EQ(static_cast<int32_t>(row.oWId), row.iValue);
    if (row.pcWire == nullptr) continue;
    // A one-character form is a class id whose value equals that character, e.g. eEFTPwidOpClass
    // is 49, the value of '1'.
    if (std::strlen(row.pcWire) == 1) {
      EXPECT_EQ(row.iValue, row.pcWire[0]);  // a class: never sent
      continue;
    }
    // Values at or above 0x10000 are variants sharing a base id's wire form: eEFTPwidPrLast is
    // 78642 = 0x10000 + 13106, so its variant is 1, and it goes out as "32" like eEFTPwidPrLine
    // (13106).
    if (row.iValue >= 0x10000) {
      const int iVariant = row.iValue >> 16;
      EXPECT_GE(iVariant, 1);
      EXPECT_LE(iVariant, 6);
    }
    // Reading the two wire characters back must give the id EFTPWireId derives, and the built
    // header must start with them, so a variant and its base look the same on the wire.
    EXPECT_EQ(EFTPWorkIdOf(row.pcWire[0], row.pcWire[1]), EFTPWireId(row.oWId));
    const std::string oMsg = Msg(row.oWId, nullptr, nullptr);
    EXPECT_EQ(oMsg.substr(0, 2), row.pcWire);
  }
}

TEST(EFTPHeader, ClosingMessagesHaveUnknownIdAndNoData) {
  // Closing messages carry the unknown-id filler mcUncId and the text length "00"; an empty id or
  // empty data gives the same bytes as null pointers.
  EXPECT_EQ(Msg(eEFTPwidEndOk, nullptr, nullptr), "#0??????????00");
  EXPECT_EQ(Msg(eEFTPwidEndBad, nullptr, nullptr), "#1??????????00");
  EXPECT_EQ(Msg(eEFTPwidCancel, nullptr, nullptr), "#2??????????00");
  const std::string oEmpty;
  EXPECT_EQ(Msg(eEFTPwidCancel, &oEmpty, &oEmpty), "#2??????????00");
  EXPECT_EQ(std::string(mcUncId, kEFTPTidLen), "??????????");
}

TEST(EFTPHeader, ShortIdIsPaddedWithZeros) {
  const std::string oId = "123", oData = "1";
  // A three-character id is right-aligned after seven zeros, and one data byte gives the length
  // "01" followed by that byte; a ten-character id fills the field exactly.
  EXPECT_EQ(Msg(eEFTPwidLogin, &oId, &oData),
            "30000000012301"
            "1");
  const std::string oFull = "ABCDEFGHIJ";
  EXPECT_EQ(Msg(eEFTPwidFinDay, &oFull, nullptr), "21ABCDEFGHIJ00");
}

TEST(EFTPHeader, AppendsToWhatTheStringHolds) {
  std::string oMsg = "xy";
  const std::string oId = "1";
  // EFTPMakeHeader appends rather than replaces, and it returns the size of the whole string: 2
  // existing characters + 14 header characters = 16.
  EXPECT_EQ(EFTPMakeHeader(oMsg, eEFTPwidRfok, &oId, nullptr), 16u);
  EXPECT_EQ(oMsg, "xy50000000000100");
}

TEST(EFTPHeader, VariantGoesOutAsItsBaseWorkId) {
  EXPECT_EQ(Msg(eEFTPwidPrLast, nullptr, nullptr).substr(0, 2), "32");
  EXPECT_EQ(Msg(eEFTPwidRespLast, nullptr, nullptr).substr(0, 2), "60");
  EXPECT_EQ(Msg(eEFTPwidDtaResLst, nullptr, nullptr).substr(0, 2), "38");
}

TEST(EFTPHeader, LengthFieldAtEveryBoundary) {
  struct Case {
    size_t lData;
    unsigned char b0, b1;
  };
  // Lengths up to 254 go out as two uppercase hex characters (10 -> "0A", 254 -> "FE"). From 255
  // on, the field holds the raw value, high byte first (4660 = 0x1234 -> 0x12, 0x34), up to
  // 0x2FFF.
  const Case kCases[] = {
      {0, '0', '0'},     {10, '0', 'A'},     {254, 'F', 'E'},      {255, 0x00, 0xFF},
      {256, 0x01, 0x00}, {4660, 0x12, 0x34}, {0x2FFF, 0x2F, 0xFF},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lData);
    const std::string oData(c.lData, 'd');
    const std::string oMsg = Msg(eEFTPwidForkUni, nullptr, &oData);
    ASSERT_EQ(oMsg.size(), kEFTPHeaderLen + c.lData);
    EXPECT_EQ(static_cast<unsigned char>(oMsg[12]), c.b0);
    EXPECT_EQ(static_cast<unsigned char>(oMsg[13]), c.b1);
    EXPECT_EQ(oMsg.substr(kEFTPHeaderLen), oData);
    char fFound = 0;
    // Parsing the two field bytes back must return the same length and report it as found.
    EXPECT_EQ(EFTPParsDLen(Bytes(oMsg) + 12, 2, &fFound), c.lData);
    EXPECT_EQ(fFound, 1);
  }
}

TEST(EFTPHeader, RefusesIdLongerThanTenCharacters) {
  std::string oMsg = "keep";
  const std::string oId = "12345678901";
  // An eleven-character id does not fit the ten-character field: 0 is returned and the string
  // keeps its earlier contents.
  EXPECT_EQ(EFTPMakeHeader(oMsg, eEFTPwidSale, &oId, nullptr), 0u);
  EXPECT_EQ(oMsg, "keep");
}

TEST(EFTPHeader, RefusesDataTheLengthFieldCannotCarry) {
  // 12288 bytes would start the raw length with "0" and read back as a text length.
  std::string oMsg;
  const std::string oData(0x3000, 'd');
  EXPECT_EQ(EFTPMakeHeader(oMsg, eEFTPwidForkUni, nullptr, &oData), 0u);
  EXPECT_TRUE(oMsg.empty());
  const std::string oHuge(70000, 'd');
  // 70000 does not fit even in two raw bytes and is refused the same way.
  EXPECT_EQ(EFTPMakeHeader(oMsg, eEFTPwidForkUni, nullptr, &oHuge), 0u);
  EXPECT_TRUE(oMsg.empty());
}

TEST(EFTPParsDLen, TextAndRawForms) {
  struct Case {
    const char* pcField;
    tLen lD;
    tLen lWant;
    char fFound;
  };
  // fFound is 1 when a length was read and 0 otherwise; lD limits how many bytes may be read.
  // Lower-case hex is accepted, so 255 also reads back from the text "ff".
  const Case kCases[] = {
      {"0a", 2, 10, 1},
      {"0A", 2, 10, 1},
      {"FE", 2, 254, 1},
      {"ff", 2, 255, 1},
      {"\x01\x00", 2, 256, 1},
      {"\x2F\xFF", 2, 0x2FFF, 1},
      {"G5", 2, 5, 1},    // a non-hex byte is
                          // skipped
      {"5G", 2, 5, 1},    // reading stops at the first non-digit
      {"GZ", 2, 0, 0},    // no digit at all
      {"0", 1, 0, 1},     // one byte readable: only that byte is read
      {"\x01", 1, 0, 0},  // a raw length needs two bytes
      {"12", 0, 0, 0},    // nothing readable
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcField);
    // Starts at 7, so each case proves that fFound is written, including when it is written with
    // 0.
    char fFound = 7;
    EXPECT_EQ(EFTPParsDLen(reinterpret_cast<const tByte*>(c.pcField), c.lD, &fFound), c.lWant);
    EXPECT_EQ(fFound, c.fFound);
  }
  // A null field with a null fFound pointer returns 0.
  EXPECT_EQ(EFTPParsDLen(nullptr, 2, nullptr), 0u);
}

TEST(EFTPParsDLen, TwelveThousandAndMoreReadsAsText) {
  // The fault every reader guards against: a raw length whose first byte is "0" or above.
  const tByte mbField[2] = {0x30, 0x00};
  char fFound = 0;
  // 0x30 is the character '0', so the field reads as the text "0" followed by a non-digit: 0,
  // found, rather than 12288. That is why the builder stops at 0x2FFF.
  EXPECT_EQ(EFTPParsDLen(mbField, 2, &fFound), 0u);
  EXPECT_EQ(fFound, 1);
}

TEST(EFTPParsDLen, ReadsNoByteBeyondItsField) {
  // The field sits at the very end of an exactly sized heap block: ASan reports any overread.
  const tLen kWant[] = {0, 0xF, 0xFF};
  // Each block is exactly lD bytes of 'F' (one unused byte when lD is 0): 0 bytes -> 0, not found;
  // "F" -> 15; "FF" -> 255.
  for (tLen lD = 0; lD <= 2; ++lD) {
    tByte* pb = new tByte[lD == 0 ? 1 : lD];
    for (tLen i = 0; i < lD; ++i) pb[i] = 'F';
    char fFound = 0;
    EXPECT_EQ(EFTPParsDLen(pb, lD, &fFound), kWant[lD]);
    EXPECT_EQ(fFound, lD == 0 ? 0 : 1);
    delete[] pb;
  }
}
