// The test variant of kiv_vm: the program itself, with the session's waits shortened from
// KIV_TEST_WAITS (units/base/test_waits.h), and the DUZed service's system trust store taken
// from KIV_TEST_TRUST_STORE when it is set, so that a test can put a store of its own making
// where the program looks for the system's. Built with the tests only, never installed.
#include <cstdlib>

#include "proxy/app/veltam.h"
#include "proxy/devices/vmprofk.h"
#include "proxy/session/waits.h"
#include "units/base/test_waits.h"

namespace {

class VeltaMTestHooks : public VeltaM {
 public:
  using VeltaM::VeltaM;

 protected:
  void CreateDevice(unsigned n, tString& oHomeDir, tString& oParamsText,
                    CSimpleIniA& oCfg) override {
    VeltaM::CreateDevice(n, oHomeDir, oParamsText, oCfg);
    const char* pccStore = std::getenv("KIV_TEST_TRUST_STORE");
    const auto it = Devices().find(n);
    if (pccStore == nullptr || it == Devices().end()) return;
    if (VMprofk* poDuzed = dynamic_cast<VMprofk*>(it->second)) poDuzed->SetTrustStore(pccStore);
  }
};

}  // namespace

int main(int argc, char** argv) {
  tSessionWaits oWaits;
  TestWaitMsFromEnv("request", oWaits.msRequest);
  TestWaitMsFromEnv("t10", oWaits.msTerm10);
  TestWaitMsFromEnv("t30", oWaits.msTerm30);
  TestWaitMsFromEnv("session", oWaits.msSession);
  TestWaitMsFromEnv("pace", oWaits.msForkPace);
  TestWaitMsFromEnv("collision", oWaits.msForkCollision);
  TestWaitMsFromEnv("host", oWaits.msHost);
  TestWaitMsFromEnv("update", oWaits.msUpdate);
  TestWaitMsFromEnv("stall", oWaits.msUpdateStall);
  TestWaitMsFromEnv("connect", oWaits.msConnect);
  return VeltaMMainWith(
      argc, argv, [](const tSessionWaits& oW) -> VeltaM* { return new VeltaMTestHooks(oW); },
      oWaits);
}
