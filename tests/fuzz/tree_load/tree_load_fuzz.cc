// Damaged tree images: whatever bytes a store file holds, loading either refuses them or gives a
// tree that every operation can walk, change and copy without an overrun or an endless loop.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "units/tree/squeezet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Through Load(tree), as the store reads a record into a raw block first.
  SqueezeT raw(0, 512);
  char* pb = raw.ResetBuf(size);
  if (pb == nullptr) return 0;
  std::memcpy(pb, data, size);
  SqueezeT t;
  if (!t.Load(raw)) return 0;

  SqueezeT copy;
  t.Copy(SQNull, "", &copy);
  t.Copy(SQNull, "", nullptr, eTWdbgpr);
  t.Copy(SQNull, "", nullptr, eTWdbgexp);
  for (const char* path : {"TR", "TR.AMT", "TR.S.PAN", "TM.TID", "EF.WID", "A.B.C"}) {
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
  t.Shrink();
  if (!t.CheckImage() || !copy.CheckImage()) std::abort();
  return 0;
}
