// The block is a file format: long fixed sequences of operations must leave exactly the bytes
// they left when the format was settled, free gap included. Each run folds every image it
// passes through (and what each step answered) into one 64-bit FNV-1a sum; the sums below were
// recorded from the first implementation. A change of any byte of any image changes the sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tree_testing.h"
#include "units/tree/squeezet.h"

using namespace tree_testing;

namespace {

class Fnv {
 public:
  void Add(const void* p, size_t n) {
    const unsigned char* pb = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
      h_ ^= pb[i];
      h_ *= 0x100000001B3ull;
    }
  }
  void Add(const std::string& s) {
    AddNum(s.size());
    Add(s.data(), s.size());
  }
  void AddNum(uint64_t v) { Add(&v, sizeof v); }
  uint64_t sum() const { return h_; }

 private:
  uint64_t h_ = 0xCBF29CE484222325ull;
};

class Steps {
 public:
  explicit Steps(unsigned seed) : rng_(seed) {}

  size_t Pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::string Path() {
    static const char* const kTags[] = {"TR", "AMT", "EF", "MSG", "S", "PAN", "A", "B"};
    std::string p;
    const size_t depth = 1 + Pick(3);
    for (size_t i = 0; i < depth; ++i) {
      if (!p.empty()) p += '.';
      p += Pick(40) == 0 ? std::string(1 + Pick(255), 'L') : kTags[Pick(8)];
    }
    return p;
  }
  std::string Value() {
    const size_t len = Pick(15) == 0 ? 300 + Pick(900) : Pick(20);
    std::string v;
    for (size_t i = 0; i < len; ++i) v += static_cast<char>(rng_());
    return v;
  }

  uint64_t Go(int steps) {
    Probe a, b;
    for (int step = 0; step < steps; ++step) {
      Probe& t = Pick(4) == 0 ? b : a;
      Probe& o = &t == &a ? b : a;
      const size_t op = Pick(100);
      fnv_.AddNum(op);
      // Every draw is a statement of its own: the order in which a call's arguments are
      // evaluated differs between compilers.
      if (op < 30) {
        const std::string v = Value();
        const std::string p = Path();
        fnv_.AddNum(t.PutData(p, v.data(), v.size()).ss_get() != nullptr);
      } else if (op < 38) {
        const std::string p = Path();
        const long v = static_cast<long>(rng_());
        fnv_.AddNum(t.PutLong(p, v).ss_get() != nullptr);
      } else if (op < 50) {
        t.Remove(Path());
      } else if (op < 58) {
        const bool fTop = Pick(2) != 0;
        const SSqueeze from = fTop ? SQNull : t.Find(Path());
        const std::string prefix = Pick(2) != 0 ? "" : Path();
        t.Copy(from, prefix, &o);
      } else if (op < 62) {
        const SSqueeze from = t.Find(Path());
        t.Copy(from, Pick(2) != 0 ? "" : "S", &t);
      } else if (op < 70) {
        const std::string from = Path();
        const std::string to = Path();
        Probe* target = Pick(2) != 0 ? &o : nullptr;
        fnv_.AddNum(static_cast<uint64_t>(t.CopyItem(from, to, target)));
      } else if (op < 76) {
        t.Shrink();
      } else if (op < 80) {
        const std::string img = Image(t);
        fnv_.AddNum(o.LoadImage(img.data(), img.size()));
      } else if (op < 83) {
        // Raw links, as a derived tree may make them: beside a node, or under the top level.
        const SqueezeT::ptNode p = t.NodeOfCursor(t.Find(Path()));
        const std::string tag = Pick(2) ? "A" : "B";
        fnv_.AddNum(t.LinkData(p, tag, "v", 1, eDTpdata, Pick(2) == 0) != nullptr);
      } else if (op < 95) {
        std::string v, tag;
        fnv_.AddNum(static_cast<uint64_t>(t.GetData(t.Find(Path()), &v, &tag)));
        fnv_.Add(v);
        fnv_.Add(tag);
      } else if (op < 97) {
        t.Clear();
      } else {
        t.Remove(Path().substr(0, 2));
      }
      fnv_.Add(Image(a));
      fnv_.Add(Image(b));
      fnv_.AddNum(a.prop_GetPlus());
      fnv_.AddNum(b.prop_GetPlus());
      if (a.prop_GetNodsNum() > 150) a.Clear();
      if (b.prop_GetNodsNum() > 100) b.Clear();
    }
    return fnv_.sum();
  }

 private:
  std::mt19937 rng_;
  Fnv fnv_;
};

}  // namespace

TEST(SqueezeImageBytes, LongRunsLeaveTheRecordedBytes) {
  struct Case {
    unsigned seed;
    uint64_t sum;
  };
  const Case cases[] = {
      {1u, 0xEB26B67318545C41ull},
      {7u, 0x5773998791488AB8ull},
      {20240611u, 0x38130FC5A3BEF837ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Steps(c.seed).Go(3000), c.sum) << "seed " << c.seed;
  }
}

// The typical answer of the benchmark, built, shrunk and copied: every image as recorded.
TEST(SqueezeImageBytes, TypicalAnswerImages) {
  static const char* const kPaths[] = {"TM.TID", "TM.MID", "TM.RTP", "EF.WID", "EF.COD", "EF.RCD",
                                       "EF.CTP", "EF.MSG", "EF.ECD", "EF.SLN", "EF.PLN", "EF.FIN",
                                       "EF.REP", "EF.SBR", "EF.DTF", "EF.DTT", "EF.DTD", "EF.LET",
                                       "EF.LED", "EF.RAD", "EF.ITP", "EF.IDT", "EF.MCN", "TR.AMT",
                                       "TR.DTT", "TR.RFN", "TR.ACD", "TR.PEX", "TR.TYP", "TR.CCD"};
  Fnv fnv;
  SqueezeT t;
  int i = 0;
  for (const char* p : kPaths) {
    if (i % 10 == 3) {
      t.PutLong(p, 1000L * i);
    } else {
      const std::string v(static_cast<size_t>(i % 13), static_cast<char>('0' + i % 10));
      t.PutData(p, v.data(), v.size());
    }
    fnv.Add(Image(t));
    ++i;
  }
  SqueezeT c;
  t.Copy(SQNull, "", &c);
  fnv.Add(Image(c));
  SqueezeT d;
  t.Copy(t.Find("EF"), "X.Y", &d);
  fnv.Add(Image(d));
  t.Copy(t.Find("TR"), "", &t);
  fnv.Add(Image(t));
  t.PutData("EF.MSG", "again", 5);
  fnv.Add(Image(t));
  t.Remove("EF.WID");
  fnv.Add(Image(t));
  t.Shrink();
  fnv.Add(Image(t));
  EXPECT_EQ(fnv.sum(), 0x740AFE05262BA71Full) << std::hex << fnv.sum();
}
