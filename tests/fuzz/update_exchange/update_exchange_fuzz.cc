// The whole update exchange by script over one channel: the server's bytes (the script's
// download, then every response its lines lead to), the update list found in the download
// directory, and partial downloads left by an earlier exchange. Whatever the server sends and
// whatever lies in the directories, the exchange writes only inside its two directories (the
// upload directory is only read), never through a link, and leaves the rest of the disk alone.
//
// Input: byte 0 (flags below; its value % 7 + 1 is the size of the pieces reads deliver),
// then the update list "verslist.upd" up to the first NUL byte, then the server's bytes.
// Flags: 0x08 a partial "update_vm.zip.tmp" lies in the download directory, 0x10 a file
// "report.txt" waits in the upload directory; links in the download directory lead out of
// it: 0x20 "my.txt.tmp", 0x40 "update_vm.zip", 0x80 "script.txt".
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "proxy/update/fitransport.h"

#include "../bytes_channel.h"
#include "../scratch_dir.h"

namespace {

const char kTid[] = "12345678";
const char kCanary[] = "outside";  // a file beside the two directories
const char kCanaryText[] = "must stay as it is";

const fuzzing::ScratchDir& Dir() {
  static const fuzzing::ScratchDir dir("update");
  return dir;
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The regular files whose relative names begin with oRel, with their bytes.
void Files(const std::string& oRoot, const std::string& oRel, std::map<std::string, std::string>& out) {
  Dir().OnlyHolds([&](const std::string& rel) {
    if (rel.compare(0, oRel.size(), oRel) != 0) return true;
    struct stat st;
    if (lstat((oRoot + rel).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::ifstream in(oRoot + rel, std::ios::binary);
      out[rel].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return true;
  });
}

[[noreturn]] void Fail(const char* why, const std::string& what) {
  std::fprintf(stderr, "update exchange: %s: %s\n", why, what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const fuzzing::ScratchDir& dir = Dir();
  dir.Empty();
  const std::string root = dir.Path();
  const std::string up = "UPLOAD/" + std::string(kTid) + "/";
  const std::string down = "DOWNLOAD/" + std::string(kTid) + "/";
  mkdir((root + "UPLOAD").c_str(), 0755);
  mkdir((root + up).c_str(), 0755);
  mkdir((root + "DOWNLOAD").c_str(), 0755);
  mkdir((root + down).c_str(), 0755);
  Write(root + kCanary, kCanaryText);

  const int flags = data[0];
  const uint8_t* rest = data + 1;
  size_t left = size - 1;
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(rest, 0, left));
  if (nul != nullptr) {
    Write(root + down + "verslist.upd", std::string(reinterpret_cast<const char*>(rest),
                                                    static_cast<size_t>(nul - rest)));
    left -= static_cast<size_t>(nul - rest) + 1;
    rest = nul + 1;
  }
  if (flags & 0x08) Write(root + down + "update_vm.zip.tmp", "PK\x03\x04part");
  if (flags & 0x10) Write(root + up + "report.txt", "the till's report");
  const char* const links[] = {"my.txt.tmp", "update_vm.zip", "script.txt"};
  for (int i = 0; i < 3; ++i)
    if (flags & (0x20 << i)) (void)!symlink((root + kCanary).c_str(), (root + down + links[i]).c_str());
  std::map<std::string, std::string> upBefore;
  Files(root, up, upBefore);

  fuzzing::BytesChannel ch(rest, left, static_cast<size_t>(flags % 7 + 1));
  fi_transport t("host", root + "UPLOAD/", root + "DOWNLOAD/", "00" + std::string(kTid), "g 1");
  t.work(&ch);

  // Only the two directories with plain files in them (and the links planted there), and the
  // canary as it was.
  const bool confined = dir.OnlyHolds([&](const std::string& rel) {
    if (rel == kCanary || rel == "UPLOAD" || rel == "DOWNLOAD" || rel + "/" == up ||
        rel + "/" == down)
      return true;
    const bool inUp = rel.compare(0, up.size(), up) == 0;
    const bool inDown = rel.compare(0, down.size(), down) == 0;
    if (!inUp && !inDown) return false;
    const std::string name = rel.substr((inUp ? up : down).size());
    struct stat st;
    if (name.find('/') != std::string::npos || lstat((root + rel).c_str(), &st) != 0) return false;
    if (S_ISREG(st.st_mode)) return true;
    return S_ISLNK(st.st_mode) && inDown &&
           (name == "script.txt" || name == "my.txt.tmp" || name == "update_vm.zip");
  });
  if (!confined) Fail("a file outside the two directories or not a plain file", root);
  std::ifstream in(root + kCanary, std::ios::binary);
  const std::string canary((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (canary != kCanaryText) Fail("written through a link", canary);
  std::map<std::string, std::string> upAfter;
  Files(root, up, upAfter);
  if (upAfter != upBefore) Fail("the upload directory changed", up);
  return 0;
}
