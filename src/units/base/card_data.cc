#include "units/base/card_data.h"

namespace {

bool IsDecimal(char c) { return c >= '0' && c <= '9'; }

// Fewer characters than this cannot hold a card number, separator and expiry.
constexpr size_t kTrack2MinLen = 10;

}  // namespace

int ShrinkTrack2(tString& oTr2) {
  if (oTr2.size() < kTrack2MinLen) return -1;
  char endSentinel = 0;
  char separator = '=';
  if (oTr2[0] == ';') {
    endSentinel = '?';
  } else if (oTr2[0] == 'B') {
    endSentinel = 'F';
    separator = 'D';
  }

  tString body;
  if (endSentinel != 0) {
    size_t end = oTr2.size() - 1;  // the end sentinel, or the check character after it
    if (oTr2[end] != endSentinel) {
      --end;
      if (oTr2[end] != endSentinel) return -1;
    }
    body = oTr2.substr(1, end - 1);
  } else {
    body = oTr2;
  }

  size_t sep = body.find(separator);
  if (sep == tString::npos) sep = body.find('D');
  if (sep == tString::npos) return -1;
  body[sep] = '=';
  for (size_t i = 0; i < body.size(); ++i)
    if (i != sep && !IsDecimal(body[i])) return -1;
  oTr2.swap(body);
  return 0;
}

int PortionTrack2opt(tString& oTr2, tString& oPan, tString& oExpD, tString& oSCod, tString& oSec) {
  oPan.clear();
  oExpD.clear();
  oSCod.clear();
  oSec.clear();
  const int rc = ShrinkTrack2(oTr2);
  if (rc != 0) return rc;
  const size_t sep = oTr2.find('=');
  if (sep == tString::npos || sep == 0) return -1;
  oPan = oTr2.substr(0, sep);
  size_t pos = sep + 1;
  if (oTr2.size() - pos >= 4) {
    oExpD = oTr2.substr(pos, 4);
    pos += 4;
    if (oTr2.size() - pos >= 3) {
      oSCod = oTr2.substr(pos, 3);
      pos += 3;
      oSec = oTr2.substr(pos);
      oTr2.replace(pos, tString::npos, oSec.size(), 'X');
    }
  }
  return 0;
}

int PortionTrack2(tString& oTr2, ptString poPan, ptString poExpD, ptString poSCod) {
  tString pan, exp, scode, sec;
  if (PortionTrack2opt(oTr2, pan, exp, scode, sec) != 0) return -1;
  if (pan.empty() || exp.empty() || scode.empty()) return -1;
  if (poPan != nullptr) *poPan = pan;
  if (poExpD != nullptr) *poExpD = exp;
  if (poSCod != nullptr) *poSCod = scode;
  return 0;
}

int MaskDigit(tString& oData, int iOfs, int iLen, char cMc) {
  if (iOfs < 0 || static_cast<size_t>(iOfs) >= oData.size()) return 0;
  size_t end = oData.size();
  if (iLen >= 0 && static_cast<size_t>(iLen) < end - static_cast<size_t>(iOfs))
    end = static_cast<size_t>(iOfs) + static_cast<size_t>(iLen);
  int count = 0;
  for (size_t i = static_cast<size_t>(iOfs); i < end; ++i) {
    if (IsDecimal(oData[i])) {
      oData[i] = cMc;
      ++count;
    }
  }
  return count;
}

bool MaskPAN(tString& oPAN, int iLnm, char cMc) {
  if (iLnm < 0 || oPAN.size() <= static_cast<size_t>(iLnm)) return false;
  oPAN.replace(0, oPAN.size() - static_cast<size_t>(iLnm), oPAN.size() - static_cast<size_t>(iLnm),
               cMc);
  return true;
}

void MaskPEX(tString& oPEX, int iLnm, char cMc) {
  const size_t sep = oPEX.find('=');
  const size_t panLen = sep == tString::npos ? oPEX.size() : sep;
  if (iLnm >= 0 && panLen > static_cast<size_t>(iLnm))
    oPEX.replace(0, panLen - static_cast<size_t>(iLnm), panLen - static_cast<size_t>(iLnm), cMc);
  if (sep != tString::npos) oPEX.replace(sep + 1, tString::npos, oPEX.size() - sep - 1, cMc);
}

bool ConvertExpToP(tString& oExp, char cDc) {
  if (oExp.size() != 4) return false;
  oExp = oExp.substr(2, 2) + cDc + oExp.substr(0, 2);
  return true;
}
