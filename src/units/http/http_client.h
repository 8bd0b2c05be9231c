// A small HTTP/1.1 client over any byte channel: one request (request line, host line, a fixed
// list of header lines, and for an upload a chunked body that a producer writes piece by
// piece), then one response (status line, header lines, and a body of known length or in
// chunked coding, handed piece by piece to a consumer).
//
// The client keeps no state between requests: the caller opens the channel, may send several
// requests over it one after another (every request says "Connection: keep-alive") and closes
// it. It does not judge status codes; its callers do.
//
// What the peer sends is checked before it is used: header lines are at most
// kMaxHeaderLine bytes and a response has at most kMaxHeaderLines of them; the status line
// must read "HTTP/<version> <three digits>[ <reason>]"; Content-Length must be wholly decimal
// and at most INT_MAX; chunk-size lines must be wholly hexadecimal (at most kMaxChunkSizeLine
// bytes) and the size at most INT_MAX. Header names are matched without regard to case. A
// read that delivers nothing is repeated, but a streak of empty reads longer than
// kIdleLimitMs fails as a channel error does (wrap the channel in a BoundedChannel for an
// overall limit and a shorter one).
//
// Thread safety: none inside. A channel, a header and a worker are used by one thread at a
// time; the fixed texts and line lists are constants.
#pragma once

#include <string>
#include <vector>

#include "units/chan/channel.h"

namespace HTTP {

enum ReqType { eReqUnknown = 0, eReqPut = 1, eReqGet = 2 };

// The fixed header texts.
extern const char* const S_HTTP_H_ALIVE;         // "Connection: keep-alive"
extern const char* const S_HTTP_H_CHUNK;         // "Transfer-Encoding: chunked"
extern const char* const S_HTTP_H_CLENGTH_PREF;  // "Content-Length: "
extern const char* const S_HTTP_H_EMPTY;         // ""

// A line list: pointers to texts, the last of which is empty. That last entry belongs to the
// list and is sent too, as the empty line that ends the header.
typedef const char* const* LineList;

extern const char* const HeadMinPut[];  // keep-alive, chunked, ""
extern const char* const HeadMinGet[];  // keep-alive, ""
extern const char* const HeadMinDef[];  // keep-alive, ""

// The bounds on what a response may hold.
constexpr size_t kMaxHeaderLine = 8192;   // bytes of one header line, CR LF included
constexpr int kMaxHeaderLines = 100;      // lines of one response header, status line included
constexpr size_t kMaxChunkSizeLine = 64;  // bytes of one chunk-size line, CR LF included
constexpr long kIdleLimitMs = 60000;      // longest streak of reads that deliver nothing

// The request header: method, host, target and the lines sent after the host line.
class Header {
 public:
  // Stores the type, the host (empty when null) and the target (none when null); the lines
  // are the fixed list of the type, not owned.
  Header(ReqType type, const char* pccHost, const char* pccUrl);
  ~Header();
  Header(const Header&) = delete;
  Header& operator=(const Header&) = delete;

  // The fixed list of the type: HeadMinPut, HeadMinGet, else HeadMinDef.
  static LineList headerSet(ReqType req);
  // A new owned list: the lines of psAdd without its empty terminator, then all lines of the
  // current list with its terminator. Releases the previous list; returns the new one.
  LineList headerAppend(LineList psAdd);
  // Frees the list when owned and leaves the header without one.
  void LinesClean();

  ReqType oType;
  LineList psLines;
  bool fLinesNew = false;  // psLines is owned (made by headerAppend)
  std::string sHost;
  std::string sUrl;  // empty: no target (and no blank after it in the request line)

 private:
  std::vector<std::string> oOwnText;  // the texts an owned list points into
  std::vector<const char*> oOwnList;
};

struct Worker;
// A body producer (Send) or consumer (Recv): 0 call again (producer) / nothing left to do
// (consumer); 1 body complete (producer) / piece taken (consumer); 255 failure.
typedef unsigned char (*Processor)(Worker* params);

struct Worker {
  Worker() { Clean(); }
  // Every member to none or 0; returns true.
  bool Clean();

  Processor ppProcessor;  // none: no body work
  IChannel* poChannel;    // set by Send and Recv before the callback's first call
  void* pvSelf;           // the callback's own data
  int iSize;              // length of the body piece the consumer is to read now; 0: the end
  int iCode;              // status code of the response, set by Recv
};

// Send with the header's type, host, target and lines. data may be null.
bool Do(IChannel* poCh, Header* header, Worker* data);
// Writes the request: request line, host line, the lines of Heads up to and including the
// empty terminator, then, with a worker, the body its producer writes (with SendChunk) and
// the closing chunk. True when every write succeeded; false at the first failed write or
// when the producer returns 255 (the closing chunk is then not written). Nothing is logged.
bool Send(IChannel* poCh, ReqType req, const char* pccHost, const char* pccUrl, Worker* data,
          LineList Heads);
// Reads one response. Every header line (status line and the final empty line included, CR LF
// removed) is appended to Resps. With a worker: iCode is set once the whole header is read,
// then the body is delivered to the consumer (known length: once with the length, then with
// 0; chunked: once per chunk, the last with 0; no framing: once with 0). With a worker
// without a consumer the body is read and dropped, so that the next response starts where it
// should; without a worker it stays in the channel. True when the header was read to its end
// and the body, when one was handled, without failure. False (logging "[HTTP::Recv] false" at level 150) when
// the channel fails or closes, a read stalls past the idle limit, a bound or check above is
// broken, a chunk is not followed by CR LF, the consumer returns 255, or a consumer is given
// a 200 or 206 response that says neither its length nor chunked coding (its end could not be
// told on a kept-alive connection).
bool Recv(IChannel* poCh, Worker* data, std::vector<std::string>& Resps);
// Writes one chunk (its length in upper-case hexadecimal, CR LF, the data, CR LF); with len 0
// the closing chunk "0" CR LF CR LF. True when written.
bool SendChunk(IChannel* poCh, const char* pccData, int len);
// Writes the bytes (none when len is 0), then CR LF; true when written.
bool sendLine(IChannel* poCh, const char* pccData, int len);
bool sendLine(IChannel* poCh, const std::string& poLine);
// The request line without CR LF: "PUT "/"GET " (nothing for other types), the target and a
// blank when a target is given, then "HTTP/1.1".
std::string makeHello(ReqType req, const char* pccUrl);
// "Host: " and the host.
std::string makeHost(const char* pccHost);
// The length of the next chunk; -1 when the channel failed, the line is too long or is not
// wholly hexadecimal, or the size exceeds INT_MAX ("[HTTP::RecvChunkLen] false" logged).
int RecvChunkLen(IChannel* poCh);
// True when the next two bytes are CR LF; else logs "[HTTP::RecvChunkTail] false".
bool RecvChunkTail(IChannel* poCh);
// Returns ret; when it is false logs "[HTTP::<pccMsg>] false" at level 150.
bool LogFalseResult(const char* pccMsg, bool ret);

// Appends one chunk of len bytes (len > 0), framed as SendChunk frames it, to out: lets a
// producer put many chunks on the wire with one write.
void AppendChunk(std::string& out, const char* pccData, int len);
// Reads up to len bytes (len > 0): repeats reads that deliver nothing, up to the idle limit.
// Returns the count, or -1 on a failed or closed channel or a stall.
long ReadSome(IChannel* poCh, char* buf, size_t len);
// Reads exactly len bytes into buf; false as ReadSome fails.
bool ReadExact(IChannel* poCh, char* buf, size_t len);
// Reads and drops len bytes; false as ReadSome fails.
bool Drain(IChannel* poCh, long len);
// The whole text as a decimal number (digits only) of at most INT_MAX; -1 for anything else.
long WholeDecimal(const std::string& oText);

// The header of one response as its lines arrive; the parsing part of Recv, with no channel.
class ResponseHead {
 public:
  enum Step { eMore, eDone, eBad };
  // Takes one line without its CR LF. eDone after the empty line that ends the header, eBad
  // when the line breaks a rule above (then the response must not be used).
  Step Line(const std::string& oLine);

  int iCode = 0;            // status code; 0 until the status line is read
  bool fChunked = false;    // Transfer-Encoding: chunked
  bool fHasLength = false;  // a Content-Length line was read
  long lLength = 0;         // its value
  int iLines = 0;           // lines taken

 private:
  bool StatusLine(const std::string& oLine);
  bool HeaderLine(const std::string& oLine);
};

}  // namespace HTTP
