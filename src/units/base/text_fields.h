// Fixed-width text fields, amounts, check characters and word lists.
//
// Plain functions on their arguments: no state, callable from any thread. A null source text
// is treated as the empty text.
#pragma once

#include <map>

#include "units/base/types.h"

// A list of words keyed 1, 2, 3 ...
typedef std::map<int, tString> tIStringMap;

// The length of pccStr, but at most iLMax; 0 for a null text or a negative iLMax.
int StrNLen(const char* pccStr, int iLMax);

// Appends pccSrc to oDes as a field of exactly iSrcFulL characters, filled with cChr after the
// text (fLeftA) or before it. Returns the new length of oDes; returns 0 and appends nothing when
// the text is longer than the field. A null or empty text appends iSrcFulL fill characters.
int AppendStrPad(tString& oDes, const char* pccSrc, int iSrcFulL, char cChr, bool fLeftA);

// Removes every leading oV from oField; an emptied field becomes poDefVal when one is given.
// Returns the new length.
int EraseLeftChars(tString& oField, char oV, const char* poDefVal);

// Compares two amounts written as digit strings after padding the shorter one on the left
// with "0": negative, 0 or positive like strcmp.
int AmountCmp(const tString& oA1, const tString& oA2);

// The check character of iLen bytes: XOR of (byte i | i mod 7), low 4 bits, plus '0'; so one of
// "0123456789:;<=>?". A null text or a length below 1 gives '0'.
char CalcStrCCh(const char* pccStr, int iLen);
// Appends CalcStrCCh of oDes to oDes; returns the new length.
tLen AppendStrCCh(tString& oDes);

// Sets keys 1 to iN of oISM to the first iN texts of ppccS (a null entry gives an empty text).
// Other keys stay.
void ISMfill(tIStringMap& oISM, const char** ppccS, int iN);
// Stores the blank-separated non-empty words of oParams under keys 1, 2, 3 ... in order.
// Other keys stay.
void ISMfromStr(tIStringMap& oISMin, const tString& oParams);
