#include "cashdesk/launcher/installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cashdesk/launcher/launch_locks.h"
#include "log/slogger.h"
#include "units/base/input_mask.h"
#include "units/base/ticks.h"
#include "units/files/flock.h"
#include "units/files/paths.h"
#include "units/proc/process.h"

namespace {

// The directory of the packages, below the home directory.
constexpr char kDownloadDir[] = "DOWNLOAD/";
// What a package that cannot be installed is renamed to: "bad-" and its name.
constexpr char kSetAsidePrefix[] = "bad-";
// Pauses between looks while the installer waits for the updater to take updtlock.lck.
constexpr unsigned kUpdaterLockPollMs = 10;
// mainlock.lck for the hand-over is looked for at least this long after an unpacking, even
// when the launch window closed during it (a large package): other launchers hold it only
// for a moment each.
constexpr tTicks kMainLockAtLeastMs = 1000;

// The number of positions of an input mask.
int MaskPositions(const char* pccMask) {
  int n = 0;
  while (oMaskParser(pccMask, n, nullptr) != eMCNone) ++n;
  return n;
}

// True when the whole of pccName matches the mask: as many characters as the mask has
// positions, each fitting its position.
bool WholeNameMatches(const char* pccName, const char* pccMask) {
  const int iLen = static_cast<int>(std::strlen(pccName));
  if (iLen != MaskPositions(pccMask)) return false;
  std::vector<char> oCopy(pccName, pccName + iLen + 1);
  int iOut = iLen;
  return cMaskTestString(pccMask, oCopy.data(), &iOut, nullptr, 1) && iOut == iLen;
}

bool InList(const char* pccName, const char* const* ppccList) {
  if (ppccList == nullptr || pccName == nullptr) return false;
  for (; *ppccList != nullptr; ++ppccList) {
    if (std::strcmp(*ppccList, pccName) == 0) return true;
  }
  return false;
}

// The name's first characters (as many as the bound has) lie above pccLow and not above
// pccHi; a missing bound does not limit. Comparing over the bound's length makes a partial
// download "0000001A.000.tmp" count as the package it was to become.
bool WithinBounds(const char* pccName, const char* pccLow, const char* pccHi) {
  if (pccLow != nullptr &&
      UL_SCmp(pccLow, pccName, static_cast<int>(std::strlen(pccLow))) >= 0) {
    return false;
  }
  if (pccHi != nullptr && UL_SCmp(pccHi, pccName, static_cast<int>(std::strlen(pccHi))) < 0) {
    return false;
  }
  return true;
}

// The updater's command as the log shows it: the program, then each argument in quotes.
tString CommandText(const std::vector<tString>& oArgs) {
  tString oText;
  for (size_t i = 0; i < oArgs.size(); ++i) {
    if (i > 0) oText += " \"";
    oText += oArgs[i];
    if (i > 0) oText += "\"";
  }
  return oText;
}

// Runs the updater with its arguments and time limit; its answer, or kSysCallTimedOut (also
// logged) when it was ended at the limit.
int RunUpdater(const std::vector<tString>& oArgs, tTicks oLimitMs) {
  std::vector<char*> oArgV;
  oArgV.reserve(oArgs.size() + 1);
  for (const tString& oWord : oArgs) oArgV.push_back(const_cast<char*>(oWord.c_str()));
  oArgV.push_back(nullptr);
  const int iCode = SysCallLimited(oArgV.data(), static_cast<unsigned long>(oLimitMs), nullptr);
  if (iCode == kSysCallTimedOut) {
    KIV_LOG(150, "[VeltaS] Ended after its time limit of %llu ms: %s",
            static_cast<unsigned long long>(oLimitMs), CommandText(oArgs).c_str());
  } else if (iCode == kSysCallStatusLost) {
    KIV_LOG(150, "[VeltaS] Exit status unknown (taken by another wait of this process): %s",
            CommandText(oArgs).c_str());
  }
  return iCode;
}

void RemoveWorkDir(ptVeltaSGlData poVSGD) {
  if (fremoved(poVSGD->oUpdtD.c_str()) == eFSMSCgood) {
    KIV_LOG(150, "[VeltaS] Remove: %s", poVSGD->oUpdtD.c_str());
  }
}

// Takes a package that cannot be installed out of every later scan: renamed "bad-<name>" in
// its directory (deleted when that fails).
void SetAside(ptVeltaSGlData poVSGD) {
  const size_t iDirLen = static_cast<size_t>(fsplitp(poVSGD->oUpdtS.c_str()));
  const tString oAside = poVSGD->oUpdtS.substr(0, iDirLen) + kSetAsidePrefix + poVSGD->oUpdtN;
  if (std::rename(poVSGD->oUpdtS.c_str(), oAside.c_str()) == 0) {
    KIV_LOG(150, "[VeltaS] Not installed, set aside: %s as %s", poVSGD->oUpdtS.c_str(),
            oAside.c_str());
  } else if (fremove(poVSGD->oUpdtS.c_str()) == 0) {
    KIV_LOG(150, "[VeltaS] Not installed, removed: %s", poVSGD->oUpdtS.c_str());
  } else {
    KIV_LOG(150, "[VeltaS] Not installed, cannot be set aside: %s: %s", poVSGD->oUpdtS.c_str(),
            std::strerror(errno));
  }
}

// An updater call whose answer is unknown: neither failure nor success can be assumed, so the
// package stays as it is and [LAST] INST with it; a later launch tries it again.
void KeepPackage(ptVeltaSGlData poVSGD) {
  KIV_LOG(150, "[VeltaS] Not installed, kept for a later launch (the updater's answer is "
          "unknown): %s", poVSGD->oUpdtS.c_str());
}

// A package whose updater call iCode failed: kept when the answer is unknown, else set aside.
void GiveUpPackage(ptVeltaSGlData poVSGD, int iCode) {
  if (iCode == kSysCallStatusLost) {
    KeepPackage(poVSGD);
  } else {
    SetAside(poVSGD);
  }
}

// True when oPath is a regular file itself (not a link to one).
bool IsPlainFile(const tString& oPath) {
  struct stat st;
  return lstat(oPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A new updater the package brought: tried, then renamed over the old one. 0 when there is
// none, or when it works and is in place; kSysCallStatusLost when its trial's answer is
// unknown (nothing renamed); -1 otherwise.
int PutNewUpdaterInPlace(ptVeltaSGlData poVSGD) {
  struct stat st;
  if (lstat(poVSGD->oUpdtEn.c_str(), &st) != 0) return 0;
  int iCode = -1;
  if (S_ISREG(st.st_mode) && chmod(poVSGD->oUpdtEn.c_str(), 0755) == 0) {
    iCode = RunUpdater({poVSGD->oUpdtEn}, poVSGD->oTrialMs);
  }
  KIV_LOG(150, "[VeltaS] New updater: %s <Er: %d>", poVSGD->oUpdtEn.c_str(), iCode);
  if (iCode == kSysCallStatusLost) return iCode;
  if (iCode != 0 || !IsPlainFile(poVSGD->oUpdtEn)) return -1;
  // One rename over the old updater: whatever happens, one of the two is in place.
  if (std::rename(poVSGD->oUpdtEn.c_str(), poVSGD->oUpdtE.c_str()) != 0) {
    KIV_LOG(150, "[VeltaS] Rename %s to %s failed: %s", poVSGD->oUpdtEn.c_str(),
            poVSGD->oUpdtE.c_str(), std::strerror(errno));
    return -1;
  }
  KIV_LOG(150, "[VeltaS] Rename %s to %s", poVSGD->oUpdtEn.c_str(), poVSGD->oUpdtE.c_str());
  return 0;
}

// After an answer 3: waits, 10 ms apart and with one line, at most oHandOverMs, for the sign
// that another process took updtlock.lck: it holds it now, or (poMark, the file as the
// hand-over left it) the file was rewritten, replaced or removed meanwhile, which a holder
// that took and released it between two looks leaves behind. true when seen.
bool UpdaterTookTheLock(ptVeltaSGlData poVSGD, const tFlockMark* poMark) {
  const char* pccLock = poVSGD->oUpdtLck.c_str();
  const auto taken = [&] {
    return isflock(pccLock) || (poMark != nullptr && flockmoved(pccLock, *poMark));
  };
  if (taken()) return true;
  KIV_LOG(100, "[VeltaS] Wait lock: %s", pccLock);
  const int64_t iFrom = MonotonicMs();
  for (;;) {
    SleepMS(kUpdaterLockPollMs);
    if (taken()) return true;
    if (MonotonicMs() - iFrom >= static_cast<int64_t>(poVSGD->oHandOverMs)) return false;
  }
}

// GetNumCId's tally.
struct tCIdTally {
  int iHeld = 0;
  bool fLogEach = true;
};

}  // namespace

int UL_SCmp(const char* pccS1, const char* pccS2, int iL2) {
  const tString oS1 = pccS1 != nullptr ? pccS1 : "";
  tString oS2 = pccS2 != nullptr ? pccS2 : "";
  if (iL2 > 0 && static_cast<size_t>(iL2) < oS2.size()) oS2.resize(static_cast<size_t>(iL2));
  const size_t iLen = oS1.size() > oS2.size() ? oS1.size() : oS2.size();
  const tString oA = tString(iLen - oS1.size(), '0') + oS1;
  const tString oB = tString(iLen - oS2.size(), '0') + oS2;
  return oA.compare(oB);
}

tFSysMpScCode FSysMpScMakeFL(ptFSysMpScData poFSMSData) {
  auto* poFLD = static_cast<ptFListData>(poFSMSData->pvExtra);
  const tIn& oIn = poFLD->oIn;
  if (poFSMSData->oFSMSFType == eFSMSFTdir) {
    return InList(poFSMSData->pccName, oIn.ppccDirList) ? eFSMSCgood : eFSMSCretg;
  }
  if (!poFSMSData->fBefore) return eFSMSCgood;
  const char* pccName = poFSMSData->pccName;
  for (int i = 0; oIn.ppccMaskLine[i] != nullptr; ++i) {
    if (!WholeNameMatches(pccName, oIn.ppccMaskLine[i])) continue;
    const char* pccLow = oIn.ppccOrigLine != nullptr ? oIn.ppccOrigLine[i] : nullptr;
    if (!WithinBounds(pccName, pccLow, oIn.pccHi)) continue;
    if (i == 0) {
      poFLD->oOut.oSM.emplace(pccName, poFSMSData->pccFullNameIn);
    } else {
      const char* pccDot = std::strchr(pccName, '.');
      const tString oPattern =
          tString(pccName, pccDot != nullptr ? static_cast<size_t>(pccDot - pccName)
                                             : std::strlen(pccName)) + "*";
      tString oDir = poFSMSData->pccPathIn;
      MakePath(oDir, "");
      auto oAt = poFLD->oOut.oSMb.find(oPattern);
      if (oAt == poFLD->oOut.oSMb.end()) {
        poFLD->oOut.oSMb.emplace(oPattern, oDir);
      } else if (oDir.size() < oAt->second.size()) {
        oAt->second = oDir;
      }
    }
  }
  return eFSMSCgood;
}

int FSMSMakeFList(const char* pccDirPath, ptFListData poFLD, const char* pccHi) {
  if (poFLD == nullptr) return -1;
  poFLD->oOut.oSM.clear();
  poFLD->oOut.oSMb.clear();
  poFLD->oIn.pccHi = pccHi;
  if (poFLD->oIn.ppccMaskLine == nullptr || poFLD->oIn.ppccMaskLine[0] == nullptr) return 1;
  tFSysMpScData oWalk;
  oWalk.pccPathIn = pccDirPath;
  oWalk.pvExtra = poFLD;
  return FSysMpSc(&oWalk, FSysMpScMakeFL, false, 2);
}

int FindUpdate(ptVeltaSGlData poVSGD) {
  KIV_LOG(100, "[VeltaS] Update in");
  poVSGD->fUpdPck = false;
  poVSGD->oUpdtS.clear();
  poVSGD->oUpdtN.clear();
  const tString oRoot = poVSGD->oRPath + kDownloadDir;
  // Without DOWNLOAD/ the list cannot be opened (its directory cannot be made).
  if (!poVSGD->oFLS.Open(oRoot, poVSGD->oCIdS)) {
    KIV_LOG(100, "[VeltaS] Update skip");
    if (poVSGD->oFLS.LastLockHeld()) {
      KIV_LOG(150, "[VeltaS] Update list held by another process for %ld ms: %s; no update "
                   "this time",
              kListLockWaitMs, poVSGD->oFLS.LockName().c_str());
    }
    return 0;
  }
  FListStorage& oFLS = poVSGD->oFLS;
  KIV_LOG(100, "[VeltaS] Update inits: %s; %s", oFLS.MaskList()[0], oFLS.LowerBounds()[0]);
  KIV_LOG(100, "[VeltaS] Update updts: %s", oRoot.c_str());

  const char* mpccDirs[] = {poVSGD->oCIdS.c_str(), nullptr};
  tFListData oFLD;
  oFLD.oIn.ppccOrigLine = oFLS.LowerBounds();
  oFLD.oIn.ppccMaskLine = oFLS.MaskList();
  oFLD.oIn.ppccDirList = mpccDirs;
  int iScan = FSMSMakeFList(oRoot.c_str(), &oFLD, oFLS.Hi().c_str());
  bool fBroken = false;
  if (iScan == 0) {
    KIV_LOG(100, "[VeltaS] Update list maked");
    fBroken = !oFLD.oOut.oSMb.empty();
    for (const auto& oBroken : oFLD.oOut.oSMb) {
      const tFSysMpScCode oDel = FSMSDirDelete(oBroken.second.c_str(), oBroken.first.c_str());
      KIV_LOG(150, "[VeltaS] Broken download: %s%s <Er: %d>", oBroken.second.c_str(),
              oBroken.first.c_str(), static_cast<int>(oDel));
    }
    if (fBroken) iScan = FSMSMakeFList(oRoot.c_str(), &oFLD, oFLS.Hi().c_str());
  }
  int iResult = 0;
  if (iScan == 0 && !oFLD.oOut.oSM.empty()) {
    const auto& oFirst = *oFLD.oOut.oSM.begin();
    poVSGD->oUpdtN = oFirst.first;
    poVSGD->oUpdtS = oFirst.second;
    poVSGD->fUpdPck = true;
    iResult = 1;
  } else if (iScan == 0 && !fBroken &&
             UL_SCmp(oFLS.Hi().c_str(), oFLS.LastInst().c_str(), 0) > 0) {
    // Nothing between INST and HI: there is nothing to look at below HI again. INST only ever
    // rises: lowered, it would let an older package than the one installed in again.
    if (!oFLS.SaveLI(oFLS.Hi().c_str())) {
      KIV_LOG(150, "[VeltaS] INST not raised to %s: %s not had", oFLS.Hi().c_str(),
              oFLS.LockName().c_str());
    }
  }
  poVSGD->fUpdImp = true;
  KIV_LOG(150, "[VeltaS] Update %d: %s - I:%d", iResult, poVSGD->oUpdtS.c_str(),
          poVSGD->fUpdImp ? 1 : 0);
  return iResult;
}

tFSysMpScCode procFSMScid(ptFSysMpScData poFSMSData) {
  if (poFSMSData->oFSMSFType != eFSMSFTfile || !poFSMSData->fBefore) return eFSMSCgood;
  auto* poTally = static_cast<tCIdTally*>(poFSMSData->pvExtra);
  const char* pccLock = poFSMSData->pccFullNameIn;
  // Never waited for: the caller holds updtlock.lck, which every other launch needs. One this
  // process holds (for another session) is left alone.
  if (!ownflock(pccLock) && tryflockr(pccLock, nullptr) == 0) {
    remflock(pccLock);
    KIV_LOG(100, "[VeltaS] Remove CIdLck: %s", pccLock);
    return eFSMSCgood;
  }
  ++poTally->iHeld;
  if (poTally->fLogEach) KIV_LOG(100, "[VeltaS] Locked CIdLck: %s", pccLock);
  return eFSMSCgood;
}

int GetNumCId(ptVeltaSGlData poVSGD, bool fLogEach) {
  const tString oMask = tString(pccCIdLPref) + "*" + pccCIdLPosf;
  tCIdTally oTally;
  oTally.fLogEach = fLogEach;
  tFSysMpScData oWalk;
  oWalk.pccPathIn = poVSGD->oRPath.c_str();
  oWalk.pccMask = oMask.c_str();
  oWalk.pvExtra = &oTally;
  FSysMpSc(&oWalk, procFSMScid, false, 1);
  return oTally.iHeld;
}

int Unpack(ptVeltaSGlData poVSGD) {
  // 1. Unpacking into the emptied work directory, made as the download directory is: its
  // files are installed, so the group may write there and no one else.
  if (fremoved(poVSGD->oUpdtD.c_str()) == eFSMSCgood) {
    KIV_LOG(150, "[VeltaS] Remove: %s", poVSGD->oUpdtD.c_str());
  }
  if (fmkdirgroup(poVSGD->oUpdtD.c_str()) == 0) {
    KIV_LOG(150, "[VeltaS] Create: %s", poVSGD->oUpdtD.c_str());
  }
  const std::vector<tString> oUnpackCall = {poVSGD->oUpdtE, poVSGD->oUpdtS, poVSGD->oUpdtD};
  const int iUnpacked = RunUpdater(oUnpackCall, poVSGD->oUnpackMs);
  KIV_LOG(100, "[VeltaS] System: %s <Er: %d>", CommandText(oUnpackCall).c_str(), iUnpacked);
  if (iUnpacked != 2) {
    RemoveWorkDir(poVSGD);
    if (iUnpacked == kSysCallStatusLost) {
      KeepPackage(poVSGD);
    } else if (iUnpacked == kSysCallTimedOut) {
      SetAside(poVSGD);
    } else if (fremove(poVSGD->oUpdtS.c_str()) == 0) {
      KIV_LOG(150, "[VeltaS] Remove: %s", poVSGD->oUpdtS.c_str());
    }
    Release(poVSGD->oUpdtLck);
    return -2;
  }
  int iResult = 2;

  // 2. A new updater from the package.
  const int iNew = PutNewUpdaterInPlace(poVSGD);
  if (iNew != 0) {
    RemoveWorkDir(poVSGD);
    GiveUpPackage(poVSGD, iNew);
    Release(poVSGD->oUpdtLck);
    return -3;
  }

  // 3. The installation: updtlock.lck goes to the updater while mainlock.lck keeps every
  // other launcher out. mainlock.lck is only looked for, within the window and a little
  // after a long unpacking: it is never waited for holding updtlock.lck.
  tLockFault oFault;
  if (!TakeWithin(poVSGD->oMainLck, poVSGD->oTimS, poVSGD->oTimDms, &oFault,
                  kMainLockAtLeastMs)) {
    if (oFault.fHeld) {
      KIV_LOG(150, "[VeltaS] No lock: %s: still held by another holder", oFault.oName.c_str());
    } else {
      KIV_LOG(150, "[VeltaS] No lock: %s: %s", oFault.oName.c_str(),
              std::strerror(oFault.iWhy));
    }
    RemoveWorkDir(poVSGD);
    Release(poVSGD->oUpdtLck);
    return iResult;
  }
  KIV_LOG(100, "[VeltaS] Put lock: %s", poVSGD->oMainLck.c_str());
  // updtlock.lck is let go with its file left in place, as it was: the updater's take rewrites
  // or replaces it, a sign that stays even when it lets the lock go again before a look.
  tFlockMark oMark;
  const bool fMarked = unflock(poVSGD->oUpdtLck.c_str(), &oMark) == 0;
  KIV_LOG(100, "[VeltaS] Rem lock: %s", poVSGD->oUpdtLck.c_str());
  const std::vector<tString> oInstallCall = {poVSGD->oUpdtE, poVSGD->oUpdtD, poVSGD->oRPath};
  const int iInstalled = RunUpdater(oInstallCall, poVSGD->oInstallMs);
  KIV_LOG(100, "[VeltaS] System: %s <Er: %d>", CommandText(oInstallCall).c_str(), iInstalled);
  if (iInstalled != 3) {
    GiveUpPackage(poVSGD, iInstalled);
    iResult = -2;
  } else if (UpdaterTookTheLock(poVSGD, fMarked ? &oMark : nullptr)) {
    iResult = 3;
    if (!poVSGD->oFLS.SaveLI(poVSGD->oUpdtN.c_str())) {
      // The package goes all the same: it is installed, and the next scan finds nothing to
      // install up to it.
      KIV_LOG(150, "[VeltaS] INST not recorded as %s: %s not had", poVSGD->oUpdtN.c_str(),
              poVSGD->oFLS.LockName().c_str());
    }
    fremove(poVSGD->oUpdtS.c_str());
    KIV_LOG(150, "[VeltaS] Installed: %s; Removed: %s", poVSGD->oUpdtN.c_str(),
            poVSGD->oUpdtS.c_str());
  } else {
    // An installation that never began would begin no better at the next start: left in
    // place, the package would be unpacked and handed over again at every operation, each one
    // failing once the window has closed.
    KIV_LOG(150, "[VeltaS] Not seen installing: %s", poVSGD->oUpdtN.c_str());
    SetAside(poVSGD);
    iResult = -2;
  }
  // The file the hand-over left, when no one took it: removed (only while no one holds it).
  if (fMarked && !flockmoved(poVSGD->oUpdtLck.c_str(), oMark)) {
    remflock(poVSGD->oUpdtLck.c_str());
  }
  Release(poVSGD->oMainLck);
  return iResult;
}
