#include "units/chan/chanparse.h"

#include "units/tree/ssqueeze.h"

namespace kivchan {

long WholeDecimalOrZero(const std::string& oText) {
  long v = 0;
  // An embedded NUL would cut the text short for the C-string parser.
  if (oText.find('\0') == std::string::npos) SSqueeze::fmtGetLong(oText.c_str(), v, eFdec);
  return v;
}

bool SplitChannelAddr(const std::string& oInitS, std::string& oHost, long& lPort, bool& fServer) {
  oHost.clear();
  lPort = 0;
  fServer = false;
  size_t colon = oInitS.find(':');
  if (colon == std::string::npos) return false;
  // Embedded NUL bytes would cut the host short for the resolver.
  if (oInitS.find('\0') != std::string::npos) return false;
  long port = 0;
  if (SSqueeze::fmtGetLong(oInitS.c_str() + colon + 1, port, eFdec) == 0 || port < 0 ||
      port > 65535)
    return false;
  oHost = oInitS.substr(0, colon);
  lPort = port;
  fServer = (colon == 0);
  return true;
}

bool ParseSerialAddr(const std::string& oInitS, long& oPort, std::string& oParm) {
  // "dev" anywhere but at the very start marks a device path such as /dev/ttyUSB0.
  if (oInitS.find("dev", 1) != std::string::npos) {
    oPort = -1;
    oParm = "115200,8,N,1";
    return true;
  }
  size_t colon = oInitS.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  size_t b = colon;
  while (b > 0 && oInitS[b - 1] >= '0' && oInitS[b - 1] <= '9') --b;
  if (b == colon) return false;
  long port = 0;
  if (SSqueeze::fmtGetLong(oInitS.substr(b, colon - b).c_str(), port, eFdec) == 0) return false;
  oPort = port;
  oParm = oInitS.substr(colon + 1);
  return true;
}

namespace {

// Reads 1 to 9 digits at p (so the value fits any int); advances p.
bool Digits(const char*& p, const char* end, long& v) {
  const char* b = p;
  v = 0;
  while (p < end && *p >= '0' && *p <= '9' && p - b < 9) v = v * 10 + (*p++ - '0');
  return p > b && !(p < end && *p >= '0' && *p <= '9');
}

}  // namespace

bool ParseSerialParams(const std::string& oParm, long& lSpeed, int& iBits, int& iParity,
                       int& iStops) {
  const char* p = oParm.data();
  const char* end = p + oParm.size();
  long speed = 0, bits = 0, stops = 0;
  if (!Digits(p, end, speed) || p >= end || *p++ != ',') return false;
  if (!Digits(p, end, bits) || p >= end || *p++ != ',') return false;
  if (p >= end) return false;
  int parity = static_cast<unsigned char>(*p++);
  if (p >= end || *p++ != ',') return false;
  if (!Digits(p, end, stops)) return false;
  if (p != end && *p != '"') return false;
  lSpeed = speed;
  iBits = static_cast<int>(bits);
  iParity = parity;
  iStops = static_cast<int>(stops);
  return true;
}

}  // namespace kivchan
