/*
 * Carries out the stamp arithmetic behind tree cursors and the two number/text conversions. A
 * holder renews its stamp word through ss_next, ss_put copies the current word into a new cursor,
 * and ss_get compares the two, so any renewal between a put and a get voids the cursor. The
 * conversions build digits backwards in a stack buffer and parse with an overflow check before
 * each step.
 */
#include "units/tree/ssqueeze.h"

#include <cstring>

#include "units/base/ticks.h"

const SSqueeze SQNull;

tULong SSqueeze::ss_make(tULong ulGlobal) {
  // The +1 is masked after it is added, so a counter wrap from 0xFFFFFFFF to 0 cannot carry into
  // the tick half.
  return (static_cast<tULong>(PClock()) << 32) | ((ulGlobal + 1) & 0xFFFFFFFFull);
}

void SSqueeze::ss_next(ptULong pulGlb) {
  if (ulLocal != 0) return;
  if (pulGlobal == nullptr) {
    if (pulGlb == nullptr) return;
    // Resetting to 0 makes the first stamp's counter half 1, so that stamp is nonzero and a cursor
    // made under it differs from a holder (ulLocal 0).
    pulGlobal = pulGlb;
    *pulGlobal = 0;
  }
  *pulGlobal = ss_make(*pulGlobal);
}

SSqueeze SSqueeze::ss_put(void* pvSm) const {
  SSqueeze oCur;
  oCur.pvSome = pvSm;
  oCur.pulGlobal = pulGlobal;
  // An unbound holder gives ulLocal 0, which ss_get always rejects.
  oCur.ulLocal = pulGlobal != nullptr ? *pulGlobal : 0;
  return oCur;
}

void* SSqueeze::ss_get() const {
  // ulLocal 0 is a holder (or SQNull): never a node.
  if (pulGlobal == nullptr || ulLocal == 0 || *pulGlobal != ulLocal) return nullptr;
  return pvSome;
}

int SSqueeze::fmtLongToString(long in, string_type& out, int iPadL, tFmt oFmt, char cFill) {
  // Hand-made rather than through a stream: this runs for every number field of every message.
  char mcDigits[24];
  char* pcEnd = mcDigits + sizeof mcDigits;
  char* pc = pcEnd;
  bool fNeg = false;
  // Both flags set (9) reads as decimal.
  const bool fHex = (oFmt & eFdec) == 0 && (oFmt & eFhex) != 0;
  if (fHex) {
    static const char kHex[] = "0123456789ABCDEF";
    // For example, -1 prints as FFFFFFFFFFFFFFFF; 16 digits fit the 24-byte buffer.
    unsigned long u = static_cast<unsigned long>(in);  // two's complement for negatives
    do {
      *--pc = kHex[u & 0xF];
      u >>= 4;
    } while (u != 0);
  } else {
    fNeg = in < 0;
    // Negating in unsigned keeps LONG_MIN valid: its magnitude 2^63 has no long form.
    unsigned long u = fNeg ? 0ul - static_cast<unsigned long>(in) : static_cast<unsigned long>(in);
    do {
      *--pc = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
  }
  if (fNeg) *--pc = '-';
  const size_t nText = static_cast<size_t>(pcEnd - pc);
  const size_t nWidth = iPadL > 0 ? static_cast<size_t>(iPadL) : 0;
  const size_t nFill = nWidth > nText ? nWidth - nText : 0;
  out.clear();
  out.reserve(nText + nFill);
  // For example, -5 with width 4 and fill '0' gives "-500" with eFajl, otherwise "00-5".
  if ((oFmt & eFajl) != 0) {
    out.append(pc, nText);
    out.append(nFill, cFill);
  } else {
    out.append(nFill, cFill);
    out.append(pc, nText);
  }
  return static_cast<int>(out.size());
}

namespace {
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base, so any non-digit, a blank included, fails the d >= iBase test.
  return 99;
}
bool IsHexPrefix(const char* pc) { return pc[0] == '0' && (pc[1] == 'x' || pc[1] == 'X'); }
}  // namespace

int SSqueeze::fmtGetLong(const char* pccStr, long& out, tFmt oFmt) {
  out = 0;
  if (pccStr == nullptr) return 0;
  const char* pc = pccStr;
  bool fNeg = false;
  if (*pc == '+' || *pc == '-') {
    fNeg = *pc == '-';
    ++pc;
  }
  unsigned iBase = 10;
  if ((oFmt & eFdec) != 0) {
    iBase = 10;
  } else if ((oFmt & eFhex) != 0) {
    iBase = 16;
    if (IsHexPrefix(pc)) pc += 2;
  } else if (IsHexPrefix(pc)) {
    iBase = 16;
    pc += 2;
  } else if (*pc == '0') {
    // For example, "017" reads as 15.
    iBase = 8;  // the leading 0 is itself a digit, so "0" alone reads as 0
  }
  // The magnitude may reach 2^63 only for a negative number.
  const unsigned long ulLimit = fNeg ? 0x8000000000000000ul : 0x7FFFFFFFFFFFFFFFul;
  unsigned long ulVal = 0;
  const char* pcDigits = pc;
  for (; *pc != '\0'; ++pc) {
    const unsigned d = static_cast<unsigned>(DigitValue(*pc));
    if (d >= iBase) return 0;
    // Checked before multiplying. For example, positive base 10 with ulVal 922337203685477580
    // accepts d 7 (giving 2^63-1) but rejects d 8.
    if (ulVal > (ulLimit - d) / iBase) return 0;
    ulVal = ulVal * iBase + d;
  }
  // A bare sign or a lone "0x" leaves no digits.
  if (pc == pcDigits) return 0;
  // For the magnitude 2^63, 0ul - ulVal stays 2^63 and converts to LONG_MIN.
  out = fNeg ? static_cast<long>(0ul - ulVal) : static_cast<long>(ulVal);
  return static_cast<int>(pc - pccStr);
}
