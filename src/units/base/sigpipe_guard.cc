#include "units/base/sigpipe_guard.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

SigPipeGuard::SigPipeGuard(bool needed) {
  if (!needed) return;
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  // Only a signal blocked before can be pending already; it must not be taken back.
  if (blocked_ && sigismember(&old_, SIGPIPE) == 1) {
    sigset_t pending;
    was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
}

SigPipeGuard::~SigPipeGuard() {
  if (!blocked_) return;
  if (raised_ && !was_pending_) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}
