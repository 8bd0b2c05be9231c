#include "units/http/http_client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "log/slogger.h"
#include "units/base/ticks.h"

namespace HTTP {

const char* const S_HTTP_H_ALIVE = "Connection: keep-alive";
const char* const S_HTTP_H_CHUNK = "Transfer-Encoding: chunked";
const char* const S_HTTP_H_CLENGTH_PREF = "Content-Length: ";
const char* const S_HTTP_H_EMPTY = "";

const char* const HeadMinPut[] = {"Connection: keep-alive", "Transfer-Encoding: chunked", ""};
const char* const HeadMinGet[] = {"Connection: keep-alive", ""};
const char* const HeadMinDef[] = {"Connection: keep-alive", ""};

namespace {

const char kCrLf[] = "\r\n";

bool EqualNoCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// A token character of a header name.
bool IsTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Reads one line ended by CR LF into line (without them), one byte at a time so that no byte
// after it is taken from the channel. False on a channel failure or a line longer than max.
bool ReadLine(IChannel* poCh, std::string& line, size_t max) {
  line.clear();
  char c;
  for (;;) {
    if (ReadSome(poCh, &c, 1) != 1) return false;
    line.push_back(c);
    const size_t n = line.size();
    if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') {
      line.resize(n - 2);
      return true;
    }
    if (n >= max) return false;
  }
}

}  // namespace

Header::Header(ReqType type, const char* pccHost, const char* pccUrl)
    : oType(type),
      psLines(headerSet(type)),
      sHost(pccHost != nullptr ? pccHost : ""),
      sUrl(pccUrl != nullptr ? pccUrl : "") {}

Header::~Header() { LinesClean(); }

LineList Header::headerSet(ReqType req) {
  switch (req) {
    case eReqPut:
      return HeadMinPut;
    case eReqGet:
      return HeadMinGet;
    default:
      return HeadMinDef;
  }
}

LineList Header::headerAppend(LineList psAdd) {
  std::vector<std::string> text;
  if (psAdd != nullptr)
    for (size_t i = 0; psAdd[i] != nullptr && psAdd[i][0] != '\0'; ++i) text.emplace_back(psAdd[i]);
  if (psLines != nullptr) {
    size_t i = 0;
    for (; psLines[i] != nullptr && psLines[i][0] != '\0'; ++i) text.emplace_back(psLines[i]);
  }
  text.emplace_back("");
  LinesClean();
  oOwnText = std::move(text);
  oOwnList.clear();
  for (const std::string& t : oOwnText) oOwnList.push_back(t.c_str());
  psLines = oOwnList.data();
  fLinesNew = true;
  return psLines;
}

void Header::LinesClean() {
  if (fLinesNew) {
    oOwnList.clear();
    oOwnText.clear();
  }
  psLines = nullptr;
  fLinesNew = true;
}

bool Worker::Clean() {
  ppProcessor = nullptr;
  poChannel = nullptr;
  pvSelf = nullptr;
  iSize = 0;
  iCode = 0;
  return true;
}

bool LogFalseResult(const char* pccMsg, bool ret) {
  if (!ret) KIV_LOG(kLogNormal, "[HTTP::%s] false", pccMsg);
  return ret;
}

std::string makeHello(ReqType req, const char* pccUrl) {
  std::string s;
  if (req == eReqPut)
    s = "PUT ";
  else if (req == eReqGet)
    s = "GET ";
  if (pccUrl != nullptr && *pccUrl != '\0') {
    s += pccUrl;
    s += ' ';
  }
  s += "HTTP/1.1";
  return s;
}

std::string makeHost(const char* pccHost) {
  return std::string("Host: ") + (pccHost != nullptr ? pccHost : "");
}

bool sendLine(IChannel* poCh, const char* pccData, int len) {
  if (poCh == nullptr || len < 0) return false;
  std::string line(pccData != nullptr ? pccData : "", pccData != nullptr ? len : 0);
  line += kCrLf;
  return poCh->put(line.data(), line.size());
}

bool sendLine(IChannel* poCh, const std::string& poLine) {
  return sendLine(poCh, poLine.data(), static_cast<int>(poLine.size()));
}

void AppendChunk(std::string& out, const char* pccData, int len) {
  char size[16];
  int n = 0;
  for (unsigned v = static_cast<unsigned>(len); v != 0 || n == 0; v >>= 4)
    size[n++] = "0123456789ABCDEF"[v & 0xF];
  while (n > 0) out.push_back(size[--n]);
  out += kCrLf;
  if (len > 0) out.append(pccData, static_cast<size_t>(len));
  out += kCrLf;
}

bool SendChunk(IChannel* poCh, const char* pccData, int len) {
  if (poCh == nullptr || len < 0 || (len > 0 && pccData == nullptr)) return false;
  std::string chunk;
  chunk.reserve(static_cast<size_t>(len) + 16);
  AppendChunk(chunk, pccData, len);  // with len 0: "0" CR LF CR LF, the closing chunk
  return poCh->put(chunk.data(), chunk.size());
}

bool Do(IChannel* poCh, Header* header, Worker* data) {
  if (header == nullptr) return false;
  return Send(poCh, header->oType, header->sHost.c_str(), header->sUrl.c_str(), data,
              header->psLines);
}

bool Send(IChannel* poCh, ReqType req, const char* pccHost, const char* pccUrl, Worker* data,
          LineList Heads) {
  if (poCh == nullptr) return false;
  // The whole header goes out in one write: the same bytes, one segment or record.
  std::string head = makeHello(req, pccUrl);
  head += kCrLf;
  head += makeHost(pccHost);
  head += kCrLf;
  if (Heads != nullptr) {
    for (size_t i = 0; Heads[i] != nullptr; ++i) {
      head += Heads[i];
      head += kCrLf;
      if (Heads[i][0] == '\0') break;
    }
  }
  if (!poCh->put(head.data(), head.size())) return false;
  if (data == nullptr) return true;
  data->poChannel = poCh;
  unsigned char r = 0;
  if (data->ppProcessor != nullptr) {
    while ((r = data->ppProcessor(data)) == 0) {
    }
  }
  if (r == 255) return false;
  return SendChunk(poCh, nullptr, 0);
}

long ReadSome(IChannel* poCh, char* buf, size_t len) {
  if (poCh == nullptr || buf == nullptr || len == 0) return -1;
  int64_t idleSince = -1;
  for (;;) {
    const size_t n = poCh->get(buf, len);
    if (n == IChannel::kFail) return -1;
    if (n > 0) return static_cast<long>(std::min(n, len));
    // Nothing came within the channel's own wait (or it does not wait at all): wait for
    // input here, so that an empty read is not spun on, but never past the idle limit.
    const int64_t now = MonotonicMs();
    if (idleSince < 0) idleSince = now;
    const int64_t left = kIdleLimitMs - (now - idleSince);
    if (left <= 0) return -1;
    if (poCh->waitin(static_cast<long>(std::min<int64_t>(left, 1000))) == IChannel::IN_GONE)
      return -1;
  }
}

long WholeDecimal(const std::string& oText) {
  if (oText.empty() || oText.size() > 10) return -1;
  long v = 0;
  for (unsigned char c : oText) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= INT_MAX ? v : -1;
}

bool Drain(IChannel* poCh, long len) {
  char buf[4096];
  while (len > 0) {
    const long got = ReadSome(poCh, buf, static_cast<size_t>(std::min<long>(len, sizeof buf)));
    if (got <= 0) return false;
    len -= got;
  }
  return true;
}

bool ReadExact(IChannel* poCh, char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const long got = ReadSome(poCh, buf + done, len - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

int RecvChunkLen(IChannel* poCh) {
  std::string line;
  bool ok = ReadLine(poCh, line, kMaxChunkSizeLine);
  long size = -1;
  if (ok) {
    // Wholly hexadecimal: an extension (";x=1") or anything else in the line is refused, since
    // taking it for the last chunk would end the body early.
    if (line.empty() || line.size() > 8) ok = false;
    size = 0;
    // A longer line is not summed at all: its digits would overflow the sum.
    for (size_t i = 0; ok && i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (!std::isxdigit(c)) {
        ok = false;
        break;
      }
      size = size * 16 + (std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    if (size > INT_MAX) ok = false;
  }
  if (!LogFalseResult("RecvChunkLen", ok)) return -1;
  return static_cast<int>(size);
}

bool RecvChunkTail(IChannel* poCh) {
  char tail[2];
  const bool ok = ReadExact(poCh, tail, 2) && tail[0] == '\r' && tail[1] == '\n';
  return LogFalseResult("RecvChunkTail", ok);
}

ResponseHead::Step ResponseHead::Line(const std::string& oLine) {
  if (++iLines > kMaxHeaderLines) return eBad;
  if (iCode == 0) return StatusLine(oLine) ? eMore : eBad;
  if (oLine.empty()) return eDone;
  return HeaderLine(oLine) ? eMore : eBad;
}

bool ResponseHead::StatusLine(const std::string& oLine) {
  // "HTTP/" version, one blank, three digits, then the end or a blank and a reason.
  if (oLine.compare(0, 5, "HTTP/") != 0) return false;
  const size_t sp = oLine.find(' ');
  if (sp == std::string::npos || sp == 5) return false;
  if (oLine.size() < sp + 4) return false;
  int code = 0;
  for (size_t i = sp + 1; i < sp + 4; ++i) {
    const unsigned char c = oLine[i];
    if (c < '0' || c > '9') return false;
    code = code * 10 + (c - '0');
  }
  if (oLine.size() > sp + 4 && oLine[sp + 4] != ' ') return false;
  if (code < 100) return false;
  iCode = code;
  return true;
}

bool ResponseHead::HeaderLine(const std::string& oLine) {
  const size_t colon = oLine.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!IsTokenChar(static_cast<unsigned char>(oLine[i]))) return false;
  const std::string name = oLine.substr(0, colon);
  const std::string value = TrimBlanks(oLine.substr(colon + 1));
  if (EqualNoCase(name, "Transfer-Encoding")) {
    // Only chunked coding can be read; any other coding would pass undecoded bytes on.
    if (!EqualNoCase(value, "chunked")) return false;
    fChunked = true;
  } else if (EqualNoCase(name, "Content-Length")) {
    const long v = WholeDecimal(value);
    if (v < 0 || (fHasLength && v != lLength)) return false;
    fHasLength = true;
    lLength = v;
  }
  return true;
}

bool Recv(IChannel* poCh, Worker* data, std::vector<std::string>& Resps) {
  ResponseHead head;
  std::string line;
  ResponseHead::Step step = ResponseHead::eMore;
  while (step == ResponseHead::eMore) {
    if (!ReadLine(poCh, line, kMaxHeaderLine)) return LogFalseResult("Recv", false);
    step = head.Line(line);
    Resps.push_back(line);
  }
  if (step == ResponseHead::eBad) return LogFalseResult("Recv", false);
  if (data == nullptr) return true;

  data->iCode = head.iCode;
  data->poChannel = poCh;
  Processor consume = data->ppProcessor;
  bool ok = true;
  if (head.fChunked) {
    for (;;) {
      const int size = RecvChunkLen(poCh);
      if (size < 0) {
        ok = false;
        break;
      }
      data->iSize = size;
      if (consume != nullptr) {
        if (consume(data) == 255) {
          ok = false;
          break;
        }
      } else if (!Drain(poCh, size)) {
        ok = false;
        break;
      }
      if (size == 0) {
        // The last chunk: an empty line ends the body (a trailer would be refused).
        ok = RecvChunkTail(poCh);
        break;
      }
      if (!RecvChunkTail(poCh)) {
        ok = false;
        break;
      }
    }
  } else if (head.fHasLength && head.lLength > 0) {
    data->iSize = static_cast<int>(head.lLength);
    if (consume != nullptr) {
      if (consume(data) == 255) {
        ok = false;
      } else if (data->iSize != 0) {
        data->iSize = 0;
        if (consume(data) == 255) ok = false;
      }
    } else {
      ok = Drain(poCh, head.lLength);
    }
  } else {
    // A body-bearing answer without its length or chunking ends only when the peer closes,
    // which a kept-alive connection cannot tell from a cut: refuse it rather than take it as
    // empty.
    if (consume != nullptr && !head.fHasLength && (head.iCode == 200 || head.iCode == 206))
      ok = false;
    data->iSize = 0;
    if (ok && consume != nullptr && consume(data) == 255) ok = false;
  }
  return LogFalseResult("Recv", ok);
}

}  // namespace HTTP
