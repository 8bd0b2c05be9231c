#include "units/chan/fdwait.h"

#include <poll.h>

#include <cerrno>
#include <climits>

namespace kivchan {

Deadline Deadline::AfterMs(long long iMs, bool fZeroIsNever) {
  if (iMs <= 0) return fZeroIsNever ? Never() : Now();
  // Clamp far-away deadlines so the addition cannot overflow the clock.
  const long long kMaxMs = 100LL * 365 * 24 * 3600 * 1000;
  if (iMs > kMaxMs) iMs = kMaxMs;
  return Deadline(false, Clock::now() + std::chrono::milliseconds(iMs));
}

int Deadline::PollMs() const {
  if (fNever) return -1;
  auto left = oEnd - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
  if (std::chrono::milliseconds(ms) < left) ++ms;  // round up: never wake a hair too early
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int PollFd(int fd, short sEvents, const Deadline& oDl, short* psRevents) {
  if (fd < 0) return -1;
  for (;;) {
    pollfd p{fd, sEvents, 0};
    int r = ::poll(&p, 1, oDl.PollMs());
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) {
      // A wait capped at INT_MAX ms may wake before a far deadline.
      if (oDl.Unlimited() || !oDl.Expired()) continue;
      return 0;
    }
    if (p.revents & POLLNVAL) return -1;
    if (psRevents != nullptr) *psRevents = p.revents;
    return 1;
  }
}

}  // namespace kivchan
