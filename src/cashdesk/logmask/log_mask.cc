#include "cashdesk/logmask/log_mask.h"

#include <cstring>

#include "units/eftp/header.h"
#include "units/eftp/logtext.h"
#include "units/base/card_data.h"

namespace {

constexpr char kEsc = 0x1B;
constexpr size_t kHdr = kEFTPHeaderLen;
constexpr size_t kAmountLen = 12;
constexpr size_t kAuthCodeLen = 6;
// "60": result code 1, amount 12, currency 3, date and time 14, merchant 15, reference 12,
// response code 2; then the authorisation code (at most 6) and the card field (at most 25),
// each ended by ESC.
constexpr size_t kRespAuthCodeOfs = 59;
constexpr size_t kRespPexMax = 25;

void MaskTail(tString& oMsg, size_t lFrom) {
  tString oTail = oMsg.substr(lFrom);
  MaskPEX(oTail, 4, '*');
  oMsg.replace(lFrom, tString::npos, oTail);
}

void MaskRequest(tString& oMsg) {
  const size_t lData = oMsg.size() - kHdr;
  const char c = oMsg[1];
  // Every request that carries track 2 after its amount; "1N" and "1O" do too.
  if (std::strchr("0123458DFIJKLMNOPQ", c) != nullptr && c != '\0') {
    if (lData >= kAmountLen + 1) MaskTail(oMsg, kHdr + kAmountLen);
  } else if (std::strchr("67E", c) != nullptr && c != '\0') {
    if (lData >= kAmountLen + kAuthCodeLen + 1) MaskTail(oMsg, kHdr + kAmountLen + kAuthCodeLen);
  }
}

void MaskDataAnswer(tString& oMsg) {
  const size_t lMark = oMsg.find("MV01", kHdr);
  if (lMark == tString::npos) return;
  tString oText = oMsg.substr(lMark + 4);
  const size_t p = oText.find('=');
  if (p == tString::npos) {
    MaskDigit(oText, 0, -1, '*');
  } else {
    if (p > 4) MaskDigit(oText, 0, static_cast<int>(p - 4), '*');
    MaskDigit(oText, static_cast<int>(p + 1), -1, '*');
  }
  oMsg.replace(lMark + 4, tString::npos, oText);
}

void MaskResult(tString& oMsg) {
  const size_t lCode = kHdr + kRespAuthCodeOfs;
  if (oMsg.size() <= lCode) return;
  const size_t lCodeEnd = oMsg.find(kEsc, lCode);
  if (lCodeEnd != tString::npos && lCodeEnd - lCode <= kAuthCodeLen) {
    const size_t lPex = lCodeEnd + 1;
    const size_t lPexEnd = oMsg.find(kEsc, lPex);
    if (lPexEnd != tString::npos && lPexEnd - lPex <= kRespPexMax) {
      tString oPex = oMsg.substr(lPex, lPexEnd - lPex);
      MaskPEX(oPex, 4, '*');
      oMsg.replace(lPex, oPex.size(), oPex);
      return;
    }
  }
  MaskDigit(oMsg, static_cast<int>(lCode), -1, '*');
}

}  // namespace

tString EFTMaskCardData(const char* pcMsg, size_t lLen) {
  if (pcMsg == nullptr || lLen == 0) return tString();
  tString oMsg(pcMsg, lLen);
  if (oMsg.size() < kHdr) return oMsg;
  if (oMsg[0] == '1') {
    MaskRequest(oMsg);
  } else if (oMsg[0] == '3' && oMsg[1] == '8') {
    MaskDataAnswer(oMsg);
  } else if (oMsg[0] == '6' && oMsg[1] == '0') {
    MaskResult(oMsg);
  }
  return oMsg;
}

tString EFTLogShow(const char* pcMsg, size_t lLen) {
  return EFTPLogText(EFTMaskCardData(pcMsg, lLen));
}
