// Feeds arbitrary bytes to what the cash-desk library does with a block from the proxy (and
// with a cash desk's login request): the answer check, the header reader, the EFTACK rewrites
// and the log masking. Checks the promises the session relies on: only whole messages pass
// the check, a rewritten login answer is again a whole message no longer than the original,
// masking keeps every byte's place and hides the card number of a sale, and a shown message
// holds no control byte (national text from 0x80 up stays as it is).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cashdesk/logmask/log_mask.h"
#include "cashdesk/session/messages.h"

namespace {

bool Whole(const std::string& m) {
  return EFTCheckAnswer(reinterpret_cast<const unsigned char*>(m.data()), m.size()) == eEFTAok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  if (Whole(in)) {
    if (in.size() < 14) std::abort();
    tEFTPWorkId wid;
    tString id;
    int len = -1;
    const int ends = EFTePars(in.data(), wid, id, &len);
    if (id.size() != 10 || len < 0 || static_cast<size_t>(len) + 14 != in.size()) std::abort();
    if (ends != 0 && ends != 3) std::abort();
    for (bool ack : {false, true}) {
      bool flag = false;
      const std::string seen = EFTAckLoginAnswer(in, ack, &flag);
      if (!Whole(seen) || seen.size() > in.size()) std::abort();
      if (!ack && (seen != in || flag)) std::abort();
      if (seen.compare(0, 12, in, 0, 12) != 0) std::abort();
    }
    const std::string req = EFTAckLoginRequest(in);
    if (!Whole(req) || req.compare(0, 12, in, 0, 12) != 0) std::abort();
  }

  const std::string masked = EFTMaskCardData(in.data(), in.size());
  if (masked.size() != in.size()) std::abort();
  const std::string shown = EFTLogShow(in.data(), in.size());
  for (unsigned char c : shown) {
    if (c < 0x20 || c == 0x7F) std::abort();
  }

  // A sale carrying this input as its card data never shows the digits of the number.
  const std::string pan = "4111111111111111";
  const std::string sale = std::string("10") + "0001234567" + "FF" + "000000000100;" + pan + "=" + in;
  const std::string sale_masked = EFTMaskCardData(sale.data(), sale.size());
  if (sale_masked.find(pan) != std::string::npos) std::abort();
  return 0;
}
