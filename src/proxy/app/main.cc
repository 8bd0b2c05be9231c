// kiv_vm: the proxy program. One process serves one cash-desk session (see veltam.h).
#include "log/slogger.h"
#include "proxy/app/veltam.h"
#include "units/base/cmdline.h"

int main(int argc, char** argv) {
  KIV_LOG(100, "[VeltaM] in");
  removebe(argc, argv);
  int iExit = eVMXok;
  {
    VeltaM oVM;
    KIV_LOG(150, "[VeltaM] Started");
    KIV_LOG(150, "[VeltaM] %s %s %s", "LocVer: 071221", "linux", "x64");
    if (oVM.LoadCfg(argc, argv)) {
      KIV_LOG(150, "[VeltaM] Loaded cfg");
      if (oVM.Construct()) {
        KIV_LOG(150, "[VeltaM] Constructed");
        oVM.Do();
        KIV_LOG(150, "[VeltaM] Done");
      }
      oVM.Destruct();
    }
    iExit = oVM.ExitCode();
    KIV_LOG(150, "[VeltaM] Finished: %d", iExit);
  }
  KIV_LOG(100, "[VeltaM] out");
  return iExit;
}
