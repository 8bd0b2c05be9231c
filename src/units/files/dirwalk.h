// A recursive directory walk that reports every entry to a callback, and the walks built on
// it that delete, move or date a tree.
//
// The walk never follows a symbolic link into another directory: a link (to anything) is
// reported as a file, so deleting or moving a tree never reaches outside it. The walk keeps
// no state of its own; the record belongs to the caller and must not be shared between
// threads during a walk.
#pragma once

#include <ctime>

// Result of a callback and of a walk.
enum tFSysMpScCode {
  eFSMSCbad = -1,   // a system call failed; ends the walk
  eFSMSCgood = 0,   // go on
  eFSMSCstop = 1,   // end the walk
  eFSMSCretg = 2,   // skip this entry's contents and its report after
};

enum tFSysMpScFType { eFSMSFTnone = 0, eFSMSFTfile = 1, eFSMSFTdir = 2 };

// The walk's record. The caller sets the inputs; the walk sets the rest for each report.
// The texts it puts in are valid only during the report that receives them.
struct tFSysMpScData {
  const char* pccPathIn = nullptr;     // directory to walk; during a descent the current one
  const char* pccPathOut = nullptr;    // parallel output directory, or nullptr
  const char* pccMask = nullptr;       // fnmatch pattern (no escapes) names must match; nullptr: "*"
  const char* pccMaskExtra = nullptr;  // a second pattern for the callback's own use
  const char* pccFullNameIn = nullptr;   // path of the current entry
  const char* pccFullNameOut = nullptr;  // the same below pccPathOut; nullptr without one
  const char* pccName = nullptr;         // the current entry's name
  tFSysMpScFType oFSMSFType = eFSMSFTnone;
  bool fBefore = false;  // true: report before the entry's contents; false: after
  void* pvExtra = nullptr;  // the callback's own data
};
typedef tFSysMpScData* ptFSysMpScData;
typedef tFSysMpScCode (*procFSysMpSc)(ptFSysMpScData poFSMSData);

struct tFSysMpScDT {
  time_t oATime = 0;
  time_t oMTime = 0;
  time_t oCTime = 0;
};
struct tFSysMpScExtDT {
  tFSysMpScDT oTBf;      // times over the files
  tFSysMpScDT oTBd;      // times over the directories
  bool fMaxMin = true;   // true: the latest times; false: the earliest
};

// Walks poFSMSData->pccPathIn, calling procFSMS for every entry whose name matches the mask
// ("." and ".." never): files before and after (fBefore true, then false); directories
// before and after their contents, reported by their parent when fIDInc is false or by
// themselves (the walked directory included) when fIDInc is true. iMDeep 0 walks the whole
// tree, 1 only the directory itself, n > 1 down to n levels.
// Returns the first code other than eFSMSCgood and eFSMSCretg, which ends the walk, or
// eFSMSCgood when it ran to its end. A directory that cannot be opened counts as empty (and
// gives no report of itself). Returns eFSMSCbad when poFSMSData or procFSMS is nullptr.
tFSysMpScCode FSysMpSc(tFSysMpScData* poFSMSData, procFSysMpSc procFSMS, bool fIDInc, int iMDeep);

// Without a mask deletes the whole tree including pccDirPath itself; with one deletes only the
// files whose names match it (strmask, units/base/wildcard.h: "*" stops at the first
// occurrence of the character after it), in every subdirectory, and keeps every directory.
// Stops at the first entry that cannot be removed: eFSMSCbad; eFSMSCgood when all went.
tFSysMpScCode FSMSDirDelete(const char* pccDirPath, const char* pccOnlyFMask);
// FSMSDirDelete(pccDName, nullptr).
tFSysMpScCode fremoved(const char* pccDName);
// Moves a tree: directories are created in the target (an existing one is fine), files are
// renamed into it over existing ones, and the emptied source directories, the top one
// included, are removed. Stops at the first failure: eFSMSCbad.
tFSysMpScCode FSMSDirRemove(const char* pccDirPathFrom, const char* pccDirPathTo);
// FSMSDirRemove.
tFSysMpScCode frenamed(const char* pccDirPathFrom, const char* pccDirPathTo);
// Sets the six times of poExtDT to 0 (fMaxMin true) or to the largest time value, then
// keeps the latest (or earliest) access, modification and change times over the tree's files
// and over its directories. eFSMSCbad when poExtDT is nullptr.
tFSysMpScCode FSMSDirExtDT(const char* pccDirPath, tFSysMpScExtDT* poExtDT);

// Callbacks of the walks above; each returns eFSMSCgood, or eFSMSCbad when its system call
// failed.
// File, report before: removes it when there is no extra mask or its name matches it.
// Directory, report after, no extra mask: removes it.
tFSysMpScCode FSysMpScDelete(ptFSysMpScData poFSMSData);
// Directory before: creates pccFullNameOut (0777 before the umask; existing is fine). File
// before: renames pccFullNameIn over pccFullNameOut. Directory after: removes pccFullNameIn.
tFSysMpScCode FSysMpScRemove(ptFSysMpScData poFSMSData);
// Every entry, report before, whose status can be read: updates the tFSysMpScExtDT in
// pvExtra with its times.
tFSysMpScCode FSysMpScExtDT(ptFSysMpScData poFSMSData);
// Prints "<full name> [BEFORE]|[AFTER] - file|directory" and a line end to standard output.
tFSysMpScCode FSysMpScList(ptFSysMpScData poFSMSData);
