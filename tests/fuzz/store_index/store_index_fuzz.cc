// The index file as found on disk: opened, searched, read and extended.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "proxy/store/fhasheap.h"
#include "proxy/store/vmidxfield.h"

namespace {

// One directory per process, removed at exit.
struct FuzzDir {
  FuzzDir() {
    char tmpl[] = "/tmp/kiv_fuzz_idx_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) oDir = tmpl;
  }
  ~FuzzDir() {
    if (oDir.empty()) return;
    unlink(IndexPath().c_str());
    rmdir(oDir.c_str());
  }
  std::string IndexPath() const {
    return (oDir.empty() ? std::string("/tmp") : oDir) + "/fuzz.idx";
  }
  std::string oDir;
};

const std::string& IndexPath() {
  static FuzzDir dir;
  static const std::string path = dir.IndexPath();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = IndexPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);

  fhasheap<tVMIdxField> h;
  if (h.Open(path.c_str())) {
    uint8_t key[tVMIdxField::kKeyBytes] = {};
    for (size_t i = 0; i < sizeof key && i < size; ++i) key[i] = data[i];
    for (int n = 0; n < 3 && h.Find(key, sizeof key, n == 0 ? 5 : 4) > 0; ++n) {
    }
    tVMIdxField rec;
    for (fhasheap<tVMIdxField>::tPos n = 1; n <= h.GetFieldsN() && n <= 64; ++n) h.Read(rec, n);
    h.Read(rec, 0);
    if (h.GetFieldsN() > 0) h.ReWrite(rec, 1);
    h.Append(rec);
    h.Check();
    h.DropLast();
  }
  h.Close();
  unlink(path.c_str());
  return 0;
}
