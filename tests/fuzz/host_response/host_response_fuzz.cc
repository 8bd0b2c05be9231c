// Responses of the authorisation host: the host device reads one response from the input,
// delivered in pieces whose size the first byte chooses, then the connection ends. Whatever the
// bytes, the exchange ends at once, every answer it keeps is a parsed message, a result "60"
// with all its fixed fields (one with a later field that does not fit), or its own "5X", and it
// keeps no more answers than the body could hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/devices/mixonline.h"
#include "units/base/ticks.h"
#include "units/eftp/workid.h"
#include "units/tree/abis.h"

#include "../bytes_channel.h"

namespace {

using Bytes = fuzzing::BytesChannel;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Bytes ch(data + 1, size - 1, data[0] % 7 + 1);
  CSimpleIniA cfg;
  cfg.SetValue("AUTH", "TYPE", "IP");
  cfg.SetValue("AUTH", "ADDR", "127.0.0.1:1");
  tString home, params;
  SqueezeT prog(32, 512);
  MIXonline dev(home, params, prog, cfg);
  dev.SetChannelSource([&ch] { return &ch; });
  dev.SetDefaultWaitMs(60000);
  SqueezeT req(32, 512);
  req.PutLong(abisEFwid, eEFTPwidSale);
  req.PutData(abisTMtid, "0001234567", 10);
  req.PutData(abisTRamt, "000000001500", 12);
  const int64_t start = MonotonicMs();
  if (dev.DoMono(req, 0) != 2) std::abort();  // the request went: an answer, or its own M3
  if (MonotonicMs() - start > 5000) std::abort();  // the end of the input ends every wait
  if (dev.Kept() < 1 || static_cast<size_t>(dev.Kept()) > size / 14 + 1) std::abort();
  for (int i = 0; i < dev.Kept(); ++i) {
    SqueezeT ans(32, 512);
    long wid = 0;
    if (dev.Export(ans, 0) != 2 || ans.GetLong(ans.Find(abisEFwid), wid) != eDTlong) std::abort();
    // A result, whole or not, goes out with its response code.
    if (EFTPWireId(static_cast<tEFTPWorkId>(wid)) == eEFTPwidRespons &&
        ans.GetData(ans.Find(abisEFrcd), nullptr) != eDTpdata)
      std::abort();
  }
  SqueezeT none(32, 512);
  if (dev.Export(none, 0) != 1) std::abort();
  return 0;
}
