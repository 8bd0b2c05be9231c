// VeltaMA7: the program object of kiv_vm_a7, a test program (built with the tests only, never
// installed) that reaches the authorisation, the end of day and the storing handler, which no
// operation of kiv_vm invokes.
//
// It runs as kiv_vm does (same home, configuration, working directory and store), with an A7
// host device (A7online, on the [AUTH] channel) as device 2:
//   kiv_vm_a7 [PATH=VALUE ...]      the command-line mode: the end of day when "TR.TYP" is the
//                                   end-of-day type (268435456), else the authorisation of
//                                   "TR.TYP"; the general record is written back at the end
//   kiv_vm_a7 -<any> [PATH=VALUE ...]  the same
//   kiv_vm_a7 <write fd>#<read fd> "<config path>" <terminal id> [PATH=VALUE ...]
//                                   a cash-desk session over the pipes, as the library starts
//                                   kiv_vm, with the storing handler deciding every step
// Each word PATH=VALUE is put into the program tree after the configuration's own values (the
// general record is loaded over them later): "TR.TYP", "TR.ENM", "TR.CND" and "TR.PNM" as
// decimal numbers, every other path as text. A malformed word ends the start with exit status
// eVMXcmdline. The exit status is 0 when the work ran: a refusal is an outcome, not a failure.
//
// Threads: the main thread, as kiv_vm.
#pragma once

#include "proxy/app/veltam.h"

class VeltaMA7 : public VeltaM {
 public:
  using VeltaM::VeltaM;
  bool LoadCfg(int argc, char** argv) override;
  // The command-line mode takes its end-of-day branch.
  bool IsOnline() const override { return false; }

 protected:
  // Device 2 is an A7online; the others as in kiv_vm.
  void CreateDevice(unsigned n, tString& oHomeDir, tString& oParamsText,
                    CSimpleIniA& oCfg) override;
  // The session with the storing handler (VeltaM_Do_EftPPeep).
  void RunSession(tString& oTid, VMStoreH& oStore) override;
};

// Puts one word "PATH=VALUE" into oST (see above). False for a word without "=" or path, a
// number path whose value is not a decimal number of the long range, or a failed put.
bool PutPathWord(SqueezeT& oST, const char* pccWord);
