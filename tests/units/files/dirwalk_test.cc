/*
 * Tests the directory walker FSysMpSc and the delete, move, extreme-time and list helpers on a
 * small tree in a temporary directory. The callback Record logs each report as a path relative to
 * the walked directory plus "before" or "after", so expected sequences can be written directly. It
 * can also return a stop or skip answer to test how the walker reacts. Expected orders are built
 * from the order readdir gives, the order in which the walker is expected to report entries.
 */
#include "units/files/dirwalk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "units/files/temp_dir.h"

namespace {

// State shared between a test and Record through pvExtra: the report log, the walked path used to
// shorten names, the answer for a subdirectory's before report, and a name at which to stop.
struct Recorder {
  std::vector<std::string> events;
  std::string base;
  tFSysMpScCode answer_for_dir_before = eFSMSCgood;
  std::string stop_at;
};

tFSysMpScCode Record(ptFSysMpScData d) {
  auto* r = static_cast<Recorder*>(d->pvExtra);
  std::string name = d->pccFullNameIn;
  // A name no longer than base is the walked directory itself and is logged as "."; otherwise base
  // and the slash after it are cut off, so a_/b/y.000 becomes b/y.000.
  name = name.size() > r->base.size() ? name.substr(r->base.size() + 1) : ".";
  r->events.push_back(name + (d->fBefore ? " before" : " after"));
  // The stop check comes first, so it applies to any entry, including a directory's before report.
  if (!r->stop_at.empty() && name == r->stop_at) return eFSMSCstop;
  // Only a subdirectory's before report gets the configured answer; the top directory and every
  // after report get eFSMSCgood.
  if (d->fBefore && d->oFSMSFType == eFSMSFTdir && name != ".") return r->answer_for_dir_before;
  return eFSMSCgood;
}

// The names of dir in the order the directory gives them.
std::vector<std::string> Order(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  return names;
}

// a/x.000 and a/b/y.000
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_ / "a";
    ASSERT_EQ(mkdir(a_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((a_ + "/b").c_str(), 0755), 0);
    WriteFile(a_ + "/x.000", "x");
    WriteFile(a_ + "/b/y.000", "y");
    rec_.base = a_;
  }
  // events is never cleared, so the returned log holds every report since SetUp; each test walks
  // once. The walker's result is kept in last_.
  std::vector<std::string> Walk(bool inc, int depth, const char* mask = nullptr) {
    tFSysMpScData d;
    d.pccPathIn = a_.c_str();
    d.pccMask = mask;
    d.pvExtra = &rec_;
    last_ = FSysMpSc(&d, Record, inc, depth);
    return rec_.events;
  }
  TempDir dir_;
  std::string a_;
  Recorder rec_;
  tFSysMpScCode last_ = eFSMSCbad;
};

TEST_F(WalkTest, ParentReportsEntriesWithoutSelf) {
  std::vector<std::string> expected;
  for (const std::string& n : Order(a_)) {
    if (n == "x.000") {
      expected.insert(expected.end(), {"x.000 before", "x.000 after"});
    } else {
      expected.insert(expected.end(), {"b before", "b/y.000 before", "b/y.000 after", "b after"});
    }
  }
  // Without inc the top directory is not reported, and with depth 0 the walk enters b, reporting b
  // before and after its contents.
  EXPECT_EQ(Walk(false, 0), expected);
  EXPECT_EQ(last_, eFSMSCgood);
}

TEST_F(WalkTest, DirectoriesReportThemselvesWithIdInc) {
  std::vector<std::string> expected = {". before"};
  for (const std::string& n : Order(a_)) {
    if (n == "x.000") {
      expected.insert(expected.end(), {"x.000 before", "x.000 after"});
    } else {
      expected.insert(expected.end(), {"b before", "b/y.000 before", "b/y.000 after", "b after"});
    }
  }
  expected.push_back(". after");
  EXPECT_EQ(Walk(true, 0), expected);
}

TEST_F(WalkTest, DepthOneDoesNotEnter) {
  std::vector<std::string> events = Walk(false, 1);
  // Depth 1 reports x.000 and b twice each but does not enter b.
  EXPECT_EQ(events.size(), 4u);
  for (const std::string& e : events) EXPECT_EQ(e.find("y.000"), std::string::npos) << e;
}

TEST_F(WalkTest, MaskSkipsDirectoriesThatDoNotMatch) {
  // b does not match the mask, so it is neither reported nor entered, although b/y.000 would
  // match.
  EXPECT_EQ(Walk(false, 0, "*.000"), (std::vector<std::string>{"x.000 before", "x.000 after"}));
}

TEST_F(WalkTest, SkipAnswerLeavesContentsAndReportAfter) {
  // eFSMSCretg on b's before report skips b's contents and its after report, and the walk still
  // ends with eFSMSCgood.
  rec_.answer_for_dir_before = eFSMSCretg;
  std::vector<std::string> events = Walk(false, 0);
  EXPECT_EQ(events.size(), 3u);  // x.000 twice, b before
  EXPECT_EQ(last_, eFSMSCgood);
}

TEST_F(WalkTest, StopEndsWalkWithItsCode) {
  rec_.stop_at = "b/y.000";
  std::vector<std::string> events = Walk(false, 0);
  // Returning stop on y.000's before report ends the walk at once: no after reports follow, and
  // the walker returns the stop code.
  EXPECT_EQ(events.back(), "b/y.000 before");
  EXPECT_EQ(last_, eFSMSCstop);
}

TEST_F(WalkTest, UnopenableDirectoryIsEmptyAndSilent) {
  a_ = dir_ / "missing";
  // A missing directory produces no reports even with inc and is not an error.
  EXPECT_TRUE(Walk(true, 0).empty());
  EXPECT_EQ(last_, eFSMSCgood);
}

TEST_F(WalkTest, DeleteWholeTreeIncludingTop) {
  EXPECT_EQ(fremoved(a_.c_str()), eFSMSCgood);
  EXPECT_FALSE(Exists(a_));
}

TEST_F(WalkTest, DeleteWithMaskKeepsDirectoriesAndOtherFiles) {
  WriteFile(a_ + "/keep.000.txt", "k");
  WriteFile(a_ + "/two.dots.tmp", "k");  // "*." stops at the first dot: no match
  WriteFile(a_ + "/b/z.tmp", "t");
  WriteFile(a_ + "/w.tmp", "t");
  // Only files matching the mask are removed, in every subdirectory; the directories stay.
  EXPECT_EQ(FSMSDirDelete(a_.c_str(), "*.tmp"), eFSMSCgood);
  EXPECT_FALSE(Exists(a_ + "/w.tmp"));
  EXPECT_FALSE(Exists(a_ + "/b/z.tmp"));
  EXPECT_TRUE(Exists(a_ + "/keep.000.txt"));
  EXPECT_TRUE(Exists(a_ + "/two.dots.tmp"));
  EXPECT_TRUE(Exists(a_ + "/x.000"));
  EXPECT_TRUE(Exists(a_ + "/b/y.000"));
}

TEST_F(WalkTest, DeleteNeverFollowsALinkOutOfTheTree) {
  std::string outside = dir_ / "outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  WriteFile(outside + "/precious", "p");
  ASSERT_EQ(symlink(outside.c_str(), (a_ + "/link").c_str()), 0);
  EXPECT_EQ(fremoved(a_.c_str()), eFSMSCgood);
  EXPECT_FALSE(Exists(a_));
  // The link is removed with the tree, while the directory it points to keeps its file.
  EXPECT_EQ(ReadFile(outside + "/precious"), "p");
}

TEST_F(WalkTest, MoveTreeOverExistingTarget) {
  std::string to = dir_ / "to";
  ASSERT_EQ(mkdir(to.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((to + "/b").c_str(), 0755), 0);
  WriteFile(to + "/b/y.000", "old");
  // Files already in the target are overwritten: to/b/y.000 ends up with the source's content.
  EXPECT_EQ(frenamed(a_.c_str(), to.c_str()), eFSMSCgood);
  EXPECT_FALSE(Exists(a_));
  EXPECT_EQ(ReadFile(to + "/x.000"), "x");
  EXPECT_EQ(ReadFile(to + "/b/y.000"), "y");
}

TEST_F(WalkTest, MoveStopsAtFirstFailure) {
  // The target is a file where a directory must be made.
  std::string to = dir_ / "to";
  WriteFile(to, "in the way");
  // A file stands where the target directory must be made, so the move fails and the source stays
  // in place.
  EXPECT_EQ(FSMSDirRemove(a_.c_str(), to.c_str()), eFSMSCbad);
  EXPECT_TRUE(Exists(a_ + "/x.000"));
}

TEST_F(WalkTest, ExtremeTimesOverFilesAndDirectories) {
  auto set_times = [](const std::string& p, time_t t) {
    timeval tv[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimes(p.c_str(), tv), 0);
  };
  set_times(a_ + "/x.000", 1000000);
  set_times(a_ + "/b/y.000", 2000000);
  set_times(a_ + "/b", 3000000);
  set_times(a_, 4000000);
  tFSysMpScExtDT latest;
  latest.fMaxMin = true;
  // fMaxMin true asks for the latest times: the newest file mtime (y.000, 2000000) and the newest
  // directory mtime, which counts the walked directory itself (4000000).
  EXPECT_EQ(FSMSDirExtDT(a_.c_str(), &latest), eFSMSCgood);
  EXPECT_EQ(latest.oTBf.oMTime, 2000000);
  EXPECT_EQ(latest.oTBd.oMTime, 4000000);
  tFSysMpScExtDT earliest;
  earliest.fMaxMin = false;
  EXPECT_EQ(FSMSDirExtDT(a_.c_str(), &earliest), eFSMSCgood);
  EXPECT_EQ(earliest.oTBf.oMTime, 1000000);
  EXPECT_EQ(earliest.oTBd.oMTime, 3000000);  // access times move as the walk reads
  // A null result pointer is refused.
  EXPECT_EQ(FSMSDirExtDT(a_.c_str(), nullptr), eFSMSCbad);
}

TEST_F(WalkTest, ListPrintsEachReport) {
  testing::internal::CaptureStdout();
  tFSysMpScData d;
  d.pccPathIn = a_.c_str();
  d.pccMask = "x.*";
  // b does not match "x.*", so only x.000 is printed, once before and once after.
  FSysMpSc(&d, FSysMpScList, false, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, a_ + "/x.000 [BEFORE] - file\n" + a_ + "/x.000 [AFTER] - file\n");
}

}  // namespace
