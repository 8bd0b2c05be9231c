// The update installer: before a proxy starts, finds the terminal's oldest update package that
// is newer than the last one installed, cleans away broken downloads, and installs the package
// through the updater kiv_vu. The launcher calls it holding updtlock.lck (launcher.h).
//
// Packages. The proxy's update exchange downloads them into <home>DOWNLOAD/<terminal id>/
// (the id without its leading zeros) and keeps the update list verslist.upd there
// (proxy/update/updtlist.h: [LAST] INST the last package installed, [LAST] HI the newest
// downloaded). The scan looks at the files of <home>DOWNLOAD/ and of the terminal's own
// subdirectory (no other): a name is a package only when all of it matches "HHHHHHHH.000"
// (eight hexadecimal digits of either case, a point, three digits), and a broken download
// only when all of it matches "HHHHHHHH.000.tmp". Names are compared as texts, so a lower-case
// hexadecimal letter sorts after every upper-case one and every digit. The package installed
// is the smallest name above INST and not above HI; with [LAST] HI unset no package is chosen.
// A broken download within those bounds (its first twelve characters compared) has every file
// of its eight-digit name in its directory tree deleted, and the scan runs again. When no
// package waits, INST becomes HI when HI is the greater (INST never goes back).
//
// The updater (<own directory>kiv_vu) and a new one a package brings (<home>UPDATE_T/BIN/kiv_vu)
// are run with an argument vector, never through a shell, each call with a time limit of its
// own (VeltaSGlData_tag::oUnpackMs, oTrialMs, oInstallMs):
//   kiv_vu <package> <home>UPDATE_T/   answer 2: unpacked into the emptied work directory
//   <home>UPDATE_T/BIN/kiv_vu          (when a regular file is there; made 0755 first) answer
//                                      0: it works, and it is renamed over the old updater
//                                      (one rename: there is always an updater)
//   kiv_vu <home>UPDATE_T/ <home>      answer 3: the installation has begun; the updater
//                                      holds updtlock.lck while it installs
// The work directory UPDATE_T/ is made as the download directory is: its parent's group,
// mode 0775 whatever the umask (units/files/paths.h), since what is unpacked there gets
// installed. The answers do not depend on the cash desk's SIGCHLD disposition
// (units/proc/process.h); an answer that is lost all the same (another wait of the cash desk
// took it) keeps the package as it is, and [LAST] INST with it, for a later launch, and the
// log says so.
// A package that does not unpack (any other answer) is deleted. A package that cannot be
// installed (the new updater fails or cannot be put in place, the installation call answers
// otherwise than 3, or any call passes its time limit and is ended) is renamed "bad-<name>",
// which no mask accepts, so that one bad package cannot block every later start.
// The hand-over: holding mainlock.lck, which keeps every other launcher out (it is looked for
// within the launch window, and at least a second after the unpacking, never waited for in
// flock), the installer lets updtlock.lck go but leaves its file in place (unflock, units/files/flock.h), then runs
// the installation call. After an answer 3 the updater has oHandOverMs (20000 ms, however
// little is left of the launch window) to take updtlock.lck: seen holding it, or seen to have
// rewritten, replaced or removed its file (which a holder that took it and let it go between
// two looks leaves behind), the package is recorded as installed ([LAST] INST) and deleted.
// Not seen by then, the installation never began, and the package is set aside too ("[VeltaS]
// Not seen installing: <name>"). That launch then usually ends with its window closed (result
// 1); the next one goes on.
//
// Threads: called on the launcher's thread with its state; several launchers of one process
// may run at once, kept apart by updtlock.lck.
#pragma once

#include <map>

#include "cashdesk/launcher/launcher.h"
#include "units/base/types.h"
#include "units/files/dirwalk.h"

// Input of a scan: lists of texts ending in nullptr, borrowed from the caller.
struct tIn {
  // Per mask, the name of the last installed package of that kind, or nullptr for none.
  const char* const* ppccOrigLine = nullptr;
  // The input masks of the names sought (units/base/input_mask.h).
  const char* const* ppccMaskLine = nullptr;
  // The highest package name that may be installed, or nullptr for no limit.
  const char* pccHi = nullptr;
  // The names of the subdirectories to enter.
  const char* const* ppccDirList = nullptr;
};

// Result of a scan.
struct tOut {
  std::map<tString, tString> oSM;   // package name -> its full path
  std::map<tString, tString> oSMb;  // broken download's pattern ("0000001A.*") -> its
                                    // directory, ending in "/"
};

typedef struct tFListData {
  tIn oIn;
  tOut oOut;
} *ptFListData;

// Compares pccS1 with the first iL2 characters of pccS2 (all of it when iL2 is 0), the shorter
// padded on the left with "0" to the length of the longer: negative, 0 or positive as a text
// comparison. nullptr counts as "".
int UL_SCmp(const char* pccS1, const char* pccS2, int iL2);

// Clears both maps, sets poFLD->oIn.pccHi, and walks pccDirPath and its listed subdirectories
// (one level) with FSysMpScMakeFL. Returns the walk's result (0 when complete), -1 without
// poFLD, 1 when the mask list is empty or missing.
int FSMSMakeFList(const char* pccDirPath, ptFListData poFLD, const char* pccHi);
// The scan's walk callback (pvExtra is the tFListData). Directories: 0 for a listed one, 2
// (skip) for any other. Files, report before: entered into oSM or oSMb as the header says.
tFSysMpScCode FSysMpScMakeFL(ptFSysMpScData poFSMSData);

// 1 when a package waits (its name in oUpdtN, its path in oUpdtS, fUpdPck set), else 0. Sets
// fUpdImp whenever it could open the terminal's update list (oFLS); without <home>DOWNLOAD/
// the search is skipped.
int FindUpdate(ptVeltaSGlData poVSGD);
// Looks at every terminal's lock file in the home directory ("cid*.lck"), never waiting for
// one: each that can be taken at once is taken and removed; one that another holder has (an
// operation runs), one that cannot be taken, and one this process holds (for another
// session) is left alone and counted. Returns that count. fLogEach false leaves out the line
// per lock file counted.
int GetNumCId(ptVeltaSGlData poVSGD, bool fLogEach = true);
// GetNumCId's walk callback (pvExtra is its count).
tFSysMpScCode procFSMScid(ptFSysMpScData poFSMSData);
// Installs the package FindUpdate found: 3 installed; 2 unpacked, but mainlock.lck for the
// hand-over could not be had (the package stays); -2 not installed (not unpacked: deleted;
// set aside, also when the updater answered 3 but was not seen installing; or kept when an
// answer was lost); -3 the new updater failed (set aside; kept when its answer was lost).
// Always releases updtlock.lck, and holds no lock on return.
int Unpack(ptVeltaSGlData poVSGD);
