/*
 * Checks terminal ids from outside and derives a directory name from a usable one by stripping
 * leading zeros and keeping the last eight characters.
 */
#include "units/base/terminal_id.h"

bool TerminalIdUsable(const char* pcId, size_t iLen) {
  if (pcId == nullptr || iLen == 0 || iLen > 10) return false;
  for (size_t i = 0; i < iLen; ++i) {
    const char c = pcId[i];
    const bool fOk = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!fOk) return false;
  }
  return true;
}

tString TerminalDirName(const tString& oId) {
  if (!TerminalIdUsable(oId.data(), oId.size())) return tString();
  const size_t nz = oId.find_first_not_of('0');
  // An all-zero id such as "0000" has nothing else, so it becomes "0".
  const tString oSig = nz == tString::npos ? tString("0") : oId.substr(nz);
  return oSig.size() > 8 ? oSig.substr(oSig.size() - 8) : oSig;
}
