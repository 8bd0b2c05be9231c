// Helpers shared by the field tree tests: reading the block as words and flattening a tree into
// a comparable list.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "units/tree/squeezet.h"

namespace tree_testing {

// A tree that lets tests reach the protected block operations.
class Probe : public SqueezeT {
 public:
  using SqueezeT::LinkData;
  using SqueezeT::LinkNode;
  using SqueezeT::mem_freeempty;
  using SqueezeT::mem_squeeze;
  using SqueezeT::node_deleteall;
  using SqueezeT::node_putdata;
  using SqueezeT::SearcherUni;
  using SqueezeT::SqueezeT;
  using SqueezeT::Unlink;
  using SqueezeT::Walker;
  ptNode NodeOfCursor(const SSqueeze& c) const { return NodeOf(c); }
  tULong Stamp() const { return oSSulGlobal; }
};

inline uint64_t WordAt(const char* pb, size_t ofs) {
  uint64_t v;
  std::memcpy(&v, pb + ofs, sizeof v);
  return v;
}
inline void PutWordAt(char* pb, size_t ofs, uint64_t v) { std::memcpy(pb + ofs, &v, sizeof v); }

inline std::vector<uint64_t> Words(SqueezeT& t, size_t from, size_t n) {
  char* pb = nullptr;
  t.GetBuf(&pb);
  std::vector<uint64_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(WordAt(pb, from + 8 * i));
  return v;
}

inline std::string Image(SqueezeT& t) {
  char* pb = nullptr;
  const size_t n = t.GetBuf(&pb);
  return std::string(pb, n);
}

struct Flat {
  size_t depth;
  std::string tag;
  int type;
  std::string value;
  bool operator==(const Flat& o) const {
    return depth == o.depth && tag == o.tag && type == o.type && value == o.value;
  }
};

// Pre-order list of every node: depth, tag, type, value. Bounded by the slot count, so a broken
// link structure cannot loop.
inline std::vector<Flat> Flatten(const SqueezeT& t) {
  std::vector<Flat> out;
  struct At {
    uint64_t n;
    size_t depth;
  };
  std::vector<At> todo;
  if (t.prop_GetFirst() != 0) todo.push_back(At{t.prop_GetFirst(), 1});
  size_t budget = t.prop_GetNodsNum() + 1;
  while (!todo.empty() && budget-- > 0) {
    const At a = todo.back();
    todo.pop_back();
    const tNode* p = t.node_get(a.n);
    if (p == nullptr) break;
    Flat f{a.depth, "", 0, ""};
    f.type = t.GetDataEx(const_cast<tNode*>(p), &f.value, &f.tag);
    out.push_back(f);
    if (p->iRight != 0) todo.push_back(At{p->iRight, a.depth});
    if (p->iDown != 0) todo.push_back(At{p->iDown, a.depth + 1});
  }
  return out;
}

// "A,B(C,D)" style rendering of the structure: tags only, in list order.
inline std::string Shape(const SqueezeT& t) {
  std::string s;
  size_t prev = 0;
  for (const Flat& f : Flatten(t)) {
    if (prev != 0) {
      if (f.depth > prev) {
        s += "(";
      } else {
        for (size_t d = prev; d > f.depth; --d) s += ")";
        s += ",";
      }
    }
    s += f.tag;
    prev = f.depth;
  }
  for (size_t d = prev; d > 1; --d) s += ")";
  return s;
}

inline std::string Value(const SqueezeT& t, const std::string& path) {
  std::string v;
  t.GetData(t.Find(path), &v);
  return v;
}

// One slot of a hand-made image.
struct SlotSpec {
  std::string tag;
  int type;
  std::string value;
  uint64_t right;
  uint64_t down;
};

// A block image: header, the slots in order, a free gap of `gap` bytes, then the records with
// slot 1's highest (as puts lay them out).
inline std::string MakeImage(uint64_t first, const std::vector<SlotSpec>& slots, size_t gap = 0) {
  const size_t nodsLen = 32 * (slots.size() + 1);
  std::vector<std::string> recs;
  size_t data = 0;
  for (const SlotSpec& s : slots) {
    std::string r;
    r += static_cast<char>(s.type);
    r += static_cast<char>(s.tag.size());
    r += s.tag + s.value;
    data += r.size();
    recs.push_back(r);
  }
  std::string img(nodsLen + gap + data, '\xBA');
  PutWordAt(&img[0], 0, 0);
  PutWordAt(&img[0], 8, first);
  PutWordAt(&img[0], 16, nodsLen);
  PutWordAt(&img[0], 24, nodsLen + gap);
  size_t at = img.size();
  for (size_t i = 0; i < slots.size(); ++i) {
    at -= recs[i].size();
    img.replace(at, recs[i].size(), recs[i]);
    const size_t s = 32 * (i + 1);
    PutWordAt(&img[0], s, slots[i].right);
    PutWordAt(&img[0], s + 8, slots[i].down);
    PutWordAt(&img[0], s + 16, recs[i].size());
    PutWordAt(&img[0], s + 24, at);
  }
  return img;
}

}  // namespace tree_testing
