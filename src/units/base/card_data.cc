#include "units/base/card_data.h"

#include <algorithm>
#include <cstring>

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

// ---------------------------------------------------------------------------------------------
// Where card data lives

// "TR.S" holds card data in clear (card number, track 2, CVV), "TR.PEX" the card number and
// expiry as track-2 data, "TR.EDT" the expiry, "TR.PNB" the PIN block; "EF.DTD" the data of a
// data exchange, among them the card number after "MV01".
const tCardPath kCardPaths[] = {
    {"TR.S.PAN", eCMpan, eCMall},   {"TR.S.TR2", eCMtrack, eCMall}, {"TR.S.CVV", eCMall, eCMall},
    {"TR.S", eCMall, eCMall},       {"TR.PEX", eCMpex, eCMall},     {"TR.EDT", eCMdigits, eCMall},
    {"TR.PNB", eCMall, eCMall},     {"EF.DTD", eCMdata, eCMall},
};
const size_t kCardPathsN = sizeof(kCardPaths) / sizeof(kCardPaths[0]);

tCardMask CardMaskOfPath(const char* pccPath) {
  if (pccPath == nullptr) return eCMnone;
  const size_t l = std::strlen(pccPath);
  tCardMask oMask = eCMnone;
  size_t lBest = 0;
  for (const tCardPath& o : kCardPaths) {
    const size_t lEntry = std::strlen(o.pccPath);
    if (std::strncmp(pccPath, o.pccPath, lEntry) != 0) continue;
    if (l == lEntry) return o.oSelf;
    if (pccPath[lEntry] == '.' && lEntry > lBest) {
      lBest = lEntry;
      oMask = o.oBelow;
    }
  }
  return oMask;
}

namespace {

constexpr int kCardKeep = 4;  // the characters of a card number that may show

void MaskWhole(tString& s) { s.assign(s.size(), '*'); }

// A card number keeps its last four characters; one of four or fewer is masked whole: no card
// number is that short, and whatever else stands there must not show either.
void MaskNumber(tString& s) {
  if (!MaskPAN(s, kCardKeep, '*')) MaskWhole(s);
}

void MaskNumberAndRest(tString& s) {
  size_t nCard = s.find('=');
  if (nCard == tString::npos) nCard = s.size();
  if (nCard <= static_cast<size_t>(kCardKeep)) {
    MaskWhole(s);
  } else {
    MaskPEX(s, kCardKeep, '*');
  }
}

}  // namespace

void MaskCard(tString& oVal, tCardMask oMask) {
  switch (oMask) {
    case eCMnone:
      return;
    case eCMall:
      MaskWhole(oVal);
      return;
    case eCMpan:
      MaskNumber(oVal);
      return;
    case eCMpex:
      MaskNumberAndRest(oVal);
      return;
    case eCMtrack:
      if (oVal.find('=') != tString::npos) {
        MaskNumberAndRest(oVal);
      } else {
        MaskWhole(oVal);
      }
      return;
    case eCMdigits:
      MaskDigit(oVal, 0, -1, '*');
      return;
    case eCMdata: {
      const size_t p = oVal.find('=');
      if (p == tString::npos) {
        MaskDigit(oVal, 0, -1, '*');
      } else {
        if (p > static_cast<size_t>(kCardKeep))
          MaskDigit(oVal, 0, static_cast<int>(p - kCardKeep), '*');
        MaskDigit(oVal, static_cast<int>(p + 1), -1, '*');
      }
      return;
    }
  }
  MaskWhole(oVal);
}

void MaskCardOnPaper(tString& oVal, tCardMask oMask) {
  if (oMask == eCMpan || oMask == eCMpex) {
    const size_t nCard = std::min(oVal.find('='), oVal.size());
    if (nCard <= static_cast<size_t>(kCardKeep)) {
      if (oMask == eCMpex) MaskPEX(oVal, kCardKeep, '*');  // the rest still goes
      return;
    }
  }
  MaskCard(oVal, oMask);
}

// Requests of class "1" carry track 2 after their amount (12), those with an authorisation
// code after both (18); a data answer "38" carries a card number after its "MV01"; a result
// "60" its card number and expiry in its second ESC-ended field from offset 59 (result code 1,
// amount 12, currency 3, date and time 14, merchant 15, reference 12, response code 2).
const tCardInMessage kCardInMessages[] = {
    {"10", eCWtrackFrom, 12, nullptr, "TR.S.TR2"}, {"11", eCWtrackFrom, 12, nullptr, "TR.S.TR2"},
    {"12", eCWtrackFrom, 12, nullptr, "TR.S.TR2"}, {"13", eCWtrackFrom, 12, nullptr, "TR.S.TR2"},
    {"14", eCWtrackFrom, 12, nullptr, "TR.S.TR2"}, {"15", eCWtrackFrom, 12, nullptr, "TR.S.TR2"},
    {"18", eCWtrackFrom, 12, nullptr, "TR.S.TR2"}, {"1D", eCWtrackFrom, 12, nullptr, "TR.S.TR2"},
    {"1F", eCWtrackFrom, 12, nullptr, "TR.S.TR2"}, {"1I", eCWtrackFrom, 12, nullptr, "TR.S.TR2"},
    {"1J", eCWtrackFrom, 12, nullptr, "TR.S.TR2"}, {"1K", eCWtrackFrom, 12, nullptr, "TR.S.TR2"},
    {"1L", eCWtrackFrom, 12, nullptr, "TR.S.TR2"}, {"1M", eCWtrackFrom, 12, nullptr, "TR.S.TR2"},
    {"1N", eCWtrackFrom, 12, nullptr, "TR.S.TR2"}, {"1O", eCWtrackFrom, 12, nullptr, "TR.S.TR2"},
    {"1P", eCWtrackFrom, 12, nullptr, "TR.S.TR2"}, {"1Q", eCWtrackFrom, 12, nullptr, "TR.S.TR2"},
    {"16", eCWtrackFrom, 18, nullptr, "TR.S.TR2"}, {"17", eCWtrackFrom, 18, nullptr, "TR.S.TR2"},
    {"1E", eCWtrackFrom, 18, nullptr, "TR.S.TR2"},
    {"38", eCWafterMark, 0, "MV01", "EF.DTD"},     {"60", eCWescField, 59, nullptr, "TR.PEX"},
};
const size_t kCardInMessagesN = sizeof(kCardInMessages) / sizeof(kCardInMessages[0]);

const tCardInMessage* CardInMessage(char c0, char c1) {
  for (const tCardInMessage& o : kCardInMessages)
    if (o.mcWorkId[0] == c0 && o.mcWorkId[1] == c1) return &o;
  return nullptr;
}
