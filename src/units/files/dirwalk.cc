/*
 * Walks a directory tree recursively and reports each entry to a callback through one shared
 * record. Walk descends with the record's path fields pointing at the current directory, restores
 * them after each descent, and re-fills the entry fields that the inner walk overwrote. The public
 * callbacks use the before and after reports to delete, move or date a tree. The wrappers fill a
 * record and run a whole-tree walk in which each directory reports itself.
 */
#include "units/files/dirwalk.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <string>

#include "units/base/wildcard.h"
#include "units/files/paths.h"

namespace {

// Closes the stream on every way out of Walk, including the breaks in its loop. Copying is
// deleted, so the stream is closed only once.
class DirCloser {
 public:
  explicit DirCloser(DIR* dir) : dir_(dir) {}
  ~DirCloser() {
    if (dir_ != nullptr) closedir(dir_);
  }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// Reports the walked directory itself: both full names are the current paths. pccName is left as
// the last value set.
tFSysMpScCode ReportSelf(tFSysMpScData* d, procFSysMpSc cb, bool before) {
  d->fBefore = before;
  d->oFSMSFType = eFSMSFTdir;
  d->pccFullNameIn = d->pccPathIn;
  d->pccFullNameOut = d->pccPathOut;
  return cb(d);
}

tFSysMpScCode Walk(tFSysMpScData* d, procFSysMpSc cb, bool fIDInc, int iMDeep) {
  const std::string pathIn = d->pccPathIn != nullptr ? d->pccPathIn : "";
  const char* mask = d->pccMask != nullptr ? d->pccMask : "*";
  std::string dirPath = pathIn;
  MakePath(dirPath, "");
  DirCloser dir(opendir(dirPath.c_str()));
  // A directory that cannot be opened gives no reports and does not stop the walk.
  if (dir.get() == nullptr) return eFSMSCgood;

  if (fIDInc) {
    tFSysMpScCode self = ReportSelf(d, cb, true);
    // A retg on the directory's own before-report skips its contents and its after-report, but the
    // walk still goes on.
    if (self == eFSMSCretg) return eFSMSCgood;
    if (self != eFSMSCgood) return self;
  }

  tFSysMpScCode code = eFSMSCgood;
  while (dirent* entry = readdir(dir.get())) {
    const char* name = entry->d_name;
    if (std::string(name) == "." || std::string(name) == "..") continue;
    // The mask applies to directories too, so a subdirectory whose name does not match is neither
    // reported nor entered. Without FNM_PERIOD, the default "*" also matches names that start with
    // a dot.
    if (fnmatch(mask, name, FNM_NOESCAPE) != 0) continue;

    std::string fullIn = pathIn;
    MakePath(fullIn, name);
    const bool hasOut = d->pccPathOut != nullptr;
    std::string fullOut;
    if (hasOut) {
      fullOut = d->pccPathOut;
      MakePath(fullOut, name);
    }
    // lstat, not stat: a link to a directory is reported as a file and never entered.
    struct stat st;
    // If lstat fails, the entry is reported as a file.
    const bool isDir = lstat(fullIn.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // This is called again after a descent, because the inner walk leaves its own entries' names
    // in the record. The strings it points to live until the end of this iteration.
    auto setEntry = [&] {
      d->pccName = name;
      d->pccFullNameIn = fullIn.c_str();
      d->pccFullNameOut = hasOut ? fullOut.c_str() : nullptr;
      d->oFSMSFType = isDir ? eFSMSFTdir : eFSMSFTfile;
    };
    setEntry();

    // When fIDInc is true, a subdirectory reports itself inside its own Walk, so the parent skips
    // its reports to avoid reporting it twice.
    const bool reportsHere = !isDir || !fIDInc;
    if (reportsHere) {
      d->fBefore = true;
      tFSysMpScCode before = cb(d);
      if (before == eFSMSCretg) continue;
      if (before != eFSMSCgood) {
        code = before;
        break;
      }
    }
    // iMDeep 3 enters children with 2, and those enter theirs with 1, which does not descend
    // further: three levels in all.
    if (isDir && (iMDeep == 0 || iMDeep > 1)) {
      const char* savedIn = d->pccPathIn;
      const char* savedOut = d->pccPathOut;
      d->pccPathIn = fullIn.c_str();
      d->pccPathOut = hasOut ? fullOut.c_str() : nullptr;
      tFSysMpScCode inner = Walk(d, cb, fIDInc, iMDeep == 0 ? 0 : iMDeep - 1);
      d->pccPathIn = savedIn;
      d->pccPathOut = savedOut;
      setEntry();
      if (inner != eFSMSCgood) {
        code = inner;
        break;
      }
    }
    if (reportsHere) {
      d->fBefore = false;
      tFSysMpScCode after = cb(d);
      if (after != eFSMSCgood) {
        code = after;
        break;
      }
    }
  }
  // The after-report of the directory itself comes only when nothing failed or stopped.
  if (fIDInc && code == eFSMSCgood) return ReportSelf(d, cb, false);
  return code;
}

// The extra mask of the delete walk uses the system's own wildcards (strmask), not fnmatch.
bool NameMatches(const char* name, const char* mask) { return mask == nullptr || strmask(name, mask); }

// Keeps the larger value when latest is true and the smaller otherwise. With kept 100 and seen
// 150, latest gives 150 and earliest keeps 100.
void KeepTime(time_t* kept, time_t seen, bool latest) {
  if (latest ? seen > *kept : seen < *kept) *kept = seen;
}

}  // namespace

tFSysMpScCode FSysMpSc(tFSysMpScData* poFSMSData, procFSysMpSc procFSMS, bool fIDInc, int iMDeep) {
  if (poFSMSData == nullptr || procFSMS == nullptr) return eFSMSCbad;
  // A negative depth is treated as 0, which walks the whole tree.
  return Walk(poFSMSData, procFSMS, fIDInc, iMDeep < 0 ? 0 : iMDeep);
}

tFSysMpScCode FSysMpScDelete(ptFSysMpScData d) {
  if (d->fBefore && d->oFSMSFType == eFSMSFTfile) {
    if (!NameMatches(d->pccName, d->pccMaskExtra)) return eFSMSCgood;
    return unlink(d->pccFullNameIn) == 0 ? eFSMSCgood : eFSMSCbad;
  }
  // The after-report comes once the contents are gone, so rmdir meets an empty directory. With an
  // extra mask, every directory is kept.
  if (!d->fBefore && d->oFSMSFType == eFSMSFTdir && d->pccMaskExtra == nullptr) {
    return rmdir(d->pccFullNameIn) == 0 ? eFSMSCgood : eFSMSCbad;
  }
  return eFSMSCgood;
}

tFSysMpScCode FSysMpScRemove(ptFSysMpScData d) {
  if (d->oFSMSFType == eFSMSFTdir) {
    if (d->fBefore) {
      if (d->pccFullNameOut == nullptr) return eFSMSCbad;
      // The top directory's own before-report comes first, so the target root is created before
      // anything is renamed into it. errno is read only when mkdir failed.
      return mkdir(d->pccFullNameOut, 0777) == 0 || errno == EEXIST ? eFSMSCgood : eFSMSCbad;
    }
    return rmdir(d->pccFullNameIn) == 0 ? eFSMSCgood : eFSMSCbad;
  }
  if (d->fBefore && d->oFSMSFType == eFSMSFTfile) {
    if (d->pccFullNameOut == nullptr) return eFSMSCbad;
    // rename replaces an existing target in one step, so nothing is lost when it fails.
    return rename(d->pccFullNameIn, d->pccFullNameOut) == 0 ? eFSMSCgood : eFSMSCbad;
  }
  return eFSMSCgood;
}

tFSysMpScCode FSysMpScExtDT(ptFSysMpScData d) {
  if (!d->fBefore || d->pvExtra == nullptr) return eFSMSCgood;
  struct stat st;
  if (lstat(d->pccFullNameIn, &st) != 0) return eFSMSCgood;
  auto* ext = static_cast<tFSysMpScExtDT*>(d->pvExtra);
  // The walked directory's own before-report counts in oTBd as well.
  tFSysMpScDT& times = d->oFSMSFType == eFSMSFTdir ? ext->oTBd : ext->oTBf;
  KeepTime(&times.oATime, st.st_atime, ext->fMaxMin);
  KeepTime(&times.oMTime, st.st_mtime, ext->fMaxMin);
  KeepTime(&times.oCTime, st.st_ctime, ext->fMaxMin);
  return eFSMSCgood;
}

tFSysMpScCode FSysMpScList(ptFSysMpScData d) {
  std::printf("%s%s%s\n", d->pccFullNameIn != nullptr ? d->pccFullNameIn : "",
              d->fBefore ? " [BEFORE]" : " [AFTER]",
              d->oFSMSFType == eFSMSFTdir ? " - directory" : " - file");
  return eFSMSCgood;
}

tFSysMpScCode FSMSDirDelete(const char* pccDirPath, const char* pccOnlyFMask) {
  tFSysMpScData rec;
  rec.pccPathIn = pccDirPath;
  rec.pccMaskExtra = pccOnlyFMask;
  // fIDInc true gives the top directory its own after-report, so without a mask it is removed too.
  return FSysMpSc(&rec, FSysMpScDelete, true, 0);
}

tFSysMpScCode fremoved(const char* pccDName) { return FSMSDirDelete(pccDName, nullptr); }

tFSysMpScCode FSMSDirRemove(const char* pccDirPathFrom, const char* pccDirPathTo) {
  tFSysMpScData rec;
  rec.pccPathIn = pccDirPathFrom;
  rec.pccPathOut = pccDirPathTo;
  return FSysMpSc(&rec, FSysMpScRemove, true, 0);
}

tFSysMpScCode frenamed(const char* pccDirPathFrom, const char* pccDirPathTo) {
  return FSMSDirRemove(pccDirPathFrom, pccDirPathTo);
}

tFSysMpScCode FSMSDirExtDT(const char* pccDirPath, tFSysMpScExtDT* poExtDT) {
  if (poExtDT == nullptr) return eFSMSCbad;
  // Starting at 0 lets any real time win when looking for the latest, and the largest value does
  // the same for the earliest.
  const time_t start = poExtDT->fMaxMin ? 0 : std::numeric_limits<time_t>::max();
  poExtDT->oTBf = tFSysMpScDT{start, start, start};
  poExtDT->oTBd = tFSysMpScDT{start, start, start};
  tFSysMpScData rec;
  rec.pccPathIn = pccDirPath;
  rec.pvExtra = poExtDT;
  return FSysMpSc(&rec, FSysMpScExtDT, true, 0);
}
