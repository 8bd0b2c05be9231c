// PipeRoom: how many of a pipe's pages the bytes written into it, and not yet read, may
// still take, so that a writer knows when a write larger than PIPE_BUF goes in whole.
//
// The kernel keeps a pipe's bytes in pages (its size is a number of them), and frees a page
// once every byte in it has been read. A write puts its bytes into the last page when they
// fit there and fills fresh pages with the rest. How it split earlier writes cannot be asked;
// FIONREAD only tells how many bytes wait. This account therefore lays every write out as if
// it began on a fresh page (ceil(n / page) pages, freed as the reader passes their ends):
// never fewer pages than the kernel's layout holds at any point of the reading, so a write
// that fits by this account fits in the pipe whole. It may count more (small writes that
// the kernel packed into one page count a page each until read), which only makes a
// writer wait longer.
//
// The account holds only while every byte that enters the pipe is recorded here. Bytes
// it did not record (another writer), or more writes than it follows, make it unknown
// until the pipe is seen empty.
//
// Threads: one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

class PipeRoom {
 public:
  // page: the size of the pipe's pages; 0 for the system's page size, which pipes use.
  explicit PipeRoom(size_t page = 0);

  size_t PageBytes() const { return page_; }
  // The pages a write of len bytes takes at most, laid out as this account does.
  size_t PagesFor(size_t len) const { return (len + page_ - 1) / page_; }
  // Records a write of n bytes that went into the pipe (after those recorded before).
  void Wrote(size_t n);
  // The pages the recorded bytes may still take while queued bytes (FIONREAD) wait in the
  // pipe: 0 for an empty pipe (the account starts afresh); -1 when that cannot be told (the
  // pipe holds bytes this account did not record, or it follows too many writes).
  long PagesInUse(size_t queued);
  // Forgets every write: for a new pipe.
  void Reset();

 private:
  struct Span {
    uint64_t start;  // offset of its first byte among all bytes written
    uint64_t len;
  };
  // Beyond this many unread writes the account is given up until the pipe is empty: they
  // would take more pages than a pipe has in any case.
  static constexpr size_t kMaxSpans = 4096;

  size_t page_;
  std::deque<Span> unread_;  // writes with bytes not yet read, in order
  uint64_t written_ = 0;     // bytes recorded in all
  uint64_t read_ = 0;        // of those, read by the last look
  bool unknown_ = false;
};
