// Small helpers of the till device: directories under the home directory, field trimming and
// response-code texts. No state; every function may run on any thread.
#pragma once

#include "units/base/types.h"

// Returns oPathBase + oId + "/" and creates that directory (mode 0777 before the umask) when
// no directory of that name exists. A failure to create it is not reported here: the first
// file opened inside it fails instead.
tString MakeAndMake(const tString& oPathBase, const tString& oId);

// Trims a field: the tail is the last iD characters of oField (the whole field when iD is
// negative or longer than the field). The run of oChar at the start of the tail is removed,
// then the field is cut at the first oChar from the start of the tail on, that character
// included. What lies before the tail is kept.
void ShrinkTail(tString& oField, int iD, char oChar);

// 10 to the power iS. 1 for iS 0, 0 for a negative iS (10^iS is below 1); saturates at the
// largest long for iS above 18 instead of overflowing.
long pow10(int iS);

// The text of a response code; oVal is cleared first; always true.
// When iMask is not 0 and every bit of iMask is set in nlVal, the code is packed characters:
// nlVal (taken as an unsigned 64-bit word) is shifted right by iBit bits again and again, and
// while the shifted value is not 0 the character (shifted & iMask) is put in front of oVal.
// Otherwise oVal is (nlVal & iMask) in decimal, at least two places, filled with "0".
// An iBit outside 1..63 takes the decimal form, so the packed form always ends.
bool MakeRCD(tString& oVal, long nlVal, int iMask, int iBit);
