// What the builder and the parser write to the log: card data masked or left out, service
// blocks shown only by their kind, every other byte of a message escaped.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log/slogger.h"
#include "testutil/temp_dir.h"
#include "units/eftp/body.h"

#define ESC "\x1B"

namespace {

// Points the global logger at a fresh file in a temporary directory for one test.
class LogCapture : public ::testing::Test {
 protected:
  // Swaps the global logger for one that writes to this test's file, then logs a probe and reads
  // it back. A test that would find nothing in the file fails here instead of passing because the
  // logger wrote nowhere.
  void SetUp() override {
    ASSERT_TRUE(oDir.ok());
    oFile = oDir.File("eftp.log");
    poLog = new SLogger(oFile.c_str(), true);
    poSaved = poGSLog;
    poGSLog = poLog;
    KIV_LOG(300, "probe");
    ASSERT_NE(Text().find("probe"), std::string::npos) << "the logger writes nothing";
  }
  // Restores the previous global logger before deleting this one, so no later log call can reach
  // the freed logger.
  void TearDown() override {
    poGSLog = poSaved;
    delete poLog;
  }
  // Reads the whole file in binary mode so that control bytes and CR are seen exactly as written.
  std::string Text() const {
    std::ifstream in(oFile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Only CR and LF may appear below 0x20, and DEL fails too; bytes of 0x80 and above pass.
  void ExpectNoControlBytes() const {
    const std::string o = Text();
    for (size_t i = 0; i < o.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(o[i]);
      if (c == '\r' || c == '\n') continue;
      ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "byte " << static_cast<int>(c) << " at " << i;
    }
  }

  kiv_test::TempDir oDir{"kiv_eftp_log_"};
  std::string oFile;
  SLogger* poLog = nullptr;
  SLogger* poSaved = nullptr;
};

// The port buffer is exactly as long as the message, and the parsed fields go into oOut.
bool Parse(const std::string& oMsg, SqueezeT& oOut) {
  std::vector<tByte> v(oMsg.begin(), oMsg.end());
  tEFTPCmdBuf oBuf;
  oBuf.pbCmd = v.data();
  oBuf.lCmdMax = v.size();
  tPadsData oPD;
  oPD.poSTout = &oOut;
  return EFTPParsCmd(oBuf, &oPD, v.size());
}

std::string Hand(tEFTPWorkId oWId, const std::string& oData) {
  const std::string oTid = "0000000042";
  std::string oMsg;
  EFTPMakeHeader(oMsg, oWId, &oTid, &oData);
  return oMsg;
}

// Adds the terminal id "42" to oIn and builds the message of oWId into a 16384-byte buffer; the
// string is empty when the builder returns zero.
std::string Build(tEFTPWorkId oWId, SqueezeT& oIn) {
  oIn.PutData("TM.TID", "42", 2);
  tPadsData oPD;
  oPD.poSTin = &oIn;
  oPD.oPWI = oWId;
  std::vector<tByte> v(16384);
  tEFTPCmdBuf oBuf;
  oBuf.pbCmd = v.data();
  oBuf.lCmdMax = v.size();
  const tLen l = EFTPMakeCmd(oBuf, &oPD);
  return std::string(reinterpret_cast<char*>(v.data()), l);
}

const char kPan[] = "4111111111111111";

}  // namespace

TEST_F(LogCapture, ResultShowsTheCardNumberMasked) {
  SqueezeT oOut;
  // The leading "0" is the result code, followed by amount, currency, date, merchant id, reference
  // and response code, then the four ESC-ended fields.
  ASSERT_TRUE(Parse(Hand(eEFTPwidRespons,
                         "0000000001500643"
                         "20240315093000"
                         "000000123456789"
                         "REF000000042"
                         "00"
                         "123456" ESC "4111111111111111=2512" ESC "VISA" ESC "OK" ESC),
                    oOut));
  const std::string o = Text();
  // The 21-character card field is logged with twelve stars and the last four digits, with the '='
  // kept and the expiry starred.
  EXPECT_NE(o.find("[VeltaM] EFTPParsP [TR.PEX] - present [dL:21] '************1111=****'"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("[VeltaM] EFTPParsP [TR.AMT] - present [dL:12] '000000001500'"),
            std::string::npos);
  EXPECT_EQ(o.find(kPan), std::string::npos);
  EXPECT_EQ(o.find("2512"), std::string::npos);
  ExpectNoControlBytes();
}

TEST_F(LogCapture, TrackIsNeverShown) {
  SqueezeT oOut;
  // The parser's and the builder's log lines both land in the same file.
  ASSERT_TRUE(Parse(Hand(eEFTPwidSale, std::string("000000001500") + kPan + "=2512101123"), oOut));
  SqueezeT oIn;
  oIn.PutData("TR.AMT", "1500", 4);
  oIn.PutData("TR.S.TR2", "4111111111111111=2512101123", 27);
  ASSERT_FALSE(Build(eEFTPwidSale, oIn).empty());
  const std::string o = Text();
  // The track is shown only by its length of 27; neither its first six digits nor its expiry and
  // the digits after it appear.
  EXPECT_NE(o.find("[VeltaM] EFTPParsP [TR.S.TR2] - present [dL:27]"), std::string::npos) << o;
  EXPECT_EQ(o.find("411111"), std::string::npos) << o;
  EXPECT_EQ(o.find("2512101"), std::string::npos) << o;
}

TEST_F(LogCapture, ControlBytesOfAMessageAreEscaped) {
  SqueezeT oOut;
  // The bytes 0x01 and 0x07 fill the two-character error code field.
  ASSERT_TRUE(Parse(Hand(eEFTPwidRubad, std::string("\x01\x07", 2) + "text\r\n"), oOut));
  const std::string o = Text();
  EXPECT_NE(o.find("[VeltaM] EFTPParsP [EF.ECD] - present [dL:2] '{x01}{x07}'"), std::string::npos)
      << o;
  ExpectNoControlBytes();
}

TEST_F(LogCapture, KeyPasswordOfAServiceBlockNeverReachesTheLog) {
  const std::string oBlock = "XCOMMC10.0.0.1:443;30;2;ca.pem;crt.pem;key.pem:s3cr3tPass";
  SqueezeT oOut;
  ASSERT_TRUE(Parse(Hand(eEFTPwidForkUni, oBlock), oOut));
  SqueezeT oIn;
  oIn.PutData("FK.UNI", oBlock.data(), oBlock.size());
  ASSERT_FALSE(Build(eEFTPwidForkUni, oIn).empty());
  const std::string o = Text();
  // Only the leading kind of the block reaches the log, not the address, file names or password
  // after it.
  EXPECT_NE(o.find("XCOMMC"), std::string::npos) << o;
  EXPECT_EQ(o.find("s3cr3t"), std::string::npos) << o;
  EXPECT_EQ(o.find("key.pem"), std::string::npos) << o;
}
