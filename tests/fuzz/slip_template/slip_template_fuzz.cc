// Slip files as found on disk and the report text of a host: the input is split at NUL bytes
// into a template, a slip message file and a report text, and a whole slip is produced.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "proxy/slip/ep_chq.h"

namespace {

const char* const kFiles[] = {"PT.D", "RT.D", "cheque.msg"};

// One directory per process, removed at exit.
struct FuzzDir {
  FuzzDir() {
    char tmpl[] = "/tmp/kiv_fuzz_slip_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) oDir = std::string(tmpl) + "/";
  }
  ~FuzzDir() {
    if (oDir.empty()) return;
    for (const char* f : kFiles) unlink((oDir + f).c_str());
    rmdir(oDir.c_str());
  }
  std::string oDir;
};

const std::string& Dir() {
  static FuzzDir dir;
  static const std::string path = dir.oDir.empty() ? std::string("/tmp/") : dir.oDir;
  return path;
}

void Write(const std::string& name, const std::string& data) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\0');
  const size_t b = a == std::string::npos ? a : in.find('\0', a + 1);
  const std::string tmpl = in.substr(0, a);
  const std::string msg =
      a == std::string::npos ? "" : in.substr(a + 1, b == std::string::npos ? b : b - a - 1);
  const std::string rep = b == std::string::npos ? "" : in.substr(b + 1);

  const std::string& dir = Dir();
  Write(dir + "PT.D", tmpl);
  Write(dir + "RT.D", tmpl);
  Write(dir + "cheque.msg", msg);

  EP_Chq chq;
  chq.LoadT(dir.c_str(), EP_Chq::eTypeStd);
  chq.LoadT(dir.c_str(), EP_Chq::eTypeReport);
  chq.LoadB(dir.c_str());

  SqueezeT t;
  const char* values[][2] = {{"TM.TID", "12345678"},
                             {"TR.AMT", "000000012345"},
                             {"TR.RFN", "000123456789"},
                             {"TR.PEX", "4111111111111111=2512"},
                             {"TR.DTT", "20261212153000"},
                             {"EF.CTP", "VISA"},
                             {"CH.NAM", "100"}};
  for (const auto& v : values) t.PutData(v[0], v[1], std::char_traits<char>::length(v[1]));
  t.PutLong("TR.TYP", 257);
  t.PutLong("UP.UCD", 0x100);
  t.PutLong("A7.RCD", 0x4142FF);
  if (b != std::string::npos) t.PutData("EF.REP", rep.data(), rep.size());

  // Every line the slip gives comes from a template line, the slip's end or a report line;
  // a report item (up to its ";") gives at most five lines, and the list report one more.
  const size_t items =
      b == std::string::npos ? 1 : static_cast<size_t>(std::count(rep.begin(), rep.end(), ';'));
  tString line;
  for (EP_Chq::tType type : {EP_Chq::eTypeStd, EP_Chq::eTypeReport}) {
    for (int copy = 0; copy < 2; ++copy) {
      chq.ResetT(type);
      const size_t bound = chq.Pack(type).oTemplate.size() + 2 + 5 * (items + 1);
      size_t n = 0;
      while (chq.GetNextLine(line, t, type, EP_Chq::eFmtStd,
                             copy == 0 ? EP_Chq::eStsSig : EP_Chq::eStsEmpty)) {
        if (++n > bound) {
          std::fprintf(stderr, "slip: more than %zu lines\n", bound);
          std::abort();
        }
      }
    }
  }
  return 0;
}
