// Reading the host's messages by exact counts: the answer to an authorisation fed at every
// split point, wait messages in front of it, and the faults of a stream that ends or stalls.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>

#include "proxy/a7/a7_testutil.h"
#include "proxy/a7/a7msg.h"
#include "proxy/a7/a7online.h"

namespace {

// A channel that hands out a byte stream in the given chunks, one chunk per read at most, as
// a socket hands out what one receive brings. When the chunks run out it either ends
// (IN_GONE) or stays open with nothing to read.
class ChunkChannel : public IChannel {
 public:
  explicit ChunkChannel(bool fEndsAfter) : fEnds(fEndsAfter) { bInit = true; }
  void Add(const std::string& s) {
    if (!s.empty()) oChunks.push_back(s);
  }
  bool ioctl(E_CMD cmd, void* pv) override {
    long* pl = static_cast<long*>(pv);
    if (pl == nullptr) return false;
    if (cmd == SET_TO) lTo = *pl;
    if (cmd == GET_TO) *pl = lTo;
    return cmd == SET_TO || cmd == GET_TO;
  }
  bool clear() override { return true; }
  size_t get(char* buf, size_t len) override {
    if (oChunks.empty()) return fEnds ? kFail : 0;
    std::string& c = oChunks.front();
    const size_t n = std::min(len, c.size());
    c.copy(buf, n);
    c.erase(0, n);
    if (c.empty()) oChunks.pop_front();
    ++nReads;
    return countin(static_cast<int>(n));
  }
  bool put(const char*, size_t) override { return true; }
  size_t maybeget() override { return oChunks.empty() ? 0 : oChunks.front().size(); }
  E_IN waitin(long lMs) override {
    if (!oChunks.empty()) return IN_READY;
    if (fEnds) return IN_GONE;
    return IChannel::waitin(lMs);  // polls until the wait is over
  }

  long lTo = 1234;
  int nReads = 0;

 private:
  std::deque<std::string> oChunks;
  bool fEnds;
};

std::string Wait() {
  std::string w(kA7SrvLen, ' ');
  w[0] = '\x04';
  w[kA7SrvFlag] = '\x01';
  return w;
}

// A response record with the prefix whose every byte differs from its neighbours', so that a
// byte lost or doubled at a seam shows.
std::string Record() {
  std::string r(kA7RecPfxLen, ' ');
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<char>('!' + i % 90);
  r[kA7SrvFlag] = '0';  // not a wait message
  return r;
}

TEST(A7Read, ResponseIsWholeAtEverySplitPoint) {
  const std::string rec = Record();
  for (size_t cut = 1; cut < rec.size(); ++cut) {
    ChunkChannel ch(true);
    ch.Add(rec.substr(0, cut));
    ch.Add(rec.substr(cut));
    std::string got;
    unsigned waits = 99;
    A7ReadAnswer(&ch, kA7RecPfxLen, 1000, 1000, got, &waits);
    ASSERT_EQ(got, rec) << "cut at " << cut;
    EXPECT_EQ(waits, 0u);
    EXPECT_EQ(ch.lTo, 1234) << "the channel's time-out is given back";
  }
}

TEST(A7Read, WaitMessagesAndResponseAreSeparatedAtEverySplitPoint) {
  const std::string rec = Record();
  const std::string stream = Wait() + Wait() + rec;
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    ChunkChannel ch(true);
    ch.Add(stream.substr(0, cut));
    ch.Add(stream.substr(cut));
    std::string got;
    unsigned waits = 0;
    A7ReadAnswer(&ch, kA7RecPfxLen, 1000, 1000, got, &waits);
    ASSERT_EQ(got, rec) << "cut at " << cut;
    EXPECT_EQ(waits, 2u);
  }
}

TEST(A7Read, ByteByByteStreamIsWhole) {
  const std::string stream = Wait() + Record();
  ChunkChannel ch(true);
  for (char c : stream) ch.Add(std::string(1, c));
  std::string got;
  unsigned waits = 0;
  A7ReadAnswer(&ch, kA7RecPfxLen, 1000, 1000, got, &waits);
  EXPECT_EQ(got, Record());
  EXPECT_EQ(waits, 1u);
  EXPECT_EQ(ch.nReads, static_cast<int>(stream.size()));
}

TEST(A7Read, ServiceMessageThatIsNoWaitStartsTheRecord) {
  // 44 bytes whose flag is not 0x01 are the head of the record: the rest is read after them.
  std::string svc(kA7SrvLen, ' ');
  svc[0] = '\x03';
  ChunkChannel ch(true);
  ch.Add(svc);
  std::string got;
  A7ReadAnswer(&ch, kA7RecPfxLen, 200, 200, got, nullptr);
  EXPECT_EQ(got, svc);
}

TEST(A7Read, StreamEndingInsideTheRecordGivesWhatCame) {
  ChunkChannel ch(true);
  ch.Add(Record().substr(0, 1000));
  std::string got;
  A7ReadAnswer(&ch, kA7RecPfxLen, 5000, 5000, got, nullptr);
  EXPECT_EQ(got.size(), 1000u);
}

TEST(A7Read, StalledStreamEndsAtTheMessageBound) {
  ChunkChannel ch(false);
  ch.Add(Wait());
  ch.Add(Record().substr(0, 700));
  std::string got;
  unsigned waits = 0;
  A7ReadAnswer(&ch, kA7RecPfxLen, 100, 60000, got, &waits);
  EXPECT_EQ(got.size(), 700u);
  EXPECT_EQ(waits, 1u);
}

TEST(A7Read, EndlessWaitMessagesEndAtTheTotalBound) {
  ChunkChannel ch(false);
  for (int i = 0; i < 20000; ++i) ch.Add(Wait());
  std::string got;
  unsigned waits = 0;
  // Each message comes at once, so only the total bound can end this.
  A7ReadAnswer(&ch, kA7RecPfxLen, 60000, 150, got, &waits);
  EXPECT_LT(got.size(), kA7RecPfxLen);
  EXPECT_GT(waits, 0u);
}

// A record without its prefix: its type field holds a response type.
std::string BareRecord(const char* type = "272 ") {
  std::string r = Record().substr(kA7PfxLen);
  r.replace(0, 4, type);
  return r;
}

// The bare record ends at its own length, at every split point, while the stream stays open:
// the reader does not wait out its bound for 22 bytes that never come.
TEST(A7Read, BareRecordEndsAtItsOwnLength) {
  for (const char* type : {"272 ", "1040"}) {
    const std::string stream = Wait() + BareRecord(type);
    for (size_t cut = 1; cut < stream.size(); cut += 7) {
      ChunkChannel ch(false);
      ch.Add(stream.substr(0, cut));
      ch.Add(stream.substr(cut));
      std::string got;
      unsigned waits = 0;
      A7ReadAnswer(&ch, kA7RecPfxLen, 60000, 60000, got, &waits, kA7RecLen);
      ASSERT_EQ(got, BareRecord(type)) << type << " cut at " << cut;
      EXPECT_EQ(waits, 1u);
    }
  }
}

TEST(A7Read, PrefixedRecordIsWholeWhenTheBareFormIsAllowed) {
  const std::string rec = Record();
  for (size_t cut : {size_t{1}, size_t{44}, size_t{1399}, size_t{1400}, size_t{1401}}) {
    ChunkChannel ch(true);
    ch.Add(rec.substr(0, cut));
    ch.Add(rec.substr(cut));
    std::string got;
    A7ReadAnswer(&ch, kA7RecPfxLen, 1000, 1000, got, nullptr, kA7RecLen);
    ASSERT_EQ(got, rec) << "cut at " << cut;
  }
}

// 1400 bytes that do not begin as a bare record wait for the rest of a prefixed one until the
// bound, and are then what came.
TEST(A7Read, RecordOf1400BytesOfAnotherKindWaitsForTheRest) {
  ChunkChannel ch(false);
  ch.Add(Record().substr(0, kA7RecLen));
  std::string got;
  A7ReadAnswer(&ch, kA7RecPfxLen, 100, 60000, got, nullptr, kA7RecLen);
  EXPECT_EQ(got, Record().substr(0, kA7RecLen));
}

TEST(A7Read, ExactCountLeavesTheNextMessageUnread) {
  ChunkChannel ch(true);
  ch.Add(std::string(31, 'a') + std::string(10, 'b'));
  char buf[64];
  EXPECT_EQ(A7ReadFull(&ch, buf, 31, 1000), 31u);
  EXPECT_EQ(std::string(buf, 31), std::string(31, 'a'));
  EXPECT_EQ(A7ReadFull(&ch, buf, 10, 1000), 10u);
  EXPECT_EQ(std::string(buf, 10), std::string(10, 'b'));
  EXPECT_EQ(A7ReadFull(&ch, buf, 1, 1000), 0u);  // ended
  EXPECT_EQ(A7ReadFull(nullptr, buf, 1, 1000), 0u);
}

}  // namespace

namespace {

using a7test::Put;

// Fills a destination of blanks-to-be with 'x', so that an untouched one shows.
struct Dest {
  char b[24];
  Dest() { std::fill(std::begin(b), std::end(b), 'x'); }
  std::string Text(size_t n) const { return std::string(b, n); }
};

TEST(A7PutToMem, DigestWithAZeroByteIsCopiedWhole) {
  SqueezeT t;
  const std::string sha = std::string("\x01\x02\x00\x03", 4) + std::string(16, 'S');
  Put(t, "TR.SHA", sha);
  Dest d;
  EXPECT_EQ(PutToMem(abisTRsha, eDTpdata, &t, d.b, 20), nullptr);
  EXPECT_EQ(d.Text(20), sha);
}

TEST(A7PutToMem, TextIsFilledWithBlanksAndRefusedWhenTooLong) {
  SqueezeT t;
  Put(t, "TM.TID", "1234");
  Dest d;
  EXPECT_EQ(PutToMem(abisTMtid, eDTpdata, &t, d.b, 8), nullptr);
  EXPECT_EQ(d.Text(9), "1234    x");
  Put(t, "TM.TID", "123456789");
  Dest e;
  EXPECT_EQ(PutToMem(abisTMtid, eDTpdata, &t, e.b, 8), abisTMtid);
  EXPECT_EQ(e.Text(8), "xxxxxxxx");
  EXPECT_EQ(PutToMem(abisTMmid, eDTpdata, &t, e.b, 8), abisTMmid);  // absent
  t.PutLong("TR.RFN", 5);
  EXPECT_EQ(PutToMem(abisTRrfn, eDTpdata, &t, e.b, 12), abisTRrfn);  // a long
  EXPECT_EQ(e.Text(8), "xxxxxxxx");
}

TEST(A7PutToMem, StampIsWrittenWithoutCentury) {
  SqueezeT t;
  Put(t, "TR.DTT", "20240315093000");
  Dest d;
  EXPECT_EQ(PutToMem(abisTRdtt, eDTpdata, &t, d.b, 12), nullptr);
  EXPECT_EQ(d.Text(12), "240315093000");
  Put(t, "TR.DTT", "240315093000");
  Dest e;
  EXPECT_EQ(PutToMem(abisTRdtt, eDTpdata, &t, e.b, 12), abisTRdtt);
  EXPECT_EQ(e.Text(12), std::string(12, 'x'));
}

TEST(A7PutToMem, TypeIsItsInternalCodeAndReversedTypeFallsBack) {
  SqueezeT t;
  t.PutLong("TR.TYP", eTTrevsale);
  Dest d;
  EXPECT_EQ(PutToMem(abisTRtypR, eDTlong, &t, d.b, 1), nullptr);  // no "TR.TPR": "TR.TYP"
  EXPECT_EQ(d.Text(2), "Ax");
  t.PutLong("TR.TPR", eTTcash);
  EXPECT_EQ(PutToMem(abisTRtypR, eDTlong, &t, d.b, 1), nullptr);
  EXPECT_EQ(d.Text(1), "2");
  t.PutLong("TR.TYP", eTTeod);  // no code: a blank
  EXPECT_EQ(PutToMem(abisTRtyp, eDTlong, &t, d.b, 1), nullptr);
  EXPECT_EQ(d.Text(1), " ");
  SqueezeT none;
  EXPECT_EQ(PutToMem(abisTRtyp, eDTlong, &none, d.b, 1), abisTRtyp);
}

TEST(A7Info, BlankMerchantIdIsAnError) {
  ChunkChannel ch(true);
  ch.Add("\x0C" + std::string(30, ' '));
  SqueezeT res, in;
  EXPECT_FALSE(RecvInfo(&ch, res, in, 1000));
  EXPECT_EQ(a7test::Text(res, "EF.ECD"), "06");
  EXPECT_EQ(a7test::Text(res, "EF.MSG"), "MID field was not received");
}

TEST(A7Info, MerchantIdIsTakenAtEverySplitPoint) {
  const std::string info = "\x0C" + std::string(15, ' ') + "MERCHANT0000001";
  for (size_t cut = 1; cut < info.size(); ++cut) {
    ChunkChannel ch(true);
    ch.Add(info.substr(0, cut));
    ch.Add(info.substr(cut));
    SqueezeT res, in;
    ASSERT_TRUE(RecvInfo(&ch, res, in, 1000)) << cut;
    EXPECT_EQ(a7test::Text(res, "TM.MID"), "MERCHANT0000001");
  }
}

TEST(A7Info, TruncatedInformationMessageFails) {
  ChunkChannel ch(true);
  ch.Add("\x0C" + std::string(15, ' ') + "MERCHANT");
  SqueezeT res, in;
  EXPECT_FALSE(RecvInfo(&ch, res, in, 1000));
  EXPECT_EQ(a7test::Text(res, "TM.MID"), "<none>");
}

}  // namespace
