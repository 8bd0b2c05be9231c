// PipeData: an in-process buffer of blocks that one thread writes and another reads.
//
// Blocks follow each other from position 0: a signed 16-bit length in host byte order, then
// that many bytes. The buffer holds kSize bytes of blocks between rewinds; it rewinds (both
// positions back to 0) when a write finds every block read.
//
// Thread-safe: every call holds the buffer's own mutex, so one writer and one reader thread
// (or more) can share it.
#pragma once

#include <mutex>

class PipeData {
 public:
  static constexpr int kSize = 49156;

  PipeData();
  PipeData(const PipeData&) = delete;
  PipeData& operator=(const PipeData&) = delete;

  // Appends one block of Len bytes (0 allowed). Returns Len; -1 (nothing written) when Len is
  // negative, sData is nullptr with Len > 0, or the block does not fit before the next rewind.
  int WriteBlock(const char* sData, short Len);
  // Copies the next block into rData. Returns its length; 0 when no block waits; -1 when the
  // block is longer than Size: it is dropped (a truncated block is never handed out, and
  // leaving it would stop the buffer for good).
  int ReadBlock(char* rData, short Size);

 private:
  std::mutex oLock;
  int PosR = 0;
  int PosW = 0;
  char Data[kSize];
};
