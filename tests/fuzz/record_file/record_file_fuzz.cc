// Feeds arbitrary bytes to the record file reader and the CRC-trailed file check as the
// contents of a file on disk; any crash, overrun or hang is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "units/crypto/record_file.h"

#include "../scratch_dir.h"

namespace {

// The file every input is written to, in the process's scratch directory.
const std::string& ScratchPath() {
  static const fuzzing::ScratchDir dir("record");
  static const std::string path = dir.Path() + "records";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = ScratchPath();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  // The version word is taken from the file itself, so that inputs get past that check.
  const unsigned short ver =
      size >= 4 ? static_cast<unsigned short>(data[size - 4] << 8 | data[size - 3]) : 0xBABE;
  const unsigned short count = logCheck(path.c_str(), ver, flatcrc16);
  logCheck(path.c_str(), ver, nullptr);
  unsigned char buf[512];
  for (unsigned short ir = 0; ir < 4; ++ir) {
    const unsigned short len = logTest(path.c_str(), ir, ver, flatcrc16, 1);
    const unsigned short got = logRead(path.c_str(), buf, sizeof buf, ir, ver, flatcrc16, 1);
    if (len <= sizeof buf && got != len) std::abort();  // measuring and reading must agree
    logRead(path.c_str(), buf, sizeof buf, ir, ver, nullptr, 0);
  }
  if (count > 1) {
    // A sound file takes another record and stays sound.
    if (logAppend(path.c_str(), "fuzz", 4, ver, flatcrc16, 1) == 1 && count < 0xFFFF &&
        logCheck(path.c_str(), ver, flatcrc16) != count + 1)
      std::abort();
  }
  bool ok = false;
  truefilecrc16(path.c_str(), 1, &ok);
  return 0;
}
