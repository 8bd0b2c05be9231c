#include "proxy/session/waits.h"

namespace {

tSessionWaits& Waits() {
  static tSessionWaits oWaits;
  return oWaits;
}

}  // namespace

const tSessionWaits& SessionWaits() { return Waits(); }

void SetSessionWaits(const tSessionWaits& oWaits) { Waits() = oWaits; }
