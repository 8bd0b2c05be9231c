/*
 * Holds the session waits of the process and parses comma-separated overrides into them. The waits
 * are built once on first use from the defaults of tSessionWaits. In builds with KIV_TEST_HOOKS,
 * KIV_TEST_WAITS is parsed over them, and SetSessionWaitsForTest can replace them.
 */
#include "proxy/session/waits.h"

#include <cstdlib>
#include <cstring>

namespace {

tSessionWaits& Waits() {
  static tSessionWaits oWaits = [] {
    tSessionWaits w;
#ifdef KIV_TEST_HOOKS
    ParseSessionWaits(std::getenv("KIV_TEST_WAITS"), w);
#endif
    return w;
  }();
  return oWaits;
}

// A whole decimal number of at most 9 digits (so no wait can overflow a sum of ticks).
bool TakeMs(const char* pccBeg, const char* pccEnd, tTicks& oOut) {
  // Empty text and more than 9 digits are rejected, so 999999999 is the largest value taken.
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

const tSessionWaits& SessionWaits() { return Waits(); }

int ParseSessionWaits(const char* pccText, tSessionWaits& oWaits) {
  if (pccText == nullptr) return 0;
  struct tKey {
    const char* pccName;
    tTicks tSessionWaits::*pMember;
  };
  static const tKey mccKeys[] = {
      {"request", &tSessionWaits::msRequest},
      {"t10", &tSessionWaits::msTerm10},
      {"t30", &tSessionWaits::msTerm30},
      {"session", &tSessionWaits::msSession},
      {"pace", &tSessionWaits::msForkPace},
      {"collision", &tSessionWaits::msForkCollision},
  };
  int iTaken = 0;
  const char* p = pccText;
  // "t10=50,pace=5" sets msTerm10 to 50 and msForkPace to 5 and returns 2. Skipped pairs are those
  // without '=', with an unknown name, with non-digits or with a value of 0. A repeated name is
  // taken again and counted each time, and the last value stays.
  while (*p != '\0') {
    const char* pccEnd = std::strchr(p, ',');
    if (pccEnd == nullptr) pccEnd = p + std::strlen(p);
    const char* pccEq =
        static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(pccEnd - p)));
    if (pccEq != nullptr) {
      for (const tKey& k : mccKeys) {
        const size_t n = std::strlen(k.pccName);
        tTicks v = 0;
        if (static_cast<size_t>(pccEq - p) == n && std::strncmp(p, k.pccName, n) == 0 &&
            TakeMs(pccEq + 1, pccEnd, v) && v > 0) {
          oWaits.*k.pMember = v;
          ++iTaken;
        }
      }
    }
    p = *pccEnd == ',' ? pccEnd + 1 : pccEnd;
  }
  return iTaken;
}

#ifdef KIV_TEST_HOOKS
void SetSessionWaitsForTest(const tSessionWaits& oWaits) { Waits() = oWaits; }
#endif
