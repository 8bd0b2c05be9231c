/*
 * Makes a masked copy of an EFTP message for logs. The first two bytes look up a card-data row,
 * and the row's oWhere picks one of three helpers that rewrite the copy in place from the data
 * after the header. Copies shorter than a header, or with no row, stay as they are.
 */
#include "cashdesk/logmask/log_mask.h"

#include <cstring>

#include "units/eftp/header.h"
#include "units/eftp/logtext.h"
#include "units/base/card_data.h"

namespace {

constexpr char kEsc = 0x1B;
constexpr size_t kHdr = kEFTPHeaderLen;
constexpr size_t kAuthCodeLen = 6;
constexpr size_t kPexMax = 25;

// Track 2 from data offset lOfs: masked as "<card number>=<rest>" when the data holds more.
void MaskTrackFrom(tString& oMsg, size_t lOfs) {
  // Returns when the data has no byte at lOfs: with 10 data bytes, lOfs 10 leaves nothing to mask
  // and lOfs 9 masks from the last byte. The caller has checked that size is at least kHdr, so the
  // subtraction cannot wrap.
  if (oMsg.size() - kHdr < lOfs + 1) return;
  tString oTail = oMsg.substr(kHdr + lOfs);
  MaskPEX(oTail, 4, '*');
  oMsg.replace(kHdr + lOfs, tString::npos, oTail);
}

void MaskAfterMark(tString& oMsg, const char* pccMark) {
  // The search starts after the header, so header bytes never count as the mark.
  const size_t lMark = oMsg.find(pccMark, kHdr);
  if (lMark == tString::npos) return;
  const size_t lFrom = lMark + std::strlen(pccMark);
  tString oText = oMsg.substr(lFrom);
  MaskCard(oText, eCMdata);
  oMsg.replace(lFrom, tString::npos, oText);
}

void MaskEscField(tString& oMsg, size_t lOfs) {
  const size_t lCode = kHdr + lOfs;
  if (oMsg.size() <= lCode) return;
  const size_t lCodeEnd = oMsg.find(kEsc, lCode);
  // The code field may be up to six bytes. An ESC six bytes on is accepted; at seven, every digit
  // from lCode on is masked instead.
  if (lCodeEnd != tString::npos && lCodeEnd - lCode <= kAuthCodeLen) {
    const size_t lPex = lCodeEnd + 1;
    const size_t lPexEnd = oMsg.find(kEsc, lPex);
    if (lPexEnd != tString::npos && lPexEnd - lPex <= kPexMax) {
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
  const tCardInMessage* poCard = CardInMessage(oMsg[0], oMsg[1]);
  if (poCard == nullptr) return oMsg;
  switch (poCard->oWhere) {
    case eCWtrackFrom:
      MaskTrackFrom(oMsg, poCard->lDataOfs);
      break;
    case eCWafterMark:
      MaskAfterMark(oMsg, poCard->pccMark);
      break;
    case eCWescField:
      MaskEscField(oMsg, poCard->lDataOfs);
      break;
  }
  return oMsg;
}

tString EFTLogShow(const char* pcMsg, size_t lLen) {
  return EFTPLogText(EFTMaskCardData(pcMsg, lLen));
}
