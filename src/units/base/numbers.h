// Digits in a base, numbers scanned out of byte buffers, runs of bytes and parity.
//
// Every buffer here is outside bytes with an explicit length; nothing reads past it and no
// terminator is needed. No state; any thread.
#pragma once

// A digit test of the form of IsTo.
typedef bool (*tIsTo)(unsigned char oB, unsigned char oBase, unsigned char* poB);
// A byte class test of the form of the <cctype> functions (isdigit, isalpha ...).
typedef int (*tIsByte)(int c);

// Whether oB is a digit in base oBase; its value goes to *poB when accepted and poB is given.
// Bases 1 to 10 take the decimal digits below the base. Any other base takes "0"-"9" (0 to 9)
// and "A"-"Z"/"a"-"z" (10 to 35) below the base, so base 16 is hexadecimal and base 0 takes
// nothing.
bool IsTo(unsigned char oB, unsigned char oBase, unsigned char* poB);

// The first number in base oBase in the oLen bytes at poByte: skips to the first digit, then
// takes digits while they last (unsigned 64-bit, wrapping without an overflow check). *poSign
// (when given) receives the byte just before the first digit, 0 when the digits begin at the
// first byte or none was found; *poFind (when given) is 1 when a digit was taken, else 0.
// isto null means IsTo. Returns the number, 0 when none (or poByte is null).
unsigned long GetNumbers(const unsigned char* poByte, unsigned long oLen, tIsTo isto,
                         unsigned char oBase, char* poFind, unsigned char* poSign);

// Narrows *ppcByte/*pulLen to the ulIn-th run (from 1) of bytes for which `is` holds. Returns
// false, the buffer unchanged, when there are fewer runs, ulIn is 0 or an argument is null.
bool FindItem(unsigned char** ppcByte, unsigned long* pulLen, tIsByte is, unsigned long ulIn);

// True when every one of the ulLen bytes has the parity ucPTB (1: an odd number of one bits,
// 0: an even number). An empty buffer is true.
bool parityok(const void* pvData, unsigned long ulLen, unsigned char ucPTB);
