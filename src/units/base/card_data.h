// Track-2 card data and the masking of card numbers.
//
// Track 2 arrives in three forms, told by its first character: ";" (sentinels ";" and "?",
// separator "="), "B" (the same data as hex nibble characters: "B", "D", "F") or bare digits
// with "=". Either sentinel form may carry one check character after the end sentinel.
// Normalised track 2 is digits, "=", digits.
//
// No state; any thread. Card numbers never go to a log unmasked: where card data lives is the
// table below (CardMaskOfPath, kCardInMessages), and every place that shows or keeps a value
// (the tree's debug print, the message log, the library's log mask, the store, the slips)
// masks through it.
#pragma once

#include <cstddef>

#include "units/base/types.h"

// Normalises track 2 in place. Returns 0, or -1 (oTr2 unchanged) when the text has 9
// characters or fewer, lacks its end sentinel or separator, or holds anything but digits
// besides the one separator.
int ShrinkTrack2(tString& oTr2);

// Normalises oTr2 and splits it: card number (before "="), expiry (the next 4 digits, YYMM),
// service code (the next 3) and discretionary data (the rest), which is then overwritten in
// oTr2 with one "X" per character. A track that ends early leaves the later parts empty and
// still gives 0. The four outputs are cleared first. Returns -1 when ShrinkTrack2 fails (oTr2
// unchanged) or when "=" is the first character (oTr2 normalised, outputs empty).
int PortionTrack2opt(tString& oTr2, tString& oPan, tString& oExpD, tString& oSCod, tString& oSec);

// PortionTrack2opt, then -1 unless card number, expiry and service code are all present; on
// success copies them to the outputs that are not null and returns 0.
int PortionTrack2(tString& oTr2, ptString poPan, ptString poExpD, ptString poSCod);

// Replaces every decimal digit among the iLen characters from iOfs (a negative iLen: to the end)
// by cMc; the range is cut to the text. Returns how many were replaced (0 for a negative iOfs).
int MaskDigit(tString& oData, int iOfs, int iLen, char cMc);

// When oPAN is longer than iLnm, replaces all but its last iLnm characters by cMc and returns
// true; otherwise (or for a negative iLnm) changes nothing and returns false.
bool MaskPAN(tString& oPAN, int iLnm, char cMc);

// For "<card number>=<rest>" (or a card number alone): masks the card number as MaskPAN does,
// keeps the first "=" and replaces every character after it by cMc.
void MaskPEX(tString& oPEX, int iLnm, char cMc);

// Turns a 4-character expiry YYMM into "MM<cDc>YY" and returns true; any other length: false,
// unchanged.
bool ConvertExpToP(tString& oExp, char cDc);

// ---------------------------------------------------------------------------------------------
// Where card data lives

// How a card-data value is masked wherever it is shown or kept.
enum tCardMask : int {
  eCMnone = 0,  // not card data
  eCMall,       // every character
  eCMpan,       // a card number: all but its last four characters; four or fewer: all
  eCMpex,       // "<card number>=<rest>": the number as eCMpan, the rest whole; no "=": eCMpan
  eCMtrack,     // track 2: with "=" as eCMpex; in any other form every character
  eCMdigits,    // every digit, the rest kept (an expiry keeps its place and separator)
  eCMdata,      // card data amid other data: every digit but the four before an "=" (no "=":
                // every digit)
};

// The tree paths that carry card data: a path's own value is masked with oSelf, every value
// below it with oBelow.
struct tCardPath {
  const char* pccPath;  // full dotted path, e.g. "TR.S.PAN"
  tCardMask oSelf;
  tCardMask oBelow;
};
extern const tCardPath kCardPaths[];
extern const size_t kCardPathsN;

// The mask of the value at the full dotted path pccPath (a deeper entry wins); eCMnone for a
// path that carries no card data (and for null).
tCardMask CardMaskOfPath(const char* pccPath);

// Masks oVal with '*' as oMask says.
void MaskCard(tString& oVal, tCardMask oMask);

// MaskCard for paper (slips and the report texts): a card number's last four characters always
// show there, so a number of four or fewer is printed as it is.
void MaskCardOnPaper(tString& oVal, tCardMask oMask);

// Where the card data of an EFTP message lies in its data (after the 14-byte header).
enum tCardWhere : int {
  eCWtrackFrom,  // track 2 from lDataOfs to the end ("<card number>=<rest>"), when the data
                 // holds more than lDataOfs bytes
  eCWafterMark,  // the text after the first pccMark, masked as eCMdata
  eCWescField,   // the card number and expiry field: the second field ended by ESC from
                 // lDataOfs (an authorisation code of up to 6, then at most 25); when it
                 // cannot be found, every digit from lDataOfs on
};

// The messages that carry card data, by work id, and the tree path the proxy keeps it at.
struct tCardInMessage {
  char mcWorkId[3];     // its two characters
  tCardWhere oWhere;
  size_t lDataOfs;      // eCWtrackFrom, eCWescField
  const char* pccMark;  // eCWafterMark
  const char* pccPath;  // where the parsed message keeps it
};
extern const tCardInMessage kCardInMessages[];
extern const size_t kCardInMessagesN;

// The entry of the work id whose two characters are c0 c1; null when it carries no card data.
const tCardInMessage* CardInMessage(char c0, char c1);
