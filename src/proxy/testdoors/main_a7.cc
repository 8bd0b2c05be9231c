// kiv_vm_a7: kiv_vm with the A7 host device, its command-line authorisation and end of day, and
// a session with the storing handler (see veltam_a7.h). Built with the tests only.
#include "proxy/testdoors/veltam_a7.h"

int main(int argc, char** argv) {
  return VeltaMMainWith(argc, argv, [](const tSessionWaits& oW) -> VeltaM* { return new VeltaMA7(oW); });
}
