// Bounded waits on one descriptor, shared by the socket, the serial port and the TLS channel.
//
// Every wait of the channels goes through here so that each has a deadline, survives EINTR
// and works for descriptors of any number (poll, not select). Thread-safe: no state.
#pragma once

#include <chrono>

namespace kivchan {

// A point in time after which a wait gives up; "never" for the waits the configuration
// leaves without a limit.
class Deadline {
 public:
  // iMs <= 0 with fZeroIsNever: no limit; iMs <= 0 otherwise: already over.
  static Deadline AfterMs(long long iMs, bool fZeroIsNever);
  static Deadline Never() { return Deadline(true, Clock::time_point()); }
  static Deadline Now() { return Deadline(false, Clock::now()); }

  bool Unlimited() const { return fNever; }
  bool Expired() const { return !fNever && Clock::now() >= oEnd; }
  // Milliseconds left, rounded up, for poll: -1 when unlimited, 0 when over.
  int PollMs() const;

 private:
  using Clock = std::chrono::steady_clock;
  Deadline(bool never, Clock::time_point end) : fNever(never), oEnd(end) {}
  bool fNever;
  Clock::time_point oEnd;
};

// Waits until fd reports one of sEvents (POLLIN, POLLOUT) or an error/hang-up condition.
// Returns 1 when ready (the revents are stored in *psRevents when given), 0 when the deadline
// passed, -1 when poll failed or the descriptor is invalid. EINTR resumes the wait.
int PollFd(int fd, short sEvents, const Deadline& oDl, short* psRevents = nullptr);

}  // namespace kivchan
