// The HTTP client on a channel over memory: the bytes of requests, and responses fed whole,
// in small pieces and cut at every point.
#include "units/http/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "units/base/ticks.h"
#include "units/http/bounded_channel.h"
#include "units/http/mem_channel.h"

using httptest::MemChannel;

namespace {

// A consumer that collects the body and the piece sizes it was called with.
struct Sink {
  std::string body;
  std::vector<int> sizes;
};
// This is the consumer for Recv. It is called with iSize bytes waiting on the channel and must
// read exactly that many itself. iSize 0 marks the end of the body. A failed read returns 255,
// which makes Recv fail.
unsigned char Collect(HTTP::Worker* w) {
  Sink* s = static_cast<Sink*>(w->pvSelf);
  s->sizes.push_back(w->iSize);
  if (w->iSize == 0) return 0;
  std::string piece(static_cast<size_t>(w->iSize), '\0');
  if (!HTTP::ReadExact(w->poChannel, &piece[0], piece.size())) return 255;
  s->body += piece;
  return 1;
}

struct Result {
  bool ok;
  int code;
  std::string body;
  std::vector<int> sizes;
  std::vector<std::string> lines;
};

// Runs one Recv over ch and gathers the status, body, piece sizes and header lines. Anything after
// this response stays on ch for the next call.
Result Receive(MemChannel& ch) {
  Sink sink;
  HTTP::Worker w;
  w.ppProcessor = Collect;
  w.pvSelf = &sink;
  w.iCode = -7;  // left alone unless a whole header is read
  Result r;
  r.ok = HTTP::Recv(&ch, &w, r.lines);
  r.code = w.iCode;
  r.body = sink.body;
  r.sizes = sink.sizes;
  return r;
}

Result Receive(const std::string& input) {
  MemChannel ch(input);
  return Receive(ch);
}

// A producer for a PUT body: it sends a full 512-byte chunk and a 10-byte one, whose sizes are
// written as 200 and A. Do adds the closing chunk itself.
unsigned char TwoChunks(HTTP::Worker* w) {
  const std::string a(512, 'a'), b(10, 'b');
  return HTTP::SendChunk(w->poChannel, a.data(), 512) && HTTP::SendChunk(w->poChannel, b.data(), 10)
             ? 1
             : 255;
}
unsigned char Fails(HTTP::Worker*) { return 255; }

// With no worker a GET carries no body, and the header lines come in the order request line, Host,
// Connection.
TEST(HttpRequest, GetIsWrittenExactly) {
  MemChannel ch;
  HTTP::Header h(HTTP::eReqGet, "h:80", "/a?b=1");
  ASSERT_TRUE(HTTP::Do(&ch, &h, nullptr));
  EXPECT_EQ(ch.Out(), "GET /a?b=1 HTTP/1.1\r\nHost: h:80\r\nConnection: keep-alive\r\n\r\n");
}

TEST(HttpRequest, PutCarriesTheProducersChunksAndTheClosingChunk) {
  MemChannel ch;
  HTTP::Header h(HTTP::eReqPut, "srv", "/up?file=x");
  HTTP::Worker w;
  w.ppProcessor = TwoChunks;
  ASSERT_TRUE(HTTP::Do(&ch, &h, &w));
  EXPECT_EQ(ch.Out(),
            "PUT /up?file=x HTTP/1.1\r\nHost: srv\r\nConnection: keep-alive\r\n"
            "Transfer-Encoding: chunked\r\n\r\n200\r\n" +
                std::string(512, 'a') + "\r\nA\r\n" + std::string(10, 'b') + "\r\n0\r\n\r\n");
}

// A producer returning 255 fails Do before the closing chunk is written.
TEST(HttpRequest, FailingProducerLeavesOutTheClosingChunk) {
  MemChannel ch;
  HTTP::Header h(HTTP::eReqPut, "srv", "/up");
  HTTP::Worker w;
  w.ppProcessor = Fails;
  EXPECT_FALSE(HTTP::Do(&ch, &h, &w));
  EXPECT_EQ(ch.Out().find("0\r\n\r\n"), std::string::npos);
}

// headerAppend reads lines up to an empty string, sets fLinesNew, and places the lines between
// Host and Connection.
TEST(HttpRequest, AppendedLinesComeRightAfterTheHostLine) {
  MemChannel ch;
  HTTP::Header h(HTTP::eReqGet, "h", "/d");
  const char* const add[] = {"Range: bytes=100-", ""};
  h.headerAppend(add);
  EXPECT_TRUE(h.fLinesNew);
  ASSERT_TRUE(HTTP::Do(&ch, &h, nullptr));
  EXPECT_EQ(ch.Out(),
            "GET /d HTTP/1.1\r\nHost: h\r\nRange: bytes=100-\r\nConnection: keep-alive\r\n\r\n");
}

// makeHello leaves out the method for eReqUnknown and the path when it is null. SendChunk with no
// data writes the closing chunk "0\r\n\r\n", and sendLine with an empty line writes just CRLF.
TEST(HttpRequest, LinePiecesAndRequestLines) {
  EXPECT_EQ(HTTP::makeHello(HTTP::eReqPut, "/x"), "PUT /x HTTP/1.1");
  EXPECT_EQ(HTTP::makeHello(HTTP::eReqUnknown, "/x"), "/x HTTP/1.1");
  EXPECT_EQ(HTTP::makeHello(HTTP::eReqGet, nullptr), "GET HTTP/1.1");
  EXPECT_EQ(HTTP::makeHost(nullptr), "Host: ");
  MemChannel ch;
  ASSERT_TRUE(HTTP::SendChunk(&ch, nullptr, 0));
  ASSERT_TRUE(HTTP::sendLine(&ch, "", 0));
  EXPECT_EQ(ch.Out(), "0\r\n\r\n\r\n");
}

// FailPuts makes the channel's writes fail, so the request cannot go out.
TEST(HttpRequest, FailedWriteFailsTheSend) {
  MemChannel ch;
  ch.FailPuts();
  HTTP::Header h(HTTP::eReqGet, "h", "/d");
  EXPECT_FALSE(HTTP::Do(&ch, &h, nullptr));
}

// A status line counts only when it starts with the protocol name, then exactly one space, then
// three digits. Anything else fails and leaves iCode at -7.
TEST(HttpResponse, StatusCodes) {
  struct Case {
    std::string status;
    bool ok;
    int code;
  } cases[] = {
      {"HTTP/1.1 206 Partial Content", true, 206},
      {"HTTP/1.1 204", true, 204},
      {"HTTP/1.0 404 Not Found", true, 404},
      {"garbage", false, -7},
      {"HTTP/1.1 20x OK", false, -7},
      {"HTTP/1.1 2000 OK", false, -7},
      {"HTTP/1.1  200 OK", false, -7},
      {"abcHTTP/1.1 200 OK", false, -7},
  };
  for (const Case& c : cases) {
    Result r = Receive(c.status + "\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.ok, c.ok) << c.status;
    EXPECT_EQ(r.code, c.code) << c.status;
  }
}

// lines holds every header line without CR LF, including the empty line that closes the header.
// The body arrives as one piece of 2, followed by the closing call with 0.
TEST(HttpResponse, EveryLineIsKeptWithoutItsLineEnd) {
  Result r = Receive("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "X-A: 1", "Content-Length: 2", ""}));
  EXPECT_EQ(r.body, "hi");
  EXPECT_EQ(r.sizes, (std::vector<int>{2, 0}));
}

// Transfer-Encoding: chunked coming after Content-Length: 0 wins, so the body is not taken as
// empty.
TEST(HttpResponse, ContentLengthZeroThenChunkedIsReadAsChunked) {
  Result r = Receive(
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(r.sizes, (std::vector<int>{5, 0}));
}

TEST(HttpResponse, ContentLengthZeroCallsTheConsumerOnceWithZero) {
  Result r = Receive("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.sizes, (std::vector<int>{0}));
}

// Header names and the "Chunked" value match in any case, and spaces around the length are
// skipped.
TEST(HttpResponse, LowerCaseHeaderNamesAreRead) {
  Result r = Receive("HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nabc");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "abc");
  r = Receive("HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "abc");
}

TEST(HttpResponse, ChunkedBeatsContentLength) {
  Result r = Receive(
      "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "ok");
}

// Each case breaks one rule of the response; none may reach the consumer as a body.
TEST(HttpResponse, BrokenResponsesFail) {
  // longLine plus "X: " runs past kMaxHeaderLine, and manyLines holds kMaxHeaderLines lines after
  // the status line.
  const std::string longLine(HTTP::kMaxHeaderLine, 'x');
  std::string manyLines = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < HTTP::kMaxHeaderLines; ++i) manyLines += "X-N: 1\r\n";
  struct Case {
    const char* fault;
    std::string input;
  } cases[] = {
      {"ChunkSizeWithExtension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\n\r\n"},
      {"ChunkSizeNotHex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"ChunkSizeEmpty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n"},
      {"ChunkSizeTooLongLine", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(100, '0') + "5\r\n"},
      {"ChunkSizeAboveIntMax", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n"},
      {"ChunkSizeOfMoreDigitsThanALongHolds",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(20, 'f') + "\r\n"},
      {"ChunkWithoutTail", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXY0\r\n\r\n"},
      {"TrailerAfterLastChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: 1\r\n\r\n"},
      {"ContentLengthNotDecimal", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n"},
      {"ContentLengthNegative", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
      {"ContentLengthAboveIntMax", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n"},
      {"ConflictingContentLengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc"},
      {"UnknownTransferCoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"HeaderLineWithoutColon", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n"},
      {"HeaderLineTooLong", "HTTP/1.1 200 OK\r\nX: " + longLine + "\r\n\r\n"},
      {"TooManyHeaderLines", manyLines + "\r\n"},
      {"BodyShorterThanContentLength", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"HeaderCutByClose", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"LoneLineFeedsNeverEndTheHeader", "HTTP/1.1 200 OK\nContent-Length: 0\n\n"},
      {"BodyWithoutFramingForAConsumer", "HTTP/1.1 200 OK\r\n\r\nwhole body until close"},
  };
  // Examples of the limits: hex 80000000 is 2147483648, one more than the int maximum, and twenty
  // hex digits need more than 64 bits. A 200 with neither a length nor chunking would be read
  // until the close and is refused.
  for (const Case& c : cases) {
    Result r = Receive(c.input);
    EXPECT_FALSE(r.ok) << c.fault;
  }
}

// The status line was complete but the header was cut off, so iCode stays -7 and the consumer is
// never called.
TEST(HttpResponse, HeaderCutByCloseLeavesTheCodeAlone) {
  Result r = Receive("HTTP/1.1 200 OK\r\nContent-Len");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, -7);
  EXPECT_TRUE(r.sizes.empty());
}

TEST(HttpResponse, ErrorPageWithoutFramingIsNotRefused) {
  // Only a 200 or 206 would be taken as a file; any other status has no body to lose.
  Result r = Receive("HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.code, 404);
}

// The same response must come out the same whatever pieces the channel delivers it in.
TEST(HttpResponse, EverySplitPointGivesTheSameResult) {
  const std::string inputs[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world",
      "HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n",
  };
  for (const std::string& in : inputs) {
    for (size_t at = 1; at < in.size(); ++at) {
      MemChannel ch(in);
      ch.SplitAt(at);
      Result r = Receive(ch);
      ASSERT_TRUE(r.ok) << at;
      EXPECT_EQ(r.body, "hello world") << at;
      EXPECT_EQ(ch.Left(), 0u) << at;
    }
    for (size_t piece = 1; piece < 8; ++piece) {
      MemChannel ch(in, piece);
      Result r = Receive(ch);
      ASSERT_TRUE(r.ok) << piece;
      EXPECT_EQ(r.body, "hello world") << piece;
    }
  }
}

// The header is read one byte at a time: nothing of the body is taken before the consumer.
TEST(HttpResponse, TwoResponsesOnOneConnection) {
  MemChannel ch(
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc"
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ndef\r\n0\r\n\r\n");
  Result a = Receive(ch);
  Result b = Receive(ch);
  ASSERT_TRUE(a.ok);
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.body, "abc");
  EXPECT_EQ(b.body, "def");
  EXPECT_EQ(ch.Left(), 0u);
}

// A worker with no ppProcessor still reads past the 3-byte body, so the next Recv finds the 204
// status line.
TEST(HttpResponse, WorkerWithoutConsumerDropsTheBody) {
  MemChannel ch("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcHTTP/1.1 204 No\r\n\r\n");
  HTTP::Worker w;
  std::vector<std::string> lines;
  ASSERT_TRUE(HTTP::Recv(&ch, &w, lines));
  EXPECT_EQ(w.iCode, 200);
  ASSERT_TRUE(HTTP::Recv(&ch, &w, lines));
  EXPECT_EQ(w.iCode, 204);
}

// With a null worker only the header is read, and the 3 body bytes stay on the channel.
TEST(HttpResponse, NoWorkerReadsOnlyTheHeader) {
  MemChannel ch("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  std::vector<std::string> lines;
  ASSERT_TRUE(HTTP::Recv(&ch, nullptr, lines));
  EXPECT_EQ(ch.Left(), 3u);
}

// The status is stored before the consumer runs, so it stays 200 when the consumer fails.
TEST(HttpResponse, ConsumerFailureFailsTheReceive) {
  MemChannel ch("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc");
  HTTP::Worker w;
  w.ppProcessor = Fails;
  std::vector<std::string> lines;
  EXPECT_FALSE(HTTP::Recv(&ch, &w, lines));
  EXPECT_EQ(w.iCode, 200);
}

// Like Receive, but works over any IChannel, such as a BoundedChannel wrapping a MemChannel; piece
// sizes are not gathered.
Result ReceiveThrough(IChannel& ch) {
  Sink sink;
  HTTP::Worker w;
  w.ppProcessor = Collect;
  w.pvSelf = &sink;
  Result r;
  r.ok = HTTP::Recv(&ch, &w, r.lines);
  r.code = w.iCode;
  r.body = sink.body;
  return r;
}

// The wait must last at least 90 ms, close to the 100 ms limit, and end well before 20 s.
TEST(HttpBounded, StalledPeerFailsWithinTheStallLimit) {
  MemChannel ch("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  ch.Silent();
  HTTP::BoundedChannel bounded(&ch, 60000, 100);
  const int64_t t0 = MonotonicMs();
  EXPECT_FALSE(ReceiveThrough(bounded).ok);
  EXPECT_TRUE(bounded.TimedOut());
  EXPECT_GE(MonotonicMs() - t0, 90);
  EXPECT_LT(MonotonicMs() - t0, 20000);
}

// A peer that keeps sending, but too slowly: every byte comes within the stall limit, yet the
// whole exchange runs into its overall limit.
class Trickle : public MemChannel {
 public:
  using MemChannel::MemChannel;
  // Sleeps 20 ms and hands out at most one byte per call. Every wait stays far below the 5000 ms
  // limit, yet the 1041 bytes of the response would take about 20.8 s, far past 300 ms.
  size_t get(char* buf, size_t len) override {
    SleepMS(20);
    return MemChannel::get(buf, std::min<size_t>(len, 1));
  }
};

TEST(HttpBounded, TricklingPeerRunsIntoTheOverallLimit) {
  Trickle ch("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'));
  HTTP::BoundedChannel bounded(&ch, 300, 5000);
  const int64_t t0 = MonotonicMs();
  EXPECT_FALSE(ReceiveThrough(bounded).ok);
  EXPECT_TRUE(bounded.TimedOut());
  EXPECT_LT(MonotonicMs() - t0, 20000);
}

// The stop callback always returns true, so the receive fails without waiting out either 600000
// limit.
TEST(HttpBounded, StopRequestEndsTheWaitAtOnce) {
  MemChannel ch("HTTP/1.1 200 OK\r\n");
  ch.Silent();
  HTTP::BoundedChannel bounded(&ch, 600000, 600000, [] { return true; });
  EXPECT_FALSE(ReceiveThrough(bounded).ok);
}

// While bounded exists, the channel's time-out of 0 reads as 250; once bounded is destroyed, the 0
// is back.
TEST(HttpBounded, ShortensAnUnlimitedChannelTimeOutAndPutsItBack) {
  MemChannel ch;
  long to = 0;
  {
    HTTP::BoundedChannel bounded(&ch, 1000, 250);
    ASSERT_TRUE(ch.ioctl(IChannel::GET_TO, &to));
    EXPECT_EQ(to, 250);
  }
  ASSERT_TRUE(ch.ioctl(IChannel::GET_TO, &to));
  EXPECT_EQ(to, 0);
}

}  // namespace
