// Lock files: the inter-process (and inter-thread) exclusion of the system.
//
// A lock file is held through an exclusive flock(2) on a descriptor of its own. While held,
// the file contains "<pid>\r\n<fd>" (the holder's process id and the descriptor number, in
// decimal, no line end), for people looking at the directory, and its modification time is
// when its holder took it (so it tells how long the lock has been held). The holding
// descriptor stays in this process's memory (a small table keyed by the name given to
// putflock) until remflock releases it. Its holder may leave word for the next holder in the
// file (remflockx): lines after the text, which every later taker keeps (tryflockx gives
// them), until a holder releases it without word, which removes the file as ever.
//
// Two holders of one name never coexist: putflock, once flock returns, checks that the name
// still names the file it locked and otherwise starts over, and remflock removes the file
// before it lets the lock go. Every putflock opens its own descriptor, so threads of one
// process exclude each other as processes do.
//
// A lock is its taker's: the process that called putflock. A child made by fork() inherits
// the table and copies of the descriptors, but holds none of the locks: in it ownflock is
// false and dupflock -1 for them, and remflock and unflock only close the child's copy of
// the descriptor, leaving the file and the lock to the taker (the lock belongs to the open
// file description the taker still has). So a forked copy of a process that ends its work on
// the way out (exit() running destructors) never frees a lock its parent still holds.
//
// All functions are thread-safe. Descriptors are O_CLOEXEC: a started program inherits a
// lock only when its starter hands it a descriptor from dupflock on purpose. No open of a
// lock file waits: something other than a regular file in its place (a FIFO) fails the call
// instead of holding it until another process opens the other end.
//
// Lock files are made with mode 0660 whatever the umask, and given the group of their
// directory, so that a file left behind by any user of the cash desk's group (kiv_dt run as
// root, say) can be taken over by every other: the home directory belongs to that group.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

// Creates pccFLockN when absent (never through a symbolic link), takes an exclusive lock on
// it, waiting without a time limit while another holder has it, and writes "<pid>\r\n<fd>"
// over the truncated file.
// Returns 0 with the lock held; 1 when the file cannot be opened or locked; -1 when the text
// could not be written whole. On 1 and -1 nothing is held. The flock is the lock: when the
// text cannot be written for lack of space (ENOSPC, EDQUOT) the lock is held all the same
// and the result is 0 (putflockr tells the two apart).
int putflock(const char* pccFLockN);
// putflock that also says why: *piWhy (when given) becomes 0 after a lock taken with its
// text; the errno of the text's write after a lock taken without it (lack of space); the
// errno of the failure on 1 and -1.
int putflockr(const char* pccFLockN, int* piWhy);
// putflockr that never waits: 2 (nothing held, *piWhy EWOULDBLOCK) when another holder has
// the lock at that moment, another putflock of this process included; otherwise as putflockr.
int tryflockr(const char* pccFLockN, int* piWhy);
// tryflockr that also gives the word a holder left in the file for the next one (see
// remflockx; "" when none); the take keeps it in the file.
int tryflockx(const char* pccFLockN, int* piWhy, std::string* poExtra);
// Releases a lock this process holds as remflock does when oExtra is empty. Otherwise the file
// stays where it is, holding this process's text and then "\r\n" and oExtra (its first 4096
// bytes): word for the next holder, who takes the lock on this very file. 0 when so left; -1
// when this process does not hold the name or the word could not be written (the lock is
// released in every case).
int remflockx(const char* pccFLockN, const std::string& oExtra);
// Releases a lock taken by putflock with the same name in this process: removes the file
// while still holding it, then closes the descriptor. Returns the result of the removal: 0,
// or -1 when the name no longer named the locked file or the removal failed (the lock is
// released in both cases).
// A lock taken by the process this one was forked from: -1; only this process's inherited
// copy of its descriptor is closed (when it still names the locked file), the file and the
// lock stay as they are.
// A name this process does not hold is removed only when no one holds it (a stale file):
// 0 when removed; -1 when it is missing, cannot be opened, or another holder has it (then
// it is left alone). No descriptor of this process other than the lock's is ever touched.
int remflock(const char* pccFLockN);
// What a lock file was when unflock let it go: the file itself and the text it held.
struct tFlockMark {
  dev_t dev = 0;
  ino_t ino = 0;
  size_t len = 0;
  char text[48] = {};
};
// Releases a lock taken by putflock with the same name in this process, like remflock, but
// leaves the file (holding this process's text) where it is, and notes in *poMark what it is
// and holds. For handing a lock over: whoever takes it next by the lock-file convention either
// writes its own process id into this very file or removes and replaces it, and releasing
// removes it, so flockmoved tells afterwards that it was taken, also when it was let go again
// before anyone looked. Waiters on the file get the lock on the file the name still names.
// 0 when released so; -1 when this process does not hold the name (nothing changes; for a
// lock taken by the process this one was forked from, this process's inherited copy of the
// descriptor is closed, as remflock does) or the name no longer names the locked file (the
// lock is released as remflock would).
int unflock(const char* pccFLockN, tFlockMark* poMark);
// True when pccFLockN is no longer the file oMark describes as unflock left it: it is gone,
// the name names another file, or the file holds another text. False while it is that file
// with that text (whether locked or not: isflock tells that).
bool flockmoved(const char* pccFLockN, const tFlockMark& oMark);
// A new descriptor (O_CLOEXEC; the caller closes it) of the open file description through
// which this process holds pccFLockN. The lock belongs to that description, so a started
// program that keeps such a descriptor keeps the lock held while it lives, even after this
// process has ended; remflock still removes the file and closes this process's own
// descriptor. -1 when this process does not hold the name (also for a lock taken by the
// process this one was forked from) or the descriptor cannot be made.
int dupflock(const char* pccFLockN);
// True when this process holds pccFLockN through its own putflock (on any thread); false for
// a lock taken by the process this one was forked from. A putflock of this process on a name
// it holds would wait for good when called on the holding thread.
bool ownflock(const char* pccFLockN);
// True when pccFLockN exists and either cannot be opened for reading and writing or is
// locked by someone (another process, or another putflock of this process); false when it
// is absent or free.
bool isflock(const char* pccFLockN);
