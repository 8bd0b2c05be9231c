/*
 * Implements the till device's helpers: directory creation, trimming of a field's tail, a power of
 * ten that cannot overflow, and the text of a response code.
 */
#include "proxy/slip/vmposhelp.h"

#include <sys/stat.h>

#include <climits>

#include "units/tree/ssqueeze.h"

tString MakeAndMake(const tString& oPathBase, const tString& oId) {
  tString oPath = oPathBase + oId + "/";
  struct stat st;
  // If a file of that name exists, mkdir fails, and the path is returned all the same.
  if (stat(oPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) mkdir(oPath.c_str(), 0777);
  return oPath;
}

void ShrinkTail(tString& oField, int iD, char oChar) {
  // Example with oChar ' ' and iD 5: "12345  XY " loses the two blanks at the start of its tail
  // and is then cut at the next blank, giving "12345XY".
  const size_t start = (iD < 0 || static_cast<size_t>(iD) >= oField.size())
                           ? 0
                           : oField.size() - static_cast<size_t>(iD);
  size_t run = start;
  while (run < oField.size() && oField[run] == oChar) ++run;
  oField.erase(start, run - start);
  const size_t cut = oField.find(oChar, start);
  if (cut != tString::npos) oField.erase(cut);
}

long pow10(int iS) {
  if (iS < 0) return 0;
  long v = 1;
  for (int i = 0; i < iS; ++i) {
    if (v > LONG_MAX / 10) return LONG_MAX;
    v *= 10;
  }
  return v;
}

bool MakeRCD(tString& oVal, long nlVal, int iMask, int iBit) {
  oVal.clear();
  const unsigned long ulMask = static_cast<unsigned long>(static_cast<long>(iMask));
  const unsigned long ulVal = static_cast<unsigned long>(nlVal);
  // With mask 0xFF and 8 bits, 0x4130FF is packed: 0x4130 puts '0' in front, then 0x41 puts 'A' in
  // front, giving "A0". The value 5 does not carry the mask and gives "05".
  if (iMask != 0 && iBit >= 1 && iBit <= 63 && (ulVal & ulMask) == ulMask) {
    // A logical shift: a negative value must run out of bits too.
    for (unsigned long v = ulVal >> iBit; v != 0; v >>= iBit)
      oVal.insert(oVal.begin(), static_cast<char>(v & ulMask));
    return true;
  }
  SSqueeze::fmtLongToString(nlVal & iMask, oVal, 2, eFdecajr, '0');
  return true;
}
