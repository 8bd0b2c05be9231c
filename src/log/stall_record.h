// The word a log's writers leave each other in the log's lock file about an output without
// room (a FIFO or pipe whose reader stopped, a terminal stopped by XOFF), so that one stall
// costs one wait whichever process met it first, is noted once, and its lines are counted
// together.
//
// The lock file ("<log>.lck", see units/files/flock.h) carries, after its holder's text, one
// line per output known stalled:
//   "full <device> <inode> <since> <needed> <missed>"
// all decimal: the output's device and inode number, when its stall began (ms of the wall
// clock since the epoch: the file may outlive a boot), the length of the line that waited for
// room in vain, and how many lines have been left out since. Lines are separated by CR LF. The
// text comes from any process that can write the lock file, so it is parsed as outside bytes:
// what is not such a line is left out, and at most kMaxRecords are taken.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kiv_log {

struct OutputStallRecord {
  unsigned long long ullDev = 0;
  unsigned long long ullIno = 0;
  long long llSinceWallMs = 0;
  unsigned long long ullNeeded = 0;
  unsigned long long ullMissed = 0;
  bool operator==(const OutputStallRecord& o) const {
    return ullDev == o.ullDev && ullIno == o.ullIno && llSinceWallMs == o.llSinceWallMs &&
           ullNeeded == o.ullNeeded && ullMissed == o.ullMissed;
  }
};

// Outputs one lock file speaks of at most: eight desks in one directory each on a terminal of
// its own share one "stdout.lck", and a few more leave room for outputs gone meanwhile.
constexpr size_t kMaxRecords = 16;

// The records in text, in their order; what is not a record is left out.
std::vector<OutputStallRecord> ParseStallRecords(const std::string& text);
// The text of records (at most kMaxRecords, the first ones); "" for none.
std::string FormatStallRecords(const std::vector<OutputStallRecord>& records);

// The record of the output (ullDev, ullIno) in records, or nullptr.
OutputStallRecord* FindStallRecord(std::vector<OutputStallRecord>& records,
                                   unsigned long long ullDev, unsigned long long ullIno);
// Puts oRecord in place of the one for its output, or first when there is none (the oldest
// beyond kMaxRecords go).
void PutStallRecord(std::vector<OutputStallRecord>& records, const OutputStallRecord& oRecord);
// Takes out the record of the output (ullDev, ullIno); true when there was one.
bool DropStallRecord(std::vector<OutputStallRecord>& records, unsigned long long ullDev,
                     unsigned long long ullIno);

}  // namespace kiv_log
