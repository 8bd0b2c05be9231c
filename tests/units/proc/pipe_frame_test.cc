// The block decoder fed every way a stream can be cut and damaged.
#include "units/proc/pipe_frame.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

std::string Frame(const std::string& data) {
  unsigned char head[3];
  PipeFrameHead(static_cast<uint16_t>(data.size()), head);
  return std::string(reinterpret_cast<char*>(head), 3) + data + "\x17";
}

// Feeds the stream in pieces cut at the given points and collects every block. At the end of
// the stream a block still under way is given up, as the pipe reader does at end of file or
// when the rest does not come in time.
std::vector<std::string> Decode(const std::string& stream, const std::vector<size_t>& cuts,
                                size_t cap = 16384) {
  PipeFrameDecoder dec;
  std::vector<std::string> blocks;
  std::vector<char> out(cap + 1);
  size_t at = 0;
  std::vector<size_t> points = cuts;
  points.push_back(stream.size());
  for (size_t point : points) {
    EXPECT_EQ(dec.Append(stream.data() + at, point - at), point - at);
    at = point;
    const bool at_end = point == stream.size();
    for (;;) {
      size_t len = 0;
      auto st = dec.Take(out.data(), cap, &len);
      if (st == PipeFrameDecoder::Status::kBlock) blocks.emplace_back(out.data(), len);
      if (st != PipeFrameDecoder::Status::kNeedMore) continue;
      if (!at_end || !dec.Started()) break;
      dec.DropStart();
    }
  }
  return blocks;
}

TEST(PipeFrameTest, HelloIsNineBytes) {
  EXPECT_EQ(Frame("HELLO"), std::string("\x17\x05\x00HELLO\x17", 9));
}

TEST(PipeFrameTest, EverySplitPointGivesTheSameBlocks) {
  const std::string data_with_marks = std::string("a\x17\x17z", 4);
  const std::string stream = Frame("HELLO") + Frame("") + Frame(data_with_marks) + Frame(std::string(300, '\x17'));
  const std::vector<std::string> expected = {"HELLO", "", data_with_marks, std::string(300, '\x17')};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(Decode(stream, {cut}), expected) << "cut at " << cut;
  }
  for (size_t a = 0; a <= 20; ++a) {
    for (size_t b = a; b <= 30; ++b) EXPECT_EQ(Decode(stream, {a, b}), expected) << a << "," << b;
  }
  std::vector<size_t> every_byte;
  for (size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
  EXPECT_EQ(Decode(stream, every_byte), expected);
}

// Each fault is followed by a good block, which must come through alone and intact.
TEST(PipeFrameTest, DamageIsDroppedAndTheNextBlockFound) {
  const std::string good = Frame("GOOD");
  struct Case {
    const char* fault;
    std::string bytes;
  } cases[] = {
      {"garbage before a block", std::string("\x41\x42\x00", 3)},
      {"wrong end byte", std::string("\x17\x05\x00HELLO\x18", 9)},
      {"block cut short", std::string("\x17\x10\x00" "abc", 6)},
      {"stray start byte", std::string("\x17", 1)},
      {"length larger than what follows", std::string("\x17\xFF\xFF", 3) + std::string(40, 'q')},
      {"start byte inside garbage", std::string("zz\x17\x01", 4)},
  };
  for (const Case& c : cases) {
    std::string stream = c.bytes + good;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      std::vector<std::string> blocks = Decode(stream, {cut});
      // Damage is never delivered; at worst a false block formed inside the damage would be,
      // but none of these cases can form one.
      EXPECT_EQ(blocks, std::vector<std::string>{"GOOD"}) << c.fault << ", cut at " << cut;
    }
  }
}

TEST(PipeFrameTest, BlockLargerThanRoomIsDroppedWhole) {
  const std::string stream = Frame(std::string(20, 'b')) + Frame("next");
  PipeFrameDecoder dec;
  dec.Append(stream.data(), stream.size());
  char out[14];
  size_t len = 0;
  EXPECT_EQ(dec.Take(out, sizeof(out), &len), PipeFrameDecoder::Status::kTooLarge);
  EXPECT_EQ(dec.Take(out, sizeof(out), &len), PipeFrameDecoder::Status::kBlock);
  EXPECT_EQ(std::string(out, len), "next");
}

TEST(PipeFrameTest, LargestBlockFitsTheBuffer) {
  const std::string big(kPipeFrameMaxData, '\x17');
  const std::string stream = Frame(big) + Frame("after");
  EXPECT_EQ(Decode(stream, {1, 40000}, kPipeFrameMaxData), (std::vector<std::string>{big, "after"}));
}

TEST(PipeFrameTest, DropStartGivesUpAStalledBlock) {
  PipeFrameDecoder dec;
  const std::string stalled = std::string("\x17\x10\x00", 3) + "abc";
  dec.Append(stalled.data(), stalled.size());
  char out[64];
  size_t len = 0;
  EXPECT_EQ(dec.Take(out, sizeof(out), &len), PipeFrameDecoder::Status::kNeedMore);
  EXPECT_TRUE(dec.Started());
  dec.DropStart();
  while (dec.Take(out, sizeof(out), &len) == PipeFrameDecoder::Status::kSkipped) {
  }
  EXPECT_EQ(dec.Buffered(), 0u);
}

}  // namespace
