// FListStorage: the update list of one terminal, the INI file "verslist.upd" in its download
// directory. It records the files the update exchange fetched ([LOADED] <name> =
// "<first>&<length>&<CRC>"), the newest downloaded package ([LAST] HI), the package last
// installed ([LAST] INST) and [LAST] LOAD.
//
// Two processes share the file: the proxy's update exchange and the cash-desk library. Every
// change runs under the lock file "verslist.upd.lck" in the order lock, reload (the file's
// entries replace or join those in memory), change, write the whole list to a temporary file,
// fsync it, rename it over the list, unlock; so a crash leaves the old list or the new one,
// never a mix, and neither process loses the other's entries.
//
// Taking the lock is retried for at most kLockRetryMs when the lock file cannot be made;
// while another process holds it, putflock waits for it (holders keep it only for one change),
// unless SetHeldWaitMs bounds that wait: a holder that stops in the middle of its change must
// not hold up a caller that holds other shared locks meanwhile (the cash desk's launcher).
//
// Thread safety: one thread per object. The lock is not re-entrant across objects: two objects
// of one process on the same list wait for each other.
#pragma once

#include <string>

#include "units/base/types.h"
#include "units/ini/ini.h"

class FListStorage {
 public:
  // The package names: eight hexadecimal digits, a point, three digits; and a package still
  // being downloaded.
  static constexpr const char* kPackageMask = "HHHHHHHH.000";
  static constexpr const char* kPartialMask = "HHHHHHHH.000.tmp";
  // The value of a [LAST] key that is absent.
  static constexpr const char* kNoPackage = "00000000.000";
  static constexpr const char* kListName = "verslist.upd";
  static constexpr unsigned kLockRetryMs = 3000;

  FListStorage();
  ~FListStorage();
  FListStorage(const FListStorage&) = delete;
  FListStorage& operator=(const FListStorage&) = delete;

  // oPath_ (ending in "/") plus, when oCId_ is not empty, oCId_ + "/" is the list's
  // directory; it is created (one level, mode 0775 and its parent's group, whatever the
  // umask: units/files/paths.h) when missing; the list is written 0664 with that group.
  // Loads the list under its lock (a missing file is an empty list) and reads INST, HI and
  // LOAD of [LAST]. False when the lock file cannot be made (for example because the
  // directory's parent is missing).
  bool Open(const tString& oPath_, const tString& oCId_);
  // Takes the lock (this object counts its holds). With fRetry a lock file that cannot be made
  // is tried again every millisecond for at most kLockRetryMs. Returns the new count, 0 when
  // the lock could not be taken.
  unsigned Lock(bool fRetry);
  // A lock another process holds is waited for at most lMs, then taking it fails (Open, the
  // changes and reads give false); negative: without a limit (the default).
  void SetHeldWaitMs(long lMs) { lHeldWaitMs = lMs; }
  // True when the last Lock that had to take the lock failed because another process held it
  // through the whole bounded wait; false after any other outcome.
  bool LastLockHeld() const { return fLastHeld; }
  // Gives one hold back; the last releases and removes the lock file. Returns the new count.
  unsigned Unlock(bool fRetry);
  // Writes the list as it is in memory (temporary file, fsync, rename). False when not open or
  // the write failed; the list file is then unchanged.
  bool Save();
  // Lock, reload, [LAST] HI = pccName, save, unlock. False when not open, no name, the lock
  // could not be taken or the save failed.
  bool HiInstSet(const char* pccName);
  // Lock, reload, [LAST] INST = pccName, save, unlock. False as HiInstSet.
  bool SaveLI(const char* pccName);
  // Lock, reload, read [LOADED] pccKey, unlock. False when not open, no key, no lock or no
  // entry; else the value goes to oVal.
  bool LoadedVal(const char* pccKey, tString& oVal);
  // Records a download: value = the UTC time "%Y%m%d%H%M%S"; a pccText beginning with "&" is
  // appended to it, any other pccText replaces it. Lock, reload, [LOADED] pccKey = value (and
  // [LAST] LOAD = pccKey when fLoad), save, unlock. True when the entry was written and saved.
  bool LoadedSet(const char* pccKey, bool fLoad, const char* pccText);

  bool IsOpen() const { return fOpen; }
  unsigned LockCount() const { return uLock; }
  const tString& Path() const { return oPath; }
  const tString& FileName() const { return oFName; }
  const tString& LockName() const { return oFNameL; }
  // [LAST] INST, HI and LOAD as Open read them ("00000000.000" when absent); later changes
  // through this object do not refresh them.
  const tString& LastInst() const { return oLastInst; }
  const tString& Hi() const { return oHi; }
  const tString& LastLoad() const { return oLastLoad; }
  // The masks of packages and partial downloads (null-terminated list of two), and for each
  // the lowest name that counts as new: [LAST] INST for packages, none for partial downloads.
  const char* const* MaskList() const { return mpccML; }
  const char* const* LowerBounds() const { return mpccOL; }

 private:
  // Merges the list file into oCfg; a missing or unreadable file adds nothing, and one that is
  // not a regular file (a FIFO, a directory) is not waited for and is named in the log.
  void Reload();
  // Lock, reload, set section/key, save, unlock.
  bool Change(const char* pccSection, const char* pccKey, const char* pccValue,
              const char* pccLoadKey);

  tString oPath;
  tString oCId;
  tString oFName;
  tString oFNameL;
  tString moV[2];
  CSimpleIniA oCfg;
  bool fOpen = false;
  unsigned uLock = 0;
  long lHeldWaitMs = -1;
  bool fLastHeld = false;
  const char* mpccML[3] = {nullptr, nullptr, nullptr};
  const char* mpccOL[3] = {nullptr, nullptr, nullptr};
  tString oLastInst;
  tString oHi;
  tString oLastLoad;
};
