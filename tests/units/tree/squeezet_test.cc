// Values: put, get, find, remove, cursors and their stamps, Copy and CopyItem.
#include "units/tree/squeezet.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "tree_testing.h"

using namespace tree_testing;

// Copying or assigning a tree by value is rejected at compile time, so the tests below move
// content between trees only through Copy, CopyItem, Load and LoadImage.
static_assert(!std::is_copy_constructible<SqueezeT>::value, "a tree's stamp points into itself");
static_assert(!std::is_copy_assignable<SqueezeT>::value, "a tree's stamp points into itself");

namespace {
// W is the word list that Words returns, so the expected block words can be written as brace
// lists.
typedef std::vector<uint64_t> W;
// Each int is cut to a char, so expected record bytes can be spelled out and compared with slices
// of Image.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}
// PutWordAt copies the value with memcpy, so the 8 bytes are in host byte order, the same order
// WordAt reads them back in.
std::string Word(uint64_t v) {
  std::string s(8, '\0');
  PutWordAt(&s[0], 0, v);
  return s;
}
}  // namespace

TEST(SqueezeValues, GoldenImageOfOnePut) {
  Probe t(32, 512);
  ASSERT_NE(t.PutData("TR.AMT", "100", 3).ss_get(), nullptr);
  // 544 is the sum of the two constructor arguments; nothing has been compacted yet.
  EXPECT_EQ(t.prop_GetLen(), 544u);
  // The header as MakeImage lays it out: a zero word, the first slot number 1, the end of the slot
  // table 96 (32 bytes × header plus two slots), and the start of the records 532 (544 − 8 − 4).
  EXPECT_EQ(Words(t, 0, 4), (W{0, 1, 96, 532}));
  // Slot 1 (the branch) has no right sibling, down link 2, and a 4-byte record (type byte, length
  // byte, two tag bytes) at 540, the top of the block.
  EXPECT_EQ(Words(t, 32, 4), (W{0, 2, 4, 540}));
  // Slot 2 has no links; its 8-byte record (2 + 3 tag bytes + 3 value bytes) sits just below slot
  // 1's, at 532.
  EXPECT_EQ(Words(t, 64, 4), (W{0, 0, 8, 532}));
  const std::string img = Image(t);
  // The branch record: type byte 0, tag length 2, then the tag, with no value bytes.
  EXPECT_EQ(img.substr(540), Bytes({0x00, 0x02, 0x54, 0x52}));
  // The leaf record: type byte, tag length 3, tag, then the three value bytes directly after it.
  EXPECT_EQ(img.substr(532, 8), Bytes({0x01, 0x03, 0x41, 0x4D, 0x54, 0x31, 0x30, 0x30}));

  // Shrink drops the 436-byte gap between 96 and 532. The image becomes 96 + 12 = 108 bytes,
  // header word 3 falls to 96, and each record offset falls by 436 (540→104, 532→96).
  t.Shrink();
  const std::string expected =
      Word(0) + Word(1) + Word(96) + Word(96) +  // header
      Word(0) + Word(2) + Word(4) + Word(104) +  // slot 1: TR
      Word(0) + Word(0) + Word(8) + Word(96) +   // slot 2: AMT
      Bytes({0x01, 0x03, 0x41, 0x4D, 0x54, 0x31, 0x30, 0x30, 0x00, 0x02, 0x54, 0x52});
  EXPECT_EQ(Image(t), expected);
  // The value still resolves after the records have moved.
  EXPECT_EQ(Value(t, "TR.AMT"), "100");
}

TEST(SqueezeValues, NewTreeFindsNothing) {
  SqueezeT t;
  // 32 bytes is the header alone; no slots exist yet.
  EXPECT_EQ(t.GetBusySize(), 32u);
  // The empty path and a lone dot fail like unknown paths, with no special meaning.
  for (const char* p : {"TR", "TR.AMT", "", ".", "X.Y.Z"})
    EXPECT_EQ(t.Find(p).ss_get(), nullptr) << p;
}

TEST(SqueezeValues, ListOrderAndRePut) {
  SqueezeT t;
  t.PutData("A", "1", 1);
  t.PutData("B", "2", 1);
  t.PutData("C", "3", 1);
  // Each new top node is linked right after the first one, so C lands between A and B.
  EXPECT_EQ(Shape(t), "A,C,B");
  // Re-putting B replaces its node and links the new one after A again, which pushes C back to
  // third place.
  t.PutData("B", "4", 1);
  EXPECT_EQ(Shape(t), "A,B,C");
  EXPECT_EQ(Value(t, "B"), "4");
  t.PutData("A", "5", 1);  // the first node moves to second place
  EXPECT_EQ(Shape(t), "B,A,C");
}

TEST(SqueezeValues, PutReplacesNodeWithItsSubtree) {
  SqueezeT t;
  t.PutData("TR.AMT", "100", 3);
  t.PutData("TR.S.PAN", "4111", 4);
  t.PutData("TM.TID", "12345678", 8);
  t.PutData("TR", "v", 1);
  EXPECT_EQ(Shape(t), "TM(TID),TR");  // the re-put node moves to second place
  // The old TR's children go with it, so the earlier TR.AMT is gone.
  EXPECT_EQ(t.Find("TR.AMT").ss_get(), nullptr);
  EXPECT_EQ(Value(t, "TR"), "v");
  EXPECT_EQ(Value(t, "TM.TID"), "12345678");
  // A value node may have children; putting below it keeps it.
  t.PutData("TR.X", "x", 1);
  EXPECT_EQ(Value(t, "TR"), "v");
  EXPECT_EQ(Value(t, "TR.X"), "x");
  // CheckImage is used throughout as a consistency check of the block after each change.
  EXPECT_TRUE(t.CheckImage());
}

TEST(SqueezeValues, EmptyValueIsStoredAsEmptyType) {
  SqueezeT t;
  SSqueeze c = t.PutData("EF.MSG", "", 0);
  std::string v = "junk", tag;
  // An empty value reads back as eDTpempel; the value string is cleared from "junk", and the tag
  // output gets only the last path component.
  EXPECT_EQ(t.GetData(c, &v, &tag), eDTpempel);
  EXPECT_EQ(v, "");
  EXPECT_EQ(tag, "MSG");
  // A branch reports eDTnode, and a null value pointer is accepted.
  EXPECT_EQ(t.GetData(t.Find("EF"), nullptr), eDTnode);
}

TEST(SqueezeValues, MalformedPathsChangeNothing) {
  // Empty components anywhere (leading, doubled, or the whole path) make both put forms return a
  // null cursor; the byte-identical image shows nothing was half-written.
  for (const char* path : {"", ".TR", "TR..AMT", ".."}) {
    SqueezeT t;
    t.PutData("A", "1", 1);
    const std::string before = Image(t);
    EXPECT_EQ(t.PutData(path, "x", 1).ss_get(), nullptr) << path;
    EXPECT_EQ(t.PutLong(path, 1).ss_get(), nullptr) << path;
    EXPECT_EQ(Image(t), before) << path;
  }
}

TEST(SqueezeValues, TrailingDotCreatesBranchOnly) {
  SqueezeT t;
  EXPECT_EQ(t.PutData("TR.", "x", 1).ss_get(), nullptr);
  EXPECT_EQ(Shape(t), "TR");
  EXPECT_EQ(t.GetData(t.Find("TR"), nullptr), eDTnode);
}

TEST(SqueezeValues, TagLengthLimits) {
  SqueezeT t;
  const std::string tag255(255, 'T');
  // 255 fits the one-byte tag length in a record (MakeImage writes tag.size() as a single char),
  // so 256 is refused.
  EXPECT_NE(t.PutData("A." + tag255, "x", 1).ss_get(), nullptr);
  EXPECT_EQ(Value(t, "A." + tag255), "x");
  EXPECT_EQ(t.PutData("B." + std::string(256, 'T'), "x", 1).ss_get(), nullptr);
  // Null data with a nonzero length is refused.
  EXPECT_EQ(t.PutData("C", nullptr, 5).ss_get(), nullptr);
  EXPECT_TRUE(t.CheckImage());
}

TEST(SqueezeValues, BinaryAndLargeValuesRoundTrip) {
  SqueezeT t;
  std::string bin;
  // All 256 byte values, zero included, must survive as stored.
  for (int i = 0; i < 256; ++i) bin += static_cast<char>(i);
  const std::string big(5000, 'b');
  t.PutData("FK.UNI", bin.data(), bin.size());
  t.PutData("FK.UPI", big.data(), big.size());
  EXPECT_EQ(Value(t, "FK.UNI"), bin);
  EXPECT_EQ(Value(t, "FK.UPI"), big);
  // 5005 = 5000 value bytes + 2 header bytes + 3 tag bytes, the size of the largest record put.
  EXPECT_EQ(t.prop_GetPlus(), big.size() + 2 + 3);  // the step was raised to that record
}

TEST(SqueezeValues, GetLongByType) {
  SqueezeT t;
  t.PutLong("N.POS", 1234567890123L);
  t.PutLong("N.NEG", -42);
  t.PutData("N.TXT", "12", 2);
  t.PutData("N.EMP", "", 0);
  t.PutDataEx("N.SHT", "\x01\x00", 2, eDTshort);
  // Three bytes tagged eDTlong make GetLong return eDTwrong, just like a short.
  t.PutDataEx("N.ODD", "\x01\x02\x03", 3, eDTlong);  // a long of the wrong width
  struct Case {
    const char* path;
    tDataType result;
    long value;
  };
  const Case cases[] = {
      {"N.POS", eDTlong, 1234567890123L}, {"N.NEG", eDTlong, -42},  {"N.TXT", eDTpdata, 777},
      {"N.EMP", eDTpempel, 777},          {"N", eDTnode, 777},      {"N.SHT", eDTwrong, 777},
      {"N.ODD", eDTwrong, 777},           {"N.NONE", eDTnull, 777},
  };
  for (const Case& c : cases) {
    long v = 777;
    EXPECT_EQ(t.GetLong(t.Find(c.path), v), c.result) << c.path;
    EXPECT_EQ(v, c.value) << c.path;
  }
}

TEST(SqueezeValues, AnyTypeByteIsKept) {
  SqueezeT t;
  // Any type byte other than eDTnone is stored as given, and 255 reads back unchanged.
  ASSERT_NE(t.PutDataEx("X", "v", 1, static_cast<tDataType>(255)), nullptr);
  EXPECT_EQ(static_cast<int>(t.GetData(t.Find("X"), nullptr)), 255);
  EXPECT_EQ(t.PutDataEx("Y", "v", 1, eDTnone), nullptr);
  // 256 does not fit the record's type byte, so the put is refused.
  EXPECT_EQ(t.PutDataEx("Y", "v", 1, static_cast<tDataType>(256)), nullptr);
}

TEST(SqueezeValues, LinkDataRefusesForeignParent) {
  Probe t, u;
  u.PutData("A", "1", 1);
  // A parent that is not a node of t is refused, whether it comes from another tree or is any
  // other address.
  EXPECT_EQ(t.LinkData(u.FindEx("A", nullptr, false), "B", "x", 1, eDTpdata, true), nullptr);
  int local = 0;
  EXPECT_EQ(t.LinkData(&local, "B", "x", 1, eDTpdata, true), nullptr);
}

TEST(SqueezeValues, RemoveDeletesSubtreeAndKeepsStampWhenMissing) {
  Probe t;
  t.PutData("TR.AMT", "1", 1);
  t.PutData("TR.S.PAN", "2", 1);
  t.PutData("TM.TID", "3", 1);
  // Stamp exposes the tree's global stamp word, which changes only when the tree is modified.
  const tULong stamp = t.Stamp();
  t.Remove("TR.X");
  t.Remove("XX");
  t.Remove("");
  // Removing a missing path or the empty path modifies nothing, so cursors stay valid.
  EXPECT_EQ(t.Stamp(), stamp);
  t.Remove("TR.S");
  EXPECT_NE(t.Stamp(), stamp);
  // Removing TR.S also takes its child PAN.
  EXPECT_EQ(Shape(t), "TR(AMT),TM(TID)");
  t.Remove("TR");
  EXPECT_EQ(Shape(t), "TM(TID)");
  EXPECT_EQ(t.prop_GetNodsNum(), 3u);
  EXPECT_TRUE(t.CheckImage());
}

TEST(SqueezeValues, PutReplacingAChildNumberedBelowItsParent) {
  // A foreign image may number a parent above its children; replacing such a child renumbers
  // the parent, and the new node must still land under it.
  Probe t;
  // The first slot is 2 (P). P's right link 3 and down link 1 point to Q and C, so the child C has
  // a lower number than its parent.
  const std::string img = MakeImage(2, {{"C", eDTpdata, "old", 0, 0},  // 1: P.C
                                        {"P", eDTnode, "", 3, 1},      // 2: P
                                        {"Q", eDTnode, "", 0, 4},      // 3: Q
                                        {"R", eDTpdata, "r", 0, 0}});  // 4: Q.R
  ASSERT_TRUE(t.LoadImage(img.data(), img.size()));
  ASSERT_EQ(Shape(t), "P(C),Q(R)");
  ASSERT_NE(t.PutData("P.C", "new", 3).ss_get(), nullptr);
  // The replaced C must stay under P, and Q with its child must be untouched.
  EXPECT_EQ(Shape(t), "P(C),Q(R)");
  EXPECT_EQ(Value(t, "P.C"), "new");
  EXPECT_EQ(Value(t, "Q.R"), "r");
  EXPECT_TRUE(t.CheckImage());
}

TEST(SqueezeCursor, StampsDifferWithinOneTick) {
  const tULong a = SSqueeze::ss_make(5);
  // ss_make raises the low 32 bits of the stamp it is given by one: 5 becomes 6, then 7.
  const tULong b = SSqueeze::ss_make(a);
  EXPECT_NE(a, b);
  EXPECT_EQ(a & 0xFFFFFFFFu, 6u);
  EXPECT_EQ(b & 0xFFFFFFFFu, 7u);
  // Only the low 32 bits take part in the wrap to 0.
  EXPECT_EQ(SSqueeze::ss_make(0xFFFFFFFFull) & 0xFFFFFFFFu, 0u);  // the counter wraps

  SqueezeT t;
  t.PutData("A", "1", 1);
  SSqueeze c = t.Find("A");
  t.PutData("B", "2", 1);  // a renewal right after: same tick, still stale
  EXPECT_EQ(c.ss_get(), nullptr);
}

TEST(SqueezeCursor, SQNullAndUnboundHolders) {
  EXPECT_EQ(SQNull.ss_get(), nullptr);
  SSqueeze holder;
  holder.ss_next(nullptr);  // nothing bound: nothing happens
  // A holder with no bound word hands out cursors that never resolve.
  EXPECT_EQ(holder.ss_put(&holder).ss_get(), nullptr);
  tULong word = 99;
  holder.ss_next(&word);
  EXPECT_NE(word, 0u);
  EXPECT_EQ(word & 0xFFFFFFFFu, 1u);  // bound words start at 0 and are renewed at once
  int x = 0;
  // The cursor captures the holder's current stamp, so it resolves until that word is renewed.
  SSqueeze c = holder.ss_put(&x);
  EXPECT_EQ(c.ss_get(), &x);
  c.ss_next(&word);  // a cursor never renews
  EXPECT_EQ(c.ss_get(), &x);
  // With a word bound, ss_next(nullptr) renews it, and cursors taken before it no longer match.
  holder.ss_next(nullptr);
  EXPECT_EQ(c.ss_get(), nullptr);
}

TEST(SqueezeCursor, EveryChangeMakesCursorsStale) {
  SqueezeT other;
  other.PutData("Z", "z", 1);
  // The image comes from a separate tree, so LoadImage has real content to replace t's with.
  const std::string image = [&] {
    SqueezeT x;
    x.PutData("TR.AMT", "9", 1);
    return Image(x);
  }();
  struct Case {
    const char* name;
    std::function<void(SqueezeT&)> op;
  };
  const Case cases[] = {
      {"PutData", [](SqueezeT& t) { t.PutData("TR.RFN", "r", 1); }},
      {"PutLong", [](SqueezeT& t) { t.PutLong("TR.TYP", 1); }},
      {"Remove of an existing path", [](SqueezeT& t) { t.Remove("TM"); }},
      {"Clear", [](SqueezeT& t) { t.Clear(); }},
      {"Shrink", [](SqueezeT& t) { t.Shrink(); }},
      {"ResetBuf", [](SqueezeT& t) { t.ResetBuf(64); }},
      {"Load of a tree", [&](SqueezeT& t) { EXPECT_TRUE(t.Load(other)); }},
      {"LoadImage", [&](SqueezeT& t) { EXPECT_TRUE(t.LoadImage(image.data(), image.size())); }},
      {"CopyItem into it",
       [](SqueezeT& t) { EXPECT_EQ(t.CopyItem("TR.AMT", "TR.RAM"), eDTpdata); }},
      {"a Copy into it that grows it",
       [&](SqueezeT& t) {
         SqueezeT big;
         const std::string v(600, 'v');
         big.PutData("BIG", v.data(), v.size());
         // A 600-byte value does not fit t's current block, so the copy must grow it.
         big.Copy(SQNull, "", &t);
       }},
      {"a Copy of it into itself", [](SqueezeT& t) { t.Copy(SQNull, "X", &t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh two-branch tree, so one case's changes cannot hide another's.
    SqueezeT t;
    t.PutData("TR.AMT", "100", 3);
    t.PutData("TM.TID", "1", 1);
    SSqueeze cur = t.Find("TR.AMT");
    ASSERT_NE(cur.ss_get(), nullptr);
    c.op(t);
    EXPECT_EQ(cur.ss_get(), nullptr);
    std::string v = "keep";
    // A stale cursor reads as eDTnull and leaves the output string untouched.
    EXPECT_EQ(t.GetData(cur, &v), eDTnull);
    EXPECT_EQ(v, "keep");
  }
}

TEST(SqueezeCursor, CursorOfAPutResolvesAndReadsOnlyDoNotRenew) {
  SqueezeT t;
  SSqueeze c = t.PutData("TR.AMT", "100", 3);
  EXPECT_NE(c.ss_get(), nullptr);
  SSqueeze l = t.PutLong("TR.TYP", 257);
  EXPECT_NE(l.ss_get(), nullptr);
  // The second put renewed the stamp, so the first put's cursor is already stale.
  EXPECT_EQ(c.ss_get(), nullptr);
  long v = 0;
  std::string s;
  // GetLong, GetData, Find, Copy into another tree and Remove of a missing path only read t, so l
  // must still resolve after all of them.
  t.GetLong(l, v);
  t.GetData(t.Find("TR"), &s);
  t.Find("TR.AMT");
  SqueezeT target;
  t.Copy(SQNull, "", &target);
  t.Remove("NOPE");
  EXPECT_NE(l.ss_get(), nullptr);
  EXPECT_EQ(v, 257);
}

TEST(SqueezeCursor, ForeignCursorIsNoNode) {
  SqueezeT t, u;
  t.PutData("A", "t", 1);
  t.PutData("B", "t", 1);
  u.PutData("A", "u", 1);
  SSqueeze cu = u.Find("A");
  ASSERT_NE(cu.ss_get(), nullptr);
  std::string v;
  // A cursor from u does not resolve in t, even though t has a node at the same path.
  EXPECT_EQ(t.GetData(cu, &v), eDTnull);
  long l = 0;
  EXPECT_EQ(t.GetLong(cu, l), eDTnull);
  // As a start, a foreign cursor is like SQNull: the search starts at t's top.
  EXPECT_EQ(Value(t, "B"), "t");
  EXPECT_NE(t.Find("B", cu).ss_get(), nullptr);
}

TEST(SqueezeCursor, FindFromACursorCoversItsRightSiblings) {
  SqueezeT t;
  t.PutData("A", "1", 1);
  t.PutData("B", "2", 1);
  t.PutData("C", "3", 1);  // list A, C, B
  SSqueeze c = t.Find("C");
  // A search from a cursor covers that node and its right siblings only; A is left of C in the
  // list A, C, B.
  EXPECT_NE(t.Find("B", c).ss_get(), nullptr);
  EXPECT_EQ(t.Find("A", c).ss_get(), nullptr);
}

TEST(SqueezeCopy, WholeTreeUnderAPrefix) {
  SqueezeT src, dst;
  src.PutData("TR.AMT", "100", 3);
  src.PutLong("TR.TYP", 257);
  src.PutData("TM.TID", "T1", 2);
  src.PutData("EF.MSG", "", 0);
  src.Copy(SQNull, "", &dst);
  // Every node, the empty-valued one included, reaches dst.
  EXPECT_EQ(Flatten(dst).size(), Flatten(src).size());
  EXPECT_EQ(Value(dst, "TR.AMT"), "100");
  long v = 0;
  EXPECT_EQ(dst.GetLong(dst.Find("TR.TYP"), v), eDTlong);
  EXPECT_EQ(v, 257);
  EXPECT_EQ(dst.GetData(dst.Find("EF.MSG"), nullptr), eDTpempel);

  SqueezeT pre;
  // The prefix is put in front of every copied path.
  src.Copy(SQNull, "X.Y", &pre);
  EXPECT_EQ(Value(pre, "X.Y.TR.AMT"), "100");
  EXPECT_EQ(Value(pre, "X.Y.TM.TID"), "T1");
}

TEST(SqueezeCopy, FromACursorTakesRightSiblingsToo) {
  SqueezeT src, dst;
  src.PutData("A.X", "1", 1);
  src.PutData("B.X", "2", 1);
  src.PutData("C.X", "3", 1);  // top list A, C, B
  src.Copy(src.Find("C"), "", &dst);
  // A, left of the start node C, is not copied.
  EXPECT_EQ(Shape(dst), "C(X),B(X)");
  SqueezeT sub;
  src.Copy(src.Find("A.X"), "Q", &sub);  // relative paths: the start's list is depth 1
  EXPECT_EQ(Value(sub, "Q.X"), "1");
}

TEST(SqueezeCopy, ExistingBranchesKeepOtherChildrenValuesAreReplaced) {
  SqueezeT src, dst;
  src.PutData("TR.AMT", "100", 3);
  src.PutData("V", "new", 3);
  dst.PutData("TR.RFN", "keep", 4);
  dst.PutData("TR.AMT", "old", 3);
  dst.PutData("V.CHILD", "gone", 4);
  dst.PutData("V", "old", 3);
  dst.PutData("V.CHILD", "gone", 4);
  // Branches that already exist in dst are merged. A copied value replaces the existing node and
  // whatever is under it.
  src.Copy(SQNull, "", &dst);
  EXPECT_EQ(Value(dst, "TR.RFN"), "keep");
  EXPECT_EQ(Value(dst, "TR.AMT"), "100");
  EXPECT_EQ(Value(dst, "V"), "new");
  EXPECT_EQ(dst.Find("V.CHILD").ss_get(), nullptr);  // a copied value replaces the subtree
}

TEST(SqueezeCopy, FailedPutEndsOnlyItsList) {
  // A tag with a dot cannot be a path component: its put fails, and so does the rest of its
  // list; the parent's list goes on.
  Probe src;
  // First slot 1 is A. A's down link 2 leads to the tag "x.", whose right link 3 leads to Y; A's
  // right link 4 leads to B.
  const std::string img = MakeImage(1, {{"A", eDTnode, "", 4, 2},
                                        {"x.", eDTpdata, "1", 3, 0},
                                        {"Y", eDTpdata, "2", 0, 0},
                                        {"B", eDTpdata, "3", 0, 0}});
  ASSERT_TRUE(src.LoadImage(img.data(), img.size()));
  ASSERT_EQ(Shape(src), "A(x.,Y),B");
  SqueezeT dst;
  src.Copy(SQNull, "", &dst);
  // The path A.x. acts like a trailing-dot path: branch x is left behind, the put fails, Y after
  // it is skipped, and B in the parent's list is still copied.
  EXPECT_EQ(Shape(dst), "A(x),B");
  EXPECT_EQ(dst.Find("A.Y").ss_get(), nullptr);
  EXPECT_EQ(Value(dst, "B"), "3");
}

TEST(SqueezeCopy, IntoItselfReadsTheTreeAsBefore) {
  SqueezeT t;
  t.PutData("TR.AMT", "100", 3);
  t.PutData("TM.TID", "T1", 2);
  const auto before = Flatten(t);
  t.Copy(SQNull, "OLD", &t);
  EXPECT_EQ(Value(t, "OLD.TR.AMT"), "100");
  EXPECT_EQ(Value(t, "OLD.TM.TID"), "T1");
  // The copy reads the tree as it was before, so the new OLD branch is not copied into itself.
  EXPECT_EQ(t.Find("OLD.OLD").ss_get(), nullptr);
  EXPECT_EQ(Value(t, "TR.AMT"), "100");
  // Five new nodes: OLD, OLD.TR, OLD.TR.AMT, OLD.TM and OLD.TM.TID.
  EXPECT_EQ(Flatten(t).size(), before.size() + 5);
  EXPECT_TRUE(t.CheckImage());
  // Onto its own paths: nothing changes but the order of re-put values.
  SqueezeT u;
  u.PutData("A.B", "1", 1);
  u.Copy(SQNull, "", &u);
  EXPECT_EQ(Value(u, "A.B"), "1");
  EXPECT_EQ(Flatten(u).size(), 2u);
}

TEST(SqueezeCopy, NoTargetPutsNothing) {
  SqueezeT t;
  t.PutData("A", "1", 1);
  const std::string before = Image(t);
  // A null target makes Copy a no-op, even for the source tree.
  t.Copy(SQNull, "", nullptr);
  EXPECT_EQ(Image(t), before);
}

TEST(SqueezeCopy, CopyItemByCase) {
  Probe src, dst;
  src.PutData("TR.AMT", "100", 3);
  src.PutLong("TR.TYP", 257);
  src.PutData("TR.MSG", "", 0);
  const tULong stamp = dst.Stamp();
  // A branch gives eDTwrong and a missing path gives eDTnone; neither touches dst, whose first
  // slot stays 0.
  EXPECT_EQ(src.CopyItem("TR", "X", &dst), eDTwrong);
  EXPECT_EQ(src.CopyItem("TR.NONE", "X", &dst), eDTnone);
  EXPECT_EQ(dst.prop_GetFirst(), 0u);
  EXPECT_EQ(src.CopyItem("TR.AMT", "X.AMT", &dst), eDTpdata);
  // A successful CopyItem returns the source's type and renews the target's stamp.
  EXPECT_NE(dst.Stamp(), stamp);
  EXPECT_EQ(src.CopyItem("TR.TYP", "X.TYP", &dst), eDTlong);
  EXPECT_EQ(src.CopyItem("TR.MSG", "X.MSG", &dst), eDTpempel);
  // A malformed target path returns eDTnull.
  EXPECT_EQ(src.CopyItem("TR.AMT", "..", &dst), eDTnull);
  EXPECT_EQ(Value(dst, "X.AMT"), "100");
  long v = 0;
  EXPECT_EQ(dst.GetLong(dst.Find("X.TYP"), v), eDTlong);
  EXPECT_EQ(v, 257);
  EXPECT_EQ(dst.GetData(dst.Find("X.MSG"), nullptr), eDTpempel);
  // Within one tree, even onto a path that replaces the source itself.
  EXPECT_EQ(src.CopyItem("TR.AMT", "TR.RAM"), eDTpdata);
  EXPECT_EQ(Value(src, "TR.RAM"), "100");
  // Putting at TR replaces TR together with TR.AMT itself, yet the value arrives, so the source is
  // read before the target is replaced.
  EXPECT_EQ(src.CopyItem("TR.AMT", "TR"), eDTpdata);
  EXPECT_EQ(Value(src, "TR"), "100");
  EXPECT_EQ(src.Find("TR.AMT").ss_get(), nullptr);
  EXPECT_TRUE(src.CheckImage());
}
