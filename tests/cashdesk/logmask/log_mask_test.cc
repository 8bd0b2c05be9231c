/*
 * Tests two log helpers on EFTP messages: EFTMaskCardData replaces card digits and expiry with '*'
 * and keeps every byte in its place, and EFTLogShow masks the same way and also writes control
 * bytes as "{xNN}". Each masking case pairs a message with the message expected after masking. Msg
 * builds both with the same work id and terminal id, so only the data part can differ. The cases
 * cover track data after an amount, ESC-separated fields of a "60" result, "MV01"-marked data
 * answers, messages with no card data, and input too short for a header.
 */
#include "cashdesk/logmask/log_mask.h"

#include <string>

#include <gtest/gtest.h>

#include "units/eftp/header.h"

namespace {

// Builds a whole message from a header, with the work id taken from the two characters of wid and
// a fixed terminal id, followed by the data. The header's length field follows the data size, so a
// masked message can equal its expected message only if masking keeps the length.
std::string Msg(const char* wid, const std::string& data) {
  tString out;
  const tString tid = "0001234567";
  EFTPMakeHeader(out, EFTPWorkIdOf(wid[0], wid[1]), &tid, &data);
  return out;
}

// Passes the message as a pointer and size, the form the log path hands to the masker.
std::string Mask(const std::string& msg) { return EFTMaskCardData(msg.data(), msg.size()); }

// Separates the variable fields of a "60" result that come after the fixed-width head.
const std::string kEsc = "\x1b";
// "60": code, amount, currency, date and time, merchant, reference, response code.
const std::string kResultHead =
    "0" "000000000100" "643" "20240315093000" "000000000123456" "000000000042" "00";

// The shown field holds the whole message expected back from Mask, header included, not just its
// data.
struct MaskCase {
  const char* name;
  std::string message;
  std::string shown;
};

class MaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskTest, ShowsNoCardData) {
  const MaskCase& c = GetParam();
  const std::string masked = Mask(c.message);
  EXPECT_EQ(masked, c.shown);
  // Masking only overwrites bytes and never removes them, so any case that drops or adds a byte
  // fails here even if no clear digits remain.
  EXPECT_EQ(masked.size(), c.message.size()) << "masking keeps every byte's place";
}

// In "SaleWithTrack" the 30 bytes after the amount, ";4111111111111111=25121011234?", become 13
// stars (the ';' and the first 12 digits), then "1111=", then 12 stars for the rest.
// "ResultDamaged" has no ESC after the head, so all 26 following bytes are masked. Without an
// "MV01" mark nothing in the data answer is masked. Data shorter than a result head, and text
// shorter than a header, come back unchanged.
INSTANTIATE_TEST_SUITE_P(
    Messages, MaskTest,
    ::testing::Values(
        MaskCase{"SaleWithTrack",
                 Msg("10", "000000000100;4111111111111111=25121011234?"),
                 Msg("10", "000000000100" + std::string(13, '*') + "1111=" + std::string(12, '*'))},
        MaskCase{"SaleWithBareTrack", Msg("1D", "0000000001004111111111111111=2512101"),
                 Msg("1D", "000000000100************1111=*******")},
        // "1N" (debit) and "1O" carry track 2 after the amount like every other such request.
        MaskCase{"DebitWithTrack", Msg("1N", "0000000001004111111111111111=2512101"),
                 Msg("1N", "000000000100************1111=*******")},
        MaskCase{"InformationReversalWithTrack", Msg("1O", "0000000001004111111111111111=2512"),
                 Msg("1O", "000000000100************1111=****")},
        MaskCase{"SaleWithoutTrack", Msg("10", "000000000100"), Msg("10", "000000000100")},
        MaskCase{"SaleWithOneTrackByte", Msg("10", "0000000001005"), Msg("10", "0000000001005")},
        MaskCase{"ReversalIsNotCardData", Msg("1A", "000000000042000000000100"),
                 Msg("1A", "000000000042000000000100")},
        MaskCase{"OfflineSaleWithCode", Msg("16", "000000000100AB12  4111111111111111=2512"),
                 Msg("16", "000000000100AB12  ************1111=****")},
        MaskCase{"OfflineSaleCodeOnly", Msg("16", "000000000100AB12  "),
                 Msg("16", "000000000100AB12  ")},
        MaskCase{"ResultWithCard",
                 Msg("60", kResultHead + "123456" + kEsc + "4111111111111111=2512" + kEsc +
                               "VISA" + kEsc + "APPROVED 4111" + kEsc),
                 Msg("60", kResultHead + "123456" + kEsc + "************1111=****" + kEsc +
                               "VISA" + kEsc + "APPROVED 4111" + kEsc)},
        MaskCase{"ResultWithoutCode",
                 Msg("60", kResultHead + kEsc + "5500000000000004" + kEsc + kEsc + kEsc),
                 Msg("60", kResultHead + kEsc + "************0004" + kEsc + kEsc + kEsc)},
        MaskCase{"ResultDamaged", Msg("60", kResultHead + "12345678904111111111111111"),
                 Msg("60", kResultHead + std::string(26, '*'))},
        MaskCase{"ResultShort", Msg("60", "0000000000100"), Msg("60", "0000000000100")},
        MaskCase{"DataAnswerWithTrack", Msg("38", "10001XXMV014111111111111111=25121011"),
                 Msg("38", "10001XXMV01" + std::string(12, '*') + "1111=********")},
        MaskCase{"DataAnswerWithoutSeparator", Msg("38", "10001MV01 card 4111 1111"),
                 Msg("38", "10001MV01 card **** ****")},
        MaskCase{"DataAnswerWithoutMark", Msg("38", "10001 4111111111111111"),
                 Msg("38", "10001 4111111111111111")},
        MaskCase{"LoginAnswer", Msg("31", "41"), Msg("31", "41")},
        MaskCase{"ShorterThanAHeader", std::string("1012345"), std::string("1012345")}),
    [](const auto& info) { return std::string(info.param.name); });

// EFTLogShow both masks the card and spells each ESC as "{x1B}". A null pointer gives an empty
// string even when the size given is nonzero.
TEST(LogShowTest, EscapesWhatIsNotPrintable) {
  const std::string msg = Msg("60", kResultHead + "1" + kEsc + "4111111111111111=2512" + kEsc);
  const std::string shown = EFTLogShow(msg.data(), msg.size());
  EXPECT_EQ(shown.find("4111111111111111"), std::string::npos);
  EXPECT_NE(shown.find("1{x1B}************1111=****{x1B}"), std::string::npos) << shown;
  EXPECT_EQ(EFTLogShow(nullptr, 5), "");
}

TEST(LogShowTest, NationalTextIsNotEscaped) {
  // "XAЗавершено с ошибкой" in code page 1251 and a slip line "Итого" in code page 866: only
  // control bytes are escaped.
  const std::string cp1251 = "XA\xc7\xe0\xe2\xe5\xf0\xf8\xe5\xed\xee \xf1 \xee\xf8\xe8\xe1\xea\xee\xe9";
  const std::string cp866 = "1\x88\xe2\xae\xa3\xae\x7f\x1f";
  // Bytes 0x80 and above pass through unchanged, so the error text shows exactly as it was sent.
  const std::string error = Msg("5X", cp1251);
  EXPECT_EQ(EFTLogShow(error.data(), error.size()), error);
  const std::string slip = Msg("32", cp866);
  // All bytes but the last two are kept; the trailing 0x7F and 0x1F are control bytes and are each
  // written as "{xNN}".
  EXPECT_EQ(EFTLogShow(slip.data(), slip.size()),
            slip.substr(0, slip.size() - 2) + "{x7F}{x1F}");
}

}  // namespace
