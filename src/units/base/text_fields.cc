/*
 * Builds and inspects fixed-width text fields. It pads and strips fill characters, compares
 * digit-string amounts at equal width, computes a one-character check sum that AppendStrCCh
 * appends through CalcStrCCh, and fills word maps keyed from 1.
 */
#include "units/base/text_fields.h"

#include <cstring>

int StrNLen(const char* pccStr, int iLMax) {
  if (pccStr == nullptr || iLMax <= 0) return 0;
  return static_cast<int>(strnlen(pccStr, static_cast<size_t>(iLMax)));
}

int AppendStrPad(tString& oDes, const char* pccSrc, int iSrcFulL, char cChr, bool fLeftA) {
  const size_t len = pccSrc != nullptr ? std::strlen(pccSrc) : 0;
  // Example: "12" in a field of 5 with '0' and fLeftA false appends "00012".
  if (iSrcFulL < 0 || len > static_cast<size_t>(iSrcFulL)) return 0;
  const size_t fill = static_cast<size_t>(iSrcFulL) - len;
  if (!fLeftA) oDes.append(fill, cChr);
  if (len != 0) oDes.append(pccSrc, len);
  if (fLeftA) oDes.append(fill, cChr);
  return static_cast<int>(oDes.size());
}

int EraseLeftChars(tString& oField, char oV, const char* poDefVal) {
  const size_t first = oField.find_first_not_of(oV);
  // When no other character exists the whole field goes, so "000" with poDefVal "0" ends as "0".
  oField.erase(0, first == tString::npos ? oField.size() : first);
  if (oField.empty() && poDefVal != nullptr) oField = poDefVal;
  return static_cast<int>(oField.size());
}

int AmountCmp(const tString& oA1, const tString& oA2) {
  const size_t width = oA1.size() > oA2.size() ? oA1.size() : oA2.size();
  // "42" against "0100" compares "0042" with "0100" and gives a negative result.
  const tString a = tString(width - oA1.size(), '0') + oA1;
  const tString b = tString(width - oA2.size(), '0') + oA2;
  return a.compare(b);
}

char CalcStrCCh(const char* pccStr, int iLen) {
  unsigned x = 0;
  for (int i = 0; pccStr != nullptr && i < iLen; ++i)
    x ^= static_cast<unsigned char>(pccStr[i]) | static_cast<unsigned>(i % 7);
  return static_cast<char>((x & 0x0F) + 0x30);
}

tLen AppendStrCCh(tString& oDes) {
  // Check characters cover short fields; a text beyond int range is checked over its first
  // INT_MAX bytes rather than overflowing the length.
  const int len = oDes.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(oDes.size());
  oDes.push_back(CalcStrCCh(oDes.data(), len));
  return oDes.size();
}

void ISMfill(tIStringMap& oISM, const char** ppccS, int iN) {
  for (int i = 0; ppccS != nullptr && i < iN; ++i)
    oISM[i + 1] = ppccS[i] != nullptr ? ppccS[i] : "";
}

void ISMfromStr(tIStringMap& oISMin, const tString& oParams) {
  int key = 1;
  size_t pos = 0;
  while (pos < oParams.size()) {
    const size_t start = oParams.find_first_not_of(' ', pos);
    if (start == tString::npos) break;
    size_t end = oParams.find(' ', start);
    if (end == tString::npos) end = oParams.size();
    // Runs of blanks separate words without producing empty ones: "  a  b" stores "a" under 1 and
    // "b" under 2.
    oISMin[key++] = oParams.substr(start, end - start);
    pos = end;
  }
}
