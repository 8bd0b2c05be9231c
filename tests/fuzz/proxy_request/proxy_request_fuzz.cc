// Feeds arbitrary bytes through the session's handling of outside blocks: a request block
// from the cash desk (taken into a framed and a bare port, parsed, judged against the state
// table from every state, built again and copied out as an answer would be), and a service
// block of the terminal (the cap of its channel requests). Any crash, overrun or hang is a
// finding; so is a rebuilt message that does not parse back to the same work id.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "units/eftp/state.h"
#include "proxy/session/padswork.h"
#include "units/tree/abis.h"

namespace {

tPortSEtx* Port(bool fFramed) {
  static tPortSEtx* mpo[2] = {nullptr, nullptr};
  tPortSEtx*& p = mpo[fFramed ? 1 : 0];
  if (p == nullptr) {
    p = new tPortSEtx();
    if (!PadsWorkInit(ePWDeftp, p, nullptr, fFramed ? 1 : 0)) std::abort();
  }
  return p;
}

void OneBlock(tPortSEtx* p, const uint8_t* data, size_t size) {
  const tLen l = PadsCmdPaste(p, data, size);
  if (l == 0) {
    // Refused only when it does not fit (an empty message on a bare port is 0 bytes long).
    if (size != 0 && size + p->lCmdBeg + p->lCmdEnd + p->lCmdSign <= p->lCmdMax) std::abort();
    return;
  }
  SqueezeT oTree(32, 512);
  tPadsData oPD;
  oPD.poSTout = &oTree;
  oPD.poSTin = &oTree;
  if (!p->ParsCmd(p, &oPD, l, nullptr)) return;
  const tEFTPWorkId oWId = oPD.oPWI;
  for (int s = eEFTPsidErr; s <= eEFTPsid_num; ++s) {
    const tEFTPStsId oSId = static_cast<tEFTPStsId>(s);
    EFTPActionToState(oSId, EFTPWIdToWGId(oWId, eEFTPwidSale));
    EFTPActionToState(oSId, EFTPWIdToWGId(oWId, eEFTPwidRepDay));
    EFTPStateIODo(oSId);
  }
  // The answer path: build from the tree, copy the message out of the frame.
  const tLen lBuilt = p->MakeCmd(p, &oPD);
  if (lBuilt == 0) return;
  static tByte mb[16384];
  const tLen lCopied = PadsCmdCopy(p, mb, sizeof mb, lBuilt);
  if (lCopied == 0 || lCopied > sizeof mb) std::abort();
  // What was built parses back to the same message.
  const tLen l2 = PadsCmdPaste(p, mb, lCopied);
  SqueezeT oBack(32, 512);
  tPadsData oPD2;
  oPD2.poSTout = &oBack;
  if (l2 == 0 || !p->ParsCmd(p, &oPD2, l2, nullptr) || oPD2.oPWI != oWId) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OneBlock(Port(true), data, size);
  OneBlock(Port(false), data, size);
  tString oBlock(reinterpret_cast<const char*>(data), size);
  const size_t before = oBlock.size();
  PadsCapChannelRequest(oBlock);
  if (oBlock.size() > before) std::abort();  // the cap only ever shortens
  return 0;
}
