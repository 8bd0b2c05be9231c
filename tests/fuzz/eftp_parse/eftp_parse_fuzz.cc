// EFTPParsCmd over arbitrary bytes. The first byte picks the port: even a bare one, odd a
// framed one (start and end markers of two bytes and a check byte around the message). A
// message that parses must build again and parse back to the same work id, and building from
// what it parsed back to must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "units/eftp/body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fFramed = (data[0] & 1) != 0;
  ++data;
  --size;

  // An exactly sized copy, so that any read past the frame is caught.
  std::unique_ptr<tByte[]> pb(new tByte[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(pb.get(), data, size);
  static const tByte kStx[] = {0x10, 0x02}, kEtx[] = {0x10, 0x03};
  tEFTPCmdBuf oIn;
  oIn.pbCmd = pb.get();
  oIn.lCmdMax = size;
  if (fFramed) {
    oIn.lCmdBeg = 2;
    oIn.lCmdEnd = 2;
    oIn.lCmdSign = 1;
    oIn.pbBeg = kStx;
    oIn.pbEnd = kEtx;
  }
  SqueezeT oTree;
  tPadsData oPD;
  oPD.poSTout = &oTree;
  if (!EFTPParsCmd(oIn, &oPD, size)) return 0;

  std::vector<tByte> vOut(16384);
  tEFTPCmdBuf oOut;
  oOut.pbCmd = vOut.data();
  oOut.lCmdMax = vOut.size();
  tPadsData oAgain;
  oAgain.poSTin = &oTree;
  oAgain.oPWI = oPD.oPWI;
  const tLen lBuilt = EFTPMakeCmd(oOut, &oAgain);
  if (lBuilt == 0) {
    // Only an empty service block has nothing to be built from.
    if (EFTPWireId(oPD.oPWI) != eEFTPwidForkUni) std::abort();
    return 0;
  }
  SqueezeT oTree2;
  tPadsData oPD2;
  oPD2.poSTout = &oTree2;
  if (!EFTPParsCmd(oOut, &oPD2, lBuilt) || oPD2.oPWI != oPD.oPWI) std::abort();

  // What the message parsed back to builds the very same bytes again.
  std::vector<tByte> vOut2(vOut.size());
  tEFTPCmdBuf oOut2;
  oOut2.pbCmd = vOut2.data();
  oOut2.lCmdMax = vOut2.size();
  tPadsData oAgain2;
  oAgain2.poSTin = &oTree2;
  oAgain2.oPWI = oPD2.oPWI;
  const tLen lBuilt2 = EFTPMakeCmd(oOut2, &oAgain2);
  if (lBuilt2 != lBuilt || std::memcmp(vOut.data(), vOut2.data(), lBuilt) != 0) std::abort();
  return 0;
}
