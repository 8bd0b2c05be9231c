/*
 * Gives kiv_vm_a7 its behaviour on top of VeltaM. LoadCfg reshapes the arguments so that a bare
 * list of PATH=VALUE words reaches the base loader as a command-line mode. It then feeds every
 * remaining word through PutPathWord into the program tree. CreateDevice and RunSession are hooks
 * the base calls later: one replaces device 2 with an A7online, the other runs the session with
 * VeltaM_Do_EftPPeep.
 */
#include "proxy/testdoors/veltam_a7.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "log/slogger.h"
#include "proxy/a7/a7online.h"
#include "proxy/session/vmpeep.h"
#include "proxy/session/vmproxyp.h"
#include "units/eftp/logtext.h"
#include "units/tree/abis.h"

namespace {

// Paths whose values the tree holds as longs.
bool IsNumberPath(const tString& oPath) {
  for (const char* p : {abisTRtyp, abisTRenm, abisTRcnd, abisTRpnm})
    if (oPath == p) return true;
  return false;
}

}  // namespace

// Splits at the first "=", so the value may itself hold "=": "TR.TYP=5" puts the long 5, "XY="
// puts empty text, and "=5" fails.
bool PutPathWord(SqueezeT& oST, const char* pccWord) {
  if (pccWord == nullptr) return false;
  const char* pccEq = std::strchr(pccWord, '=');
  if (pccEq == nullptr || pccEq == pccWord) return false;
  const tString oPath(pccWord, static_cast<size_t>(pccEq - pccWord));
  const char* pccVal = pccEq + 1;
  if (!IsNumberPath(oPath)) return oST.PutData(oPath, pccVal, std::strlen(pccVal)).ss_get() != nullptr;
  if (*pccVal == '\0') return false;
  char* pcEnd = nullptr;
  errno = 0;
  const long lVal = std::strtol(pccVal, &pcEnd, 10);
  // strtol sets ERANGE on overflow and leaves pcEnd at the first non-digit, so "12a" fails; a
  // leading sign is accepted.
  if (errno != 0 || pcEnd == nullptr || *pcEnd != '\0') return false;
  return oST.PutLong(oPath, lVal).ss_get() != nullptr;
}

bool VeltaMA7::LoadCfg(int argc, char** argv) {
  // Words alone select the command-line mode, as a first argument "-..." does for kiv_vm.
  static char mcMode[] = "-a7";
  static char mcNoName[] = "";
  // For "kiv_vm_a7 TR.TYP=5" the base loader sees the program name, "-a7" and "TR.TYP=5".
  const bool fWords = argc < 2 || argv[1] == nullptr || std::strchr(argv[1], '=') != nullptr;
  std::vector<char*> oArgs;
  oArgs.push_back(argc > 0 && argv[0] != nullptr ? argv[0] : mcNoName);
  if (fWords) oArgs.push_back(mcMode);
  for (int i = 1; i < argc; ++i) oArgs.push_back(argv[i]);
  if (!VeltaM::LoadCfg(static_cast<int>(oArgs.size()), oArgs.data())) return false;
  // In mode 2 three arguments follow the program name, so the words start at index 4; otherwise
  // only the mode word does, and they start at index 2.
  const size_t iFirst = Mode() == 2 ? 4 : 2;
  for (size_t i = iFirst; i < oArgs.size(); ++i) {
    if (!PutPathWord(*this, oArgs[i])) {
      const char* pcc = oArgs[i] != nullptr ? oArgs[i] : "";
      KIV_LOG(300, "[VeltaM] %s is no PATH=VALUE word", EFTPLogText(pcc, std::strlen(pcc)).c_str());
      return Fail(eVMXcmdline);
    }
  }
  return true;
}

void VeltaMA7::CreateDevice(unsigned n, tString& oHomeDir, tString& oParamsText,
                            CSimpleIniA& oCfg) {
  if (n != 2) {
    VeltaM::CreateDevice(n, oHomeDir, oParamsText, oCfg);
    return;
  }
  DeviceDestroy(Devices(), 2);
  Devices()[2] = new A7online(oHomeDir, oParamsText, *this, oCfg);
}

void VeltaMA7::RunSession(tString& oTid, VMStoreH& oStore) {
  tVMDevices& oDev = Devices();
  VeltaM_Do_EftP(&oTid, oDev[4], oDev[2], oDev[1], &oStore, this, oDev[5], oDev[3],
                 VeltaM_Do_EftPPeep);
}
