// BoundedChannel: a channel seen through a time budget, so that every read and write of one
// exchange counts against one overall limit, and a peer that stops sending fails a read after
// the stall limit instead of holding it.
//
// A get waits for input (the inner channel's waitin) at most the smaller of the stall limit
// and what is left of the overall limit; when nothing comes, or the limit is used up, it
// returns kFail as a failed channel does, so every reader fails the same way. A get never
// returns 0. A put fails once the limit is used up; each put is bounded by the inner channel's
// time-out, which the constructor lowers to the stall limit when it is longer or unlimited
// (0) and the destructor puts back.
//
// The inner channel stays owned by the caller and must outlive this object. Thread safety: one
// thread at a time, as for any channel.
#pragma once

#include <cstdint>
#include <functional>

#include "units/chan/channel.h"

namespace HTTP {

class BoundedChannel : public IChannel {
 public:
  // lTotalMs: the overall limit from now; lStallMs: the longest wait for the next bytes.
  // fnStop (may be empty) is asked at least every kStopPollMs while a get waits: when it
  // says true, the get fails at once (the owner of the work wants it to end).
  BoundedChannel(IChannel* poInner, long lTotalMs, long lStallMs,
                 std::function<bool()> fnStop = {});
  ~BoundedChannel() override;

  bool ioctl(E_CMD cmd, void* pvArg) override { return poInner->ioctl(cmd, pvArg); }
  bool clear() override { return poInner->clear(); }
  size_t get(char* buf, size_t len) override;
  bool put(const char* buf, size_t len) override;
  size_t maybeget() override { return poInner->maybeget(); }
  E_IN waitin(long lMs) override;

  // True once a read or write failed because a limit ran out.
  bool TimedOut() const { return fTimedOut; }

  static constexpr long kStopPollMs = 200;

 private:
  long LeftMs() const;

  IChannel* poInner;
  int64_t llDeadline;
  long lStallMs;
  long lOldTo = -1;  // the inner time-out to put back; -1: unchanged
  bool fTimedOut = false;
  std::function<bool()> fnStop;
};

}  // namespace HTTP
