// What tells the log's own descriptor from a descriptor of the program's: pure functions of a
// descriptor, no state.
//
// The program may close the log's descriptor and put another one on its number, also one of
// the same object (dup(1), its terminal or the log file opened by name, a new file that got
// the log file's freed inode number). So the log marks each descriptor it makes, notes the
// object it names, and before each use checks both:
//  - the object: device, inode number and, where the file system keeps one, the birth time
//    (statx), so that a new file with a freed inode number is another object;
//  - the mark, by what the log set on the descriptor (MarkKind). It holds for the life of the
//    open file description, whatever thread or process made it or has ended since: a
//    description lives as long as any descriptor of it, in this process or in a child forked
//    from it.
// Threads: every function may be called from any thread.
#pragma once

#include <sys/stat.h>

namespace kiv_log {

// The object a descriptor names.
struct ObjectId {
  unsigned long long ullDev = 0;
  unsigned long long ullIno = 0;
  long long llBirthSec = 0;
  unsigned uBirthNsec = 0;
  bool fBirth = false;
  bool operator==(const ObjectId& o) const {
    return ullDev == o.ullDev && ullIno == o.ullIno && fBirth == o.fBirth &&
           llBirthSec == o.llBirthSec && uBirthNsec == o.uBirthNsec;
  }
  bool operator!=(const ObjectId& o) const { return !(*this == o); }
};
// The object fd names now: one statx (fstat where the kernel has none); false when it names
// none (closed) or it cannot be told.
bool ObjectOf(int fd, ObjectId* poId);
// True when fd names the object oId.
bool Names(int fd, const ObjectId& oId);

// The signal number the log sets (F_SETSIG) on an open file description of its own: the first
// real-time signal, which the C library's threads keep for themselves (glibc and musl alike),
// so no program sets it on a description of its own. Without O_ASYNC and an owner, which the
// log never sets, no signal is ever sent for it.
constexpr int kMarkSignal = 32;

// How a descriptor of the log's is told from the program's of the same object.
enum class MarkKind : unsigned char {
  // An open file description of the log's alone (a named log, a pipe or terminal opened again):
  // its signal number (F_SETSIG) is kMarkSignal. It lives with the description.
  kSignal,
  // The program's description, shared (standard output a file, a socket, a device, another
  // user's pipe): the log's descriptor of it alone is close-on-exec; dup() makes none so. A
  // close-on-exec descriptor the program makes itself of the same object (a duplicate, the
  // file opened again by name) cannot be told from the log's.
  kCloexec,
  // A description of the log's alone whose signal number could not be set: close-on-exec and
  // the access mode, O_APPEND and O_NONBLOCK as the log left them.
  kFlags,
};

// A descriptor as the log made it, and the object it names.
struct OwnMark {
  ObjectId oObject;
  MarkKind oKind = MarkKind::kCloexec;
  int iStatus = 0;  // kFlags: the status flags kept
};

// Marks fd, a close-on-exec descriptor the log has just made (fOwnDescription: of an open file
// description no one else has), and gives its mark; false when it cannot be told (closed, not
// close-on-exec, its object not known).
bool MakeMark(int fd, bool fOwnDescription, OwnMark* poMark);
// True when fd has oMark and names its object: two system calls for kSignal and kCloexec.
bool HasMark(int fd, const OwnMark& oMark);

// True when fd is open and close-on-exec.
bool IsCloexec(int fd);
// True when fd is open for writing (its access mode is not read-only).
bool OpenForWriting(int fd);
// fd itself when it is above the standard three, else a duplicate there (fd closed); -1 with
// errno on failure. A program that closed its standard descriptors opens them again expecting
// the lowest numbers, which the log must not hold.
int AboveStandard(int fd);
// An open file description of the pipe or terminal fd of the log's own: write-only,
// non-blocking, close-on-exec, above the standard three, never the caller's controlling
// terminal; -1 with errno when it cannot be opened again (another user's, or no /proc).
int OwnDescriptionOf(int fd);
// True for the multiplexer of pseudo-terminals (/dev/ptmx): opened again, it makes a new
// pseudo-terminal instead of giving the same one.
bool PseudoTerminalMaster(const struct stat& st);
// Closes fd and leaves errno as it was: the failure that made the caller give fd up is the one
// to report.
void CloseKeepingErrno(int fd);

}  // namespace kiv_log
