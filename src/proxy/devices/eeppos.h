// EEPpos: the till device (device 1). It holds the till's identity and printing settings,
// puts the terminal identity into the request tree, classifies the transaction by its type,
// answers whether a slip is printed for a work id, and hands out slip lines one by one.
//
// Configuration ([TILL] of veltamgl.cfg, then <home><till id>.cfg merged on top):
//   [TILL] ID       required; at most ten characters of [0-9A-Za-z]; written back into the
//                   configuration without its leading "0" characters
//   [TILL] GID      default "0000"; [TILL] PRINTER default "Y"; [TILL] UPDATE default "N"
//                   (all three read before the till's own file is merged)
//   [CHQIGN] <key>  the work id of the key's first two characters prints no slip
// Slip templates and "cheque.msg" come from <home>COMMON/; missing ones leave slips blank.
//
// The device runs no work of its own (the base's operator()). It is used by the owner's
// thread only.
#pragma once

// SimpleIni reads bytes as they are; its wide-character conversion is not wanted.
#include "units/ini/ini.h"

#include <map>

#include "proxy/devices/ivmstd.h"
#include "proxy/slip/ep_chq.h"
#include "units/base/types.h"
#include "units/tree/trtype.h"

class EEPpos : public IVMstd {
 public:
  // Loads the configuration (LoadCfg); oStatus is 1 when it loaded, 0xFFFFFFFF otherwise.
  // oFCfg is changed: [TILL] ID is shortened and the till's own file is merged into it.
  EEPpos(tString& oPathBase, tString& oParams, SqueezeT& oSTin, SimpleCfg& oFCfg);
  ~EEPpos() override;

  // 1 when the configuration was loaded, 0xFFFFFFFF otherwise (also when oStatus is already
  // negative). Logs why it failed.
  tUNum LoadCfg(tString& oPathBase, tString& oParams, SqueezeT& oSTin, SimpleCfg& oFCfg);

  // Low byte of oSType: 1 the transaction type of the last export; 3 (oSType = work id * 256
  // + 3) 1 when a slip is printed for that work id, else 0; any other kind the status word.
  tUNum GetStatus(tUNum oSType) override;
  // Writes "TM.TID" (last eight characters of the till id), "TM.GID", "UP.UPD", takes the
  // transaction type from "TR.TYP" and, with oIType 1, the transaction details (condition,
  // card data from "TR.S.TR2", masked "TR.PEX", entry mode). Returns 2 on success. Returns the
  // status unchanged (and writes nothing) unless it is 1 or 2; a failure returns 0xFFFFFFFF and
  // leaves the device so, and every later export fails too.
  tUNum Export(SqueezeT& oSTout, tUNum oIType) override;
  // With oRRType 1 (first line of a slip) or 3 (next line) and pvSome pointing to a tString,
  // writes the next slip line into it and returns 2; 0 when there is no further line, for any
  // other kind and without a string.
  tUNum MakeRetRes(SqueezeT& oSTin, tUNum oRRType, void* pvSome) override;

  // The 20-byte store key of the transaction in oST: "TR.SHA" when it is a byte string, else
  // the SHA-1 digest of the last four characters of "TR.RFN", which is then put as "TR.SHA".
  // False (oSha empty) when there is no "TR.RFN" or the put fails.
  static bool PosHash(SqueezeT& oST, tString& oSha);

  // Read access for the start-up and the tests.
  const tString& TillId() const { return oCId; }
  EP_Chq& Chq() { return oChq; }

 private:
  tTrType oTType = eTTnone;
  long nlRCD = -1;
  tString oCId;
  tString oGId;
  tString oPrinter;
  tString oUpdate;
  EP_Chq oChq;
  int iCNumCur = 0;
  int iCNumMax = 0;
  std::map<int, int> oChqIgn;
};

// Creates the till device; the caller owns it.
IVMstd* NewPOS(tString& oPathBase, tString& oParams, SqueezeT& oSTin, SimpleCfg& oFCfg);
// EEPpos::PosHash.
bool FormPosHash(SqueezeT& oST, tString& oSha);
// Merges <home><oID>.cfg (or <home>veltamdf.cfg when oID is empty; oID then becomes "000")
// into oFCfg: keys of the file replace keys of the same section and name. True when it loaded
// or the file is missing or unreadable (a till needs no file of its own); false on any other
// reader failure and for a file larger than EP_Chq::kMaxFileBytes. A file that is not a regular
// file (a FIFO, a directory) is not waited for: it counts as unreadable, and the log names it.
// Logs a warning for each section and key of the file that no program reads from it
// (proxy/devices/cfgkeys.h).
bool UpLoadPosFCfg(SimpleCfg& oFCfg, const tString& oPathBase, tString& oID);
