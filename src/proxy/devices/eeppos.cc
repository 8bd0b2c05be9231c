/*
 * Implements the till device: LoadCfg shortens [TILL] ID, merges the till's own file through
 * UpLoadPosFCfg and loads the slip templates and the ignore list. Export then puts identity and
 * transaction details into the request tree and stores the transaction type in oTType, which
 * GetStatus and MakeRetRes read afterwards. MakeRetRes keeps its slip position in iCNumCur,
 * iCNumMax and the template's cursor, so a first-line call (kind 1) has to come before next-line
 * calls (kind 3). PosHash derives the store key of a transaction from the tree.
 */
#include "proxy/devices/eeppos.h"

#include <sys/stat.h>

#include <list>

#include "log/slogger.h"
#include "proxy/devices/cfgkeys.h"
#include "proxy/slip/vmposhelp.h"
#include "units/base/card_data.h"
#include "units/base/terminal_id.h"
#include "units/crypto/sha1.h"
#include "units/tree/abis.h"
#include "units/tree/tree_text.h"
#include "units/ini/ini_load.h"

bool UpLoadPosFCfg(SimpleCfg& oFCfg, const tString& oPathBase, tString& oID) {
  tString oName;
  if (oID.empty()) {
    oName = oPathBase + "veltamdf.cfg";
    oID = "000";
  } else {
    oName = oPathBase + oID + ".cfg";
  }
  struct stat st;
  SI_Error rc;
  // Only a regular file that exists is checked for size; a missing or non-regular path goes on to
  // the loader, whose failure IniNotRegular reports.
  if (stat(oName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > EP_Chq::kMaxFileBytes) {
    KIV_LOG(kLogError, "[VeltaM] %s is too large (%lld bytes)", oName.c_str(),
            static_cast<long long>(st.st_size));
    rc = SI_FAIL;
  } else {
    int iErr = 0;
    rc = IniLoadFile(oFCfg, oName.c_str(), &iErr);
    if (IniNotRegular(rc, iErr)) {
      // Left out as a missing file would be; someone put it there by mistake.
      KIV_LOG(kLogError, "[VeltaM] %s cannot be read (%s): the till runs without it",
              oName.c_str(), IniLoadFailure(rc, iErr).c_str());
    }
    if (rc == SI_OK) {
      // Merged, its lines no longer stand apart from veltamgl.cfg's: read alone for the check.
      CSimpleIniA oOwn(false, false, false);
      // The file is loaded a second time on its own, so WarnUnreadKeys sees only this file's keys
      // and none of veltamgl.cfg's.
      if (IniLoadFile(oOwn, oName.c_str(), nullptr) == SI_OK)
        WarnUnreadKeys(oOwn, eCFKtill, oName.c_str());
    }
  }
  KIV_LOG(kLogDetail, "[VeltaM] Load: %s <Err: %d>", oName.c_str(), static_cast<int>(rc));
  // SI_FILE counts as success, so a missing or unreadable file leaves the till running on
  // veltamgl.cfg alone.
  return rc == SI_OK || rc == SI_FILE;
}

IVMstd* NewPOS(tString& oPathBase, tString& oParams, SqueezeT& oSTin, SimpleCfg& oFCfg) {
  return new EEPpos(oPathBase, oParams, oSTin, oFCfg);
}

bool FormPosHash(SqueezeT& oST, tString& oSha) { return EEPpos::PosHash(oST, oSha); }

EEPpos::EEPpos(tString& oPathBase, tString& oParams, SqueezeT& oSTin, SimpleCfg& oFCfg) {
  // LoadCfg refuses to run while the status is negative, and the base starts it at 0xFFFFFFFF;
  // without this store every construction would fail.
  oStatus.store(1);
  oStatus.store(LoadCfg(oPathBase, oParams, oSTin, oFCfg));
}

EEPpos::~EEPpos() = default;

tUNum EEPpos::LoadCfg(tString& oPathBase, tString& /*oParams*/, SqueezeT& /*oSTin*/,
                      SimpleCfg& oFCfg) {
  if (static_cast<int32_t>(oStatus.load()) < 0) return kUnusable;
  const char* pccId = oFCfg.GetValue("TILL", "ID", nullptr);
  if (pccId == nullptr || *pccId == '\0') {
    KIV_LOG(kLogError, "[EEPpos] [TILL] ID is not set");
    return kUnusable;
  }
  oCId = pccId;
  // Till ids become file and directory names.
  if (!TerminalIdUsable(oCId.data(), oCId.size())) {
    KIV_LOG(kLogError, "[EEPpos] [TILL] ID is not one to ten letters or digits");
    oCId.clear();
    return kUnusable;
  }
  // Leading zeros are stripped: "0042" becomes "42", and "000" becomes "0" rather than empty, so
  // UpLoadPosFCfg looks for "42.cfg" and never falls back to veltamdf.cfg.
  const size_t nz = oCId.find_first_not_of('0');
  oCId = nz == tString::npos ? "0" : oCId.substr(nz);
  oFCfg.SetValue("TILL", "ID", oCId.c_str());

  // Read before the till's own file is merged, so values in that file do not change these three.
  oGId = oFCfg.GetValue("TILL", "GID", "0000");
  oPrinter = oFCfg.GetValue("TILL", "PRINTER", "Y");
  oUpdate = oFCfg.GetValue("TILL", "UPDATE", "N");

  tString oId = oCId;
  if (!UpLoadPosFCfg(oFCfg, oPathBase, oId)) {
    KIV_LOG(kLogError, "[EEPpos] %s%s.cfg, the till's own file named by [TILL] ID=%s, cannot be loaded",
            oPathBase.c_str(), oId.c_str(), oCId.c_str());
    return kUnusable;
  }

  const tString oCommon = MakeAndMake(oPathBase, "COMMON");
  for (int i = EP_Chq::eTypeStd; i < EP_Chq::eType_N; ++i)
    oChq.LoadT(oCommon.c_str(), static_cast<EP_Chq::tType>(i));
  oChq.LoadB(oCommon.c_str());

  std::list<CSimpleIniA::Entry> oKeys;
  oFCfg.GetAllKeys("CHQIGN", oKeys);
  for (const CSimpleIniA::Entry& e : oKeys) {
    const unsigned char* k = reinterpret_cast<const unsigned char*>(e.pItem);
    if (k == nullptr || k[0] == '\0') continue;
    // The key's first two bytes form the work id, high byte first: "AB" gives 0x4142; a
    // one-character key "A" uses its terminating NUL and gives 0x4100. GetStatus looks ids up the
    // same way.
    oChqIgn[(k[0] << 8) | k[1]] = 'Y';
  }
  return 1;
}

tUNum EEPpos::GetStatus(tUNum oSType) {
  switch (oSType & 0xFF) {
    case 1:
      return oTType;
    case 3: {
      // The work id is everything above the low byte: oSType 0x414203 asks about work id 0x4142.
      const auto it = oChqIgn.find(static_cast<int>(oSType >> 8));
      const bool fIgnored = it != oChqIgn.end() && it->second == 'Y';
      return (oPrinter == "Y" && !fIgnored) ? 1 : 0;
    }
    default:
      return IVMstd::GetStatus(oSType);
  }
}

tUNum EEPpos::Export(SqueezeT& oSTout, tUNum oIType) {
  const tUNum st = oStatus.load();
  if (st != 1 && st != 2) return st;
  // Marked unusable before any work, so every early return below leaves the device failed; only
  // the end of the method restores 2.
  oStatus.store(kUnusable);

  // The terminal as the store knows it: its directory's name.
  const tString oTid = TerminalDirName(oCId);
  if (oTid.size() != oCId.size()) KIV_LOG(kLogError, "[EEPpos::Export] TID was cut!");
  TreePutText(oSTout, abisTMtid, oTid);
  TreePutText(oSTout, abisTMgid, oGId);
  TreePutText(oSTout, abisUPupd, oUpdate);

  long l = 0;
  if (oSTout.GetLong(oSTout.Find(abisTRtyp, SQNull), l) == eDTlong) {
    oTType = static_cast<tTrType>(static_cast<uint32_t>(l));
    // A saler transaction must also get "TR.REG" set to "R", or the export fails.
    if (oTType == eTTsaler && !TreePutText(oSTout, abisTRreg, "R")) return kUnusable;
  } else {
    oTType = eTTnone;
  }
  if (oIType == 1) {
    long nlCnd = eTCnone;
    // The bonus flag is tested first, so a type carrying it gets the bonus condition whatever else
    // it is.
    if (oTType & eTT_bonus)
      nlCnd = eTCbonus;
    else if (oTType == eTTverify)
      nlCnd = eTCverify;
    else if (oTType == eTTmorder)
      nlCnd = eTCmoto;
    else if (oTType == eTTecomm)
      nlCnd = eTCecom;
    oSTout.PutLong(abisTRcnd, nlCnd);

    long nlMode = eEMnul;
    tString oTr2;
    const tDataType t = oSTout.GetData(oSTout.Find(abisTRtr2, SQNull), &oTr2, nullptr);
    // With a security part in track 2 the card counts as swiped; without one the raw track is
    // removed and the entry is manual.
    if (t == eDTpdata || t == eDTpempel) {
      tString oPan, oExp, oSCod, oSec;
      if (PortionTrack2opt(oTr2, oPan, oExp, oSCod, oSec) != 0 || oPan.empty() || oExp.empty())
        return kUnusable;
      if (!TreePutText(oSTout, abisTRpan, oPan) || !TreePutText(oSTout, abisTRedt, oExp)) return kUnusable;
      if (!oSCod.empty() && !TreePutText(oSTout, abisTRscd, oSCod)) return kUnusable;
      if (!oSec.empty()) {
        nlMode = eEMmag;
      } else {
        oSTout.Remove(abisTRtr2);
        nlMode = eEMman;
      }
      tString oMasked = oPan;
      if (!MaskPAN(oMasked, 4, '*')) return kUnusable;
      // The masked number keeps only what MaskPAN leaves readable, joined to the expiry as
      // "PAN=EXP".
      if (!TreePutText(oSTout, abisTRpex, oMasked + "=" + oExp)) return kUnusable;
    }
    // A reference number forces manual entry, even over card data that was read.
    if (oSTout.Find(abisTRrfn, SQNull).ss_get() != nullptr) nlMode = eEMman;
    // Neither card data nor a reference number: the transaction cannot be classified, and the
    // export fails.
    if (nlMode == eEMnul) return kUnusable;
    if (oSTout.PutLong(abisTRenm, nlMode).ss_get() == nullptr) return kUnusable;
  }
  oStatus.store(2);
  return 2;
}

tUNum EEPpos::MakeRetRes(SqueezeT& oSTin, tUNum oRRType, void* pvSome) {
  if ((oRRType & 1) == 0 || pvSome == nullptr) return 0;
  tString& oLine = *static_cast<tString*>(pvSome);
  // -1 means the result code has not been read; once a long is found it stays cached for the
  // device's life.
  if (nlRCD == -1) {
    long l = -1;
    if (oSTin.GetLong(oSTin.Find(abisA7rcd, SQNull), l) == eDTlong) nlRCD = l;
  }
  EP_Chq::tType oT;
  // A non-zero low byte of the result code picks the report template for end-of-day and report
  // types, else the void-query template.
  if ((nlRCD & 0xFF) != 0)
    oT = (oTType == eTTeod || oTType == eTTrep) ? EP_Chq::eTypeReport : EP_Chq::eTypeQVoid;
  else if (oTType == eTTdublicate)
    oT = EP_Chq::eTypeDublic;
  else if (oTType & eTT_void)
    oT = EP_Chq::eTypeVoid;
  else
    oT = EP_Chq::eTypeStd;

  if (oRRType == 1) {
    iCNumMax = 2;
    // A standard slip other than eTTreqb starts at copy 1, printed with eStsSig, and goes on to
    // copy 2; other slips print only copy 2.
    iCNumCur = (oT == EP_Chq::eTypeStd && oTType != eTTreqb) ? 1 : 2;
    // A new slip starts at the template's first line, whatever an earlier slip left behind.
    oChq.ResetT(oT);
  } else if (oRRType != 3) {
    return 0;
  }
  const EP_Chq::tSts oSts = iCNumCur == 1 ? EP_Chq::eStsSig : EP_Chq::eStsEmpty;
  bool fLine = oChq.GetNextLine(oLine, oSTin, oT, EP_Chq::eFmtStd, oSts);
  // When the template is used up and another copy remains, the template restarts for that copy.
  if (!fLine && iCNumCur < iCNumMax) {
    oChq.ResetT(oT);
    ++iCNumCur;
    fLine = oChq.GetNextLine(oLine, oSTin, oT, EP_Chq::eFmtStd, oSts);
  }
  return fLine ? 2 : 0;
}

bool EEPpos::PosHash(SqueezeT& oST, tString& oSha) {
  oSha.clear();
  // A "TR.SHA" already in the tree is reused as it is.
  if (oST.GetData(oST.Find(abisTRsha, SQNull), &oSha, nullptr) == eDTpdata) return true;
  oSha.clear();
  tString oRfn;
  if (oST.GetData(oST.Find(abisTRrfn, SQNull), &oRfn, nullptr) != eDTpdata) return false;
  // Only the last four characters are hashed: "123456789" gives "6789".
  if (oRfn.size() > 4) oRfn.erase(0, oRfn.size() - 4);
  unsigned char mb[20];
  SHA1Hash(reinterpret_cast<const unsigned char*>(oRfn.data()), static_cast<unsigned>(oRfn.size()),
           mb);
  const tString oDigest(reinterpret_cast<const char*>(mb), sizeof mb);
  if (!TreePutText(oST, abisTRsha, oDigest)) return false;
  oSha = oDigest;
  return true;
}
