/*
 * Parses a comma-separated key=milliseconds text. TestWaitMs walks its entries one by one and
 * accepts a value through TakeMs; TestWaitMsFromEnv feeds it the environment variable.
 */
#include "units/base/test_waits.h"

#include <cstdlib>
#include <cstring>

namespace {

// A whole decimal number of at most 9 digits, so no wait can overflow a sum of ticks.
bool TakeMs(const char* pccBeg, const char* pccEnd, tTicks& oOut) {
  // Nine digits reach at most 999999999, well inside tTicks.
  if (pccBeg == pccEnd || pccEnd - pccBeg > 9) return false;
  tTicks v = 0;
  for (const char* p = pccBeg; p != pccEnd; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<tTicks>(*p - '0');
  }
  oOut = v;
  return true;
}

}  // namespace

bool TestWaitMs(const char* pccText, const char* pccKey, tTicks& oMs) {
  if (pccText == nullptr || pccKey == nullptr) return false;
  const size_t lKey = std::strlen(pccKey);
  bool fFound = false;
  const char* p = pccText;
  while (*p != '\0') {
    const char* pccEnd = std::strchr(p, ',');
    if (pccEnd == nullptr) pccEnd = p + std::strlen(p);
    const char* pccEq =
        static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(pccEnd - p)));
    tTicks v = 0;
    // The key must fill everything before '=' exactly, so "t1" does not match "t10=500". A value
    // of 0 is skipped, leaving any earlier entry in place.
    if (pccEq != nullptr && static_cast<size_t>(pccEq - p) == lKey &&
        std::strncmp(p, pccKey, lKey) == 0 && TakeMs(pccEq + 1, pccEnd, v) && v > 0) {
      oMs = v;
      fFound = true;
    }
    // Steps past the comma, or stops on the terminator after the last entry.
    p = *pccEnd == ',' ? pccEnd + 1 : pccEnd;
  }
  return fFound;
}

bool TestWaitMsFromEnv(const char* pccKey, tTicks& oMs) {
  return TestWaitMs(std::getenv("KIV_TEST_WAITS"), pccKey, oMs);
}
