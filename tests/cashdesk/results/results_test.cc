/*
 * Tests how results rewrites answers for the cash desk. MesgRm pairs "5X" answer codes with
 * national texts in code page 1251 and optional English patterns, and MesgRet does the same for
 * result codes with their English texts. eftp_msgmod rewrites the data of a "5X" answer in the
 * cash desk's buffer, and changeRet maps a result to the value the desk gets and may write a "5X"
 * message into the buffer. Expected national texts are kept here as hex bytes read by Hex, so
 * every comparison is byte for byte. Answer stands in for the desk's buffer and is prefilled with
 * 0x5A, which shows any byte written past a message.
 */
#include "cashdesk/results/results.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "units/eftp/header.h"

namespace {

// Bytes written as hexadecimal pairs separated by blanks.
std::string Hex(const char* pcHex) {
  // Reads blank-separated tokens as hex numbers and appends each one as a byte, so "41 42" gives
  // two bytes. Reading stops at the first token that is not hex.
  std::string oOut;
  std::istringstream ss(pcHex);
  unsigned u;
  while (ss >> std::hex >> u) oOut.push_back(static_cast<char>(u));
  return oOut;
}

// pcRep is the English pattern the rewrite looks for in the answer text. With null the whole text
// after the code is replaced, as the "row without pattern" case shows.
struct RmRow {
  const char* pcCod;
  const char* pcHex;  // the national text in code page 1251
  const char* pcRep;
};
// Rows must stand in the same order as MesgRm, since the table test compares them by index.
const RmRow kRm[] = {
    {"I1",
     "CD E5 EA EE F0 F0 E5 EA F2 ED E0 FF 20 F4 EE F0 EC E0 F2 20 E7 E0 EF F0 EE F1 E0 20 F1 EE 20 "
     "F1 F2 EE F0 EE ED FB 20 EA E0 F1 F1 FB",
     nullptr},
    {"I2",
     "CD E5 EA EE F0 F0 E5 EA F2 ED FB E9 20 F4 EE F0 EC E0 F2 20 EE F2 E2 E5 F2 E0 20 EE F2 20 EA "
     "E0 F0 F2 FB",
     nullptr},
    {"I3",
     "CD E0 F0 F3 F8 E5 ED E8 E5 20 F2 E0 E9 EC E0 F3 F2 E0 20 EC E5 E6 E4 F3 20 E7 E0 EF F0 EE F1 "
     "E0 EC E8 20 F1 EE 20 F1 F2 EE F0 EE ED FB 20 EA E0 F1 F1 FB",
     nullptr},
    {"I4",
     "CD E5 EA EE F0 F0 E5 EA F2 ED E0 FF 20 EF EE F1 EB E5 E4 EE E2 E0 F2 E5 EB FC ED EE F1 F2 FC "
     "20 E7 E0 EF F0 EE F1 EE E2 20 F1 EE 20 F1 F2 EE F0 EE ED FB 20 EA E0 F1 F1 FB",
     nullptr},
    {"I5",
     "C7 E0 EF F0 EE F1 20 EE F2 20 EA E0 F1 F1 FB 20 ED E5 20 EF E5 F0 E5 E4 E0 ED 20 ED E0 20 F2 "
     "E5 F0 EC E8 ED E0 EB",
     nullptr},
    {"I6", "CD E5 20 EF EE EB F3 F7 E5 ED 20 EE F2 E2 E5 F2 20 EE F2 20 F2 E5 F0 EC E8 ED E0 EB E0",
     nullptr},
    {"I7",
     "CD E5 EA EE F0 F0 E5 EA F2 ED E0 FF 20 EF EE F1 EB E5 E4 EE E2 E0 F2 E5 EB FC ED EE F1 F2 FC "
     "20 EE F2 E2 E5 F2 EE E2 20 F1 EE 20 F1 F2 EE F0 EE ED FB 20 F2 E5 F0 EC E8 ED E0 EB E0",
     "Incorrect sequence of answers"},
    {"I8",
     "C7 E0 EF F0 EE F1 20 EE F2 20 EA E0 F1 F1 FB 20 ED E5 20 E1 FB EB 20 EF E5 F0 E5 E4 E0 ED 20 "
     "E2 20 F2 E5 F7 E5 ED E8 E8 20 E2 FB E4 E5 EB E5 ED ED EE E3 EE 20 E8 ED F2 E5 F0 E2 E0 EB E0 "
     "20 E2 F0 E5 EC E5 ED E8",
     nullptr},
    {"M3",
     "CE F8 E8 E1 EA E0 20 EF EE EB F3 F7 E5 ED E8 FF 20 EE F2 E2 E5 F2 E0 20 EE F2 20 F5 EE F1 F2 "
     "E0",
     nullptr},
    {"M2",
     "CF EE EB F3 F7 E5 ED FB 20 ED E5 20 E2 F1 E5 20 EE E6 E8 E4 E0 E5 EC FB E5 20 E4 EB FF 20 E7 "
     "E0 EF F0 EE F1 E0 20 EE F2 E2 E5 F2 FB",
     nullptr},
    {"M1", "CD E5 F2 20 F1 E2 FF E7 E8 20 F1 20 F2 E5 F0 EC E8 ED E0 EB EE EC", nullptr},
    {"09", "CE F8 E8 E1 EA E0 20 F1 EE E5 E4 E8 ED E5 ED E8 FF 20 F1 20 F5 EE F1 F2 EE EC",
     nullptr},
    {"M4", "CE F8 E8 E1 EA E0 20 F2 F0 E0 ED F1 EF EE F0 F2 ED EE E3 EE 20 F3 F0 EE E2 ED FF",
     "NETWORK ERROR"},
    {"M5",
     "CE F8 E8 E1 EA E0 20 E1 E5 E7 EE EF E0 F1 ED EE F1 F2 E8 20 F2 F0 E0 ED F1 EF EE F0 F2 ED EE "
     "E3 EE 20 F3 F0 EE E2 ED FF",
     "SSL ERROR"},
};

// pcEng is the text written in place of the national one when the code page is not 1251, and also
// for codes that are always English.
struct RetRow {
  const char* pcCod;
  const char* pcHex;
  const char* pcEng;
};
// Must follow MesgRet row for row. The "65535" row is the one used for result -1 in the changeRet
// cases.
const RetRow kRet[] = {
    {"65535", "58 4C CF EE F2 E5 F0 FF ED E0 20 F1 E2 FF E7 FC 20 F1 20 56 65 6C 74 61 4D",
     "XLnot recv resp"},
    {"01", "58 31 70 76 53 65 6C 66 20 3D 3D 20 30", "X1pvSelf == 0"},
    {"02", "58 32 CD E5 E2 E5 F0 ED FB E9 20 F1 F2 E0 F2 F3 F1", "X2badly status"},
    {"03", "58 33 CE F2 F1 F3 F2 F1 F2 E2 F3 FE F9 E0 FF 20 EA EE EC E0 ED E4 E0",
     "X3unsupport command"},
    {"04", "58 34 CD E5 E2 E5 F0 ED FB E9 20 ED E0 E1 EE F0 20 EF E0 F0 E0 EC E5 F2 F0 EE E2",
     "X4wrong param combination for current status"},
    {"05", "58 35 CD E5 E2 E5 F0 ED EE E5 20 E7 ED E0 F7 E5 ED E8 E5 20 74 69 64",
     "X5working with another tid"},
    {"06", "58 36 CD E5 E2 EE E7 EC EE E6 ED EE 20 F1 EE E7 E4 E0 F2 FC 20 70 69 70 65",
     "X6can`t create upipe"},
    {"07", "58 37 D3 E6 E5 20 E8 F1 EF EE EB FC E7 F3 E5 F2 F1 FF", "X7already in use"},
    {"08", "58 38 CD E5 E2 EE E7 EC EE E6 ED EE 20 E7 E0 EF F3 F1 F2 E8 F2 FC 20 56 65 6C 74 61 4D",
     "X8can`t start vm"},
    {"10", "58 41 C7 E0 E2 E5 F0 F8 E5 ED EE 20 F1 20 EE F8 E8 E1 EA EE E9", "XAbad final"},
    {"11", "58 42 CD E5 E2 E5 F0 ED EE E5 20 E7 ED E0 F7 E5 ED E8 E5 20 70 76 53 65 6C 66",
     "XBwrong pointer"},
    {"12",
     "58 50 CE E6 E8 E4 E0 FE F2 20 EE F2 E2 E5 F2 FB 20 EF F0 E5 E4 FB E4 F3 "
     "F9 E5 E9 20 EE EF E5 F0 E0 F6 E8 E8",
     "XPprevious operation's answers wait"},
    {"13",
     "58 54 D2 E5 F0 EC E8 ED E0 EB 20 E7 E0 ED FF F2 20 E4 F0 F3 E3 EE E9 20 "
     "EE EF E5 F0 E0 F6 E8 E5 E9",
     "XTterminal busy with another operation"},
};

// An unknown code records a failure and returns an empty string, so the test goes on and reports
// the mismatch.
std::string NationalRm(const char* pcCod) {
  for (const RmRow& r : kRm)
    if (std::strcmp(r.pcCod, pcCod) == 0) return Hex(r.pcHex);
  ADD_FAILURE() << pcCod;
  return "";
}

std::string NationalRet(const char* pcCod) {
  for (const RetRow& r : kRet)
    if (std::strcmp(r.pcCod, pcCod) == 0) return Hex(r.pcHex);
  ADD_FAILURE() << pcCod;
  return "";
}

// An answer buffer of the size the cash desk hands in, filled with a marker byte.
struct Answer {
  // Holds kEFTAnswerBufLen bytes of 0x5A. Any byte that is not written keeps 0x5A, and the zeroing
  // test relies on this.
  std::vector<char> vBuf = std::vector<char>(kEFTAnswerBufLen, '\x5A');

  // Copies only the message bytes, with no terminator, so the message must be no longer than the
  // buffer.
  void Put(const std::string& oMsg) { std::memcpy(vBuf.data(), oMsg.data(), oMsg.size()); }
  char* Buf() { return vBuf.data(); }
  // The message at the start of the buffer, by its own length field.
  std::string Msg() const {
    char f = 0;
    // The two-byte length field follows the two bytes of work id and the ten bytes of terminal id.
    // f must come back 1 for a good parse. The message is cut by this field, so the result
    // reflects whatever length a rewrite wrote.
    const tLen l = EFTPParsDLen(reinterpret_cast<const tByte*>(vBuf.data()) + 12, 2, &f);
    EXPECT_EQ(f, 1);
    return std::string(vBuf.data(), kEFTPHeaderLen + l);
  }
  std::string Data() const { return Msg().substr(kEFTPHeaderLen); }
};

// Builds an answer with the work id eftp_msgmod rewrites. A zero return from EFTPMakeHeader counts
// as a failure.
std::string Msg5X(const std::string& oId, const std::string& oData) {
  std::string o;
  EXPECT_NE(EFTPMakeHeader(o, eEFTPwidRubad, &oId, &oData), 0u);
  return o;
}

}  // namespace

// Checks the count and each row by index, and that every row gives code page 1251. A missing
// pattern must be null, not an empty string.
TEST(MesgTables, NationalTextsAreCodePage1251Bytes) {
  ASSERT_EQ(sizeof(kRm) / sizeof(kRm[0]), kMesgRmRows);
  for (size_t i = 0; i < kMesgRmRows; ++i) {
    SCOPED_TRACE(kRm[i].pcCod);
    EXPECT_STREQ(MesgRm[i].pccCod, kRm[i].pcCod);
    EXPECT_EQ(MesgRm[i].lCP, 1251);
    EXPECT_EQ(std::string(MesgRm[i].pccMsg), Hex(kRm[i].pcHex));
    if (kRm[i].pcRep == nullptr)
      EXPECT_EQ(MesgRm[i].pccRep, nullptr);
    else
      EXPECT_STREQ(MesgRm[i].pccRep, kRm[i].pcRep);
  }
  ASSERT_EQ(sizeof(kRet) / sizeof(kRet[0]), kMesgRetRows);
  for (size_t i = 0; i < kMesgRetRows; ++i) {
    SCOPED_TRACE(kRet[i].pcCod);
    EXPECT_STREQ(MesgRet[i].pccCod, kRet[i].pcCod);
    EXPECT_EQ(MesgRet[i].lCP, 1251);
    EXPECT_EQ(std::string(MesgRet[i].pccMsg), Hex(kRet[i].pcHex));
    EXPECT_STREQ(MesgRet[i].pccRep, kRet[i].pcEng);
  }
}

TEST(EftpMsgmod, RewritesKnownCodes) {
  struct Case {
    const char* pcName;
    std::string oData;
    long lCP;
    int iErr;
    bool fRewritten;
    std::string oWant;  // the new data when rewritten
  };
  const std::string kI7 = NationalRm("I7"), kM1 = NationalRm("M1"), kM4 = NationalRm("M4");
  // Only results 0, 9 and 10 with code page 1251 and a known upper-case two-character code are
  // rewritten. A pattern present is replaced at its first occurrence only, with the text around it
  // kept. A pattern absent, or a row with no pattern, replaces the whole text after the code. Data
  // of fewer than two bytes, code page 866 or another result leaves the message as it was.
  const Case kCases[] = {
      {"pattern with suffix", "I7Incorrect sequence of answers{3A}", 1251, 0, true,
       "I7" + kI7 + "{3A}"},
      {"pattern inside the text", "I7xx Incorrect sequence of answers yy", 1251, 9, true,
       "I7xx " + kI7 + " yy"},
      {"only the first occurrence", "I7Incorrect sequence of answersIncorrect sequence of answers",
       1251, 10, true, "I7" + kI7 + "Incorrect sequence of answers"},
      {"other code page", "I7Incorrect sequence of answers{3A}", 866, 0, false, ""},
      {"row without pattern", "M1Communication with the terminal is not", 1251, 0, true,
       "M1" + kM1},
      {"pattern absent", "M4socket closed", 1251, 0, true, "M4" + kM4},
      {"pattern found", "M4 NETWORK ERROR 12", 1251, 0, true, "M4 " + kM4 + " 12"},
      {"code only", "I7", 1251, 0, true, "I7" + kI7},
      {"numeric code", "09Host unreachable", 1251, 0, true, "09" + NationalRm("09")},
      {"unknown code", "ZZsomething", 1251, 0, false, ""},
      {"lower-case code", "m1Communication", 1251, 0, false, ""},
      {"one data byte", "I", 1251, 0, false, ""},
      {"no data", "", 1251, 0, false, ""},
      {"result not 0, 9 or 10", "M1Communication", 1251, 5, false, ""},
      {"result -1", "M1Communication", 1251, -1, false, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    Answer a;
    const std::string oIn = Msg5X("0000000042", c.oData);
    a.Put(oIn);
    // Returns 1 when the message was rewritten and 0 otherwise, and in that case the buffer must
    // not change at all.
    EXPECT_EQ(eftp_msgmod(a.Buf(), static_cast<tEFTErr>(c.iErr), c.lCP), c.fRewritten ? 1 : 0);
    if (c.fRewritten) {
      EXPECT_EQ(a.Msg(), Msg5X("0000000042", c.oWant));
    } else {
      EXPECT_EQ(a.Msg(), oIn);
    }
  }
}

// An answer buffer keeps its "5X" when the closing "#0" comes, and the step that gets the "#0"
// rewrites the buffer again: a text already in the national language stays as it is, suffix
// and all.
TEST(EftpMsgmod, RewrittenTextIsLeftAsItIs) {
  const std::string kI7 = NationalRm("I7"), kM4 = NationalRm("M4");
  const struct {
    const char* pcName;
    std::string oData;
    std::string oWant;
  } kCases[] = {
      {"pattern with suffix", "I7Incorrect sequence of answers{3A}", "I7" + kI7 + "{3A}"},
      {"text around the pattern", "M4 NETWORK ERROR 12", "M4 " + kM4 + " 12"},
      {"whole text replaced", "M4socket closed", "M4" + kM4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pcName);
    Answer a;
    a.Put(Msg5X("0000000042", c.oData));
    // The second call finds the national text, not the English pattern, and must neither rewrite
    // it again nor cut off the suffix.
    ASSERT_EQ(eftp_msgmod(a.Buf(), eEFTEnone, 1251), 1);
    EXPECT_EQ(eftp_msgmod(a.Buf(), eEFTEfinok, 1251), 0);
    EXPECT_EQ(a.Msg(), Msg5X("0000000042", c.oWant));
  }
}

TEST(EftpMsgmod, LeavesOtherMessagesAlone) {
  Answer a;
  std::string oMsg;
  const std::string oData = "M1Communication";
  // The same data under another work id is not a "5X" answer, so nothing changes. A null buffer is
  // also refused with 0.
  EFTPMakeHeader(oMsg, eEFTPwidRespons, nullptr, &oData);
  a.Put(oMsg);
  EXPECT_EQ(eftp_msgmod(a.Buf(), eEFTEnone, 1251), 0);
  EXPECT_EQ(std::string(a.Buf(), oMsg.size()), oMsg);
  EXPECT_EQ(eftp_msgmod(nullptr, eEFTEnone, 1251), 0);
}

// Both messages are built with a null terminal id, so the comparison shows the rewrite keeps the
// unknown id as it was.
TEST(EftpMsgmod, KeepsUnknownTerminalIdAndZeroesTheOldMessage) {
  Answer a;
  const std::string oOld = "I1" + std::string(300, 'e');  // longer than the new one
  std::string oIn;
  EFTPMakeHeader(oIn, eEFTPwidRubad, nullptr, &oOld);
  a.Put(oIn);
  ASSERT_EQ(eftp_msgmod(a.Buf(), eEFTEfiner, 1251), 1);
  std::string oNew;
  const std::string oNewData = "I1" + NationalRm("I1");
  EFTPMakeHeader(oNew, eEFTPwidRubad, nullptr, &oNewData);
  EXPECT_EQ(std::string(a.Buf(), oNew.size()), oNew);
  // The old data is 302 bytes and the new data is shorter, so every byte from the new end to the
  // old end must be zero.
  for (size_t i = oNew.size(); i < oIn.size(); ++i) ASSERT_EQ(a.vBuf[i], '\0') << i;
  // The byte right after the old message still holds 0x5A, so the rewrite writes nothing past what
  // the old message held.
  EXPECT_EQ(a.vBuf[oIn.size()], '\x5A');  // nothing beyond the old message
}

TEST(EftpMsgmod, RewriteThatWouldNotFitIsSkipped) {
  // The national text is longer than the English words it replaces, so a text at the size
  // limit cannot grow: the English answer is kept whole.
  const std::string kPat = "Incorrect sequence of answers";
  // Filler brings the data to exactly kEFTPMaxData. Replacing the pattern with the longer national
  // text would pass that limit, so eftp_msgmod returns 0 and the buffer stays byte for byte.
  const std::string oData = "I7" + kPat + std::string(kEFTPMaxData - 2 - kPat.size(), 'x');
  ASSERT_EQ(oData.size(), kEFTPMaxData);
  Answer a;
  const std::string oIn = Msg5X("0000000001", oData);
  a.Put(oIn);
  EXPECT_EQ(eftp_msgmod(a.Buf(), eEFTEnone, 1251), 0);
  EXPECT_EQ(std::string(a.Buf(), oIn.size()), oIn);
  EXPECT_EQ(a.vBuf[oIn.size()], '\x5A');

  // One that still fits is done, raw length field and all.
  const size_t lGrow = NationalRm("I7").size() - kPat.size();
  // Shortening by exactly the growth makes the rewritten data land on kEFTPMaxData itself, so a
  // rewrite that reaches the limit exactly is still allowed.
  const std::string oFits = oData.substr(0, oData.size() - lGrow);
  Answer b;
  b.Put(Msg5X("0000000001", oFits));
  EXPECT_EQ(eftp_msgmod(b.Buf(), eEFTEnone, 1251), 1);
  EXPECT_EQ(b.Data().size(), kEFTPMaxData);
}

TEST(ChangeRet, MapsResultsAndWritesMessages) {
  const std::string oId = "0000000007";
  struct Case {
    const char* pcName;
    int iRet;
    bool fSession;
    long lCP;
    bool fOldRet;
    int iWant;
    const char* pcId;  // terminal id of the message; none: nothing written
    std::string oData;
  };
  const Case kCases[] = {
      {"no handle", 1, false, 1251, false, 9, "??????????", "X1pvSelf == 0"},
      {"no handle, old mode", 1, true, 1251, true, 9, "??????????", "X1pvSelf == 0"},
      {"bad pointer in English", 11, true, 1251, false, 9, "??????????", "XBwrong pointer"},
      {"bad pointer, old mode", 11, true, 1251, true, 9, "??????????", "XBwrong pointer"},
      {"lost, national", -1, true, 1251, false, 9, "0000000007", NationalRet("65535")},
      {"lost, English", -1, true, 866, false, 9, "0000000007", "XLnot recv resp"},
      {"lost, old mode", -1, true, 1251, true, 65535, nullptr, ""},
      {"ended badly", 10, true, 1251, false, 9, "0000000007", NationalRet("10")},
      {"ended badly, old mode", 10, true, 1251, true, 10, nullptr, ""},
      {"status bits do not count", (2 << 16) | 10, true, 1251, false, 9, "0000000007",
       NationalRet("10")},
      {"another tid", 5, true, 1251, false, 9, "0000000007", NationalRet("05")},
      {"another tid, old mode", 5, true, 1251, true, 5, nullptr, ""},
      {"wrong params, English", 4, true, 0, false, 9, "0000000007",
       "X4wrong param combination for current status"},
      {"no row", 14, true, 1251, false, 9, "0000000007", "XXSome return code: 14"},
      {"answers wait, national", 12, true, 1251, false, 9, "0000000007", NationalRet("12")},
      {"answers wait, old mode", 12, true, 1251, true, 12, nullptr, ""},
      {"terminal busy, English", 13, true, 866, false, 9, "0000000007",
       "XTterminal busy with another operation"},
      {"answer goes on", 0, true, 1251, false, 0, nullptr, ""},
      {"ended well", 9, true, 1251, false, 9, nullptr, ""},
      {"ended well, old mode", 9, true, 1251, true, 9, nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pcName);
    const tEFTRetView oView{&oId, c.lCP, c.fOldRet};
    Answer a;
    const std::vector<char> vBefore = a.vBuf;
    // A null view stands for a call without a session.
    EXPECT_EQ(changeRet(c.fSession ? &oView : nullptr, a.Buf(), c.iRet), c.iWant);
    if (c.pcId == nullptr) {
      EXPECT_EQ(a.vBuf, vBefore);
    } else {
      EXPECT_EQ(a.Msg(), Msg5X(c.pcId, c.oData));
    }
    // Without a buffer only the value comes back.
    EXPECT_EQ(changeRet(c.fSession ? &oView : nullptr, nullptr, c.iRet), c.iWant);
  }
}

TEST(ChangeRet, SessionWithoutTerminalIdWritesUnknownId) {
  const std::string oNoId;
  const tEFTRetView oView{&oNoId, 1251, false};
  Answer a;
  EXPECT_EQ(changeRet(&oView, a.Buf(), eEFTEwrparams), 9);
  EXPECT_EQ(a.Msg(), Msg5X("", NationalRet("04")));
  EXPECT_EQ(a.Msg().substr(2, 10), "??????????");
}
