// The update list: paths, defaults, changes under the lock with a reload first, saves that
// survive a crash, and bounded lock retries.
#include "proxy/update/updtlist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "proxy/common/test_files.h"
#include "units/base/ticks.h"
#include "units/files/flock.h"

using kiv_test::FileExists;
using kiv_test::ReadFile;
using kiv_test::TempDir;
using kiv_test::WriteFile;

namespace {

TEST(UpdateList, NewListHasDefaultsAndNoFile) {
  TempDir d;
  FListStorage l;
  // Open with an empty id uses the directory itself and writes nothing.
  ASSERT_TRUE(l.Open(d.Path(), ""));
  EXPECT_EQ(l.LastInst(), "00000000.000");
  EXPECT_EQ(l.Hi(), "00000000.000");
  EXPECT_EQ(l.LastLoad(), "00000000.000");
  EXPECT_FALSE(FileExists(d / "verslist.upd"));
  EXPECT_FALSE(FileExists(d / "verslist.upd.lck"));
  EXPECT_EQ(l.LockCount(), 0u);
  // Both lists end with a null pointer: two masks, and one lower bound.
  EXPECT_STREQ(l.MaskList()[0], "HHHHHHHH.000");
  EXPECT_STREQ(l.MaskList()[1], "HHHHHHHH.000.tmp");
  EXPECT_EQ(l.MaskList()[2], nullptr);
  EXPECT_STREQ(l.LowerBounds()[0], "00000000.000");
  EXPECT_EQ(l.LowerBounds()[1], nullptr);
}

// Restores the process's umask when it goes.
class UmaskScope {
 public:
  // umask returns the previous mask, which the destructor puts back so later tests run with the
  // mask they started with.
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// The users of the cash desk's group share the directory and the list: writable by the group,
// by no one else, whatever the umask (packages in that directory are run later).
TEST(UpdateList, IdentifierNamesASubdirectoryTheGroupMayWriteWhateverTheUmask) {
  // Under each mask, 077 included, the new subdirectory must be 0775 and the list file 0664, so
  // the modes cannot come from the umask.
  for (const mode_t mask : {022, 002, 000, 077}) {
    SCOPED_TRACE(mask);
    UmaskScope scope(mask);
    TempDir d;
    ::mkdir((d / "DOWNLOAD").c_str(), 0755);
    FListStorage l;
    ASSERT_TRUE(l.Open(d / "DOWNLOAD/", "1234"));
    EXPECT_EQ(l.FileName(), d / "DOWNLOAD/1234/verslist.upd");
    EXPECT_EQ(l.LockName(), d / "DOWNLOAD/1234/verslist.upd.lck");
    struct stat st;
    ASSERT_EQ(stat((d / "DOWNLOAD/1234").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);
    ASSERT_TRUE(l.HiInstSet("00000001.001"));
    ASSERT_EQ(stat((d / "DOWNLOAD/1234/verslist.upd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
  }
}

TEST(UpdateList, MissingParentFailsTheOpen) {
  TempDir d;
  FListStorage missing;
  // Only the id subdirectory is created. A missing parent fails the open, and later changes fail
  // too.
  EXPECT_FALSE(missing.Open(d / "NONE/", "1234"));
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_FALSE(missing.HiInstSet("00000001.001"));
}

TEST(UpdateList, OpenReadsTheLastSection) {
  TempDir d;
  // An upper-case INST and a lower-case hi in [LAST] are both read. LastLoad has no key here and
  // keeps its default.
  WriteFile(d / "verslist.upd", "[LAST]\nINST = 0000000a.001\nhi = 0000000b.001\n");
  FListStorage l;
  ASSERT_TRUE(l.Open(d.Path(), ""));
  EXPECT_EQ(l.LastInst(), "0000000a.001");
  EXPECT_EQ(l.Hi(), "0000000b.001");
  EXPECT_EQ(l.LastLoad(), "00000000.000");
}

TEST(UpdateList, LoadedSetStampsOrReplaces) {
  TempDir d;
  FListStorage l;
  ASSERT_TRUE(l.Open(d.Path(), ""));
  // With false the value is stored after a 14-digit stamp: 14 + 8 ("&10&1A2B") = 22 characters.
  // With true it is stored as given.
  ASSERT_TRUE(l.LoadedSet("a.txt", false, "&10&1A2B"));
  ASSERT_TRUE(l.LoadedSet("update_vm.zip", true, "0ab3c4d2.001&10&1A2B"));
  tString v;
  ASSERT_TRUE(l.LoadedVal("a.txt", v));
  ASSERT_EQ(v.size(), 14u + 8u);
  EXPECT_EQ(v.find_first_not_of("0123456789"), 14u);
  EXPECT_EQ(v.substr(14), "&10&1A2B");
  ASSERT_TRUE(l.LoadedVal("update_vm.zip", v));
  EXPECT_EQ(v, "0ab3c4d2.001&10&1A2B");
  EXPECT_FALSE(l.LoadedVal("none", v));
  FListStorage again;
  ASSERT_TRUE(again.Open(d.Path(), ""));
  // The reopened list names the entry set last as LastLoad, and the save leaves no lock or
  // temporary file.
  EXPECT_EQ(again.LastLoad(), "update_vm.zip");
  EXPECT_FALSE(FileExists(d / "verslist.upd.lck"));
  EXPECT_FALSE(FileExists(d / "verslist.upd.tmp"));
  EXPECT_EQ(ReadFile(d / "verslist.upd").substr(0, 3), "[LO") << "no byte-order mark";
}

TEST(UpdateList, NestedLocksTakeAndRemoveTheFileOnce) {
  TempDir d;
  FListStorage l;
  ASSERT_TRUE(l.Open(d.Path(), ""));
  // Each Lock returns the new depth. Only the first creates the lock file, and only the Unlock
  // back to 0 removes it.
  EXPECT_EQ(l.Lock(true), 1u);
  EXPECT_TRUE(FileExists(d / "verslist.upd.lck"));
  EXPECT_EQ(l.Lock(true), 2u);
  EXPECT_EQ(l.Unlock(true), 1u);
  EXPECT_TRUE(FileExists(d / "verslist.upd.lck"));
  EXPECT_EQ(l.Unlock(true), 0u);
  EXPECT_FALSE(FileExists(d / "verslist.upd.lck"));
  // An Unlock with no lock held stays at 0.
  EXPECT_EQ(l.Unlock(true), 0u);
}

TEST(UpdateList, VanishedLockFileStillEndsUnlocked) {
  TempDir d;
  FListStorage l;
  ASSERT_TRUE(l.Open(d.Path(), ""));
  ASSERT_EQ(l.Lock(true), 1u);
  ASSERT_EQ(::unlink((d / "verslist.upd.lck").c_str()), 0);
  // The depth still drops to 0 when the lock file has been deleted by someone else, and the lock
  // can be taken again.
  EXPECT_EQ(l.Unlock(true), 0u);
  EXPECT_FALSE(FileExists(d / "verslist.upd.lck"));
  EXPECT_EQ(l.Lock(true), 1u);
  EXPECT_EQ(l.Unlock(true), 0u);
}

TEST(UpdateList, EntryOfTheOtherProcessSurvivesOurSave) {
  TempDir d;
  FListStorage ours, theirs;
  ASSERT_TRUE(ours.Open(d.Path(), ""));
  ASSERT_TRUE(theirs.Open(d.Path(), ""));
  // Each change reloads the file under the lock first. So theirs keeps the entry a.txt, and ours
  // keeps their INST when it writes hi.
  ASSERT_TRUE(ours.LoadedSet("a.txt", false, "&1&1"));
  ASSERT_TRUE(theirs.SaveLI("00000005.001"));
  ASSERT_TRUE(ours.HiInstSet("00000006.001"));
  FListStorage check;
  ASSERT_TRUE(check.Open(d.Path(), ""));
  EXPECT_EQ(check.LastInst(), "00000005.001");
  EXPECT_EQ(check.Hi(), "00000006.001");
  tString v;
  EXPECT_TRUE(check.LoadedVal("a.txt", v));
}

// Several processes record downloads at once; the lock and the reload before each change keep
// every entry.
TEST(UpdateList, ConcurrentProcessesLoseNoEntry) {
  TempDir d;
  const int kProcs = 4, kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    // Each child uses its own FListStorage, so only the lock file and the reload stand between the
    // four writers.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FListStorage l;
      bool ok = l.Open(d.Path(), "");
      for (int i = 0; i < kEach && ok; ++i)
        ok = l.LoadedSet(("f" + std::to_string(p) + "_" + std::to_string(i)).c_str(), false, "&1&1");
      // _exit ends the child at once, so gtest's exit work and the parent's copied buffers do not
      // run again in each child.
      _exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  // All 60 entries must be in the file, and every child must report success.
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(k, &st, 0), k);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  FListStorage check;
  ASSERT_TRUE(check.Open(d.Path(), ""));
  tString v;
  for (int p = 0; p < kProcs; ++p)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(check.LoadedVal(("f" + std::to_string(p) + "_" + std::to_string(i)).c_str(), v)) << p << " " << i;
}

TEST(UpdateList, FailedSaveIsReportedAndLeavesTheListAsItWas) {
  TempDir d;
  FListStorage l;
  ASSERT_TRUE(l.Open(d.Path(), ""));
  ASSERT_TRUE(l.HiInstSet("00000001.001"));
  const std::string before = ReadFile(d / "verslist.upd");
  // A directory where the temporary file should go: it cannot be written.
  ASSERT_EQ(::mkdir((d / "verslist.upd.tmp").c_str(), 0755), 0);
  EXPECT_FALSE(l.HiInstSet("00000002.001"));
  EXPECT_FALSE(l.LoadedSet("x", false, "&1&1"));
  EXPECT_EQ(ReadFile(d / "verslist.upd"), before);
  EXPECT_FALSE(FileExists(d / "verslist.upd.lck"));
}

TEST(UpdateList, LockRetriesAreBounded) {
  TempDir d;
  FListStorage l;
  ASSERT_TRUE(l.Open(d.Path(), ""));
  // The lock file cannot be made: its name is taken by a directory.
  ASSERT_EQ(::mkdir((d / "verslist.upd.lck").c_str(), 0755), 0);
  const int64_t t0 = MonotonicMs();
  // Lock(true) retries for about kLockRetryMs (50 ms of slack) and then gives up with depth 0. A
  // lock file that cannot be created counts as not held.
  EXPECT_EQ(l.Lock(true), 0u);
  const int64_t took = MonotonicMs() - t0;
  EXPECT_GE(took, static_cast<int64_t>(FListStorage::kLockRetryMs) - 50);
  EXPECT_LT(took, 30000);
  EXPECT_FALSE(l.LastLockHeld()) << "no one holds it: it cannot be made";
  // A later Lock(false) fails as well.
  EXPECT_EQ(l.Lock(false), 0u);
  EXPECT_FALSE(l.LoadedSet("x", false, "&1&1"));
  FListStorage other;
  // A fresh list cannot open either, since opening needs the lock.
  EXPECT_FALSE(other.Open(d.Path(), ""));
}

// A holder that keeps the lock (stopped in the middle of its change) holds up a bounded
// taker only for its bound: the open and the changes fail, and work again once it lets go.
TEST(UpdateList, BoundedWaitForAHeldLockGivesUpAndTriesAgainLater) {
  TempDir d;
  FListStorage holder;
  ASSERT_TRUE(holder.Open(d.Path(), ""));
  ASSERT_EQ(holder.Lock(false), 1u);
  FListStorage bounded;
  // The bounded list waits only 200 ms for a lock that someone holds.
  bounded.SetHeldWaitMs(200);
  const int64_t t0 = MonotonicMs();
  // The open fails after at least 200 ms, with no lock taken. LastLockHeld tells this apart from a
  // lock that cannot be made.
  EXPECT_FALSE(bounded.Open(d.Path(), ""));
  const int64_t took = MonotonicMs() - t0;
  EXPECT_GE(took, 200);
  EXPECT_LT(took, 20000);
  EXPECT_EQ(bounded.LockCount(), 0u);
  EXPECT_TRUE(bounded.LastLockHeld());
  holder.Unlock(false);
  ASSERT_TRUE(bounded.Open(d.Path(), ""));
  EXPECT_FALSE(bounded.LastLockHeld());
  ASSERT_EQ(holder.Lock(false), 1u);
  // Once open, a change also fails while the holder has the lock, and succeeds after it lets go.
  EXPECT_FALSE(bounded.SaveLI("00000003.000"));
  holder.Unlock(false);
  EXPECT_TRUE(bounded.SaveLI("00000003.000"));
  FListStorage check;
  ASSERT_TRUE(check.Open(d.Path(), ""));
  EXPECT_EQ(check.LastInst(), "00000003.000");
}

}  // namespace
