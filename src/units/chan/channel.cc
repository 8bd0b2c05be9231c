/*
 * Implements the shared parts of the byte channel: the configuration record's owning moves of
 * poSrv, wiping of the TLS key password, the base getnow, remove and waitin built only on the
 * virtual get and maybeget, the input counter, and the mapping of type names. Derived channels
 * supply get, put and maybeget, and the base methods work for any channel whose maybeget is exact.
 */
#include "units/chan/channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "log/slogger.h"
#include "units/base/ticks.h"
#include "units/chan/chanparse.h"
#include "units/chan/fdwait.h"

namespace {

// Zeros are written through a volatile pointer so the stores are not dropped as dead before the
// clear; clear alone would only set the size to 0.
void WipeString(tString& s) {
  if (!s.empty()) {
    volatile char* p = &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  }
  s.clear();
}

}  // namespace

tChanellCfg::tChanellCfg(tChanellType t) : oCT(t) {}

tChanellCfg::~tChanellCfg() { delete poSrv; }

tChanellCfg::tChanellCfg(tChanellCfg&& o) noexcept
    : oCT(o.oCT),
      fAutoNone(o.fAutoNone),
      oParamS(std::move(o.oParamS)),
      oInitS(std::move(o.oInitS)),
      oFmtS(std::move(o.oFmtS)),
      iPPort(o.iPPort),
      iAutoName(o.iAutoName),
      iSSLto(o.iSSLto),
      fPSync(o.fPSync),
      fEftAck(o.fEftAck),
      lConnectBoundMs(o.lConnectBoundMs),
      poSrv(o.poSrv) {
  // Nulling the source keeps poSrv owned by one record, so the two destructors never delete it
  // twice.
  o.poSrv = nullptr;
}

tChanellCfg& tChanellCfg::operator=(tChanellCfg&& o) noexcept {
  if (this != &o) {
    // The self-check above keeps a self-move from deleting the very listener it would keep.
    delete poSrv;
    oCT = o.oCT;
    fAutoNone = o.fAutoNone;
    oParamS = std::move(o.oParamS);
    oInitS = std::move(o.oInitS);
    oFmtS = std::move(o.oFmtS);
    iPPort = o.iPPort;
    iAutoName = o.iAutoName;
    iSSLto = o.iSSLto;
    fPSync = o.fPSync;
    fEftAck = o.fEftAck;
    lConnectBoundMs = o.lConnectBoundMs;
    poSrv = o.poSrv;
    o.poSrv = nullptr;
  }
  return *this;
}

tChanellKey::~tChanellKey() { WipeString(oPassword); }

void tChanellKey::Clear() {
  oCA.clear();
  oCert.clear();
  oKey.clear();
  WipeString(oPassword);
  oTrust.clear();
}

IChannel::~IChannel() = default;

size_t IChannel::getnow(char* buf, size_t len) {
  if (!bInit || (buf == nullptr && len > 0)) return kFail;
  if (len == 0) return 0;
  const size_t n = maybeget();
  // With nothing buffered, waitin(0) only looks: a gone channel gives kFail, anything else 0, so
  // getnow never waits.
  if (n == 0) return waitin(0) == IN_GONE ? kFail : 0;
  return get(buf, n < len ? n : len);
}

size_t IChannel::remove(size_t len) {
  size_t dropped = 0;
  char b;
  while (dropped < len && get(&b, 1) == 1) ++dropped;
  return dropped;
}

IChannel::E_IN IChannel::waitin(long lMs) {
  if (!bInit) return IN_GONE;
  const kivchan::Deadline dl = kivchan::Deadline::AfterMs(lMs, false);
  for (;;) {
    if (maybeget() > 0) return IN_READY;
    if (dl.Expired()) return IN_NONE;
    SleepMS(1);
  }
}

size_t IChannel::countin(int iCount) {
  if (iCount > 0) iCIn += static_cast<size_t>(iCount);
  // Widening through long long keeps the sign: iCount -1 becomes (size_t)-1, which is kFail.
  return static_cast<size_t>(static_cast<long long>(iCount));
}

tChanellType ChanellTypeAssign(const char* pcCT) {
  if (pcCT == nullptr) return eCTnone;
  if (std::strcmp(pcCT, "IP") == 0) return eCTtcpip;
  if (std::strcmp(pcCT, "IPS") == 0) return eCTtcpipssl;
  if (std::strcmp(pcCT, "RS") == 0) return eCTrs232;
  if (std::strcmp(pcCT, "PPP") == 0) return eCTppp;
  if (std::strcmp(pcCT, "NULL") == 0) return eCTnull;
  return eCTnone;
}
