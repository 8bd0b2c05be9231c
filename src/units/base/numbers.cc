/*
 * Recognises digits in a base and feeds them to GetNumbers, which takes the first run of digits as
 * a number. FindItem and parityok work on byte buffers of explicit length, using either a caller's
 * class test or the parity of each byte.
 */
#include "units/base/numbers.h"

bool IsTo(unsigned char oB, unsigned char oBase, unsigned char* poB) {
  unsigned value;
  if (oB >= '0' && oB <= '9') {
    value = oB - '0';
  } else if (oBase > 10 && oB >= 'A' && oB <= 'Z') {
    // Letters count from 10 in either case; the base check below then rejects any value not below
    // the base. For example, 'b' in base 16 gives 11, while 'z' gives 35 and fails.
    value = oB - 'A' + 10u;
  } else if (oBase > 10 && oB >= 'a' && oB <= 'z') {
    value = oB - 'a' + 10u;
  } else {
    return false;
  }
  if (value >= oBase) return false;
  if (poB != nullptr) *poB = static_cast<unsigned char>(value);
  return true;
}

unsigned long GetNumbers(const unsigned char* poByte, unsigned long oLen, tIsTo isto,
                         unsigned char oBase, char* poFind, unsigned char* poSign) {
  if (isto == nullptr) isto = IsTo;
  if (poFind != nullptr) *poFind = 0;
  if (poSign != nullptr) *poSign = 0;
  if (poByte == nullptr) return 0;
  unsigned long i = 0;
  unsigned char digit = 0;
  while (i < oLen && !isto(poByte[i], oBase, &digit)) ++i;
  if (i == oLen) return 0;
  // The byte just before the first digit is reported as a possible sign: for "x-42;" in base 10 it
  // is '-', and the result is 42.
  if (poSign != nullptr && i > 0) *poSign = poByte[i - 1];
  unsigned long number = 0;
  while (i < oLen && isto(poByte[i], oBase, &digit)) {
    number = number * oBase + digit;
    ++i;
  }
  if (poFind != nullptr) *poFind = 1;
  return number;
}

bool FindItem(unsigned char** ppcByte, unsigned long* pulLen, tIsByte is, unsigned long ulIn) {
  if (ppcByte == nullptr || *ppcByte == nullptr || pulLen == nullptr || is == nullptr || ulIn == 0)
    return false;
  const unsigned char* buf = *ppcByte;
  const unsigned long len = *pulLen;
  unsigned long runs = 0;
  for (unsigned long i = 0; i < len;) {
    if (!is(buf[i])) {
      ++i;
      continue;
    }
    unsigned long end = i;
    while (end < len && is(buf[end])) ++end;
    // Runs are counted from 1. For "ab12cd34" with isdigit and ulIn 2, the buffer narrows to "34":
    // the pointer moves by 6 and the length becomes 2.
    if (++runs == ulIn) {
      *ppcByte += i;
      *pulLen = end - i;
      return true;
    }
    i = end;
  }
  return false;
}

bool parityok(const void* pvData, unsigned long ulLen, unsigned char ucPTB) {
  const unsigned char* p = static_cast<const unsigned char*>(pvData);
  for (unsigned long i = 0; p != nullptr && i < ulLen; ++i)
    if (static_cast<unsigned char>(__builtin_parity(p[i])) != ucPTB) return false;
  return true;
}
