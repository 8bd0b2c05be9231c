/*
 * Reads and writes the output stall records kept in a log's lock file. ParseStallRecords splits
 * the text at CR LF and keeps each line that is exactly the tag "full" followed by five decimal
 * fields, each after a single space, and drops every other line. FormatStallRecords writes the
 * same form back, so the first kMaxRecords records with a non-negative start time parse back
 * unchanged. FindStallRecord, PutStallRecord and DropStallRecord edit a parsed list in place,
 * keyed by device and inode.
 */
#include "log/stall_record.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace kiv_log {

namespace {

constexpr char kTag[] = "full";
// Decimal fields of at most this many digits: every 64-bit number (an inode number may have
// its high bits set), and a bound on the leading zeros.
constexpr size_t kMaxDigits = 20;

// Reads one decimal field of line at *at followed by a space or the end; false otherwise, also
// for a number past 64 bits.
bool Field(const std::string& line, size_t* at, unsigned long long* out) {
  size_t i = *at;
  unsigned long long n = 0;
  const size_t from = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    const unsigned long long digit = static_cast<unsigned long long>(line[i] - '0');
    // The count is tested before the digit is taken, so a 21st digit fails. The second test keeps
    // n * 10 + digit within 64 bits: for 18446744073709551616, at the last digit n is
    // 1844674407370955161 and (ULLONG_MAX - 6) / 10 is 1844674407370955160, so it fails; a last
    // digit of 5 passes.
    if (i - from == kMaxDigits || n > (ULLONG_MAX - digit) / 10) return false;
    n = n * 10 + digit;
    ++i;
  }
  if (i == from) return false;
  if (i < line.size()) {
    if (line[i] != ' ') return false;
    ++i;
  }
  *at = i;
  *out = n;
  return true;
}

bool ParseLine(const std::string& line, OutputStallRecord* out) {
  const size_t tag = sizeof(kTag) - 1;
  // The tag must be followed by a space, so "full" alone or "fuller ..." is no record.
  if (line.size() <= tag || line.compare(0, tag, kTag) != 0 || line[tag] != ' ') return false;
  size_t at = tag + 1;
  unsigned long long fields[5];
  for (unsigned long long& f : fields) {
    if (!Field(line, &at, &f)) return false;
  }
  // The last field must end the line with no trailing space; a double space has already failed in
  // Field as an empty field.
  if (at != line.size() || line.back() == ' ' ||
      fields[2] > static_cast<unsigned long long>(LLONG_MAX)) {
    return false;
  }
  out->ullDev = fields[0];
  out->ullIno = fields[1];
  out->llSinceWallMs = static_cast<long long>(fields[2]);
  out->ullNeeded = fields[3];
  out->ullMissed = fields[4];
  return true;
}

}  // namespace

std::vector<OutputStallRecord> ParseStallRecords(const std::string& text) {
  std::vector<OutputStallRecord> records;
  size_t at = 0;
  // The cap counts records kept, not lines read. A last segment without CR LF runs to the end of
  // the text, and text that ends in CR LF adds no empty line.
  while (at < text.size() && records.size() < kMaxRecords) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    OutputStallRecord record;
    if (ParseLine(text.substr(at, end - at), &record)) records.push_back(record);
    at = end + 2;
  }
  return records;
}

std::string FormatStallRecords(const std::vector<OutputStallRecord>& records) {
  std::string text;
  const size_t n = std::min(records.size(), kMaxRecords);
  for (size_t i = 0; i < n; ++i) {
    const OutputStallRecord& r = records[i];
    char line[160];
    // Negative start times are written as 0. The longest line is about 110 characters, so line is
    // never cut short.
    std::snprintf(line, sizeof(line), "%s%s %llu %llu %lld %llu %llu", i == 0 ? "" : "\r\n", kTag,
                  r.ullDev, r.ullIno, r.llSinceWallMs < 0 ? 0LL : r.llSinceWallMs, r.ullNeeded,
                  r.ullMissed);
    text += line;
  }
  return text;
}

OutputStallRecord* FindStallRecord(std::vector<OutputStallRecord>& records,
                                   unsigned long long ullDev, unsigned long long ullIno) {
  for (OutputStallRecord& r : records) {
    if (r.ullDev == ullDev && r.ullIno == ullIno) return &r;
  }
  return nullptr;
}

void PutStallRecord(std::vector<OutputStallRecord>& records, const OutputStallRecord& oRecord) {
  OutputStallRecord* there = FindStallRecord(records, oRecord.ullDev, oRecord.ullIno);
  if (there != nullptr) {
    *there = oRecord;
    return;
  }
  // A new output goes first, so the records cut off beyond kMaxRecords are those at the end.
  records.insert(records.begin(), oRecord);
  if (records.size() > kMaxRecords) records.resize(kMaxRecords);
}

bool DropStallRecord(std::vector<OutputStallRecord>& records, unsigned long long ullDev,
                     unsigned long long ullIno) {
  const auto it = std::remove_if(records.begin(), records.end(), [&](const OutputStallRecord& r) {
    return r.ullDev == ullDev && r.ullIno == ullIno;
  });
  const bool dropped = it != records.end();
  records.erase(it, records.end());
  return dropped;
}

}  // namespace kiv_log
