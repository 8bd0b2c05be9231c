// The guard of the library's exported entry points: no C++ exception crosses into the cash
// desk's C code. Header only; no state; any thread.
#pragma once

#include <exception>

#include "log/slogger.h"

namespace kiv_vs {

// Notes an exception that reached an entry point; the note itself may fail and is then left.
inline void NoteCaught(const char* pccWhere, const char* pccWhat) noexcept {
  try {
    KIV_LOG(kLogError, "%s exception: %s", pccWhere, pccWhat);
  } catch (...) {
  }
}

// Runs fnWork and returns its result. An exception it throws, of any type, is noted in the
// log and fnFailed gives the entry point's result instead: the one it gives for input it
// cannot use. Should fnFailed throw too, oLast is returned.
template <class R, class W, class F>
R Guarded(const char* pccWhere, R oLast, W&& fnWork, F&& fnFailed) noexcept {
  try {
    return fnWork();
  } catch (const std::exception& e) {
    NoteCaught(pccWhere, e.what());
  } catch (...) {
    NoteCaught(pccWhere, "unknown");
  }
  try {
    return fnFailed();
  } catch (...) {
    return oLast;
  }
}

}  // namespace kiv_vs
