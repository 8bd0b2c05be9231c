// The store of a terminal opened whole, as the proxy opens it: the index, the record file and
// the general record found on disk together, then the transactions read, one stored, changed
// and found again, the general record written and everything opened once more.
//
// Checks: the store opens whatever the files hold (what it cannot use it sets aside), and never
// loses a stored transaction doing so: every file it found is still there, under its name or
// set aside, byte for byte. A stored transaction reads back with its card data removed or
// masked, never in clear on the disk; the general record written reads back after the next
// opening; the store writes nothing outside its directory.
//
// Input: byte 0 says which files lie there (1 index, 2 record file, 4 general record), then the
// three files' bytes, each after its length (two bytes, big endian; cut to what is left).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "proxy/store/vmstoreh.h"
#include "units/tree/abis.h"

#include "../scratch_dir.h"

namespace {

const char kName[] = "12345678";
const char kPan[] = "4111111111111111";

const fuzzing::ScratchDir& Dir() {
  static const fuzzing::ScratchDir dir("store");
  return dir;
}

[[noreturn]] void Fail(const char* why) {
  std::fprintf(stderr, "store: %s\n", why);
  std::abort();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes of every regular file in the store's directory.
std::vector<std::string> Contents(const std::string& dir) {
  std::vector<std::string> out;
  Dir().OnlyHolds([&](const std::string& rel) {
    struct stat st;
    if (rel.compare(0, 6, "store/") == 0 && lstat((Dir().Path() + rel).c_str(), &st) == 0 &&
        S_ISREG(st.st_mode))
      out.push_back(ReadFile(dir + rel.substr(6)));
    return true;
  });
  return out;
}

std::string Text(const SqueezeT& t, const char* path) {
  std::string v;
  const tDataType d = t.GetData(t.Find(path), &v);
  return d == eDTpdata || d == eDTpempel ? v : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fuzzing::ScratchDir& scratch = Dir();
  scratch.Empty();
  const std::string dir = scratch.Path() + "store/";
  mkdir(dir.c_str(), 0755);

  // The files as found.
  const char* const ext[] = {".idx", ".dta", ".gnr"};
  std::vector<std::string> found;
  size_t at = 1;
  for (int i = 0; i < 3; ++i) {
    size_t len = at < size ? static_cast<size_t>(data[at]) << 8 : 0;
    len |= at + 1 < size ? data[at + 1] : 0;
    at = at + 2 < size ? at + 2 : size;
    if (len > size - at) len = size - at;
    if ((data[0] >> i) & 1) {
      std::ofstream(dir + kName + ext[i], std::ios::binary)
          .write(reinterpret_cast<const char*>(data + at), static_cast<std::streamsize>(len));
      if (len > 0) found.emplace_back(reinterpret_cast<const char*>(data + at), len);
    }
    at += len;
  }

  VMStoreH st;
  if (!st.Open(dir, kName)) Fail("the store did not open");
  std::vector<std::string> now = Contents(dir);
  for (const std::string& f : found) {
    bool kept = false;
    for (const std::string& c : now) kept = kept || c == f;
    if (!kept) Fail("a file found was lost");
  }
  SqueezeT gnr;
  if (!st.ImportGnr(gnr)) Fail("the general record was not read");

  // What it holds: every record by number, and by the key of the input's last bytes.
  const tPos n = st.GetNStr();
  for (tPos k = 1; k <= n && k <= 64; ++k) {
    tVMIdxField f;
    SqueezeT t;
    st.FindStr(f, t, &k, false);
  }
  tVMIdxField key;
  for (size_t i = 0; i < sizeof key.oHash && i < size; ++i) key.oHash[i] = data[size - 1 - i];
  for (int i = 0; i < 3; ++i) {
    SqueezeT t;
    if (!st.FindStr(key, t, nullptr, i == 0)) break;
  }
  if (!st.GoodStr()) Fail("reading made the store unusable");

  // One more transaction, with card data.
  const std::string dta = dir + kName + ".dta";
  const size_t before = ReadFile(dta).size();
  SqueezeT txn;
  txn.PutLong("TR.TYP", 257);
  txn.PutData("TR.AMT", "000000012345", 12);
  txn.PutData("TR.PEX", "4111111111111111=2512", 21);
  txn.PutData("TR.S.PAN", kPan, 16);
  txn.PutData("TR.S.TR2", "4111111111111111=25121010000012300000", 37);
  tVMIdxField mine = key;
  mine.oHash[0] ^= 0x5A;
  if (!st.AppendStr(mine, txn) || st.GetNStr() != n + 1 || mine.oData.ulNum != static_cast<tStoreHul>(n + 1))
    Fail("a transaction was not stored");
  if (ReadFile(dta).find(kPan, before) != std::string::npos) Fail("card data in clear on the disk");
  mine.oData.ulStatus = 0x4242;
  if (!st.ModifyStr(mine)) Fail("a stored transaction was not changed");
  tVMIdxField back;
  SqueezeT got;
  const tPos last = n + 1;
  if (!st.FindStr(back, got, &last, false) || back.oData.ulStatus != 0x4242 ||
      std::memcmp(back.oHash, mine.oHash, sizeof mine.oHash) != 0)
    Fail("the stored transaction was not found again");
  if (got.Find(abisTRsec).ss_get() != nullptr || Text(got, "TR.AMT") != "000000012345" ||
      Text(got, "TR.PEX").find(kPan) != std::string::npos || Text(got, "TR.PEX").empty())
    Fail("the stored transaction read back wrong");

  // The general record as read goes back through the filter; then one of known counters is
  // written and must be what the next opening finds.
  st.ExportGnr(gnr);
  SqueezeT counters;
  counters.PutLong(abisA7trn, static_cast<long>(size));
  counters.PutData(abisUPdtl, "20260101", 8);
  counters.PutData("TR.PEX", "4111111111111111=2512", 21);
  if (!st.ExportGnr(counters)) Fail("the general record was not written");
  if (ReadFile(dir + kName + ".gnr").find(kPan) != std::string::npos)
    Fail("card data in the general record");
  st.Close();
  VMStoreH again;
  SqueezeT gnr2;
  long trn = -1;
  if (!again.Open(dir, kName) || again.GetNStr() != n + 1 || !again.ImportGnr(gnr2) ||
      gnr2.GetLong(gnr2.Find(abisA7trn), trn) != eDTlong || trn != static_cast<long>(size) ||
      Text(gnr2, abisUPdtl) != "20260101")
    Fail("the store did not open again as it was left");
  again.Close();

  if (!scratch.OnlyHolds([](const std::string& rel) {
        return rel == "store" || (rel.compare(0, 6, "store/") == 0 && rel.find('/', 6) == std::string::npos);
      }))
    Fail("a file outside the store's directory");
  return 0;
}
