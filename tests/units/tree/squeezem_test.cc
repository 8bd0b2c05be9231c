// The memory block: layout, growth, removal with renumbering, Shrink, links, search and walk.
#include "units/tree/squeezem.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tree_testing.h"

using namespace tree_testing;

namespace {

// Node pointers point into the block and may be stale after any call that grows or moves it.
typedef SqueezeT::ptNode ptNode;
// Expected runs of 64-bit words, compared whole against what Words reads from the image.
typedef std::vector<uint64_t> W;

// Links a value node under parent (none: top level); the record is the tree's own format.
ptNode Add(Probe& t, ptNode parent, const std::string& tag, bool fDown = true) {
  return static_cast<ptNode>(t.LinkData(parent, tag, "v", 1, eDTpdata, fDown));
}
// Found by the tree's own search; null when the path is missing.
ptNode NodeByTag(Probe& t, const std::string& path) {
  return static_cast<ptNode>(t.FindEx(path, nullptr, false));
}

// A tree whose lists are in the order written: A(A1(A11),A2),B(B1),C.
void BuildOrdered(Probe& t) {
  ptNode a = Add(t, nullptr, "A");
  ptNode b = Add(t, a, "B", false);
  Add(t, b, "C", false);
  // Looked up again, since the links above may have grown the block and moved the slot that a
  // pointed at.
  a = NodeByTag(t, "A");
  ptNode a1 = Add(t, a, "A1");
  Add(t, a1, "A2", false);
  Add(t, NodeByTag(t, "A.A1"), "A11");
  Add(t, NodeByTag(t, "B"), "B1");
  ASSERT_EQ(Shape(t), "A(A1(A11),A2),B(B1),C");
}

}  // namespace

TEST(SqueezeBlock, NewTreeIsHeaderOnly) {
  // The block is 32 bytes, exactly the header, and the growth step is 512.
  Probe t(32, 512);
  EXPECT_EQ(Words(t, 0, 4), (W{0, 0, 32, 32}));
  EXPECT_EQ(t.prop_GetLen(), 32u);
  EXPECT_EQ(t.GetBusySize(), 32u);
  EXPECT_TRUE(t.CheckImage());
}

TEST(SqueezeBlock, BlockBelowHeaderSizeLeavesTreeWithoutBlock) {
  // 31 bytes is under the header size, so the tree gets no block at all.
  Probe t(31, 512);
  // A non-null value, so the test sees GetBuf write nullptr.
  char* pb = reinterpret_cast<char*>(1);
  EXPECT_EQ(t.GetBuf(&pb), 0u);
  EXPECT_EQ(pb, nullptr);
  // Nothing may touch the missing block.
  EXPECT_EQ(t.PutData("A", "x", 1).ss_get(), nullptr);
  EXPECT_EQ(t.Find("A").ss_get(), nullptr);
  t.Remove("A");
  t.Shrink();
  t.Clear();
  Probe other;
  t.Copy(SQNull, "", &other);
  other.Copy(SQNull, "", &t);
  EXPECT_EQ(t.CopyItem("A", "B"), eDTnone);
  EXPECT_FALSE(t.CheckImage());
  EXPECT_FALSE(t.Save(::testing::TempDir() + "/none.img"));
}

TEST(SqueezeBlock, ResetBufGivesClearedBlockOrNone) {
  Probe t;
  t.PutData("A", "x", 1);
  EXPECT_NE(t.ResetBuf(64), nullptr);
  EXPECT_EQ(Words(t, 0, 4), (W{0, 0, 32, 64}));
  // Every byte after the header is filled with 0xBA.
  EXPECT_EQ(Image(t).substr(32), std::string(32, '\xBA'));
  // Below the header size no block is given and the old one is gone, but the growth step of 512
  // stays.
  EXPECT_EQ(t.ResetBuf(31), nullptr);
  EXPECT_EQ(t.GetBuf(nullptr), 0u);
  EXPECT_EQ(t.prop_GetPlus(), 512u);
}

TEST(SqueezeBlock, ClearKeepsLengthAndFills) {
  Probe t;
  t.PutData("TR.AMT", "100", 3);
  const size_t len = t.prop_GetLen();
  t.Clear();
  EXPECT_EQ(t.prop_GetLen(), len);
  // After Clear the words match a fresh block of the same length.
  EXPECT_EQ(Words(t, 0, 4), (W{0, 0, 32, len}));
  EXPECT_EQ(Image(t).substr(32), std::string(len - 32, '\xBA'));
}

TEST(SqueezeBlock, FirstRecordGrowsByStep) {
  Probe t(32, 512);
  // A 32-byte slot plus 4 record bytes does not fit, so the block grows by the step: 32 + 512 =
  // 544. The record ends at the block's end, at 544 - 4 = 540, and the header's third word rises
  // from 32 to 64 for the new slot.
  ptNode n = t.node_putdata("abcd", 4, true);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(t.prop_GetLen(), 544u);
  EXPECT_EQ(Words(t, 0, 4), (W{0, 0, 64, 540}));
  EXPECT_EQ(Words(t, 32, 4), (W{0, 0, 4, 540}));
  EXPECT_EQ(Image(t).substr(540), "abcd");
}

TEST(SqueezeBlock, RecordLongerThanStepRaisesStepForGood) {
  Probe t(32, 512);
  const std::string big(1000, 'x');
  // The 1000-byte record exceeds the step of 512, so each growth is 1000 bytes: 32 + 2000 = 2032,
  // and the step stays at 1000.
  ASSERT_NE(t.node_putdata(big.data(), big.size(), true), nullptr);
  // Two growths (one for the slot's room, one for the record), each by the record's length.
  EXPECT_EQ(t.prop_GetLen(), 32u + 2 * 1000u);
  EXPECT_EQ(t.prop_GetPlus(), 1000u);
  // Fill the gap exactly, then one more record grows by the raised step.
  const size_t room = t.prop_GetFree() - 32;
  const std::string fill(room, 'y');
  ASSERT_NE(t.node_putdata(fill.data(), fill.size(), true), nullptr);
  EXPECT_EQ(t.prop_GetFree(), 0u);
  ASSERT_NE(t.node_putdata("z", 1, true), nullptr);
  // One more growth by the raised step covers both slot and record: 2032 + 1000 = 3032.
  EXPECT_EQ(t.prop_GetLen(), 3032u);
  EXPECT_EQ(Words(t, 0, 1), (W{0}));
}

TEST(SqueezeBlock, StoreWithoutGrowthLeavesOneEmptySlot) {
  // With a step of 0 the block never grows. Header and one slot fill all 64 bytes, so the 40-byte
  // record finds no room and the slot stays zeroed and counted as empty.
  Probe t(64, 0);
  const std::string rec(40, 'r');
  EXPECT_EQ(t.node_putdata(rec.data(), rec.size(), true), nullptr);
  EXPECT_EQ(t.prop_GetEmpty(), 1u);
  EXPECT_EQ(t.prop_GetNodsNum(), 2u);
  EXPECT_EQ(Words(t, 32, 4), (W{0, 0, 0, 0}));
  EXPECT_TRUE(t.CheckImage());
  t.Shrink();  // purges the slot; growth step 0 keeps the length
  EXPECT_EQ(t.prop_GetEmpty(), 0u);
  EXPECT_EQ(t.prop_GetNodsNum(), 1u);
  EXPECT_EQ(t.prop_GetLen(), 64u);
}

TEST(SqueezeBlock, NoReallocFlagNeverGrows) {
  Probe t(32, 512);
  // false forbids growth, so even a 1-byte record fails in a full block.
  EXPECT_EQ(t.node_putdata("a", 1, false), nullptr);
  EXPECT_EQ(t.prop_GetLen(), 32u);
}

TEST(SqueezeLinks, TopLevelOrderIsFirstThenNewestFirst) {
  Probe t;
  Add(t, nullptr, "A");
  Add(t, nullptr, "B");
  Add(t, nullptr, "C");
  // Each new top-level node goes right after the first: A, then A,B, then A,C,B.
  EXPECT_EQ(Shape(t), "A,C,B");
  Add(t, t.node_get(0), "D");  // slot 0 is the top level too
  EXPECT_EQ(Shape(t), "A,D,C,B");
}

TEST(SqueezeLinks, WithoutDownGoesRightAfterTheNode) {
  Probe t;
  BuildOrdered(t);
  Add(t, NodeByTag(t, "A.A2"), "A3", false);
  EXPECT_EQ(Shape(t), "A(A1(A11),A2,A3),B(B1),C");
}

TEST(SqueezeLinks, LinkFailsWhenFirstNamesNoSlot) {
  Probe t;
  Add(t, nullptr, "A");
  char* pb = nullptr;
  t.GetBuf(&pb);
  // The header word at byte 8 is the first top-level slot; 99 names no slot.
  PutWordAt(pb, 8, 99);  // First beyond the table
  ptNode n = t.node_putdata("\x01\x01X", 3, true);
  EXPECT_FALSE(t.LinkNode(nullptr, n, true));
}

TEST(SqueezeLinks, UnlinkFromEachKindOfPredecessor) {
  struct Case {
    const char* name;
    const char* target;
    const char* before;  // "" : the target itself; "#" : the header
    bool detached;
    const char* shape;
  };
  // Unlinking from the target itself or from the header works only for the first top-level node. A
  // before that neither precedes nor is the parent of the target detaches nothing and leaves the
  // shape as it was.
  const Case cases[] = {
      {"first top-level node from itself", "A", "", true, "B(B1),C"},
      {"later top-level node from itself", "B", "", false, "A(A1(A11),A2),B(B1),C"},
      {"first top-level node from the header", "A", "#", true, "B(B1),C"},
      {"later node from the header", "B", "#", false, "A(A1(A11),A2),B(B1),C"},
      {"from the previous sibling", "C", "B", true, "A(A1(A11),A2),B(B1)"},
      {"first child from its parent", "A.A1", "A", true, "A(A2),B(B1),C"},
      {"later child from its parent", "A.A2", "A", true, "A(A1(A11)),B(B1),C"},
      {"from a node that does not precede it", "C", "A.A1", false, "A(A1(A11),A2),B(B1),C"},
      {"from a childless non-neighbour", "A.A2", "C", false, "A(A1(A11),A2),B(B1),C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe t;
    BuildOrdered(t);
    ptNode target = NodeByTag(t, c.target);
    ptNode before = std::string(c.before).empty()  ? target
                    : std::string(c.before) == "#" ? t.node_get(0)
                                                   : NodeByTag(t, c.before);
    ptNode r = t.Unlink(target, before);
    EXPECT_EQ(r != nullptr, c.detached);
    if (r != nullptr) {
      // A detached node keeps no right link.
      EXPECT_EQ(r->iRight, 0u);
    }
    EXPECT_EQ(Shape(t), c.shape);
  }
}

TEST(SqueezeLinks, DeletingFirstChildPromotesItsSibling) {
  Probe t;
  BuildOrdered(t);
  ptNode a = NodeByTag(t, "A");
  ptNode a1 = NodeByTag(t, "A.A1");
  ASSERT_EQ(t.Unlink(a1, a), a1);
  t.node_deleteall(a1);
  EXPECT_EQ(Shape(t), "A(A2),B(B1),C");
  // Eight slots before; A1 and its child A11 are gone.
  EXPECT_EQ(t.prop_GetNodsNum(), 6u);  // header + A, A2, B, B1, C
  EXPECT_TRUE(t.CheckImage());
}

TEST(SqueezeLinks, RemovingLowSlotsRenumbersEveryLink) {
  Probe t;
  BuildOrdered(t);
  // A is slot 1; its subtree holds A1, A2, A11. Removing it shifts every other slot down.
  const uint64_t nodsBefore = t.prop_GetNodsNum();
  ptNode a = NodeByTag(t, "A");
  ASSERT_EQ(t.prop_GetNodNum(a), 1u);
  ASSERT_EQ(t.Unlink(a, a), a);
  t.node_deleteall(a);
  EXPECT_EQ(t.prop_GetNodsNum(), nodsBefore - 4);
  EXPECT_EQ(Shape(t), "B(B1),C");
  EXPECT_EQ(Value(t, "B.B1"), "v");
  EXPECT_TRUE(t.CheckImage());
  // The freed table bytes and the freed data bytes are filled again.
  const std::string img = Image(t);
  const size_t nodsLen = t.prop_GetNodsLen();
  // The 4 * 32 bytes just past the new table end held the removed slots.
  EXPECT_EQ(img.substr(nodsLen, 4 * 32), std::string(4 * 32, '\xBA'));
}

TEST(SqueezeLinks, RemoveSlotEntirelyClosesDataHole) {
  Probe t;
  ptNode a = Add(t, nullptr, "A");
  Add(t, a, "B", false);
  // Remove A's record and slot: the records below move up and keep their contents.
  ptNode first = t.node_get(1);
  ASSERT_EQ(t.Unlink(first, first), first);
  // Only A's slot and record go; A has no children, since B is its sibling.
  t.mem_squeeze(first, false);
  EXPECT_EQ(t.prop_GetNodsNum(), 2u);
  EXPECT_EQ(Shape(t), "B");
  // B's 4-byte record is the only record left, and it ends at the block's end.
  EXPECT_EQ(t.prop_GetDataLst(), t.prop_GetLen() - 4);
  EXPECT_TRUE(t.CheckImage());
}

TEST(SqueezeBlock, ShrinkLeavesTableAndRecordsOnly) {
  Probe t;
  BuildOrdered(t);
  const auto before = Flatten(t);
  size_t records = 0;
  for (size_t n = 1; n < t.prop_GetNodsNum(); ++n) records += t.node_get(n)->nDataLen;
  t.Shrink();
  // No spare room is left: one 32-byte slot per node, header included, plus every record.
  EXPECT_EQ(t.prop_GetLen(), 32 * t.prop_GetNodsNum() + records);
  EXPECT_EQ(t.prop_GetDataLst(), t.prop_GetNodsLen());
  EXPECT_EQ(t.GetBusySize(), t.prop_GetLen());
  EXPECT_EQ(Flatten(t), before);
  EXPECT_TRUE(t.CheckImage());
  // A shrunk tree grows again on the next put.
  t.PutData("D", "dd", 2);
  EXPECT_EQ(Value(t, "D"), "dd");
  EXPECT_TRUE(t.CheckImage());
}

TEST(SqueezeBlock, MemSqueezeWithoutNodeShrinks) {
  Probe t;
  t.PutData("A", "1", 1);
  // With no node given, mem_squeeze shrinks the whole block.
  t.mem_squeeze(nullptr, false);
  EXPECT_EQ(t.prop_GetFree(), 0u);
}

TEST(SqueezePaths, DepthAndComponents) {
  struct Case {
    const char* path;
    size_t deep;
  };
  // A leading dot, a doubled dot or dots alone give depth 0, while a trailing dot counts an empty
  // last component: "TR." has depth 2.
  const Case deeps[] = {{"", 0},        {"TR", 1},  {"TR.AMT", 2}, {"TR.S.PAN", 3}, {".TR", 0},
                        {"TR..AMT", 0}, {"TR.", 2}, {"..", 0},     {".", 0}};
  for (const Case& c : deeps) EXPECT_EQ(SqueezeT::PathDeep(c.path), c.deep) << c.path;

  struct Part {
    const char* path;
    size_t n;
    bool slice;
    const char* result;
    bool last;
  };
  // With slice the nth component alone is taken, without it the rest of the path from the nth on.
  // An n of 0 or one past the last gives "" with last false.
  const Part parts[] = {
      {"TR.S.PAN", 1, true, "TR", false},
      {"TR.S.PAN", 2, true, "S", false},
      {"TR.S.PAN", 3, true, "PAN", true},
      {"TR.S.PAN", 4, true, "", false},
      {"TR.S.PAN", 2, false, "S.PAN", false},
      {"TR.", 2, true, "", true},
      {"TR", 0, true, "", false},
  };
  for (const Part& p : parts) {
    // Preset to the opposite of the expected flag, so the check proves PathParser wrote it.
    bool last = !p.last;
    std::string res = "junk";
    EXPECT_EQ(SqueezeT::PathParser(p.path, p.n, p.slice, last, res), std::string(p.result).size());
    EXPECT_EQ(res, p.result) << p.path << " " << p.n;
    EXPECT_EQ(last, p.last) << p.path << " " << p.n;
  }
}

TEST(SqueezeSearch, FirstMatchDepthFirstAndStartListOnly) {
  Probe t;
  BuildOrdered(t);
  // From the first top-level node the search is depth-first, so the A11 under A.A1 is found.
  EXPECT_EQ(NodeByTag(t, "A.A1.A11"), t.Searcher(t.node_get(1), "A.A1.A11", false));
  // From B, only B and the nodes to its right are searched.
  ptNode b = NodeByTag(t, "B");
  EXPECT_EQ(t.Searcher(b, "A", false), nullptr);
  EXPECT_EQ(t.Searcher(b, "C", false), NodeByTag(t, "C"));
  EXPECT_EQ(t.Searcher(b, "B.B1", false), NodeByTag(t, "B.B1"));
  EXPECT_EQ(t.Searcher(b, "B.X", false), nullptr);
  EXPECT_EQ(t.Searcher(nullptr, "A", false), nullptr);
}

TEST(SqueezeSearch, UnlinkingTheStartNodeOnlyAtTheTop) {
  Probe t;
  BuildOrdered(t);
  ptNode b = NodeByTag(t, "B");
  // The unlink is done only when the start is the first top-level node; from B nothing is found
  // and nothing changes.
  EXPECT_EQ(t.Searcher(b, "B", true), nullptr);
  EXPECT_EQ(Shape(t), "A(A1(A11),A2),B(B1),C");
  ptNode a = t.node_get(t.prop_GetFirst());
  EXPECT_EQ(t.Searcher(a, "A", true), a);
  EXPECT_EQ(Shape(t), "B(B1),C");
}

TEST(SqueezeSearch, WalkerStepCodes) {
  Probe t;
  BuildOrdered(t);
  ptNode a = NodeByTag(t, "A");
  // Matching A at depth 1 of a 2-deep path means go down into A's children next.
  EXPECT_EQ(t.Walker(a, "A.A1", 1, 2, a), eWCnextwidth);
  EXPECT_EQ(t.Walker(a, "A", 1, 1, a), eWCfind);
  EXPECT_EQ(t.Walker(a, "B", 1, 1, a), eWCnextright);
  EXPECT_EQ(t.Walker(a, "A.", 2, 2, a), eWCerror);  // an empty component cannot be compared
}

namespace {

// A tree whose walk step follows a script (tag -> code) and records every visit.
class ScriptedWalk : public Probe {
 public:
  std::map<std::string, tWalkerCode> script;
  std::vector<std::string> visits;  // "tag@depth<before"
  // Each visit is recorded as tag, depth and predecessor tag. An unscripted tag goes on as
  // eWCnextwidth, into the children and then right.
  tWalkerCode Thinker(ptNode n, size_type depth, ptNode before) override {
    std::string tag, btag;
    GetDataEx(n, nullptr, &tag);
    GetDataEx(before, nullptr, &btag);
    visits.push_back(tag + "@" + std::to_string(depth) + "<" + btag);
    auto it = script.find(tag);
    return it == script.end() ? eWCnextwidth : it->second;
  }
  // An empty path, starting at depth 1 with the start node as its own predecessor.
  ptNode Walk(ptNode from) { return SearcherUni(from, "", 1, 0, from, false, false); }
};

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

}  // namespace

TEST(SqueezeWalk, CodesSteerTheWalk) {
  struct Case {
    const char* name;
    std::map<std::string, tWalkerCode> script;
    const char* visits;
    const char* found;
  };
  // The predecessor is the previous sibling, or the parent for a first child. A stop ends the rest
  // of its list and skips the children of its node. An error does the same, so an error on B
  // leaves C unvisited. A find ends the whole walk with that node as the result, and eWCnone ends
  // it after the first visit.
  const Case cases[] = {
      {"pre-order with predecessors", {}, "A@1<A A1@2<A A11@3<A1 A2@2<A1 B@1<A B1@2<B C@1<B", ""},
      {"first says right, second says width: no children entered",
       {{"A", eWCnextright}, {"B", eWCnextwidth}},
       "A@1<A B@1<A C@1<B",
       ""},
      {"a stop ends its list, the walk goes on in the parent's",
       {{"A1", eWCstop}},
       "A@1<A A1@2<A B@1<A B1@2<B C@1<B",
       ""},
      {"a later stop ends the list after its node",
       {{"A2", eWCstop}},
       "A@1<A A1@2<A A11@3<A1 A2@2<A1 B@1<A B1@2<B C@1<B",
       ""},
      {"an error ends only its list",
       {{"A11", eWCerror}, {"B", eWCerror}},
       "A@1<A A1@2<A A11@3<A1 A2@2<A1 B@1<A",
       ""},
      {"down only: the first node and its subtree",
       {{"A", eWCnextdown}},
       "A@1<A A1@2<A A11@3<A1 A2@2<A1",
       ""},
      {"a find below ends every list above", {{"A11", eWCfind}}, "A@1<A A1@2<A A11@3<A1", "A11"},
      {"a find on a later sibling is the result",
       {{"B", eWCfind}},
       "A@1<A A1@2<A A11@3<A1 A2@2<A1 B@1<A",
       "B"},
      {"all bits still ends",
       {{"A", eWCfull},
        {"A1", eWCfull},
        {"A11", eWCfull},
        {"A2", eWCfull},
        {"B", eWCfull},
        {"B1", eWCfull},
        {"C", eWCfull}},
       "A@1<A A1@2<A A11@3<A1 A2@2<A1 B@1<A B1@2<B C@1<B",
       ""},
      {"nothing", {{"A", eWCnone}}, "A@1<A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedWalk t;
    BuildOrdered(t);
    t.script = c.script;
    ptNode found = t.Walk(t.node_get(t.prop_GetFirst()));
    EXPECT_EQ(Joined(t.visits), c.visits);
    std::string tag;
    if (found != nullptr) t.GetDataEx(found, nullptr, &tag);
    EXPECT_EQ(tag, c.found);
  }
}

TEST(SqueezeWalk, StartingInsideAListNeverGoesUp) {
  ScriptedWalk t;
  BuildOrdered(t);
  // The walk covers A2 and the nodes to its right only, never its parent's list, and its depth
  // counts from 1 again.
  t.Walk(NodeByTag(t, "A.A2"));
  EXPECT_EQ(Joined(t.visits), "A2@1<A2");
}

TEST(SqueezeWalk, DeepChainNeedsNoDeepStack) {
  // A chain far deeper than any real tree: put, search, walk and delete stay iterative.
  ScriptedWalk t;
  std::string path = "N";
  // 3001 components in all.
  for (int i = 0; i < 3000; ++i) path += ".N";
  ASSERT_NE(t.PutData(path, "x", 1).ss_get(), nullptr);
  EXPECT_EQ(Value(t, path), "x");
  t.Walk(t.node_get(t.prop_GetFirst()));
  // One visit per node of the chain.
  EXPECT_EQ(t.visits.size(), 3001u);
  t.Remove("N");
  // Removing the top node took the whole chain with it, leaving only the header slot.
  EXPECT_EQ(t.prop_GetFirst(), 0u);
  EXPECT_EQ(t.prop_GetNodsNum(), 1u);
  EXPECT_TRUE(t.CheckImage());
}
