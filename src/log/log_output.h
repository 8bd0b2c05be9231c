// Where a log's lines go: a named file or FIFO, or standard output of any kind; the
// descriptor the log keeps for it, checked before each use and taken again when the program
// has changed it; what a child is given; the writing of one line.
//
// A named log is opened write-only, non-blocking (a FIFO without a reader fails the open at
// once, and a line waits for a stalled reader no longer than its bound), close-on-exec, above
// the standard three. Standard output is written only through a descriptor taken at open,
// never through descriptor 1, which the program may close and use again:
//  - a regular file: a duplicate of descriptor 1. The program's own buffered output (stdio)
//    goes out before each line while descriptor 1 is still that file, where that can neither
//    raise SIGPIPE nor wait for a reader, so that the lines stay in order with it;
//  - a socket (a service's journal): a duplicate, sent to without waiting and without SIGPIPE;
//  - a pipe or a terminal: an open file description of the log's own (opened again through
//    /proc), non-blocking, the program's descriptor keeping its flags. A terminal that cannot
//    be opened again (another user's, no /proc, /dev/ptmx, which would make a new one) means no
//    log: a blocking description of it could hold a line for as long as its output is stopped;
//  - a pipe that cannot be opened again, a device: the program's description, written without
//    a write that waits (units/files/nowait_write.h);
//  - closed, or open for reading only: no log (errno EBADF).
// Anywhere but a regular file the program's buffered output is left to the program.
//
// The descriptor is the program's to close, and the program may put a descriptor of the same
// object on its number. Before each line, again after any wait for room, and before a child
// gets it, the log checks that the number still has its mark and object (log_identity.h); a
// write that fails with EBADF counts as a failed check. It never writes into, hands on or
// closes a descriptor it cannot be sure of: a named log is then opened again at the path it
// was first opened at (absolute: a program that changes its directory does not move it), and
// standard output taken again only while descriptor 1 still names the object the log opened
// and can be written; otherwise the log is silent from then on. A descriptor of the log's own
// given up in doubt stays open: one for each such change the program makes. The emergency log
// notes the first descriptor lost ("Log '<file>': descriptor <n> is no longer the log's; opened
// again as <m>", "...; took standard output again as <m>") and a log that ends so ("Log
// '<file>': descriptor <n> is no longer the log's; <why>: nothing is logged").
//
// A terminal: with fBlockTerminalStops (kiv_vm, which runs in a process group of its own, a
// background one of the desk's terminal) lines go to a terminal, named or standard output,
// with SIGTTOU blocked, so that TOSTOP never stops the process; otherwise a line is written as
// the program's own output is.
//
// Threads: Live, AfterBadDescriptor, StdoutForChild and Put may be called from any thread;
// Open*, Close and the setters not while another thread uses the object.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "log/log_identity.h"
#include "units/base/fork_mutex.h"

namespace kiv_log {

class LogOutput {
 public:
  explicit LogOutput(bool fBlockTerminalStops) : fBlockTerminalStops_(fBlockTerminalStops) {}
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;
  ~LogOutput() { Close(); }

  // oName: the log's name as notes give it; oPath: where it is opened (and opened again).
  // False with errno when it cannot be opened or told.
  bool OpenNamed(const std::string& oName, const std::string& oPath, bool fClear);
  // False with errno when there is no log (Why tells more, when it can).
  bool OpenStdout();
  // Why the last Open* left no log, when errno alone does not say it; "" otherwise.
  const std::string& Why() const { return oNoLogWhy_; }
  // Closes the descriptor while it is still the log's (standard output's own descriptor,
  // never descriptor 1) and forgets everything.
  void Close();

  bool IsOpen() const { return iOutFd_.load(std::memory_order_relaxed) >= 0; }
  bool IsStdout() const { return fStdout_; }
  // The log's descriptor, checked (and taken again, if need be); -1: no log. *poId (when
  // given): the object it names.
  int Live(ObjectId* poId);
  // A write through fd failed with EBADF: the log's descriptor now, checked and taken again
  // (-1: no log). A standard output that cannot be written is given up, once.
  int AfterBadDescriptor(int fd);
  // For a log on standard output: the descriptor a started process is to get as its standard
  // output, checked as before a line (-1: no log); false when the log is not on standard
  // output.
  bool StdoutForChild(int* piFd);

  // What became of a line's write.
  enum class Put {
    kWritten,  // all of it
    kNoRoom,   // no room for it in time (part of it may have gone: the next line is torn)
    kFailed,   // an error (*piErr); part of it may have gone
    kLost,     // the log ended while the line waited for room (noted)
  };
  // Writes line to fd, waiting for room until llDeadline (ms of the monotonic clock), after
  // the program's buffered output when fFlush; *plSent: the bytes that went. After a wait the
  // descriptor is checked again, and the rest goes where that leads.
  Put PutLine(int fd, const std::string& line, long long llDeadline, bool fFlush, size_t* plSent,
              int* piErr);
  // True when the program's buffered output is to go before a line into the object oId.
  bool FlushesStdio(const ObjectId& oId) const;
  // The room fd's output has for a line now, in whole pages, where it can tell (a pipe or
  // FIFO); -1 otherwise.
  long long Room(int fd) const;
  // The last line written was cut short: the next one begins with CR LF.
  bool Torn() const { return fTorn_.load(std::memory_order_relaxed); }
  void SetTorn(bool fTorn) { fTorn_.store(fTorn, std::memory_order_relaxed); }

 private:
  // How a line goes out.
  enum class Way : unsigned char {
    kWrite,   // write(2): a file, or a description of the log's own (non-blocking)
    kSend,    // a socket: sends that neither wait nor raise SIGPIPE
    kNoWait,  // the program's blocking description: writes that never wait
  };
  bool Adopt(int fd, bool fOwnDescription);
  int TakeStdout() const;
  // Under mutex_: iLost is not the descriptor the log made; opens the log again or ends it.
  int Recover(int iLost);
  bool IsOwn(int fd) const { return HasMark(fd, oMark_); }
  ssize_t WriteSome(int fd, const char* data, size_t len);

  const bool fBlockTerminalStops_;
  std::atomic<int> iOutFd_{-1};
  // The mark of iOutFd_ as the log made it; mutex_ guards it and fLostNoted_, held for a check
  // or a reopen, never across a wait.
  OwnMark oMark_;
  ForkMutex mutex_;
  bool fLostNoted_ = false;
  std::string oName_;
  std::string oPath_;         // a named log's path as first opened
  bool fStdout_ = false;
  bool fOwnDescription_ = false;
  bool fTerminal_ = false;
  bool fFlushStdio_ = false;
  bool fPipe_ = false;        // a pipe or FIFO: Room can tell
  Way oWay_ = Way::kWrite;
  std::atomic<bool> fMayBreak_{false};  // its reader may go away (SIGPIPE)
  std::atomic<bool> fKernelNoWait_{true};
  std::atomic<bool> fTorn_{false};
  // The descriptor taken again after a write failed with EBADF, until a line goes through: the
  // same failure through it gives the log up.
  std::atomic<int> iBadRetaken_{-1};
  std::string oNoLogWhy_;
};

}  // namespace kiv_log
