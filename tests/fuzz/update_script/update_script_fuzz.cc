// The update server's script, line by line: every name the parser hands out that passes the
// name check is a plain name inside its directory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "proxy/update/fitransport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<SLine> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    if (!SLine::put(text.substr(at, lf - at), lines)) break;
    at = lf + 1;
  }
  for (const SLine& l : lines) {
    if (l.sKind.size() != 1) std::abort();
    if (!l.isEOF() && l.sName.empty()) std::abort();
    if (l.sName.find(' ') != std::string::npos) std::abort();
    if (SLine::NameUsable(l.sName) &&
        (l.sName.find('/') != std::string::npos || l.sName == ".." || l.sName == "."))
      std::abort();
  }
  return 0;
}
