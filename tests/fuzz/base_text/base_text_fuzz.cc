// Feeds arbitrary bytes to the helpers that parse text from outside: track 2 from the terminal,
// numbers of EFTP fields, time stamps, name masks and input masks. Checks the promises the
// callers rely on: a refused track is unchanged, a split track keeps its shape, masking keeps
// the length, and nothing reads past the given length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "units/base/card_data.h"
#include "units/base/date_time.h"
#include "units/base/input_mask.h"
#include "units/base/numbers.h"
#include "units/base/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);

  tString track = in;
  if (ShrinkTrack2(track) != 0 && track != in) std::abort();
  tString split = in, pan, exp, scode, sec;
  if (PortionTrack2opt(split, pan, exp, scode, sec) == 0) {
    // A track that ends early keeps digits that belong to no part; a full one is exactly its parts.
    const size_t parts = pan.size() + 1 + exp.size() + scode.size() + sec.size();
    if (scode.empty() ? split.size() < parts : split.size() != parts) std::abort();
    if (split.find_first_not_of("0123456789=X") != tString::npos) std::abort();
  }
  tString masked = in;
  MaskPEX(masked, 4, '*');
  if (masked.size() != in.size()) std::abort();

  // Exactly `size` bytes, no terminator: a read past them is caught by the sanitizer.
  std::vector<unsigned char> exact(data, data + size);
  char found = 0;
  unsigned char sign = 0;
  for (unsigned char base : {0, 2, 10, 16, 36})
    GetNumbers(exact.data(), exact.size(), IsTo, base, &found, &sign);

  if (size >= 14) {
    char stamp[14];
    std::memcpy(stamp, data, 14);
    tm t{};
    MakeLocTm(&t, stamp, 0);
    tDateTame dt;
    std::memcpy(dt.mcDT, stamp, 14);
    tString out;
    for (int f = 0; f <= 8; ++f) dt.Get(out, static_cast<tDTType>(f));
  }

  // Split the input at its first zero byte into a name and a mask.
  const std::string name = in.substr(0, in.find('\0'));
  const std::string rest = name.size() < in.size() ? in.substr(name.size() + 1) : std::string();
  const std::string mask = rest.substr(0, rest.find('\0'));
  strmask(name.c_str(), mask.c_str());
  std::vector<char> buf(name.begin(), name.end());
  int len = static_cast<int>(buf.size());
  cMaskTestString(mask.c_str(), buf.data(), &len, "_", 1);
  if (len < 0 || static_cast<size_t>(len) > name.size()) std::abort();
  return 0;
}
