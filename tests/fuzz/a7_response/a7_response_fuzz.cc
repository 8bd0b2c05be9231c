// A7ParsRes over arbitrary bytes. The first byte picks the check: bit 0 the 22-byte prefix,
// bit 1 a reversal (type 1024) instead of an authorisation, bit 2 a channel number (3) to
// compare; bits 4 to 7 the transaction number (1 to 16). The rest is the response. A response
// that passes is of the kind asked for (or, for a prefixed request, the bare record) and holds
// a packed code whose low byte is 0 only where the code field reads as the number 0 ("00",
// "0 "): a sign or any other character never approves.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/a7/a7msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t sel = data[0];
  const std::string res(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool fPrefix = (sel & 1) != 0;
  const tA7Type oType = (sel & 2) != 0 ? eA7Trev : eA7Tauth;
  const long lChn = 3;
  const long lTrn = 1 + (sel >> 4);

  tA7MsgType oKind = eA7MTnone;
  A7DetectMsg(res.data(), res.size(), &oKind);

  SqueezeT oReq;
  oReq.PutData("TR.DTT", "20240315093000", 14);
  SqueezeT oOut;
  tA7Res oCode = 0xFFFFFFFF;
  const char* pccErr =
      A7ParsRes(oType, lTrn, (sel & 4) != 0 ? &lChn : nullptr, oReq, res, oOut, &oCode, fPrefix);
  if (pccErr != nullptr) return 0;
  if (oKind != eA7MTres && !(fPrefix && oKind == eA7MTresPfx)) std::abort();
  long lStored = 0;
  if (oOut.GetLong(oOut.Find("A7.RCD"), lStored) != eDTlong ||
      static_cast<tA7Res>(lStored) != oCode)
    std::abort();
  const std::string oRec = oKind == eA7MTresPfx ? res.substr(22) : res;
  const std::string oField = oRec.substr(129, 2);
  if ((oCode & 0xFF) == 0 && (oField.find_first_not_of("0 ") != std::string::npos ||
                              oField.find('0') == std::string::npos))
    std::abort();
  return 0;
}
