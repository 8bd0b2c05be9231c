// Starting and waiting for programs, and splitting command lines into words.
//
// Programs are always started with fork and execv and an argument vector, never through a
// shell, so no text can add commands, redirections or expansions. The argument vector is
// built before fork; between fork and execv the child makes only async-signal-safe calls,
// which keeps starting a program safe inside a threaded process (the cash desk's).
// A child that cannot run its program ends with exit status 255.
//
// All functions may be called from any thread. C linkage, as the rest of the system expects.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Room for nine words and the closing nullptr of a command line's argument vector.
enum { kSysCallArgMax = 10 };

// The handle of a started program, from SysCallBegin to a successful SysCallEnd; owned by
// the caller in between.
typedef struct tSysCallH {
  char* mpcArgV[kSysCallArgMax];  // the words (malloc'ed), then nullptr; [0] is the program
  int iArgVn;                     // number of words
  int iHandle;                    // process id of the child
} tSysCallH;

// The first word of a command line and where the rest begins.
typedef struct tCmdTwoHalf {
  char* pcFirst;          // malloc'ed; without its quotes when it was quoted
  const char* pcSecond;   // points into the caller's text
} tCmdTwoHalf;
typedef tCmdTwoHalf* ptCmdTwoHalf;

// Splits pccStr into words (ParsCdmLine), strips the double or single quotes enclosing a
// word, runs the first word as the program (no PATH search) with the words as its
// arguments, and waits for it without a time limit.
// Stores the raw wait status through piOrg when given. Returns the exit code as a signed
// 8-bit number: 0..127 as they are, 128..255 as negative numbers (255 gives -1). A program
// that cannot be started (no words, fork failed, execv failed) gives -1, and so does one
// killed by a signal.
int SysCall(const char* pccStr, int* piOrg);
// Makes the file named by the whole of pccStr executable (rwxr-xr-x), then runs it without
// arguments and waits as SysCall does. -1 without starting anything when its mode cannot be
// set.
int SysExec(const char* pccStr, int* piOrg);
// The result of SysCallLimited for a program that passed its time limit.
enum { kSysCallTimedOut = -1000 };
// The result of SysCallLimited when the program's exit status could not be had (the process
// that waits for it was ended by someone else): whether it succeeded is unknown.
enum { kSysCallStatusLost = -1001 };
// Runs the program argv[0] (no shell, no search of PATH) with the argument vector argv
// (ending in nullptr), waits at most ulLimitMs milliseconds (0: no limit) for it and returns
// its exit code as SysCall does (-1 also when it cannot be started or was killed by a
// signal). The program gets standard input, output and error and no other descriptor of
// this process (the pipe ends a launcher keeps for its proxy included), no blocked signal,
// SIGPIPE and SIGCHLD at their default, and a process group of its own. When the limit
// passes, that group is killed (SIGKILL), the program is reaped and the result is
// kSysCallTimedOut; what it started in a session of its own lives on. Stores the raw wait status through
// piOrg when given and the program ended by itself.
// The exit status does not depend on this process's SIGCHLD disposition: a keeper process
// that this process started without an exit signal (the kernel never reaps it by itself, and
// a waitpid(-1) without __WALL does not take it) starts the program, waits for it and hands
// the status over a pipe. So SIG_IGN, SA_NOCLDWAIT or a handler that reaps every child lose
// nothing, and no SIGCHLD comes for the call.
int SysCallLimited(char* const* argv, unsigned long ulLimitMs, int* piOrg);
// Splits pccStr into at most nine words (quoted words keep their quotes: the started program
// removes them with removebe), forks and runs the first word with execv.
// Returns the handle (free it through SysCallEnd), or nullptr when the line has no word, the
// handle cannot be allocated or fork fails.
void* SysCallBegin(const char* pccStr);
// Waits, without a time limit, for the handle's child to end. 0 when it did (the handle is
// freed); -1 for a nullptr handle or when the wait fails (the handle is kept).
int SysCallEnd(void* pvH);

// Splits a command line into words stored in mpcArgV, each malloc'ed, followed by nullptr;
// at most iDim - 1 words (further ones are dropped). A word that begins with a double or
// single quote runs to the next such quote, blanks included, and is stored with its quotes
// (also when the closing quote is missing); other words end at a blank, and a quote inside
// them is an ordinary character. Runs of blanks separate words. Returns the number of words.
int ParsCdmLine(const char* pccCmdLine, char** mpcArgV, int iDim);
// Stores one word of iL characters at pccBeg as entry iN when iL > 0 and iN < iDim - 1; when
// *pccSp is a quote the word is stored with that quote before and after it. Returns the new
// count (iN + 1, or iN when nothing was stored, including when allocation failed).
int PutArgV(char** mpcArgV, int iDim, int iN, const char* pccBeg, int iL, const char* pccSp);
// Frees the set entries among the first iDim and clears them.
void FreeArgV(char** mpcArgV, int iDim);
// pcFirst = the line's first word without its enclosing quotes; pcSecond = what follows the
// first word and the character after it (empty when nothing follows); with no word, an empty
// pcFirst and the whole line. Returns false when an allocation failed (nothing held then).
bool MakeCmdTwoHalf(const char* pccCmdLine, ptCmdTwoHalf poCTH);
// Frees pcFirst and clears both pointers.
void FreeCmdTwoHalf(ptCmdTwoHalf poCTH);
// A malloc'ed text holding pccBeg then pccEnd (nullptr counts as empty); nullptr when out of
// memory. The caller frees it.
char* stradd(const char* pccBeg, const char* pccEnd);

// Both give the process id.
int GetPId(void);
int GetTId(void);
// Sleeps iS seconds.
void SleepS(unsigned iS);

#ifdef __cplusplus
}
#endif
