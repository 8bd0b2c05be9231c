// The block as an image: Save and Load, and the refusal of damaged images. Each damage case is
// named after its fault; a refused image leaves the tree as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tree_testing.h"
#include "testutil/temp_dir.h"
#include "units/tree/squeezet.h"

using namespace tree_testing;

namespace {

using kiv_test::TempDir;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A message-like tree: a few branches, values of every type.
void FillTypical(SqueezeT& t) {
  t.PutData("TM.TID", "00123456", 8);
  t.PutLong("TR.TYP", 257);
  t.PutData("TR.AMT", "000000001000", 12);
  t.PutData("TR.S.PAN", "4111111111111111", 16);
  t.PutData("EF.MSG", "", 0);
  t.PutData("EF.WID", "10", 2);
}

// A valid image whose slot numbers and offsets the damage cases below rely on:
//   slot 1 A (branch, children 2), slot 2 A.B (value, right 3), slot 3 A.C (value), slot 4 D.
std::string BaseImage() {
  return MakeImage(1,
                   {{"A", eDTnode, "", 4, 2},
                    {"B", eDTpdata, "bb", 3, 0},
                    {"C", eDTpdata, "ccc", 0, 0},
                    {"D", eDTpdata, "d", 0, 0}},
                   64);
}

size_t SlotWord(size_t slot, size_t word) { return 32 * slot + 8 * word; }
enum { kRight = 0, kDown = 1, kLen = 2, kOfs = 3 };

}  // namespace

TEST(SqueezeImage, SaveAndLoadRoundTrip) {
  TempDir dir;
  SqueezeT t;
  FillTypical(t);
  ASSERT_TRUE(t.Save(dir.File("t.img")));
  SqueezeT u;
  u.PutData("OLD", "x", 1);
  ASSERT_TRUE(u.Load(dir.File("t.img")));
  EXPECT_EQ(Image(u), Image(t));
  EXPECT_EQ(Flatten(u), Flatten(t));
  // The loaded tree is fully usable.
  u.PutData("TR.RFN", "r", 1);
  u.Remove("TR.S");
  EXPECT_TRUE(u.CheckImage());
  // A shrunk image round-trips as well.
  t.Shrink();
  ASSERT_TRUE(t.Save(dir.File("s.img")));
  SqueezeT s;
  ASSERT_TRUE(s.Load(dir.File("s.img")));
  EXPECT_EQ(Flatten(s), Flatten(t));
}

TEST(SqueezeImage, LoadFromTreeCopiesTheBlock) {
  SqueezeT t, u;
  FillTypical(t);
  ASSERT_TRUE(u.Load(t));
  EXPECT_EQ(Image(u), Image(t));
  EXPECT_TRUE(u.Load(u));  // onto itself: nothing changes
  EXPECT_EQ(Image(u), Image(t));
  SqueezeT none(0, 512);
  EXPECT_FALSE(u.Load(none));
  EXPECT_EQ(Image(u), Image(t));
}

TEST(SqueezeImage, UnreadableSourcesChangeNothing) {
  TempDir dir;
  SqueezeT t;
  FillTypical(t);
  const std::string before = Image(t);
  SSqueeze c = t.Find("TR.AMT");
  WriteFile(dir.File("short"), std::string(31, '\0'));
  WriteFile(dir.File("empty"), "");
  for (const std::string& p :
       {dir.File("missing"), dir.path(), dir.File("short"), dir.File("empty")}) {
    EXPECT_FALSE(t.Load(p)) << p;
    EXPECT_EQ(Image(t), before) << p;
  }
  EXPECT_NE(c.ss_get(), nullptr);  // nothing moved: the cursor still holds
  EXPECT_FALSE(t.Save(dir.File("no/such/dir/file")));
}

TEST(SqueezeImage, LoadOfAFifoDoesNotWaitForAWriter) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // In a child, so that a Load that blocks shows as a failure instead of a hung test.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    SqueezeT t;
    _exit(t.Load(dir.File("fifo")) ? 1 : 0);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {  // up to 60 s: generous under load
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) usleep(100000);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "Load of a FIFO waited for a writer";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SqueezeImage, DamagedImagesAreRefused) {
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
  };
  auto word = [](std::string& img, size_t ofs, uint64_t v) { PutWordAt(&img[0], ofs, v); };
  const Damage damages[] = {
      {"image shorter than its header", [](std::string& i) { i.resize(31); }},
      {"NodsLen zero", [&](std::string& i) { word(i, 16, 0); }},
      {"NodsLen not a multiple of 32", [&](std::string& i) { word(i, 16, 5 * 32 + 8); }},
      {"NodsLen beyond DataLst", [&](std::string& i) { word(i, 16, 32 * 10); }},
      {"DataLst beyond the block", [&](std::string& i) { word(i, 24, i.size() + 1); }},
      {"First names no slot", [&](std::string& i) { word(i, 8, 5); }},
      {"Empty count wrong", [&](std::string& i) { word(i, 0, 1); }},
      {"record below DataLst", [&](std::string& i) { word(i, SlotWord(2, kOfs), 5 * 32); }},
      {"record beyond the block end", [&](std::string& i) { word(i, SlotWord(3, kLen), 1000); }},
      {"record length wrapping around",
       [&](std::string& i) { word(i, SlotWord(3, kLen), ~uint64_t(0) - 4); }},
      {"record offset beyond the block",
       [&](std::string& i) { word(i, SlotWord(4, kOfs), ~uint64_t(0)); }},
      {"record shorter than its head", [&](std::string& i) { word(i, SlotWord(4, kLen), 1); }},
      {"tag longer than its record",
       [&](std::string& i) { i[tree_testing::WordAt(i.data(), SlotWord(2, kOfs)) + 1] = 100; }},
      {"records overlap",
       [&](std::string& i) {
         word(i, SlotWord(2, kOfs), tree_testing::WordAt(i.data(), SlotWord(2, kOfs)) + 1);
       }},
      {"records overlap, lengths still add up",
       // C's record starts where D's does: each looks whole, together they leave a hole.
       [&](std::string& i) {
         word(i, SlotWord(3, kOfs), tree_testing::WordAt(i.data(), SlotWord(4, kOfs)));
       }},
      {"gap inside the data area",
       [&](std::string& i) { word(i, 24, tree_testing::WordAt(i.data(), 24) - 8); }},
      {"right link to itself", [&](std::string& i) { word(i, SlotWord(3, kRight), 3); }},
      {"down link to an ancestor", [&](std::string& i) { word(i, SlotWord(3, kDown), 1); }},
      {"link beyond the table", [&](std::string& i) { word(i, SlotWord(4, kRight), 9); }},
      {"two links to one node", [&](std::string& i) { word(i, SlotWord(4, kDown), 3); }},
      {"orphan node", [&](std::string& i) { word(i, SlotWord(1, kRight), 0); }},
      {"link to an empty slot",
       [&](std::string& i) {
         // Slot 4 becomes empty (its record joins the gap) while A still links to it.
         const uint64_t len = tree_testing::WordAt(i.data(), SlotWord(4, kLen));
         word(i, SlotWord(4, kLen), 0);
         word(i, SlotWord(4, kOfs), 0);
         word(i, 24, tree_testing::WordAt(i.data(), 24) + len);
         word(i, 0, 1);
       }},
      {"slot with a length but no offset", [&](std::string& i) { word(i, SlotWord(4, kOfs), 0); }},
  };
  const std::string good = BaseImage();
  {
    SqueezeT probe;
    ASSERT_TRUE(probe.LoadImage(good.data(), good.size()));
    ASSERT_EQ(Shape(probe), "A(B,C),D");
  }
  TempDir dir;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    std::string bad = good;
    d.apply(bad);
    ASSERT_NE(bad, good);
    SqueezeT t;
    FillTypical(t);
    const std::string before = Image(t);
    SSqueeze c = t.Find("TM.TID");
    EXPECT_FALSE(SqueezeT::CheckImage(bad.data(), bad.size()));
    EXPECT_FALSE(t.LoadImage(bad.data(), bad.size()));
    WriteFile(dir.File("bad.img"), bad);
    EXPECT_FALSE(t.Load(dir.File("bad.img")));
    EXPECT_EQ(Image(t), before);
    EXPECT_NE(c.ss_get(), nullptr);
  }
}

TEST(SqueezeImage, EveryTruncationIsRefused) {
  SqueezeT t;
  FillTypical(t);
  const std::string img = Image(t);
  for (size_t n = 0; n < img.size(); ++n) {
    EXPECT_FALSE(SqueezeT::CheckImage(img.data(), n)) << n;
  }
  EXPECT_TRUE(SqueezeT::CheckImage(img.data(), img.size()));
}

TEST(SqueezeImage, EveryByteDamagedIsRefusedOrSafe) {
  // Whatever one damaged byte does, an accepted image must stay workable: ASan watches every
  // read and write of the operations below.
  SqueezeT src;
  FillTypical(src);
  src.Shrink();
  const std::string img = Image(src);
  size_t accepted = 0;
  for (size_t pos = 0; pos < img.size(); ++pos) {
    for (int delta : {1, 0x80, 0xFF}) {
      std::string bad = img;
      bad[pos] = static_cast<char>(bad[pos] + delta);
      SqueezeT t;
      if (!t.LoadImage(bad.data(), bad.size())) continue;
      ++accepted;
      Flatten(t);
      SqueezeT copy;
      t.Copy(SQNull, "", &copy);
      t.PutData("TR.AMT", "1", 1);
      t.Remove("TR.S");
      t.PutData("TR.S.PAN", "2", 1);
      t.Copy(SQNull, "C", &t);
      t.Shrink();
      ASSERT_TRUE(t.CheckImage()) << "byte " << pos;
      ASSERT_TRUE(copy.CheckImage()) << "byte " << pos;
    }
  }
  EXPECT_GT(accepted, 0u);  // tag and value bytes may change freely
}
