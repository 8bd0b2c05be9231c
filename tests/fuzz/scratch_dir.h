// The one directory a fuzz target writes in: made once per process under $TMPDIR (else
// /tmp), and removed with everything in it when the process ends. The object holds its path
// itself, so the removal never meets a path that is already gone.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzing {

class ScratchDir {
 public:
  explicit ScratchDir(const char* pccTag) {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kiv_fuzz_" +
                    pccTag + "_XXXXXX";
    if (mkdtemp(&t[0]) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    sPath = t + "/";
  }
  ~ScratchDir() { Remove(sPath, true); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Ends in "/".
  const std::string& Path() const { return sPath; }
  // Removes everything inside, keeping the directory (between two inputs).
  void Empty() const { Remove(sPath, false); }

  // Whether the tree under the directory holds only what fnKeep (given each path relative
  // to the directory, "d/f" for a file f in a directory d) accepts.
  template <class F>
  bool OnlyHolds(F fnKeep) const {
    return Walk(sPath, "", fnKeep);
  }

 private:
  static void Remove(const std::string& oDir, bool fSelf) {
    // Depth first, never following a link: a link inside is removed, not what it names.
    nftw(
        oDir.c_str(),
        [](const char* p, const struct stat*, int, struct FTW* f) -> int {
          if (f->level > 0) ::remove(p);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
    if (fSelf) ::rmdir(oDir.c_str());
  }

  template <class F>
  static bool Walk(const std::string& oRoot, const std::string& oRel, F& fnKeep) {
    DIR* d = opendir((oRoot + oRel).c_str());
    if (d == nullptr) return false;
    bool ok = true;
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = oRel + name;
      struct stat st;
      ok = fnKeep(rel) && lstat((oRoot + rel).c_str(), &st) == 0;
      if (ok && S_ISDIR(st.st_mode)) ok = Walk(oRoot, rel + "/", fnKeep);
      if (!ok) break;
    }
    closedir(d);
    return ok;
  }

  std::string sPath;
};

}  // namespace fuzzing
