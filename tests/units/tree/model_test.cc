// A long random sequence of puts, removes and copies, run against a plain model of the tree
// (nested lists in link order), checking the block's invariants and the whole contents after
// every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tree_testing.h"
#include "units/tree/squeezet.h"

using namespace tree_testing;

namespace {

typedef std::vector<std::string> Path;

// One node of the model: type holds the tree's eDT code for the node, and for a long the value
// holds the long's raw bytes in memory order, so it compares with what the tree gives back as
// bytes.
struct MNode {
  std::string tag;
  int type;
  std::string value;
  std::vector<MNode> kids;
};
typedef std::vector<MNode> MList;

// The model: what the tree must hold, in the order its lists must read.
class Model {
 public:
  // The top-level list; an empty list stands for a tree with no nodes.
  MList top;

  // The first node with the tag, as the tree's search finds the first match; end() when there is
  // none.
  static std::vector<MNode>::iterator FindIn(MList& l, const std::string& tag) {
    return std::find_if(l.begin(), l.end(), [&](const MNode& n) { return n.tag == tag; });
  }
  // A new node goes right after the first node of its list.
  static MNode& Insert(MList& l, MNode n) {
    const size_t pos = l.empty() ? 0 : 1;
    l.insert(l.begin() + static_cast<long>(pos), std::move(n));
    return l[pos];
  }

  // Components before the last reuse the first node of that tag, even a value node, and create
  // missing ones as branches. The last component erases any node of that tag, with its subtree,
  // and inserts the new node at position 1, so a replaced value moves and loses its children.
  void Put(const Path& p, int type, const std::string& value) {
    MList* list = &top;
    for (size_t d = 0; d < p.size(); ++d) {
      auto it = FindIn(*list, p[d]);
      if (d + 1 < p.size()) {
        list = it != list->end() ? &it->kids : &Insert(*list, MNode{p[d], eDTnode, "", {}}).kids;
        continue;
      }
      if (it != list->end()) list->erase(it);
      // An empty value is kept as eDTpempel unless the node is a branch: a put of "" as eDTpdata
      // is read back as eDTpempel.
      const int stored = !value.empty() ? type : (type == eDTnode ? eDTnode : eDTpempel);
      Insert(*list, MNode{p[d], stored, value, {}});
    }
  }

  // The list holding the node of p and its index there; none when missing.
  MList* Locate(const Path& p, size_t* idx) {
    MList* list = &top;
    for (size_t d = 0; d < p.size(); ++d) {
      auto it = FindIn(*list, p[d]);
      if (it == list->end()) return nullptr;
      if (d + 1 == p.size()) {
        *idx = static_cast<size_t>(it - list->begin());
        return list;
      }
      list = &it->kids;
    }
    return nullptr;
  }
  // The pointer goes stale when the model's lists change.
  MNode* Find(const Path& p) {
    size_t i = 0;
    MList* l = Locate(p, &i);
    return l != nullptr ? &(*l)[i] : nullptr;
  }
  // Removes the first match with its subtree; a missing path changes nothing.
  void Remove(const Path& p) {
    size_t i = 0;
    if (MList* l = Locate(p, &i)) l->erase(l->begin() + static_cast<long>(i));
  }

  // Copy of the list `src` from index `from` into `dst` under `prefix`, node by node in walk
  // order: values are put, branches only when missing.
  static void CopyList(const MList& src, size_t from, const Path& prefix, Model& dst) {
    for (size_t i = from; i < src.size(); ++i) {
      const MNode& n = src[i];
      Path p = prefix;
      p.push_back(n.tag);
      // A branch whose path already exists, even as a value, is not put again, and its children
      // are then put below that existing node.
      if (n.type != eDTnode || dst.Find(p) == nullptr) dst.Put(p, n.type, n.value);
      CopyList(n.kids, 0, p, dst);
    }
  }

  // Pre-order, each node followed by its subtree.
  void Flat(const MList& l, size_t depth, std::vector<Flat>& out) const {
    for (const MNode& n : l) {
      out.push_back(tree_testing::Flat{depth, n.tag, n.type, n.value});
      Flat(n.kids, depth + 1, out);
    }
  }
  // Top-level nodes have depth 1.
  std::vector<tree_testing::Flat> Flatten() const {
    std::vector<tree_testing::Flat> out;
    Flat(top, 1, out);
    return out;
  }
  size_t Count() const { return Flatten().size(); }
  // Every path of the model, for picking existing nodes.
  void Paths(const MList& l, Path& at, std::vector<Path>& out) const {
    for (const MNode& n : l) {
      at.push_back(n.tag);
      out.push_back(at);
      Paths(n.kids, at, out);
      at.pop_back();
    }
  }
};

// {"TR","AMT"} gives "TR.AMT"; an empty path gives "", which names the top.
std::string Join(const Path& p) {
  std::string s;
  for (const auto& c : p) s += (s.empty() ? "" : ".") + c;
  return s;
}

class Fixture {
 public:
  // All randomness comes from this one engine, so a seed replays the same sequence of steps.
  explicit Fixture(unsigned seed) : rng(seed) {}
  std::mt19937 rng;

  size_t Pick(size_t n) { return static_cast<size_t>(rng() % n); }
  Path RandomPath(size_t maxDepth = 3) {
    static const char* const kTags[] = {"A", "B", "C", "D", "TR", "AMT"};
    Path p;
    const size_t depth = 1 + Pick(maxDepth);
    for (size_t i = 0; i < depth; ++i) p.push_back(kTags[Pick(6)]);
    // One path in 50 ends in a tag of 1 to 255 'L's.
    if (Pick(50) == 0) p.back() = std::string(1 + Pick(255), 'L');  // long tags up to the limit
    return p;
  }
  std::string RandomValue() {
    // One value in 20 is 400 to 799 bytes, the rest 0 to 23; bytes are arbitrary, zeros included.
    const size_t len = Pick(20) == 0 ? 400 + Pick(400) : Pick(24);
    std::string v;
    for (size_t i = 0; i < len; ++i) v += static_cast<char>(rng());
    return v;
  }
  Path ExistingPath(const Model& m) {
    std::vector<Path> all;
    Path at;
    m.Paths(m.top, at, all);
    // An empty model has no paths, so a random one is used.
    return all.empty() ? RandomPath() : all[Pick(all.size())];
  }
};

size_t RecordBytes(const SqueezeT& t) {
  size_t n = 0;
  // Slot 0 is the header and has no record, so the sum starts at slot 1.
  for (size_t i = 1; i < t.prop_GetNodsNum(); ++i) n += t.node_get(i)->nDataLen;
  return n;
}

void CheckTree(const SqueezeT& t, const Model& m, const std::string& what) {
  ASSERT_TRUE(t.CheckImage()) << what;
  // No step may leave an empty slot behind.
  ASSERT_EQ(t.prop_GetEmpty(), 0u) << what;
  ASSERT_EQ(t.GetBusySize(), t.prop_GetNodsLen() + RecordBytes(t)) << what;
  // Records must be packed from the data start right up to the block's end.
  ASSERT_EQ(t.prop_GetDataLst() + RecordBytes(t), t.prop_GetLen()) << what;
  const auto got = Flatten(t);
  const auto want = m.Flatten();
  // Sizes first, so the index loop below stays in range.
  ASSERT_EQ(got.size(), want.size()) << what << "\n" << Shape(t);
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i] == want[i])
        << what << " at node " << i << ": " << got[i].tag << " vs " << want[i].tag << "\n"
        << Shape(t);
  }
}

// Each step draws a band of 100: PutData 35, PutLong 10, Remove 15, three kinds of copy 8, 6 and
// 5, CopyItem 7, Shrink 5, image round trip 4, lookup 2, clearing side 3. The tree and its model
// change together, then both trees are checked whole.
void RunModel(unsigned seed, int steps) {
  Fixture f(seed);
  SqueezeT main, side;
  Model mm, ms;
  for (int step = 0; step < steps; ++step) {
    const size_t op = f.Pick(100);
    std::string what = "step " + std::to_string(step) + " ";
    if (op < 35) {
      const Path p = f.RandomPath();
      const std::string v = f.RandomValue();
      what += "PutData " + Join(p);
      SSqueeze c = main.PutData(Join(p), v.data(), v.size());
      mm.Put(p, eDTpdata, v);
      ASSERT_EQ(Value(main, Join(p)), v) << what;
      ASSERT_NE(c.ss_get(), nullptr) << what;
    } else if (op < 45) {
      const Path p = f.RandomPath();
      // A 32-bit draw shifted down, so negative longs occur too.
      const long v = static_cast<long>(f.rng()) - 1000000;
      what += "PutLong " + Join(p);
      main.PutLong(Join(p), v);
      std::string bytes(sizeof v, '\0');
      std::memcpy(&bytes[0], &v, sizeof v);
      mm.Put(p, eDTlong, bytes);
    } else if (op < 60) {
      // Half the removals hit an existing node; the rest are mostly misses.
      const Path p = f.Pick(2) ? f.ExistingPath(mm) : f.RandomPath();
      what += "Remove " + Join(p);
      main.Remove(Join(p));
      mm.Remove(p);
    } else if (op < 68) {
      // Side tree into main, whole, under a random prefix.
      const Path p = f.RandomPath();
      const std::string v = f.RandomValue();
      side.PutData(Join(p), v.data(), v.size());
      ms.Put(p, eDTpdata, v);
      Path prefix;
      for (size_t n = f.Pick(3); n > 0; --n) prefix.push_back(f.Pick(2) ? "X" : "A");
      what += "Copy side into main under " + Join(prefix);
      side.Copy(SQNull, Join(prefix), &main);
      Model::CopyList(ms.top, 0, prefix, mm);
    } else if (op < 74) {
      // From a node of main (with its right siblings) into side.
      const Path from = f.ExistingPath(mm);
      const Path prefix = f.Pick(2) ? Path{} : Path{"Q"};
      what += "Copy main from " + Join(from) + " into side";
      size_t idx = 0;
      MList* list = mm.Locate(from, &idx);
      main.Copy(main.Find(Join(from)), Join(prefix), &side);
      if (list != nullptr) {
        Model::CopyList(*list, idx, prefix, ms);
      } else {
        Model::CopyList(mm.top, 0, prefix, ms);  // not found: from the top
      }
    } else if (op < 79) {
      const Path prefix = f.Pick(3) ? Path{"S"} : Path{};
      what += "Copy main into itself under " + Join(prefix);
      main.Copy(SQNull, Join(prefix), &main);
      // The copy reads the model as it was before the copy, so nodes it adds are not copied a
      // second time.
      const Model snapshot = mm;
      Model::CopyList(snapshot.top, 0, prefix, mm);
    } else if (op < 86) {
      const Path from = f.Pick(3) ? f.ExistingPath(mm) : f.RandomPath();
      const Path to = f.RandomPath();
      const bool self = f.Pick(2) == 0;
      what += "CopyItem " + Join(from) + " -> " + Join(to) + (self ? " (self)" : "");
      MNode* n = mm.Find(from);
      // A null target copies within main.
      const tDataType r = main.CopyItem(Join(from), Join(to), self ? nullptr : &side);
      if (n == nullptr) {
        ASSERT_EQ(r, eDTnone) << what;
      } else if (n->type == eDTnode) {
        ASSERT_EQ(r, eDTwrong) << what;
      } else {
        ASSERT_EQ(r, n->type) << what;
        // Copied out first, since a put into mm may erase or move the node that n points at.
        const MNode copy = *n;
        (self ? mm : ms).Put(to, copy.type, copy.value);
      }
    } else if (op < 91) {
      what += "Shrink";
      main.Shrink();
    } else if (op < 95) {
      what += "image round trip";
      const std::string img = Image(main);
      SqueezeT back;
      ASSERT_TRUE(back.LoadImage(img.data(), img.size())) << what;
      // Loading back must leave contents and invariants unchanged, which CheckTree then checks.
      ASSERT_TRUE(main.Load(back)) << what;
    } else if (op < 97) {
      what += "Find agrees";
      const Path p = f.RandomPath();
      MNode* n = mm.Find(p);
      std::string v;
      const tDataType r = main.GetData(main.Find(Join(p)), &v);
      ASSERT_EQ(r, n != nullptr ? n->type : eDTnull) << what;
      if (n != nullptr) {
        ASSERT_EQ(v, n->value) << what;
      }
    } else {
      what += "Clear side";
      side.Clear();
      ms.top.clear();
    }
    CheckTree(main, mm, what + " (main)");
    CheckTree(side, ms, what + " (side)");
    // A failed ASSERT only returns from CheckTree, so the run stops here.
    if (::testing::Test::HasFatalFailure()) return;
    // Keep the trees at the size of real messages, so that every kind of step keeps hitting
    // collisions.
    if (mm.Count() > 120) {
      // Removing by tag takes the first match, which is the model's front node, so both drop the
      // same subtree.
      main.Remove(mm.top.front().tag);
      mm.top.erase(mm.top.begin());
    }
    if (ms.Count() > 80) {
      side.Clear();
      ms.top.clear();
    }
  }
}

}  // namespace

TEST(SqueezeModel, RandomSequencesMatchTheModel) {
  // Each seed runs 2500 steps; the test stops at the first seed that fails.
  for (unsigned seed : {1u, 2u, 3u, 20240611u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RunModel(seed, 2500);
    if (HasFatalFailure()) return;
  }
}
