// The input-mask language: a mask describes, position by position, which characters a field
// takes.
//
//   "0" digit, required      "9" digit                "#" digit or sign
//   "L" letter, required     "l" letter               "A" letter or digit, required
//   "a" letter or digit      "H" hex digit, required  "h" hex digit
//   "P" printable            "U" punctuation          "*" any character
//   "D" display position (any character, kept)        "\x" the literal x
//   any other character: itself as a literal
// Prefixes change the next position only: "<" lower-case letters, ">" upper-case letters,
// "=" both cases (the default), "^" alternative (the position takes non-printable characters).
//
// Classes are ASCII and independent of the locale. No state; any thread.
#pragma once

// Class of one mask position; the bits combine.
enum tMaskChar {
  eMCNone = 0,
  eMCAplha = 1,   // a letter
  eMCNumber = 2,  // a decimal digit
  eMCAplhaNum = 3,
  eMCRequire = 4,  // the position must be filled with a fitting character
  eMCUp = 8,       // upper-case letters
  eMCLow = 16,     // lower-case letters
  eMCMidl = 24,    // either case
  eMCAlternativ = 32,
  eMCSign = 64,  // "+" or "-"
  eMCPunct = 128,
  eMCPrintable = 256,
  eMCHexadecimal = 515,  // letter and digit bits with 512: letters only "a"-"f"/"A"-"F"
  eMCAny = 1024,
  eMCLiteral = 2048,  // a fixed character
  eMCDisplay = 6144,  // a position shown as it is (includes the literal bit)
};

// The class of position iIndx (from 0) of the mask; for a literal the character goes to
// *pcLiteral (when given). eMCNone past the end of the mask, for a "\" at its very end, for a
// negative iIndx or a null mask.
tMaskChar oMaskParser(const char* pccMask, int iIndx, char* pcLiteral);

// Whether the character iChar (0 to 255; anything else fits nothing but eMCAlternativ) fits the
// class. A letter class with neither case bit takes both cases.
bool cMaskTestChar(int iChar, tMaskChar oMC);

// Checks the *piLen characters of pcString against the mask and rewrites them at the front of
// pcString: a literal position keeps its literal (cUseLit) or drops the character; another
// position keeps a fitting character and replaces a misfit by *pccSpace (when given) or drops
// it. Characters beyond the mask are dropped. When the output is shorter than *piLen it is
// ended by a zero byte and *piLen receives its length. Returns false when a literal differs,
// a required position holds a misfit, or the text ends before a required position; also for
// null arguments or a negative length (then nothing changes).
bool cMaskTestString(const char* pccMask, char* pcString, int* piLen, const char* pccSpace,
                     char cUseLit);
