// Every message the card-data table names goes through the library's log path (the masked copy
// of a message) and the proxy's (the parse with its log lines, then the debug print of the
// tree it filled): no card number or expiry reaches either log in clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cashdesk/logmask/log_mask.h"
#include "proxy/common/log_capture.h"
#include "units/base/card_data.h"
#include "units/eftp/body.h"
#include "units/eftp/header.h"
#include "units/tree/squeezet.h"

#define ESC "\x1B"

namespace {

const char kPan[] = "4111111111111111";
const char kTrack[] = "4111111111111111=2512101123";
// A result "60" up to its authorisation code: result code, amount, currency, date and time,
// merchant, reference, response code.
const char kResultHead[] = "0000000001500643" "20240315093000" "000000123456789" "REF000000042" "00";

// The data of a message that carries card data where the table says.
std::string DataWithCard(const tCardInMessage& o) {
  switch (o.oWhere) {
    case eCWtrackFrom:
      return std::string(o.lDataOfs, '0') + kTrack;
    case eCWafterMark:
      return std::string("1") + o.pccMark + kTrack;  // the last part, of data type "MV01"
    case eCWescField:
      return std::string(kResultHead) + "123456" ESC "4111111111111111=2512" ESC "VISA" ESC
                                                     "OK" ESC;
  }
  return std::string();
}

std::string Message(const tCardInMessage& o) {
  const std::string oTid = "0000000042";
  const std::string oData = DataWithCard(o);
  std::string oMsg;
  EFTPMakeHeader(oMsg, EFTPWorkIdOf(static_cast<tByte>(o.mcWorkId[0]),
                                    static_cast<tByte>(o.mcWorkId[1])),
                 &oTid, &oData);
  return oMsg;
}

// Clear card data in a text: the card number (or its first eight digits) or the expiry.
std::string ClearCardData(const std::string& o) {
  for (const char* pcc : {kPan, "41111111", "=2512"})
    if (o.find(pcc) != std::string::npos) return pcc;
  return std::string();
}

class CardDataLogs : public ::testing::TestWithParam<size_t> {
 protected:
  kiv_test::LogCapture oLog;  // every level the proxy could write
};

TEST_P(CardDataLogs, NoClearCardDataInTheLibrarysOrTheProxysLog) {
  const tCardInMessage& o = kCardInMessages[GetParam()];
  const std::string oMsg = Message(o);
  ASSERT_FALSE(oMsg.empty()) << o.mcWorkId;
  ASSERT_NE(oMsg.find(kPan), std::string::npos) << "the message carries the number";

  const std::string oLib = EFTLogShow(oMsg.data(), oMsg.size());
  EXPECT_EQ(ClearCardData(oLib), "") << o.mcWorkId << ": " << oLib;

  std::vector<tByte> v(oMsg.begin(), oMsg.end());
  tEFTPCmdBuf oBuf;
  oBuf.pbCmd = v.data();
  oBuf.lCmdMax = v.size();
  SqueezeT oTree;
  tPadsData oPD;
  oPD.poSTout = &oTree;
  ASSERT_TRUE(EFTPParsCmd(oBuf, &oPD, v.size())) << o.mcWorkId << " parses";
  oTree.Copy(SQNull, "", nullptr, eTWdbgpr);
  const std::string oProxy = oLog.Text();
  ASSERT_NE(oProxy.find("[VeltaM] EFTPParsP"), std::string::npos) << "the parse was logged";
  EXPECT_EQ(ClearCardData(oProxy), "") << o.mcWorkId << ":\n" << oProxy;
}

INSTANTIATE_TEST_SUITE_P(EveryWorkIdWithCardData, CardDataLogs,
                         ::testing::Range<size_t>(0, kCardInMessagesN),
                         [](const ::testing::TestParamInfo<size_t>& i) {
                           return std::string("wid_") + kCardInMessages[i.param].mcWorkId;
                         });

}  // namespace
