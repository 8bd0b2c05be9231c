// Feeds arbitrary bytes to the parsers of the terminal's DUZed requests: the block parser, the
// field splitter, the connection and file fields, the name check and the converters. Checks
// what the manager relies on: the data part lies inside the block, fields never reach past
// it, an accepted connection has a bounded time-out and plain file names, and answers built
// from any handle parse back to themselves.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "units/chan/channel.h"
#include "units/duzed/duzedfsys.h"
#include "units/duzed/duzedichan.h"
#include "units/duzed/duzedres.h"

using namespace DUZedFkC;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  tEEPBase b;
  const bool parsed = DUZedRes::Parse(in.data(), in.size(), b) != 0;
  if (b.oCmd != in) std::abort();
  if (parsed) {
    if (b.oEDataO != 6 || b.oEDataO + b.oEDataL != in.size()) std::abort();
    if (b.oVer != eEEPVrX || b.oVerb == eEEPVbNone || b.oQual == eEEPQlNone) std::abort();
  }

  // Fields: any count, with and without fFull; positions stay inside the data part.
  const unsigned dim = size > 0 ? data[0] % 7 : 3;
  std::string f[6];
  ptBuffer mo[6] = {&f[0], &f[1], &f[2], &f[3], &f[4], &f[5]};
  for (int full = 0; full < 2; ++full) {
    size_type ofs = b.oEDataO, len = b.oEDataL;
    DUZedRes::ParsePrmLine(b, mo, dim, static_cast<tBool>(full), &ofs, &len);
    if (ofs > b.oCmd.size() || len > b.oCmd.size() - ofs) std::abort();
    size_t total = 0;
    for (unsigned i = 0; i < dim; ++i) total += f[i].size();
    if (total > b.oEDataL) std::abort();
  }

  tChanellCfg cc;
  tChanellCfgEE ee;
  if (DUZedIChan::ParsePrmOpen(b, cc, ee)) {
    if (cc.iSSLto <= 0 || cc.iSSLto > kDUZedTimeoutCapMs) std::abort();
    if (cc.oParamS != std::to_string(cc.iSSLto)) std::abort();
    if ((ee.oICType == eICTip) != (cc.oCT == eCTtcpip)) std::abort();
    if (ee.oICType == eICTsslf) {
      if (!DUZedRes::IsPlainName(ee.oSSL.oCA) || !DUZedRes::IsPlainName(ee.oSSL.oCert) ||
          !DUZedRes::IsPlainName(ee.oSSL.oKey) || ee.oSSL.oPassword.empty() ||
          ee.oSSL.oKey.find(':') != std::string::npos)
        std::abort();
    } else if (!ee.oSSL.oPassword.empty()) {
      std::abort();
    }
  }
  tFSysParam fp;
  if (DUZedFSys::ParsePrmOpen(b, fp)) {
    if (!DUZedRes::IsPlainName(fp.oFName)) std::abort();
    // Confined: never absolute, never a ".." component.
    if (fp.oFName[0] == '/' || ("/" + fp.oFName + "/").find("/../") != std::string::npos)
      std::abort();
  }

  // An answer made of any handle reads back as that answer.
  std::string out;
  if (DUZedRes::MakeAck(in, out)) {
    tEEPBase back;
    if (!DUZedRes::Parse(out.data(), out.size(), back) || back.oQual != eEEPQlAck ||
        back.oCmd.substr(back.oEDataO) != in)
      std::abort();
  }

  DUZedCnv c1, c2;
  size_type n1 = 0, n2 = 0;
  const char* hex = c1.Do(in.data(), in.size(), n1, eCTdTOh);
  if (size > 0 && (hex == nullptr || n1 != 2 * size)) std::abort();
  if (hex != nullptr) {
    const char* bytes = c2.Do(hex, n1, n2, eCThTOd);
    if (bytes == nullptr || std::string(bytes, n2) != in) std::abort();
  }
  c1.Do(in.data(), in.size(), n1, eCThTOd);
  return 0;
}
