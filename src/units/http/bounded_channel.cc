/*
 * Fixes one absolute deadline on the monotonic clock at construction; get, put and waitin each
 * measure what is left of it, and the constructor lowers the inner time-out that the destructor
 * restores.
 */
#include "units/http/bounded_channel.h"

#include <algorithm>

#include "log/slogger.h"
#include "units/base/ticks.h"

namespace HTTP {

BoundedChannel::BoundedChannel(IChannel* poInner_, long lTotalMs, long lStallMs_,
                               std::function<bool()> fnStop_)
    : poInner(poInner_), llDeadline(MonotonicMs() + std::max(0L, lTotalMs)),
      lStallMs(std::max(1L, lStallMs_)), fnStop(std::move(fnStop_)) {
  bInit = poInner->bInit;
  long to = 0;
  // Lowered only when GET_TO succeeds; if SET_TO fails, lOldTo stays -1 and the destructor
  // restores nothing.
  if (poInner->ioctl(GET_TO, &to) && (to == 0 || to > lStallMs)) {
    long bounded = lStallMs;
    if (poInner->ioctl(SET_TO, &bounded)) lOldTo = to;
  }
}

BoundedChannel::~BoundedChannel() {
  if (lOldTo >= 0) poInner->ioctl(SET_TO, &lOldTo);
}

long BoundedChannel::LeftMs() const {
  const int64_t left = llDeadline - MonotonicMs();
  // Capped so the cast cannot overflow a 32-bit long.
  return left > 0 ? static_cast<long>(std::min<int64_t>(left, 0x7FFFFFFF)) : 0;
}

size_t BoundedChannel::get(char* buf, size_t len) {
  int64_t quietSince = MonotonicMs();
  for (;;) {
    const long left = LeftMs();
    if (left <= 0) break;
    if (fnStop && fnStop()) return kFail;
    // quietSince is never reset, because the first bytes end the call.
    const long quiet = static_cast<long>(MonotonicMs() - quietSince);
    if (quiet >= lStallMs) break;
    long wait = std::min(left, lStallMs - quiet);
    if (fnStop) wait = std::min(wait, kStopPollMs);
    const E_IN in = poInner->waitin(wait);
    if (in == IN_GONE) return kFail;
    if (in == IN_NONE) continue;
    const size_t n = poInner->get(buf, len);
    if (n != 0) return n;
  }
  // Logged once per object: later failures find fTimedOut already set.
  if (!fTimedOut) KIV_LOG(kLogNormal, "[HTTP::Bounded] no data within the time limit");
  fTimedOut = true;
  return kFail;
}

bool BoundedChannel::put(const char* buf, size_t len) {
  if (LeftMs() <= 0) {
    fTimedOut = true;
    return false;
  }
  return poInner->put(buf, len);
}

IChannel::E_IN BoundedChannel::waitin(long lMs) {
  return poInner->waitin(std::min(lMs, LeftMs()));
}

}  // namespace HTTP
