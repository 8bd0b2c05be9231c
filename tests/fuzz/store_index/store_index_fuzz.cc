// The index file as found on disk: opened, searched, read, rewritten, extended and cut back.
// An index that opens is sound, and stays sound (trailer, length, records read back and
// reopened) after every write.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "proxy/store/fhasheap.h"
#include "proxy/store/vmidxfield.h"

#include "../scratch_dir.h"

namespace {

const std::string& IndexPath() {
  static const fuzzing::ScratchDir dir("idx");
  static const std::string path = dir.Path() + "fuzz.idx";
  return path;
}

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "store index: %s\n", why);
  std::abort();
}

long long SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool Same(const tVMIdxField& a, const tVMIdxField& b) {
  uint8_t pa[tVMIdxField::kBytes], pb[tVMIdxField::kBytes];
  a.Pack(pa);
  b.Pack(pb);
  return std::memcmp(pa, pb, sizeof pa) == 0;
}

// The file is sound and holds n records, the last of them rec (when n > 0).
void Sound(fhasheap<tVMIdxField>& h, const std::string& path, long long n, const tVMIdxField* rec) {
  if (!h.Check()) Fail("the trailer does not match the records");
  if (h.GetFieldsN() != n) Fail("wrong number of records");
  if (SizeOf(path) != (n == 0 ? 0 : n * static_cast<long long>(tVMIdxField::kBytes) + 2))
    Fail("wrong file length");
  tVMIdxField back;
  if (rec != nullptr && (h.Read(back, n) != n || !Same(back, *rec))) Fail("a record read back differs");
  fhasheap<tVMIdxField> again;
  if (!again.Open(path.c_str()) || again.GetFieldsN() != n) Fail("the file does not open again");
  if (rec != nullptr && (!again.Peek(back, n) || !Same(back, *rec))) Fail("a record reopened differs");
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
    const long long n = h.GetFieldsN();
    Sound(h, path, n, nullptr);
    uint8_t key[tVMIdxField::kKeyBytes] = {};
    for (size_t i = 0; i < sizeof key && i < size; ++i) key[i] = data[i];
    for (int k = 0; k < 3 && h.Find(key, sizeof key, k == 0 ? 5 : 4) > 0; ++k) {
    }
    tVMIdxField rec;
    for (fhasheap<tVMIdxField>::tPos k = 1; k <= h.GetFieldsN() && k <= 64; ++k) h.Read(rec, k);
    h.Read(rec, 0);
    // A record of the input's own bytes, changed a little: the check sum follows every write.
    for (size_t i = 0; i < sizeof rec.oHash; ++i) rec.oHash[i] ^= static_cast<uint8_t>(size + i);
    rec.oData.ulStatus += size;
    if (n > 0) {
      const long long at = 1 + static_cast<long long>(size) % n;
      if (h.ReWrite(rec, at) != at) Fail("a rewrite failed");
      tVMIdxField back;
      if (!h.Peek(back, at) || !Same(back, rec)) Fail("a rewritten record differs");
      Sound(h, path, n, nullptr);
    }
    if (h.Append(rec) != n + 1) Fail("an append failed");
    Sound(h, path, n + 1, &rec);
    if (!h.DropLast()) Fail("dropping the last record failed");
    Sound(h, path, n, nullptr);
  }
  h.Close();
  unlink(path.c_str());
  return 0;
}
