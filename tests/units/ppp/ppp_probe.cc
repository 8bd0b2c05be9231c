// The proxy's side of the PPP tests with the peer in its network namespace: a PPP channel
// made by the factory (--mode chan, the process's endpoint, as kiv_vm makes it) or an
// endpoint of its own with short waits (--mode endpoint). Driven by lines on stdin:
//   open PORT MS   (endpoint mode) a PPP channel to the terminal's PORT; OPEN 1|0 <ms>
//   put HEX        PUT 1|0
//   get N MS       GOT <hex>|- [gone]: up to N bytes within MS
//   loctm MS       LocTmPpp := MS; LOCTM
//   stop           STOPPED <WStatus> <ms>
//   status         STATUS <online> <WStatus> <dropped frames>
//   cpu            CPU <user+system ms of the process>
//   rt HEX N MS    puts HEX, waits up to MS for N bytes back: RT <microseconds> ok|short
// --type IP makes a TCP channel to --addr instead (a baseline for the round trip).
// First line: INIT 1|0 <ms> (chan) or STARTED 1|0 (endpoint).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "units/base/ticks.h"
#include "units/chan/channel.h"
#include "units/chan/rs232chan.h"
#include "units/chanfactory/chanfactory.h"
#include "units/ppp/ppp.h"
#include "units/ppp/pppchan.h"

namespace {

std::string Hex(const char* p, size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[static_cast<unsigned char>(p[i]) >> 4];
    s += d[static_cast<unsigned char>(p[i]) & 15];
  }
  return s;
}

std::string Unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::strtol(h.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

long CpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000L +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000L;
}

void Say(const std::string& s) { std::cout << s << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "chan", addr, to = "5000", type = "PPP";
  int pport = 4001;
  tPppTimes times;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--mode") mode = v;
    else if (k == "--addr") addr = v;
    else if (k == "--pport") pport = std::atoi(v.c_str());
    else if (k == "--to") to = v;
    else if (k == "--type") type = v;
    else if (k == "--unacked") times.msUnacked = std::atol(v.c_str());
    else if (k == "--stopwait") times.msStopWait = std::atol(v.c_str());
    else if (k == "--settle") times.msLinkSettle = std::atol(v.c_str());
    else if (k == "--host") times.msHost = std::atol(v.c_str());
  }
  IChannel* chan = nullptr;
  CRs232 port;
  std::unique_ptr<PppEndpoint> ep;
  tChanellCfg cc(ChanellTypeAssign(type.c_str()));
  if (mode == "chan") {
    cc.oInitS = addr;
    cc.oParamS = to;
    cc.iPPort = pport;
    const int64_t start = MonotonicMs();
    bool ok = ChanellCreate(&chan, cc) && ChanellInit(chan, cc, nullptr);
    Say("INIT " + std::to_string(ok ? 1 : 0) + " " + std::to_string(MonotonicMs() - start));
  } else {
    ep.reset(new PppEndpoint(port, times));
    port.SetDevName(reinterpret_cast<const unsigned char*>(addr.data()),
                    static_cast<int>(addr.size()));
    Say(std::string("STARTED ") + (ep->Start(-1, nullptr) ? "1" : "0"));
  }
  PppEndpoint& endpoint = ep ? *ep : pppEndpoint();
  std::string line;
  while (std::getline(std::cin, line)) {
    char cmd[32] = {};
    std::sscanf(line.c_str(), "%31s", cmd);
    const std::string c = cmd;
    const std::string rest = line.size() > c.size() ? line.substr(c.size() + 1) : "";
    if (c == "open") {
      int p = 0, ms = 0;
      std::sscanf(rest.c_str(), "%d %d", &p, &ms);
      delete chan;
      IpViaPpp* ch = new IpViaPpp();
      chan = ch;
      const int64_t start = MonotonicMs();
      bool ok = ch->init("0.0.0.0", p, ms, true);
      Say("OPEN " + std::to_string(ok ? 1 : 0) + " " + std::to_string(MonotonicMs() - start));
    } else if (c == "put") {
      const std::string b = Unhex(rest);
      Say(std::string("PUT ") + (chan != nullptr && chan->put(b.data(), b.size()) ? "1" : "0"));
    } else if (c == "get") {
      size_t n = 0;
      long ms = 0;
      std::sscanf(rest.c_str(), "%zu %ld", &n, &ms);
      std::string got;
      bool gone = chan == nullptr;
      const int64_t start = MonotonicMs();
      while (!gone && got.size() < n) {
        const long left = ms - static_cast<long>(MonotonicMs() - start);
        if (left <= 0) break;
        if (chan->waitin(left) == IChannel::IN_GONE) {
          gone = true;
          break;
        }
        char buf[4096];
        size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
        size_t r = chan->get(buf, want);
        if (r == IChannel::kFail) {
          gone = true;
          break;
        }
        got.append(buf, r);
      }
      Say("GOT " + (got.empty() ? std::string("-") : Hex(got.data(), got.size())) +
          (gone ? " gone" : ""));
    } else if (c == "loctm") {
      LocTmPpp = std::atoi(rest.c_str());
      Say("LOCTM");
    } else if (c == "stop") {
      const int64_t start = MonotonicMs();
      if (ep) {
        ep->Stop();
      } else {
        ChanellDestroy(&chan);
      }
      Say("STOPPED " + std::to_string(endpoint.ppp.WStatus.load()) + " " +
          std::to_string(MonotonicMs() - start));
    } else if (c == "status") {
      Say("STATUS " + std::to_string(endpoint.connectedPpp()) + " " +
          std::to_string(endpoint.ppp.WStatus.load()) + " " +
          std::to_string(endpoint.DroppedFrames()));
    } else if (c == "rt") {
      char hex[512] = {};
      size_t n = 0;
      long ms = 0;
      std::sscanf(rest.c_str(), "%511s %zu %ld", hex, &n, &ms);
      const std::string req = Unhex(hex);
      const auto start = std::chrono::steady_clock::now();
      size_t got = 0;
      bool ok = chan != nullptr && chan->put(req.data(), req.size());
      while (ok && got < n) {
        const long left = ms - static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start).count());
        if (left <= 0 || chan->waitin(left) != IChannel::IN_READY) break;
        char buf[512];
        size_t r = chan->get(buf, n - got < sizeof buf ? n - got : sizeof buf);
        if (r == IChannel::kFail) break;
        got += r;
      }
      const long us = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::steady_clock::now() - start).count());
      Say("RT " + std::to_string(us) + (got == n ? " ok" : " short"));
    } else if (c == "cpu") {
      Say("CPU " + std::to_string(CpuMs()));
    } else {
      Say("ERROR " + c);
    }
  }
  if (ep) ep->Stop();
  if (ep) {
    delete chan;  // after the endpoint that may hold it
  } else {
    ChanellDestroy(&chan);
  }
  return 0;
}
