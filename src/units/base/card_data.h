// Track-2 card data and the masking of card numbers.
//
// Track 2 arrives in three forms, told by its first character: ";" (sentinels ";" and "?",
// separator "="), "B" (the same data as hex nibble characters: "B", "D", "F") or bare digits
// with "=". Either sentinel form may carry one check character after the end sentinel.
// Normalised track 2 is digits, "=", digits.
//
// No state; any thread. Card numbers never go to a log unmasked: mask with MaskPAN/MaskPEX.
#pragma once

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
