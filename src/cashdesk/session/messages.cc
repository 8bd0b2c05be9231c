/*
 * Works on raw EFTP messages: a 14-byte header, then data. EFTDeclaredLength reads the header's
 * length field, which EFTePars, EFTCheckAnswer and DataOf rely on. The login helpers rebuild the
 * header with EFTPMakeHeader when the data changes, and keep the message as given when that fails.
 */
#include "cashdesk/session/messages.h"

#include <cstring>

#include "units/eftp/header.h"

namespace {

constexpr size_t kHdr = kEFTPHeaderLen;

bool Is(tEFTPWorkId oWId, tEFTPWorkId oWire) { return EFTPWireId(oWId) == oWire; }

// The data of a checked message: the bytes its header declares.
tString DataOf(const tString& oMsg) {
  const long lLen = EFTDeclaredLength(reinterpret_cast<const unsigned char*>(oMsg.data()));
  // An unreadable length gives empty data. substr also stops at the string's end when the field
  // claims more.
  return oMsg.substr(kHdr, lLen < 0 ? 0 : static_cast<size_t>(lLen));
}

}  // namespace

int EFTePars(const char* pcBuf, tEFTPWorkId& oEPWId, tString& oId, int* piL) {
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(pcBuf);
  oEPWId = EFTPWorkIdOf(pb[0], pb[1]);
  oId.assign(pcBuf + 2, kEFTPTidLen);
  if (piL != nullptr) {
    const long lLen = EFTDeclaredLength(pb);
    *piL = lLen < 0 ? 0 : static_cast<int>(lLen);
  }
  const char c = pcBuf[0];
  // Examples: "40" and "9x" end an operation and give 3. "31" does not, nor does any "3x" but
  // "33".
  const bool fEnds = c < '1' || c > '8' || c == '4' || c == '7' || Is(oEPWId, eEFTPwidBrkReq);
  return fEnds ? 3 : 0;
}

int do_eft_break(char* pcBuf, const tString& oId) {
  if (pcBuf == nullptr || oId.size() != kEFTPTidLen) return 0;
  tString oMsg;
  // With no data the header must be exactly 14 bytes; anything else writes nothing.
  if (EFTPMakeHeader(oMsg, eEFTPwidBrkReq, &oId, nullptr) != kHdr) return 0;
  std::memcpy(pcBuf, oMsg.data(), kHdr);
  return static_cast<int>(kHdr);
}

void LogBaseClear(ptLogBase poLogBase) {
  if (poLogBase != nullptr) poLogBase->clear();
}

long EFTDeclaredLength(const unsigned char* pbMsg) {
  char fFound = 0;
  const tLen lLen = EFTPParsDLen(pbMsg + 12, 2, &fFound);
  return fFound ? static_cast<long>(lLen) : -1;
}

tEFTAnswerCheck EFTCheckAnswer(const unsigned char* pbBlock, size_t lLen) {
  if (lLen == kEFTPHelloLen && std::memcmp(pbBlock, kEFTPHello, kEFTPHelloLen) == 0) return eEFTAhello;
  if (lLen < kHdr) return eEFTAshort;
  const long lDeclared = EFTDeclaredLength(pbBlock);
  // The block must hold exactly the header plus the declared data: a declared 5 needs 19 bytes, so
  // 18 or 20 are refused.
  if (lDeclared < 0 || kHdr + static_cast<size_t>(lDeclared) != lLen) return eEFTAlength;
  return eEFTAok;
}

tString EFTAckLoginRequest(const tString& oReq) {
  if (oReq.size() < kHdr) return oReq;
  const unsigned char* pb = reinterpret_cast<const unsigned char*>(oReq.data());
  if (!Is(EFTPWorkIdOf(pb[0], pb[1]), eEFTPwidLogin)) return oReq;
  const tString oData = DataOf(oReq);
  tString oNew;
  // Only empty data or exactly "1" is rewritten; "2" or "10" comes back untouched.
  if (oData.empty()) oNew = "4";
  if (oData == "1") oNew = "5";
  if (oNew.empty()) return oReq;
  const tString oId = oReq.substr(2, kEFTPTidLen);
  tString oRebuilt;
  if (EFTPMakeHeader(oRebuilt, eEFTPwidLogin, &oId, &oNew) == 0) return oReq;
  return oRebuilt;
}

tString EFTAckLoginAnswer(const tString& oMsg, bool fEftAck, bool* pfFlag) {
  bool fFlag = false;
  tString oOut = oMsg;
  const bool fLoginAnswer =
      oMsg.size() >= kHdr &&
      Is(EFTPWorkIdOf(static_cast<unsigned char>(oMsg[0]), static_cast<unsigned char>(oMsg[1])),
         eEFTPwidLogok);
  if (fEftAck && fLoginAnswer) {
    tString oData = DataOf(oMsg);
    bool fChanged = false;
    if (!oData.empty() && oData[0] == '4') {
      // "41" gives empty data and flag true; "40" gives empty data and flag false.
      fFlag = oData.size() >= 2 && oData[1] == '1';
      oData.clear();
      fChanged = true;
    } else if (!oData.empty() && oData[0] == '5') {
      // "5y1" becomes "1y" with flag true; "5y" becomes "1y" with flag false.
      fFlag = oData.size() >= 3 && oData[2] == '1';
      oData[0] = '1';
      if (oData.size() == 3) oData.resize(2);
      fChanged = true;
    }
    if (fChanged) {
      const tString oId = oMsg.substr(2, kEFTPTidLen);
      tString oRebuilt;
      // When the header cannot be rebuilt, the original answer is returned, yet *pfFlag still
      // reports what the data said.
      if (EFTPMakeHeader(oRebuilt, eEFTPwidLogok, &oId, &oData) != 0) oOut.swap(oRebuilt);
    }
  }
  if (pfFlag != nullptr) *pfFlag = fFlag;
  return oOut;
}
