// Damaged tree images: whatever bytes a store file holds, loading either refuses them or gives a
// tree that every operation can walk, change and copy without an overrun or an endless loop.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "units/tree/squeezet.h"

namespace {

// Reaches the plain walk along the lists, which never uses the tag index.
class Walkable : public SqueezeT {
 public:
  void* Walked(const std::string& path) {
    if (prop_GetFirst() == 0) return nullptr;
    ptNode first = node_get(prop_GetFirst());
    return SearcherUni(first, path, 1, 0, first, false, false);
  }
};

const char* const kPaths[] = {"TR", "TR.AMT", "TR.S.PAN", "TM.TID", "EF.WID", "A.B.C"};

// The searches through the tag index find what the walk finds.
void CheckSearches(Walkable& t) {
  for (const char* path : kPaths) {
    SqueezeT::Node found = t.FindEx(path, nullptr, false);
    if (found != t.Walked(path)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Through Load(tree), as the store reads a record into a raw block first.
  SqueezeT raw(0, 512);
  char* pb = raw.ResetBuf(size);
  if (pb == nullptr) return 0;
  std::memcpy(pb, data, size);
  Walkable t;
  if (!t.Load(raw)) return 0;

  SqueezeT copy;
  t.Copy(SQNull, "", &copy);
  t.Copy(SQNull, "", nullptr, eTWdbgpr);
  t.Copy(SQNull, "", nullptr, eTWdbgexp);
  for (const char* path : kPaths) {
    std::string v, tag;
    long l = 0;
    t.GetData(t.Find(path), &v, &tag);
    t.GetLong(t.Find(path), l);
  }
  t.CopyItem("TR.AMT", "TR.RAM");
  t.PutData("TR.AMT", "100", 3);
  t.PutLong("TR.TYP", 257);
  t.Remove("TR.S");
  t.Copy(t.Find("TR"), "X", &t);
  CheckSearches(t);
  // Enough puts for the index to be made again from the loaded lists.
  for (size_t i = 0; i < 3 * t.prop_GetNodsNum() && i < 300; ++i) {
    t.PutData(kPaths[i % 6], "v", 1);
    if (i % 16 == 0) CheckSearches(t);
  }
  CheckSearches(t);
  t.Shrink();
  if (!t.CheckImage() || !copy.CheckImage()) std::abort();
  return 0;
}
