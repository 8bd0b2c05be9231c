#include "units/proc/pipe_room.h"

#include <unistd.h>

namespace {

size_t SystemPage() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

PipeRoom::PipeRoom(size_t page) : page_(page != 0 ? page : SystemPage()) {}

void PipeRoom::Wrote(size_t n) {
  if (n == 0) return;
  if (!unknown_) {
    if (unread_.size() < kMaxSpans) {
      unread_.push_back(Span{written_, n});
    } else {
      unknown_ = true;
      unread_.clear();
    }
  }
  written_ += n;
}

long PipeRoom::PagesInUse(size_t queued) {
  if (queued == 0) {
    // Every page is free again, whatever was written before.
    Reset();
    return 0;
  }
  // The reader never gives bytes back: more waiting than before is another writer's.
  if (unknown_ || queued > written_ - read_) return -1;
  const uint64_t read = written_ - queued;
  read_ = read;
  while (!unread_.empty() && unread_.front().start + unread_.front().len <= read) {
    unread_.pop_front();
  }
  long pages = 0;
  for (const Span& s : unread_) {
    const uint64_t whole = PagesFor(s.len);
    // Pages of its own that the reader has passed are free.
    const uint64_t passed = read > s.start ? (read - s.start) / page_ : 0;
    pages += static_cast<long>(whole - passed);
  }
  return pages;
}

void PipeRoom::Reset() {
  unread_.clear();
  written_ = 0;
  read_ = 0;
  unknown_ = false;
}
