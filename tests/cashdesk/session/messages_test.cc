/*
 * Tests the EFT message helpers: EFTePars reading a header, do_eft_break building a break request,
 * EFTCheckAnswer checking a received block, and the EFTACK rewrites of a login request and its
 * answer. Msg builds each message as a two-character work id, a ten-character terminal id, a
 * two-character data length and the data, so the header takes 14 bytes.
 */
#include "cashdesk/session/messages.h"

#include <string>

#include <gtest/gtest.h>

#include "cashdesk/cashdesk_test_util.h"

namespace {

using cashdesk_test::Msg;

// EFTCheckAnswer takes a byte pointer and a size, so the string's bytes are viewed as unsigned
// char.
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(EFTeParsTest, ReadsTheHeaderAndTellsWhichWorkIdsEndAnOperation) {
  struct Case {
    const char* wid;
    bool ends;
  } cases[] = {{"#0", true}, {"#1", true}, {"#2", true}, {"33", true}, {"34", false},
               {"31", false}, {"10", false}, {"5X", false}, {"55", false}, {"60", false},
               {"4A", true}, {"70", true},  {"80", false}, {"90", true}, {"0A", true},
               {"\x7f" "0", true}};
  // The last case is split as "\x7f" "0" because "\x7f0" would read as one hex escape.
  for (const Case& c : cases) {
    const std::string msg = Msg(c.wid, "0001234567", "ABC");
    tEFTPWorkId wid;
    tString id;
    int len = -1;
    // EFTePars returns 3 for a work id that ends an operation and 0 otherwise, and still fills the
    // work id, terminal id and data length in both cases.
    EXPECT_EQ(EFTePars(msg.data(), wid, id, &len), c.ends ? 3 : 0) << c.wid;
    // The wire id packs both characters, the first in the high byte: "31" gives 0x33 << 8 | 0x31 =
    // 0x3331.
    EXPECT_EQ(EFTPWireId(wid), (static_cast<unsigned char>(c.wid[0]) << 8) |
                                   static_cast<unsigned char>(c.wid[1]));
    EXPECT_EQ(id, "0001234567");
    EXPECT_EQ(len, 3);
  }
}

TEST(EFTeParsTest, UnreadableLengthCountsAsNoData) {
  std::string msg = Msg("10", "0001234567", "");
  // Bytes 12 and 13 are the length field, right after the work id and the id; with non-digits
  // there, the parsed length comes out as 0.
  msg[12] = 'Z';
  msg[13] = 'Z';
  tEFTPWorkId wid;
  tString id;
  int len = -1;
  EFTePars(msg.data(), wid, id, &len);
  EXPECT_EQ(len, 0);
}

TEST(DoEftBreakTest, BuildsTheBreakRequestOnlyForATenCharacterId) {
  char buf[20] = "xxxxxxxxxxxxxxxxxxx";
  // "33" + the id + length "00" gives 14 bytes; a seven-character id or a null buffer returns 0
  // and writes nothing.
  EXPECT_EQ(do_eft_break(buf, "0001234567"), 14);
  EXPECT_EQ(std::string(buf, 14), "33000123456700");
  char untouched[20] = "xxxxxxxxxxxxxxxxxxx";
  EXPECT_EQ(do_eft_break(untouched, "1234567"), 0);
  EXPECT_EQ(std::string(untouched), "xxxxxxxxxxxxxxxxxxx");
  EXPECT_EQ(do_eft_break(nullptr, "0001234567"), 0);
}

TEST(CheckAnswerTest, TakesOnlyWholeMessages) {
  const std::string good = Msg("31", "0001234567", "41");
  std::string lying = good;
  lying[13] = '5';  // declares 5 bytes, holds 2
  std::string short_field = good;
  short_field[13] = '1';  // declares 1 byte, holds 2
  std::string no_digits = good;
  no_digits[12] = 'x';
  no_digits[13] = 'y';
  // 300 data bytes are accepted whole, but one byte short is a length error: the block must match
  // its declared length exactly.
  const std::string raw_long = Msg("36", "0001234567", std::string(300, 'a'));
  struct Case {
    std::string block;
    tEFTAnswerCheck want;
  } cases[] = {{good, eEFTAok},
               {raw_long, eEFTAok},
               {"HELLO", eEFTAhello},
               {"HELLO!", eEFTAshort},
               {good.substr(0, 13), eEFTAshort},
               {"", eEFTAshort},
               {lying, eEFTAlength},
               {short_field, eEFTAlength},
               {no_digits, eEFTAlength},
               {raw_long.substr(0, raw_long.size() - 1), eEFTAlength}};
  for (const Case& c : cases) {
    EXPECT_EQ(EFTCheckAnswer(Bytes(c.block), c.block.size()), c.want) << c.block;
  }
}

TEST(EftAckLoginTest, RequestRewrite) {
  const std::string tid = "0001234567";
  // Empty login data becomes "4" and "1" becomes "5"; other data, other work ids and a bare "30"
  // pass unchanged.
  EXPECT_EQ(EFTAckLoginRequest(Msg("30", tid, "")), Msg("30", tid, "4"));
  EXPECT_EQ(EFTAckLoginRequest(Msg("30", tid, "1")), Msg("30", tid, "5"));
  EXPECT_EQ(EFTAckLoginRequest(Msg("30", tid, "2")), Msg("30", tid, "2"));
  EXPECT_EQ(EFTAckLoginRequest(Msg("30", tid, "11")), Msg("30", tid, "11"));
  EXPECT_EQ(EFTAckLoginRequest(Msg("10", tid, "")), Msg("10", tid, ""));
  EXPECT_EQ(EFTAckLoginRequest("30"), "30");
}

TEST(EftAckLoginTest, AnswerRewriteAndFlag) {
  const std::string tid = "0001234567";
  struct Case {
    bool eftack;
    const char* data;
    const char* seen;
    bool flag;
  } cases[] = {{true, "41", "", true},      {true, "40", "", false},     {true, "4", "", false},
               {true, "4123", "", true},    {true, "521", "12", true},   {true, "5210", "1210", true},
               {true, "52", "12", false},   {true, "5", "1", false},     {true, "520", "12", false},
               {true, "1", "1", false},     {true, "", "", false},       {false, "41", "41", false},
               {false, "521", "521", false}};
  for (const Case& c : cases) {
    // The flag starts opposite to the expected value, so each case shows that the call wrote it.
    bool flag = !c.flag;
    EXPECT_EQ(EFTAckLoginAnswer(Msg("31", tid, c.data), c.eftack, &flag), Msg("31", tid, c.seen))
        << c.data;
    EXPECT_EQ(flag, c.flag) << c.data;
  }
}

TEST(EftAckLoginTest, OnlyLoginAnswersAreRewritten) {
  // Work ids other than "31" are returned unchanged, and the flag is cleared to false.
  for (const char* wid : {"3x", "30", "32", "5X"}) {
    const std::string other = Msg(wid, "0001234567", "41");
    bool flag = true;
    EXPECT_EQ(EFTAckLoginAnswer(other, true, &flag), other) << wid;
    EXPECT_FALSE(flag);
  }
}

TEST(EftAckLoginTest, AnswerCopyKeepsTheOriginal) {
  const std::string original = Msg("31", "??????????", "41");
  const std::string copy = original;
  // A null flag pointer is accepted, and the terminal id is kept as the answer carried it.
  EXPECT_EQ(EFTAckLoginAnswer(original, true, nullptr), Msg("31", "??????????", ""));
  EXPECT_EQ(original, copy);
}

}  // namespace
