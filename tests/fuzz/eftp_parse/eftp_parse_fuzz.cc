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

namespace {

// The message of work id oPWI built from oTree into vOut (resized to the largest message):
// its length, 0 when nothing was built.
tLen Build(SqueezeT& oTree, tEFTPWorkId oPWI, std::vector<tByte>& vOut) {
  vOut.assign(16384, 0);
  tEFTPCmdBuf oOut;
  oOut.pbCmd = vOut.data();
  oOut.lCmdMax = vOut.size();
  tPadsData oRec;
  oRec.poSTin = &oTree;
  oRec.oPWI = oPWI;
  return EFTPMakeCmd(oOut, &oRec);
}

}  // namespace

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

  std::vector<tByte> vOut;
  const tLen lBuilt = Build(oTree, oPD.oPWI, vOut);
  if (lBuilt == 0) {
    // Only an empty service block has nothing to be built from.
    if (EFTPWireId(oPD.oPWI) != eEFTPwidForkUni) std::abort();
    return 0;
  }
  SqueezeT oTree2;
  tPadsData oPD2;
  oPD2.poSTout = &oTree2;
  tEFTPCmdBuf oOut;
  oOut.pbCmd = vOut.data();
  oOut.lCmdMax = vOut.size();
  if (!EFTPParsCmd(oOut, &oPD2, lBuilt) || oPD2.oPWI != oPD.oPWI) std::abort();

  // What the message parsed back to builds the very same bytes again.
  std::vector<tByte> vOut2;
  const tLen lBuilt2 = Build(oTree2, oPD2.oPWI, vOut2);
  if (lBuilt2 != lBuilt || std::memcmp(vOut.data(), vOut2.data(), lBuilt) != 0) std::abort();
  return 0;
}
