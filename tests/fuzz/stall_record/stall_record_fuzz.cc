// The word a log's writers leave each other in its lock file, which any process that can
// write the file may have written: whatever the bytes, the records taken are at most
// kMaxRecords, come back the same through their text, and that text is no longer than the
// bytes they came from; a line's cycle (put or drop this output's record) keeps to the bound.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/stall_record.h"

using kiv_log::OutputStallRecord;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::vector<OutputStallRecord> records = kiv_log::ParseStallRecords(input);
  if (records.size() > kiv_log::kMaxRecords) std::abort();
  const std::string text = kiv_log::FormatStallRecords(records);
  // Each record comes from a line of the input at least as long as its own, and the input
  // separates them as the text does.
  if (text.size() > input.size()) std::abort();
  if (kiv_log::ParseStallRecords(text) != records) std::abort();
  for (const OutputStallRecord& r : records) {
    if (r.llSinceWallMs < 0) std::abort();
  }
  // A line's cycle on every output the input names, and one more.
  std::vector<OutputStallRecord> cycled = records;
  for (const OutputStallRecord& r : records) {
    OutputStallRecord next = r;
    ++next.ullMissed;
    kiv_log::PutStallRecord(cycled, next);
    const OutputStallRecord* found = kiv_log::FindStallRecord(cycled, r.ullDev, r.ullIno);
    if (found == nullptr || !(*found == next)) std::abort();
  }
  OutputStallRecord other;
  other.ullDev = size;
  other.ullIno = ~static_cast<unsigned long long>(size);
  const bool named = kiv_log::FindStallRecord(cycled, other.ullDev, other.ullIno) != nullptr;
  kiv_log::PutStallRecord(cycled, other);
  if (cycled.size() > kiv_log::kMaxRecords) std::abort();
  // A new output goes first; one the input named already changes in its place.
  const OutputStallRecord* put = kiv_log::FindStallRecord(cycled, other.ullDev, other.ullIno);
  if (put == nullptr || !(*put == other) || (!named && put != &cycled.front())) std::abort();
  if (kiv_log::ParseStallRecords(kiv_log::FormatStallRecords(cycled)) != cycled) std::abort();
  if (!kiv_log::DropStallRecord(cycled, other.ullDev, other.ullIno)) std::abort();
  if (kiv_log::FindStallRecord(cycled, other.ullDev, other.ullIno) != nullptr) std::abort();
  return 0;
}
