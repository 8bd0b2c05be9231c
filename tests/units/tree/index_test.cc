// What the tree keeps beside its block must never change an answer: the tag index behind the
// searches from the top, the room reserved behind the block, and the target nodes a copy
// remembers per depth. Each is checked against the plain walk, a fresh tree, or the put of
// every path spelt out.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tree_testing.h"
#include "units/tree/squeezet.h"

using namespace tree_testing;

namespace {

typedef SqueezeT::ptNode ptNode;

// The search along the lists, comparing through the virtual CompareTag: never the index.
ptNode Walked(Probe& t, const std::string& path) {
  if (t.prop_GetFirst() == 0) return nullptr;
  ptNode first = t.node_get(t.prop_GetFirst());
  return t.SearcherUni(first, path, 1, 0, first, false, false);
}

std::vector<std::string> SomePaths() {
  std::vector<std::string> out;
  static const char* const kTags[] = {"A", "B", "TR", "AMT", "S", "X.Y"};
  for (const char* a : kTags) {
    out.push_back(a);
    for (const char* b : kTags) {
      out.push_back(std::string(a) + "." + b);
      for (const char* c : {"A", "PAN"}) out.push_back(std::string(a) + "." + b + "." + c);
    }
  }
  out.push_back("A.");
  out.push_back("TR..AMT");
  return out;
}

// Find, FindEx and the walk agree on every path, and so do later puts.
void ExpectSearchesAgree(Probe& t, const std::string& what) {
  for (const std::string& p : SomePaths()) {
    const ptNode walked = Walked(t, p);
    ASSERT_EQ(t.NodeOfCursor(t.Find(p)), walked) << what << ": Find " << p;
    ASSERT_EQ(t.FindEx(p, nullptr, false), walked) << what << ": FindEx " << p;
  }
}

// A tree of a message's size with values, branches and a long list.
void Fill(Probe& t, unsigned seed) {
  std::mt19937 rng(seed);
  static const char* const kTags[] = {"A", "B", "TR", "AMT", "S", "PAN", "C", "D"};
  for (int i = 0; i < 60; ++i) {
    std::string p = kTags[rng() % 8];
    if (rng() % 3 != 0) p += std::string(".") + kTags[rng() % 8];
    if (rng() % 4 == 0) p += std::string(".") + kTags[rng() % 8];
    const std::string v(rng() % 12, static_cast<char>('a' + i % 26));
    t.PutData(p, v.data(), v.size());
  }
}

}  // namespace

TEST(SqueezeIndex, SearchesAgreeWithTheWalkAfterEveryKindOfChange) {
  Probe t;
  Fill(t, 1);
  ExpectSearchesAgree(t, "puts");
  t.PutData("TR.AMT", "2", 1);  // a replacement: the index is set aside
  ExpectSearchesAgree(t, "replacement");
  for (int i = 0; i < 20; ++i) t.PutData("C.D", "x", 1);  // walks pay for a new index
  ExpectSearchesAgree(t, "after the walks");
  t.Remove("TR");
  ExpectSearchesAgree(t, "removal");
  t.Shrink();
  ExpectSearchesAgree(t, "shrink");
  const std::string img = Image(t);
  Probe u;
  ASSERT_TRUE(u.LoadImage(img.data(), img.size()));
  ExpectSearchesAgree(u, "loaded image");
  u.PutData("A.B", "1", 1);
  ExpectSearchesAgree(u, "put into a loaded image");
  t.Copy(SQNull, "S", &t);
  ExpectSearchesAgree(t, "copy into itself");
  t.Clear();
  ExpectSearchesAgree(t, "clear");
  Fill(t, 2);
  ExpectSearchesAgree(t, "puts after clear");
}

TEST(SqueezeIndex, RepeatedTagsFromRawLinksAndImagesAreFoundFirstAsTheWalkFindsThem) {
  Probe t;
  t.PutData("A.B", "1", 1);
  t.PutData("C", "2", 1);
  // A second "A" beside the first, with a child "Q": only a raw link makes such a tree.
  ptNode a = t.NodeOfCursor(t.Find("A"));
  ptNode a2 = static_cast<ptNode>(t.LinkData(a, "A", "x", 1, eDTpdata, false));
  ASSERT_NE(a2, nullptr);
  ASSERT_NE(t.LinkData(a2, "Q", "q", 1, eDTpdata, true), nullptr);
  EXPECT_EQ(Shape(t), "A(B),A(Q),C");
  ExpectSearchesAgree(t, "raw links");
  EXPECT_EQ(Value(t, "A.Q"), "q");  // the depth-first search goes on to the second "A"
  // A put goes down the first "A" only and replaces nothing in the second.
  t.PutData("A.Q", "new", 3);
  EXPECT_EQ(Shape(t), "A(B,Q),A(Q),C");
  ExpectSearchesAgree(t, "put after raw links");
  for (int i = 0; i < 40; ++i) t.PutData("C", "c", 1);  // the index stays set aside
  ExpectSearchesAgree(t, "many puts");

  // A repeated tag linked under a known parent goes right after the first node of its list:
  // ahead of the older one, which is then no longer the first match.
  Probe k;
  k.PutData("X", "x", 1);
  k.PutData("C", "c", 1);
  k.PutData("X.B", "b", 1);
  ASSERT_NE(k.LinkData(nullptr, "C", "c2", 2, eDTpdata, true), nullptr);
  ASSERT_NE(k.LinkData(k.NodeOfCursor(k.Find("X")), "B", "b2", 2, eDTpdata, true), nullptr);
  EXPECT_EQ(Shape(k), "X(B,B),C,C");
  EXPECT_EQ(Value(k, "C"), "c2");
  EXPECT_EQ(Value(k, "X.B"), "b");
  ExpectSearchesAgree(k, "repeated tags under a known parent");

  // The same from an image.
  const std::string img = MakeImage(
      1, {{"A", eDTnode, "", 2, 0}, {"A", eDTnode, "", 0, 3}, {"B", eDTpdata, "b", 0, 0}});
  Probe u;
  ASSERT_TRUE(u.LoadImage(img.data(), img.size()));
  for (int i = 0; i < 10; ++i) u.PutData("Z", "z", 1);
  ExpectSearchesAgree(u, "image with a repeated tag");
  EXPECT_EQ(Value(u, "A.B"), "b");
}

TEST(SqueezeIndex, WritesThroughGetBufSetTheIndexAside) {
  Probe t;
  t.PutData("A", "1", 1);
  t.PutData("B", "2", 1);
  ASSERT_NE(t.Find("B").ss_get(), nullptr);
  // Rename "B" to "Z" in place, as a caller holding the block may.
  char* pb = nullptr;
  t.GetBuf(&pb);
  const ptNode b = t.NodeOfCursor(t.Find("B"));
  pb[b->nDataOfs + 2] = 'Z';
  EXPECT_EQ(t.Find("B").ss_get(), nullptr);
  EXPECT_NE(t.Find("Z").ss_get(), nullptr);
  ExpectSearchesAgree(t, "renamed");
}

TEST(SqueezeIndex, LongPathsAndDeepTrees) {
  Probe t;
  std::string p;
  for (int i = 0; i < 40; ++i)
    p += (i == 0 ? "" : ".") + std::string(1, static_cast<char>('a' + i % 26));
  ASSERT_NE(t.PutData(p, "deep", 4).ss_get(), nullptr);
  EXPECT_EQ(Value(t, p), "deep");
  EXPECT_EQ(t.NodeOfCursor(t.Find(p)), Walked(t, p));
  SqueezeT c;
  t.Copy(SQNull, "X.Y", &c);
  EXPECT_EQ(Value(c, "X.Y." + p), "deep");
  t.Remove(p.substr(0, 9));
  EXPECT_EQ(t.Find(p).ss_get(), nullptr);
  EXPECT_TRUE(t.CheckImage());
}

TEST(SqueezeRoom, GrowthInsideTheRoomLeavesTheBytesOfAFreshTree) {
  // The same puts on a fresh tree and on one whose block took over a larger room (an image
  // loaded into a tree that held more before): every image on the way is the same.
  Probe fresh;
  Probe reused;
  for (int i = 0; i < 200; ++i) reused.PutData("BIG" + std::to_string(i), "0123456789", 10);
  const std::string empty = Image(fresh);
  ASSERT_TRUE(reused.LoadImage(empty.data(), empty.size()));
  std::mt19937 rng(5);
  for (int i = 0; i < 120; ++i) {
    const std::string path = "T" + std::to_string(rng() % 7) + ".F" + std::to_string(rng() % 30);
    const std::string v(rng() % 40 == 0 ? 700 : rng() % 20, static_cast<char>('a' + i % 26));
    fresh.PutData(path, v.data(), v.size());
    reused.PutData(path, v.data(), v.size());
    if (i % 17 == 0) {
      fresh.Remove("T3");
      reused.Remove("T3");
    }
    if (i % 29 == 0) {
      fresh.Shrink();
      reused.Shrink();
    }
    ASSERT_EQ(Image(reused), Image(fresh)) << "step " << i;
    ASSERT_EQ(reused.prop_GetPlus(), fresh.prop_GetPlus());
  }
}

#if defined(__SANITIZE_ADDRESS__)
#define TREE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TREE_TEST_ASAN 1
#endif
#endif

TEST(SqueezeRoom, AnOverrunBehindTheBlockIsStillReported) {
#ifndef TREE_TEST_ASAN
  GTEST_SKIP() << "only AddressSanitizer sees the room";
#else
  // The room behind the block is allocated but no part of it: a write there is an overrun, as
  // it was when blocks were allocated to their exact length.
  Probe t;
  t.PutData("A", "1", 1);
  char* pb = nullptr;
  const size_t n = t.GetBuf(&pb);
  ASSERT_EQ(n % 8, 0u);
  pb[n - 1] = pb[n - 1];  // the last byte is the block's
  EXPECT_DEATH(pb[n] = 1, "");
#endif
}

TEST(SqueezeRoom, ARecordFromTheBlockItselfSurvivesGrowth) {
  Probe t;
  t.PutData("A", "0123456789", 10);
  const ptNode a = t.NodeOfCursor(t.Find("A"));
  char* pb = nullptr;
  t.GetBuf(&pb);
  const std::string record(pb + a->nDataOfs, a->nDataLen);
  // The record's bytes are taken from the block while the store grows it.
  for (int i = 0; i < 40; ++i) {
    t.GetBuf(&pb);
    const ptNode p = t.node_get(1);
    ptNode n = t.node_putdata(pb + p->nDataOfs, p->nDataLen, true);
    ASSERT_NE(n, nullptr);
    t.GetBuf(&pb);
    ASSERT_EQ(std::string(pb + n->nDataOfs, n->nDataLen), record) << i;
    ASSERT_TRUE(t.LinkNode(nullptr, n, true));
  }
  // A value taken from the block, put again under a new tag.
  t.GetBuf(&pb);
  const ptNode p = t.NodeOfCursor(t.Find("A"));
  ASSERT_NE(t.LinkData(nullptr, "V", pb + p->nDataOfs + 3, 10, eDTpdata, true), nullptr);
  EXPECT_EQ(Value(t, "V"), "0123456789");
}

namespace {

// The puts a copy makes, spelt out path by path in walk order: branches only when missing,
// values replaced; a failed put ends its list.
// after(tag) runs after each node's put.
void CopyByPaths(const SqueezeT& src, const std::string& prefix, SqueezeT& dst,
                 const std::function<void(const std::string&)>& after = nullptr) {
  struct At {
    uint64_t n;
    std::vector<std::string> path;
  };
  std::vector<At> todo;
  if (src.prop_GetFirst() != 0) todo.push_back(At{src.prop_GetFirst(), {}});
  while (!todo.empty()) {
    At a = todo.back();
    todo.pop_back();
    const tNode* p = src.node_get(a.n);
    std::string v, tag;
    const tDataType type = src.GetDataEx(const_cast<tNode*>(p), &v, &tag);
    std::vector<std::string> path = a.path;
    path.push_back(tag);
    std::string full = prefix;
    for (const std::string& c : path) full += (full.empty() ? "" : ".") + c;
    bool ok = true;
    if (type != eDTnode || dst.FindEx(full, nullptr, false) == nullptr)
      ok = dst.PutDataEx(full, v.data(), v.size(), type) != nullptr;
    if (after) after(tag);
    if (!ok) continue;
    if (p->iRight != 0) todo.push_back(At{p->iRight, a.path});
    if (p->iDown != 0) todo.push_back(At{p->iDown, path});
  }
}

// A tree that removes a node of the target in the middle of a copy, as a derived tree's
// copy step may: every target node the copy remembered is then stale.
class Meddler : public Probe {
 public:
  std::string removeAt;    // the tag whose copy is followed by the removal
  std::string removePath;  // what is removed from the target
 protected:
  tWalkerCode ThinkerCopy(ptNode poNode, size_type nCDeep, ptNode poBefore) override {
    const tWalkerCode w = Probe::ThinkerCopy(poNode, nCDeep, poBefore);
    std::string tag;
    GetDataEx(poNode, nullptr, &tag);
    if (tag == removeAt) oTD.poToST->Remove(removePath);
    return w;
  }
};

// A filtered copy as the program tree makes one: a node whose tag is not listed is not copied,
// and the walk still goes into its children. With Spelt set the copy step is the put of the
// whole path from the tags of the walk, as it was first written; otherwise the tree's own.
class Filtered : public Probe {
 public:
  std::string filter = "[A7][TRN][CHN][TR][CHQ][UP][NUM][DTL]";
  bool spelt = false;
  // Skipped nodes still name their level of the path, so what is copied below them keeps its
  // own branch (the store's general record filters this way).
  bool own_branch = false;

 protected:
  tWalkerCode Thinker(ptNode poNode, size_type nCDeep, ptNode poBefore) override {
    return oTD.oTW == 10 ? ThinkerCopy(poNode, nCDeep, poBefore)
                         : Probe::Thinker(poNode, nCDeep, poBefore);
  }
  tWalkerCode ThinkerCopy(ptNode poNode, size_type nCDeep, ptNode poBefore) override {
    std::string tag;
    if (GetDataEx(poNode, nullptr, &tag) < 0) return eWCerror;
    if (filter.find("[" + tag + "]") == std::string::npos) {
      if (own_branch) {
        if (oTD.voData.size() < nCDeep) oTD.voData.resize(nCDeep);
        oTD.voData[nCDeep - 1] = tag;
      }
      return eWCnextwidth;
    }
    if (!spelt) return Probe::ThinkerCopy(poNode, nCDeep, poBefore);
    if (oTD.voData.size() < nCDeep) oTD.voData.resize(nCDeep);
    std::string v;
    const tDataType type = GetDataEx(poNode, &v, nullptr);
    oTD.voData[nCDeep - 1] = tag;
    std::string path = oTD.oToPath;
    for (size_t i = 0; i < nCDeep; ++i) path += (path.empty() ? "" : ".") + oTD.voData[i];
    if (type != eDTnode || oTD.poToST->FindEx(path, nullptr, false) == nullptr) {
      if (oTD.poToST->PutDataEx(path, v.data(), v.size(), type) == nullptr) return eWCerror;
    }
    return eWCnextwidth;
  }
};

}  // namespace

TEST(SqueezeCopyTargets, AFilteredCopyThatSkipsNodesPutsWhatTheSpeltPathsPut) {
  Filtered fast;
  Filtered spelt;
  spelt.spelt = true;
  for (Filtered* t : {&fast, &spelt}) {
    // Listed tags under unlisted ones land under the last listed node of the depth above (or
    // at the top when there was none), as the tags of the walk spell it.
    for (const char* p : {"TM.TR.X", "UP.DTL", "TM.TID", "TR.DTT", "A7.TRN", "A7.CHN", "Q.NUM",
                          "TR.CHQ", "TR.Q.UP", "K.L.DTL", "UP.NUM.TR"}) {
      t->PutData(p, "v", 1);
    }
  }
  ASSERT_EQ(Image(fast), Image(spelt));
  const struct {
    const char* prefix;
    const char* shape;
  } cases[] = {
      // "TR.Q.UP" goes to "TR.CHN.UP": the depth of "Q" still spells "CHN" from "A7.CHN".
      {"", "UP(DTL,NUM(TR)),A7(TRN,CHN),NUM,TR(DTL,CHQ,CHN(UP))"},
      {"G", "UP(DTL),G(A7(TRN,CHN),UP(DTL,NUM(TR)),TR(CHN(UP),CHQ))"},
  };
  for (const auto& c : cases) {
    SqueezeT got;
    SqueezeT want;
    for (SqueezeT* t : {&got, &want}) t->PutData("UP.DTL", "old", 3);
    fast.Copy(SQNull, c.prefix, &got, 10);
    spelt.Copy(SQNull, c.prefix, &want, 10);
    EXPECT_EQ(Shape(want), c.shape);
    EXPECT_EQ(Image(got), Image(want)) << c.prefix;
  }
}

TEST(SqueezeCopyTargets, RandomCopiesPutWhatTheSpeltPathsPut) {
  static const char* const kTags[] = {"A7", "TR", "UP", "NUM", "Q", "K", "X.Y", "DTL"};
  static const char* const kPrefixes[] = {"", "G", "G.H", "TR", "UP.NUM"};
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Filtered fast;
    Filtered spelt;
    spelt.spelt = true;
    std::string filter;
    for (const char* t : kTags) {
      if (rng() % 3 != 0) filter += "[" + std::string(t) + "]";
    }
    SqueezeT got;
    SqueezeT want;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 40); i < n; ++i) {
      std::string p = kTags[rng() % 8];
      for (int d = static_cast<int>(rng() % 3); d > 0; --d)
        p += std::string(".") + kTags[rng() % 8];
      const std::string v(rng() % 4, 'v');
      const bool toTarget = rng() % 4 == 0;
      for (SqueezeT* t :
           toTarget ? std::vector<SqueezeT*>{&got, &want} : std::vector<SqueezeT*>{&fast, &spelt}) {
        t->PutData(p, v.data(), v.size());
      }
    }
    fast.filter = spelt.filter = filter;
    const char* prefix = kPrefixes[rng() % 5];
    const int mode = rng() % 2 == 0 ? 10 : 0;
    fast.Copy(SQNull, prefix, &got, mode);
    spelt.Copy(SQNull, prefix, &want, mode);
    ASSERT_EQ(Image(got), Image(want)) << filter << " under " << prefix << " mode " << mode;
  }
}

TEST(SqueezeCopyTargets, CopyEqualsThePutOfEveryPath) {
  struct Case {
    const char* name;
    const char* prefix;
    std::vector<std::pair<const char*, const char*>> target;  // puts made in the target first
  };
  const Case cases[] = {
      {"into an empty tree", "", {}},
      {"under a prefix", "X.Y", {}},
      {"over existing values and branches", "", {{"TR.AMT", "old"}, {"TR.Q", "q"}, {"EF", "v"}}},
      {"under a prefix that exists", "X", {{"X.TR.RFN", "r"}, {"X.Z", "z"}}},
      {"under a prefix with an empty component", "X.", {}},
  };
  Probe src;
  Fill(src, 3);
  src.PutData("EF.MSG", "m", 1);
  src.PutData("EF.WID", "", 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SqueezeT got;
    SqueezeT want;
    for (const auto& kv : c.target) {
      got.PutData(kv.first, kv.second, std::strlen(kv.second));
      want.PutData(kv.first, kv.second, std::strlen(kv.second));
    }
    src.Copy(SQNull, c.prefix, &got);
    CopyByPaths(src, c.prefix, want);
    EXPECT_EQ(Image(got), Image(want));
  }
}

TEST(SqueezeCopyTargets, TagsWithDotsAndRepeatedTagsInTheSource) {
  // A foreign image: two top-level nodes tagged "A" (the second, a value, replaces the copy of
  // the first with its subtree) and a tag with a dot in it.
  const std::string img = MakeImage(1, {{"A", eDTnode, "", 2, 3},
                                        {"A", eDTpdata, "2", 5, 4},
                                        {"D", eDTpdata, "d", 0, 0},
                                        {"B.C", eDTpdata, "bc", 0, 0},
                                        {"E", eDTnode, "", 0, 6},
                                        {"F", eDTpdata, "f", 0, 0}});
  Probe src;
  ASSERT_TRUE(src.LoadImage(img.data(), img.size()));
  SqueezeT got;
  SqueezeT want;
  src.Copy(SQNull, "", &got);
  CopyByPaths(src, "", want);
  EXPECT_EQ(Image(got), Image(want));
  EXPECT_EQ(Shape(got), "A(B(C)),E(F)");
  EXPECT_EQ(Value(got, "A"), "2");
  EXPECT_EQ(Value(got, "A.B.C"), "bc");
}

TEST(SqueezeCopyTargets, ARemovalInTheMiddleOfACopyIsSeen) {
  // After "R" is copied the target loses its lowest slots: every slot number the copy has
  // remembered now names another node, and once the puts have made the index again those
  // numbers are in range.
  Meddler src;
  for (const char* p : {"P.Q.R", "P.Q.S1", "P.Q.S2", "P.Q.S3", "P.Q.S4", "P.Q.S5", "P.Q.S6"})
    src.PutData(p, "s", 1);
  src.PutData("P.T", "t", 1);
  src.PutData("U.V", "v", 1);
  src.removeAt = "R";
  src.removePath = "K";
  SqueezeT got;
  SqueezeT want;
  for (SqueezeT* t : {&got, &want}) t->PutData("K.L.M", "k", 1);
  src.Copy(SQNull, "", &got);
  CopyByPaths(src, "", want, [&](const std::string& tag) {
    if (tag == "R") want.Remove("K");
  });
  EXPECT_EQ(Shape(got), "P(Q(R,S1,S2,S3,S4,S5,S6),T),U(V)");
  EXPECT_EQ(Image(got), Image(want));
  EXPECT_TRUE(got.CheckImage());
}

// A skipped node between two copied ones at the same depth: the remembered target of the
// first must not take the children of the skipped one.
TEST(SqueezeCopyTargets, AChildOfASkippedBranchIsNotFiledUnderTheBranchBeforeIt) {
  Filtered fast;
  Filtered spelt;
  spelt.spelt = true;
  for (Filtered* t : {&fast, &spelt}) {
    t->own_branch = true;
    t->PutData("A7.TRN", "1", 1);
    t->PutData("TM.NUM", "2", 1);
    t->PutData("UP.DTL", "3", 1);
    t->PutData("K.L.DTL", "4", 1);
  }
  SqueezeT got;
  SqueezeT want;
  fast.Copy(SQNull, "", &got, 10);
  spelt.Copy(SQNull, "", &want, 10);
  EXPECT_EQ(Image(got), Image(want));
  std::string v;
  EXPECT_EQ(got.GetData(got.Find("TM.NUM", SQNull), &v, nullptr), eDTpdata);
  EXPECT_EQ(v, "2");
  EXPECT_EQ(got.Find("A7.NUM", SQNull).ss_get(), nullptr);
  EXPECT_NE(got.Find("K.L.DTL", SQNull).ss_get(), nullptr);
}
