#include "proxy/update/updtlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "log/slogger.h"
#include "units/base/date_time.h"
#include "units/base/ticks.h"
#include "units/files/flock.h"
#include "units/files/paths.h"
#include "units/ini/ini_load.h"

namespace {

// How often a list lock another process holds is looked at again under a bounded wait.
constexpr unsigned kHeldPollMs = 2;

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FListStorage::FListStorage() : oCfg(false, false, false) {}

FListStorage::~FListStorage() = default;

bool FListStorage::Open(const tString& oPath_, const tString& oCId_) {
  oPath = oPath_;
  oCId = oCId_;
  if (!oCId.empty()) oPath += oCId + "/";
  struct stat st;
  // Every user of the cash desk's group runs the exchange and the installer here; packages in
  // this directory are run later, so nobody outside that group may write here.
  if (stat(oPath.c_str(), &st) != 0) fmkdirgroup(oPath.c_str());
  oFName = oPath + kListName;
  oFNameL = oFName + ".lck";
  moV[0] = kPackageMask;
  moV[1] = kPartialMask;
  mpccML[0] = moV[0].c_str();
  mpccML[1] = moV[1].c_str();
  mpccML[2] = nullptr;
  oCfg.Reset();
  fOpen = false;
  if (Lock(false) == 0) return false;
  Reload();
  Unlock(true);
  oLastInst = oCfg.GetValue("LAST", "INST", kNoPackage);
  oHi = oCfg.GetValue("LAST", "HI", kNoPackage);
  oLastLoad = oCfg.GetValue("LAST", "LOAD", kNoPackage);
  mpccOL[0] = oLastInst.c_str();
  mpccOL[1] = nullptr;
  mpccOL[2] = nullptr;
  fOpen = true;
  return true;
}

unsigned FListStorage::Lock(bool fRetry) {
  if (uLock > 0) return ++uLock;
  fLastHeld = false;
  if (oFNameL.empty()) return 0;
  const int64_t start = MonotonicMs();
  const int64_t until = start + kLockRetryMs;
  for (;;) {
    const int iRc = lHeldWaitMs < 0 ? putflockr(oFNameL.c_str(), nullptr)
                                     : tryflockr(oFNameL.c_str(), nullptr);
    if (iRc == 0) {
      uLock = 1;
      return uLock;
    }
    if (iRc == 2) {
      // Held by another: looked at again until the bound.
      if (MonotonicMs() - start >= lHeldWaitMs) {
        fLastHeld = true;
        return 0;
      }
      SleepMS(kHeldPollMs);
      continue;
    }
    if (!fRetry || MonotonicMs() >= until) return 0;
    SleepMS(1);
  }
}

unsigned FListStorage::Unlock(bool /*fRetry*/) {
  if (uLock > 1) return --uLock;
  if (uLock == 1) {
    // remflock lets the lock go whatever it returns (a lock file that vanished under us is
    // released all the same), so there is nothing to try again.
    remflock(oFNameL.c_str());
    uLock = 0;
  }
  return uLock;
}

void FListStorage::Reload() {
  int iErr = 0;
  const SI_Error rc = IniLoadFile(oCfg, oFName.c_str(), &iErr);
  if (IniNotRegular(rc, iErr)) {
    KIV_LOG(kLogError, "[FListStorage] %s cannot be read (%s): taken as an empty list",
            oFName.c_str(), IniLoadFailure(rc, iErr).c_str());
  }
}

bool FListStorage::Save() {
  if (!fOpen || oFName.empty()) return false;
  std::string data;
  if (oCfg.Save(data, false) < 0) return false;
  const std::string tmp = oFName + ".tmp";
  // Made afresh (under the list's lock): one left behind by another user of the group could
  // not be opened, and the list takes the new file's owner and mode with the rename.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ShareWithDirGroup(fd, tmp.c_str(), kGroupFileMode);
  bool ok = WriteAll(fd, data) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (ok) ok = std::rename(tmp.c_str(), oFName.c_str()) == 0;
  if (!ok) {
    unlink(tmp.c_str());
    return false;
  }
  // The rename itself on the disk too.
  const int dfd = open(oPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return true;
}

bool FListStorage::Change(const char* pccSection, const char* pccKey, const char* pccValue,
                          const char* pccLoadKey) {
  if (Lock(true) == 0) return false;
  Reload();
  bool ok = oCfg.SetValue(pccSection, pccKey, pccValue) >= 0;
  if (ok && pccLoadKey != nullptr) ok = oCfg.SetValue("LAST", "LOAD", pccLoadKey) >= 0;
  ok = Save() && ok;
  Unlock(true);
  return ok;
}

bool FListStorage::HiInstSet(const char* pccName) {
  if (!fOpen || pccName == nullptr) return false;
  return Change("LAST", "HI", pccName, nullptr);
}

bool FListStorage::SaveLI(const char* pccName) {
  if (!fOpen || pccName == nullptr) return false;
  return Change("LAST", "INST", pccName, nullptr);
}

bool FListStorage::LoadedVal(const char* pccKey, tString& oVal) {
  if (!fOpen || pccKey == nullptr) return false;
  if (Lock(true) == 0) return false;
  Reload();
  const char* v = oCfg.GetValue("LOADED", pccKey, nullptr);
  if (v != nullptr) oVal = v;
  Unlock(true);
  return v != nullptr;
}

bool FListStorage::LoadedSet(const char* pccKey, bool fLoad, const char* pccText) {
  if (!fOpen || pccKey == nullptr) return false;
  tDateTame now;
  tString value;
  if (now.Fill(false)) now.Get(value, eDTTasis);
  if (pccText != nullptr) {
    if (pccText[0] == '&')
      value += pccText;
    else
      value = pccText;
  }
  return Change("LOADED", pccKey, value.c_str(), fLoad ? pccKey : nullptr);
}
