// Names found in the download directory, as the installer's scan sees them (first line: the
// name, second line: [LAST] HI): only a whole "HHHHHHHH.000" is taken as a package and only a
// whole "HHHHHHHH.000.tmp" as a broken download, each within its bounds; the name comparison
// is a consistent order.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cashdesk/launcher/installer.h"
#include "proxy/update/updtlist.h"

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

bool IsPackageName(const std::string& s) {
  if (s.size() != 12 || s[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  for (size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  const size_t lf = text.find('\n');
  const std::string name = text.substr(0, lf);
  const std::string hi = lf == std::string::npos ? "0000FFFF.000" : text.substr(lf + 1);

  const char* masks[] = {FListStorage::kPackageMask, FListStorage::kPartialMask, nullptr};
  const char* lows[] = {"00000010.000", nullptr, nullptr};
  const char* dirs[] = {"42", nullptr};
  tFListData fld;
  fld.oIn.ppccOrigLine = lows;
  fld.oIn.ppccMaskLine = masks;
  fld.oIn.ppccDirList = dirs;
  fld.oIn.pccHi = hi.c_str();
  const std::string full = "/d/" + name;
  tFSysMpScData walk;
  walk.pccPathIn = "/d";
  walk.pccName = name.c_str();
  walk.pccFullNameIn = full.c_str();
  walk.oFSMSFType = eFSMSFTfile;
  walk.fBefore = true;
  walk.pvExtra = &fld;
  if (FSysMpScMakeFL(&walk) != eFSMSCgood) std::abort();

  for (const auto& package : fld.oOut.oSM) {
    if (package.first != name || !IsPackageName(name) || package.second != full) std::abort();
    // Bounds compare over their own length (so that a partial download counts as the package
    // it is to become); a damaged bound shorter than a name limits only that far.
    if (UL_SCmp(lows[0], name.c_str(), static_cast<int>(std::strlen(lows[0]))) >= 0) std::abort();
    if (UL_SCmp(hi.c_str(), name.c_str(), static_cast<int>(hi.size())) < 0) std::abort();
  }
  for (const auto& broken : fld.oOut.oSMb) {
    if (name.size() != 16 || name.compare(12, 4, ".tmp") != 0) std::abort();
    if (!IsPackageName(name.substr(0, 12))) std::abort();
    if (broken.first != name.substr(0, 8) + "*" || broken.second != "/d/") std::abort();
  }
  if (fld.oOut.oSM.size() + fld.oOut.oSMb.size() > 1) std::abort();

  // The comparison is antisymmetric and a name equals itself.
  if (Sign(UL_SCmp(name.c_str(), hi.c_str(), 0)) != -Sign(UL_SCmp(hi.c_str(), name.c_str(), 0))) {
    std::abort();
  }
  if (UL_SCmp(name.c_str(), name.c_str(), 0) != 0) std::abort();
  return 0;
}
