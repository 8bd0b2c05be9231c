// Path helpers, file tests and file operations shared by every deliverable.
//
// The functions marked (q) accept a name enclosed in double quotes (longer than two
// characters) and use it without the quotes, so names taken from quoted command-line words
// work as they are. All functions are thread-safe; none keeps state between calls.
#pragma once

#include <sys/types.h>

#include "units/base/types.h"

// When *ppcFName is longer than two characters and begins and ends with a double quote,
// stores a malloc'ed copy without the quotes in *ppcFName and returns it (the caller frees
// it with free()); otherwise returns nullptr and leaves *ppcFName as it was.
char* fpathr(char** ppcFName);
// Length of the directory part of a path up to and including its last "/"; 0 for nullptr or
// a name without "/".
int fsplitp(const char* pccName);
// For a path of at least three characters ending in "/", the length of its parent directory
// part (ending in "/"); 0 otherwise, and 0 when no "/" comes before the last component.
int fpathup(const char* pccPath);
// Appends "/" when oPath is not empty and does not end in "/", then pccName when it is not
// empty; returns the new length.
int MakePath(tString& oPath, const char* pccName);

// The absolute path of the file that holds this code (the shared library when linked into
// one, else the program), found with dladdr; empty when the loader cannot tell.
tString GetModuleName();
// oCPath becomes the directory part of pccArgV0; when that is empty or relative, the
// directory of GetModuleName() is put in front. Callers pass a tag without "/" ("[GSLog]")
// to get the deliverable's own directory, ending in "/". Returns the length of oCPath.
int DetectLocDir(const char* pccArgV0, tString& oCPath, void* pvUnused);
// Turns a directory ending in "/" into its parent (fpathup), or appends "../" when fpathup
// gives 0. Returns the new length.
int ConvertLocToHome(tString& oCPath);

// (q) remove(3), rename(2), link(2): 0 on success, -1 on failure (errno set).
int fremove(const char* pccFName);
int frename(const char* pccOld, const char* pccNew);
int flink(const char* pccOld, const char* pccNew);
// Creates a directory with mode 0777 before the umask: 0 or -1.
int fmkdir(const char* pccDName);

// What the users of the cash desk's group share in the home (lock files, the update list, its
// directory and the downloads beside it): the group of the directory they lie in, writable by
// that group and by no one else, whatever the umask. Packages among them are run later, so
// "at most" matters as much as "at least".
constexpr mode_t kGroupDirMode = 0775;
constexpr mode_t kGroupFileMode = 0664;
// Gives the file or directory open on fd (its path pccName) the group of the directory it
// lies in and the mode iMode exactly (a directory keeps a set-group-ID bit it got from its
// parent). Only for what this process's user owns; anything else is left as it is. False when
// a change failed (the file keeps what it had).
bool ShareWithDirGroup(int fd, const char* pccName, mode_t iMode);
// Creates one directory level shared that way (kGroupDirMode, its parent's group): 0, or -1
// with errno (EEXIST when something is there already, which is left as it is).
int fmkdirgroup(const char* pccDName);
// -1 when stat fails, 0 when every bit of oMode is set in the file's mode, else 1.
int fxpresent(const char* pccFName, unsigned long oMode);
// (q) fxpresent with the regular-file bits (S_IFREG) or the directory bits (S_IFDIR):
// 0 present, -1 missing, 1 something else.
int frpresent(const char* pccFName);
int fdpresent(const char* pccDName);
// -1 when stat fails, 0 for a directory, 1 for anything else (symbolic links followed).
int FSMS_IsDirPresent(const char* pccName);
// Size in bytes of an existing file; 0 when its status cannot be read.
unsigned long fgetsize(const char* pccFName);
// Copies a file in blocks of 8192 bytes: 0 when all was copied, -1 when either file cannot
// be opened, 1 when a read or write fell short (copying stops there).
int fcopy(const char* pchFileOld, const char* pchFileNew);
