/*
 * Interprets the input-mask language. oMaskParser rescans the mask from its start on every call,
 * folding prefix characters into the class bits of the next position. cMaskTestChar tests one
 * character against such a class. cMaskTestString asks the parser for each position of a text in
 * turn and compacts the accepted output in place at the front of the text buffer.
 */
#include "units/base/input_mask.h"

namespace {

bool IsUpper(int c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(int c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsPrint(int c) { return c >= 0x20 && c <= 0x7E; }
// Punctuation here is any printable ASCII character other than a blank, digit or letter, so '_'
// and '~' count.
bool IsPunct(int c) { return IsPrint(c) && c != ' ' && !IsDigit(c) && !IsUpper(c) && !IsLower(c); }

// The class a position character stands for; eMCLiteral for anything else.
int BaseClass(char c) {
  switch (c) {
    case '0': return eMCNumber | eMCRequire;
    case '9': return eMCNumber;
    case '#': return eMCNumber | eMCSign;
    case 'L': return eMCAplha | eMCRequire;
    case 'l': return eMCAplha;
    case 'A': return eMCAplhaNum | eMCRequire;
    case 'a': return eMCAplhaNum;
    case 'H': return eMCHexadecimal | eMCRequire;
    case 'h': return eMCHexadecimal;
    case 'P': return eMCPrintable;
    case 'U': return eMCPunct;
    case '*': return eMCAny;
    case 'D': return eMCDisplay;
    default: return eMCLiteral;
  }
}

// A display position also carries the literal bit (6144 includes 2048), so it is excluded here.
// 'D' is then a kept input position rather than a fixed character.
bool IsLiteral(int mc) { return (mc & eMCDisplay) != eMCDisplay && (mc & eMCLiteral) != 0; }

}  // namespace

tMaskChar oMaskParser(const char* pccMask, int iIndx, char* pcLiteral) {
  if (pccMask == nullptr || iIndx < 0) return eMCNone;
  int position = 0;
  // Prefix state for the position being assembled; both are reset once a position is passed, so a
  // prefix reaches only the next position character.
  int caseBits = eMCMidl;
  int extra = 0;
  for (const char* p = pccMask; *p != '\0'; ++p) {
    switch (*p) {
      case '<': caseBits = eMCLow; continue;
      case '>': caseBits = eMCUp; continue;
      case '=': caseBits = eMCMidl; continue;
      case '^': extra |= eMCAlternativ; continue;
      default: break;
    }
    int mc;
    char literal = *p;
    // An escape makes the next character a literal even when it is a class character, so "\0" is a
    // fixed '0'.
    if (*p == '\\') {
      if (p[1] == '\0') return eMCNone;
      literal = *++p;
      mc = eMCLiteral;
    } else {
      mc = BaseClass(*p);
    }
    if (position == iIndx) {
      // Case bits go only to classes with the letter bit (letters, letter-or-digit, hex). Example:
      // mask ">L0" gives position 0 as eMCAplha|eMCRequire|eMCUp = 13 and position 1 as
      // eMCNumber|eMCRequire = 6.
      if (mc & eMCAplha) mc |= caseBits;
      if (IsLiteral(mc) && pcLiteral != nullptr) *pcLiteral = literal;
      return static_cast<tMaskChar>(mc | extra);
    }
    ++position;
    caseBits = eMCMidl;
    extra = 0;
  }
  return eMCNone;
}

bool cMaskTestChar(int iChar, tMaskChar oMC) {
  const bool inRange = iChar >= 0 && iChar <= 255;
  // An alternative position ignores its other bits: it takes exactly the values outside 0..255 or
  // outside printable ASCII.
  if (oMC & eMCAlternativ) return !inRange || !IsPrint(iChar);
  if (!inRange) return false;
  if (oMC & (eMCLiteral | eMCAny)) return true;
  if ((oMC & eMCNumber) && IsDigit(iChar)) return true;
  if ((oMC & eMCPrintable) && IsPrint(iChar)) return true;
  if ((oMC & eMCPunct) && IsPunct(iChar)) return true;
  if ((oMC & eMCSign) && (iChar == '+' || iChar == '-')) return true;
  if ((oMC & eMCAplha) && (IsUpper(iChar) || IsLower(iChar))) {
    // 512 is the bit that sets eMCHexadecimal apart from eMCAplhaNum. Digits have already passed
    // above, so only the letter range is narrowed. Example: 'G' lowers to 'g', beyond 'f', so it
    // fails although it is a letter.
    const bool hex = (oMC & 512) != 0;
    const int lower = IsUpper(iChar) ? iChar - 'A' + 'a' : iChar;
    if (hex && (lower < 'a' || lower > 'f')) return false;
    const int cases = oMC & eMCMidl;
    if (cases == 0 || cases == eMCMidl) return true;
    return (cases == eMCUp) ? IsUpper(iChar) : IsLower(iChar);
  }
  return false;
}

bool cMaskTestString(const char* pccMask, char* pcString, int* piLen, const char* pccSpace,
                     char cUseLit) {
  if (pccMask == nullptr || pcString == nullptr || piLen == nullptr || *piLen < 0) return false;
  const int len = *piLen;
  bool ok = true;
  int out = 0;
  int i = 0;
  for (; i < len; ++i) {
    char literal = 0;
    // eMCNone here means the text is longer than the mask; the loop stops and the remaining
    // characters are dropped.
    const tMaskChar mc = oMaskParser(pccMask, i, &literal);
    if (mc == eMCNone) break;
    const char c = pcString[i];
    if (IsLiteral(mc)) {
      if (c != literal) ok = false;
      // The literal is written from the mask, not the text, so a differing literal is still
      // corrected in the output while ok turns false.
      if (cUseLit) pcString[out++] = literal;
    } else if (cMaskTestChar(static_cast<unsigned char>(c), mc)) {
      pcString[out++] = c;
    } else {
      // A misfit at an optional position does not fail the check; it is only replaced or dropped.
      if (mc & eMCRequire) ok = false;
      if (pccSpace != nullptr) pcString[out++] = *pccSpace;
    }
  }
  // Only when the whole text was consumed; a break on the mask's end means the text was the longer
  // one.
  if (i == len) {
    // The text ended: what is left of the mask must be optional.
    for (tMaskChar mc; (mc = oMaskParser(pccMask, i, nullptr)) != eMCNone; ++i) {
      if (mc & eMCRequire) {
        ok = false;
        break;
      }
    }
  }
  // Each position writes at most one byte, so out never exceeds len. When they are equal nothing
  // is written past the *piLen bytes.
  if (out < len) {
    pcString[out] = '\0';
    *piLen = out;
  }
  return ok;
}
