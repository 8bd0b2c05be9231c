#include "log/stall_record.h"

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace kiv_log {

// A failed comparison shows the record's fields, not its bytes.
void PrintTo(const OutputStallRecord& r, std::ostream* os) {
  *os << "{" << r.ullDev << " " << r.ullIno << " " << r.llSinceWallMs << " " << r.ullNeeded << " "
      << r.ullMissed << "}";
}

}  // namespace kiv_log

namespace {

using kiv_log::DropStallRecord;
using kiv_log::FindStallRecord;
using kiv_log::FormatStallRecords;
using kiv_log::kMaxRecords;
using kiv_log::OutputStallRecord;
using kiv_log::ParseStallRecords;
using kiv_log::PutStallRecord;

OutputStallRecord Record(unsigned long long dev, unsigned long long ino, long long since,
                         unsigned long long needed, unsigned long long missed) {
  OutputStallRecord r;
  r.ullDev = dev;
  r.ullIno = ino;
  r.llSinceWallMs = since;
  r.ullNeeded = needed;
  r.ullMissed = missed;
  return r;
}

// Records of outputs (1, first) ... (1, first + n - 1), each with fields of its own.
std::vector<OutputStallRecord> Numbered(unsigned long long first, size_t n) {
  std::vector<OutputStallRecord> records;
  for (size_t i = 0; i < n; ++i) {
    const unsigned long long ino = first + i;
    records.push_back(Record(1, ino, 1700000000000LL + static_cast<long long>(ino), 100 + ino, ino));
  }
  return records;
}

std::string Text(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? "" : "\r\n") + lines[i];
  return text;
}

TEST(StallRecordTest, FormattedRecordsAreParsedBackAsTheyWere) {
  const std::vector<OutputStallRecord> records = {
      Record(2049, 131074, 1765432109876LL, 180, 0),
      Record(0, 0, 0, 0, 0),
      Record(64769, 7, 1, 1, 123456789),
  };
  const std::string text = FormatStallRecords(records);
  EXPECT_EQ(text,
            "full 2049 131074 1765432109876 180 0\r\n"
            "full 0 0 0 0 0\r\n"
            "full 64769 7 1 1 123456789");
  EXPECT_EQ(ParseStallRecords(text), records);
  EXPECT_EQ(FormatStallRecords({}), "");
  EXPECT_TRUE(ParseStallRecords("").empty());
}

// Every value a record can hold comes back: device and inode numbers take all 64 bits (a
// file system may give an inode number with its high bits set: overlay layers, NFS and SMB
// file ids), and the start of a stall all of a long long that is not negative.
TEST(StallRecordTest, LargestValuesComeBack) {
  const std::vector<OutputStallRecord> records = {
      Record(ULLONG_MAX, ULLONG_MAX, LLONG_MAX, ULLONG_MAX, ULLONG_MAX),
      Record(1, 10000000000000000000ULL, 0, 0, 0),
      Record(9999999999999999999ULL, 2, 3, 4, 5),
  };
  const std::string text = FormatStallRecords(records);
  EXPECT_EQ(ParseStallRecords(text), records) << text;
}

// A start before the epoch cannot be written (no sign): it is written as 0, so that the line
// stays a record and its output stays known stalled.
TEST(StallRecordTest, NegativeStartIsWrittenAsTheEpoch) {
  const std::string text = FormatStallRecords({Record(5, 6, -42, 7, 8)});
  EXPECT_EQ(text, "full 5 6 0 7 8");
  EXPECT_EQ(ParseStallRecords(text), std::vector<OutputStallRecord>{Record(5, 6, 0, 7, 8)});
}

// A malformed line between good ones is left out; the good ones around it are kept, in order.
TEST(StallRecordTest, MalformedLinesAreLeftOutAndTheGoodOnesAroundThemKept) {
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"FieldMissing", "full 1 2 3 4"},
      {"FieldTooMany", "full 1 2 3 4 5 6"},
      {"TagAlone", "full"},
      {"TagAndSpaceAlone", "full "},
      {"LetterInANumber", "full 1 2 3x 4 5"},
      {"HexNumber", "full 0x1 2 3 4 5"},
      {"TwentyDigitsPast64Bits", "full 1 18446744073709551616 3 4 5"},
      {"TwentyDigitsAllNines", "full 99999999999999999999 2 3 4 5"},
      {"TwentyOneDigits", "full 1 2 3 4 000000000000000000001"},
      {"StartPastLongLong", "full 1 2 9223372036854775808 4 5"},
      {"NegativeNumber", "full 1 2 -3 4 5"},
      {"PlusSign", "full 1 2 +3 4 5"},
      {"TrailingSpace", "full 1 2 3 4 5 "},
      {"LeadingSpace", " full 1 2 3 4 5"},
      {"TwoSpaces", "full 1  2 3 4 5"},
      {"TabForSpace", "full 1\t2 3 4 5"},
      {"EmptyLine", ""},
      {"CarriageReturnAtTheEnd", "full 1 2 3 4 5\r"},
      {"LineFeedWithoutCarriageReturn", "full 1 2 3 4 5\nfull 6 7 8 9 10"},
      {"NulInANumber", std::string("full 1 2 3\0 4 5", 15)},
      {"TagMisspelt", "fulll 1 2 3 4 5"},
      {"TagShort", "ful 1 2 3 4 5"},
      {"TagUpperCase", "Full 1 2 3 4 5"},
      {"TagWithoutSpace", "full1 2 3 4 5"},
      {"OtherTag", "room 1 2 3 4 5"},
  };
  const OutputStallRecord before = Record(11, 12, 13, 14, 15);
  const OutputStallRecord after = Record(21, 22, 23, 24, 25);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ParseStallRecords(c.line).empty());
    const std::string text =
        Text({"full 11 12 13 14 15", c.line, "full 21 22 23 24 25"});
    EXPECT_EQ(ParseStallRecords(text), (std::vector<OutputStallRecord>{before, after}));
  }
}

// The holder's text and the like before the records, and line ends doubled or left at the end.
TEST(StallRecordTest, OnlyRecordLinesAreTakenFromAnyText) {
  EXPECT_EQ(ParseStallRecords("4242\r\n7\r\nfull 1 2 3 4 5"),
            std::vector<OutputStallRecord>{Record(1, 2, 3, 4, 5)});
  EXPECT_EQ(ParseStallRecords("\r\n\r\nfull 1 2 3 4 5\r\n\r\nfull 6 7 8 9 10\r\n"),
            (std::vector<OutputStallRecord>{Record(1, 2, 3, 4, 5), Record(6, 7, 8, 9, 10)}));
  // Leading zeros are a number all the same.
  EXPECT_EQ(ParseStallRecords("full 01 002 0003 00004 000005"),
            std::vector<OutputStallRecord>{Record(1, 2, 3, 4, 5)});
}

TEST(StallRecordTest, AtMostMaxRecordsAreTakenAndFormatted) {
  const std::vector<OutputStallRecord> many = Numbered(1, kMaxRecords + 4);
  std::string text;
  for (size_t i = 0; i < many.size(); ++i) {
    // Malformed lines count for nothing: kMaxRecords good ones are taken all the same.
    text += "full bad\r\n" + FormatStallRecords({many[i]}) + "\r\n";
  }
  const std::vector<OutputStallRecord> first(many.begin(), many.begin() + kMaxRecords);
  EXPECT_EQ(ParseStallRecords(text), first);
  // Formatting writes the first kMaxRecords only.
  EXPECT_EQ(FormatStallRecords(many), FormatStallRecords(first));
  EXPECT_EQ(ParseStallRecords(FormatStallRecords(many)), first);
}

TEST(StallRecordTest, FindGivesTheRecordOfTheOutputToChange) {
  std::vector<OutputStallRecord> records = {Record(1, 2, 3, 4, 5), Record(1, 3, 6, 7, 8),
                                            Record(2, 2, 9, 10, 11)};
  OutputStallRecord* found = FindStallRecord(records, 1, 3);
  ASSERT_EQ(found, &records[1]);
  found->ullMissed = 99;
  EXPECT_EQ(records[1].ullMissed, 99u);
  EXPECT_EQ(FindStallRecord(records, 2, 2), &records[2]);
  // Device and inode together: neither alone finds one.
  EXPECT_EQ(FindStallRecord(records, 2, 3), nullptr);
  EXPECT_EQ(FindStallRecord(records, 3, 2), nullptr);
  std::vector<OutputStallRecord> none;
  EXPECT_EQ(FindStallRecord(none, 1, 2), nullptr);
}

TEST(StallRecordTest, PutReplacesTheOutputsRecordInItsPlace) {
  std::vector<OutputStallRecord> records = Numbered(1, 3);
  const OutputStallRecord changed = Record(1, 2, 50, 60, 70);
  PutStallRecord(records, changed);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], Numbered(1, 1)[0]);
  EXPECT_EQ(records[1], changed);
  EXPECT_EQ(records[2], Numbered(3, 1)[0]);
}

TEST(StallRecordTest, PutPutsANewOutputFirstAndDropsTheOldestBeyondMaxRecords) {
  std::vector<OutputStallRecord> records;
  PutStallRecord(records, Record(9, 1, 1, 1, 1));
  EXPECT_EQ(records, std::vector<OutputStallRecord>{Record(9, 1, 1, 1, 1)});
  // Newest first: put kMaxRecords - 1 more, each in front.
  for (unsigned long long ino = 2; ino <= kMaxRecords; ++ino) {
    PutStallRecord(records, Record(9, ino, 1, 1, 1));
    ASSERT_EQ(records.front(), Record(9, ino, 1, 1, 1));
  }
  ASSERT_EQ(records.size(), kMaxRecords);
  EXPECT_EQ(records.back(), Record(9, 1, 1, 1, 1));
  // One more: the oldest (the last) goes.
  PutStallRecord(records, Record(9, 100, 1, 1, 1));
  ASSERT_EQ(records.size(), kMaxRecords);
  EXPECT_EQ(records.front(), Record(9, 100, 1, 1, 1));
  EXPECT_EQ(records.back(), Record(9, 2, 1, 1, 1));
  EXPECT_EQ(FindStallRecord(records, 9, 1), nullptr);
  // A full list whose output is there already changes in place and loses none.
  PutStallRecord(records, Record(9, 2, 7, 7, 7));
  ASSERT_EQ(records.size(), kMaxRecords);
  EXPECT_EQ(records.back(), Record(9, 2, 7, 7, 7));
  EXPECT_EQ(records.front(), Record(9, 100, 1, 1, 1));
}

TEST(StallRecordTest, DropTakesOutTheOutputsRecordOnly) {
  std::vector<OutputStallRecord> records = Numbered(1, 3);
  EXPECT_TRUE(DropStallRecord(records, 1, 2));
  EXPECT_EQ(records, (std::vector<OutputStallRecord>{Numbered(1, 1)[0], Numbered(3, 1)[0]}));
  EXPECT_FALSE(DropStallRecord(records, 1, 2));
  EXPECT_FALSE(DropStallRecord(records, 2, 1));
  EXPECT_EQ(records.size(), 2u);
  // Text from outside may speak of one output twice: both go.
  std::vector<OutputStallRecord> twice =
      ParseStallRecords("full 4 4 1 1 1\r\nfull 5 5 1 1 1\r\nfull 4 4 2 2 2");
  ASSERT_EQ(twice.size(), 3u);
  EXPECT_TRUE(DropStallRecord(twice, 4, 4));
  EXPECT_EQ(twice, std::vector<OutputStallRecord>{Record(5, 5, 1, 1, 1)});
  std::vector<OutputStallRecord> none;
  EXPECT_FALSE(DropStallRecord(none, 1, 1));
}

// The cycle of a line under the lock: parse what the lock file holds, put or drop this
// output's record, format it back; the records of other outputs pass through unchanged.
TEST(StallRecordTest, ALinesCycleKeepsTheOtherOutputsRecords) {
  const std::string held = "full 1 1 100 10 1\r\nfull 2 2 200 20 2\r\nfull 3 3 300 30 3";
  std::vector<OutputStallRecord> records = ParseStallRecords(held);
  PutStallRecord(records, Record(4, 4, 400, 40, 4));
  std::vector<OutputStallRecord> next = ParseStallRecords(FormatStallRecords(records));
  EXPECT_EQ(next, (std::vector<OutputStallRecord>{Record(4, 4, 400, 40, 4), Record(1, 1, 100, 10, 1),
                                                  Record(2, 2, 200, 20, 2), Record(3, 3, 300, 30, 3)}));
  ASSERT_TRUE(DropStallRecord(next, 2, 2));
  EXPECT_EQ(FormatStallRecords(next),
            "full 4 4 400 40 4\r\nfull 1 1 100 10 1\r\nfull 3 3 300 30 3");
}

}  // namespace
