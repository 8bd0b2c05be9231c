// EEPFCMan: the DUZed manager. It takes the terminal's requests one block at a time from a
// request buffer, works them through its resources (connections, files) and puts the answers
// into an answer buffer; between requests it forwards what the hosts sent.
//
// The two block buffers are handed in by whoever runs the manager (SetBlockBuffers) and must
// outlive every Step and WaitWork; without them a Step does nothing but say so (eRCbibl).
//
// Answers never get lost: when the answer buffer is full, the answer waits in the manager,
// and until it has gone the manager neither reads hosts nor takes requests (back-pressure).
// An "XDATAP" answer carries at most the answer room (SetAnswerMax) less its 15 bytes of
// head. At most kMaxOpen resources are open at a time; a further COMM "C" or FILE "S" is
// answered "XEVNTN0002;Can not create".
//
// Threads: one thread runs Step and WaitWork (and owns the resources); the buffers may be
// used by another thread at the same time (PipeData has its own lock).
#pragma once

#include <deque>
#include <list>
#include <memory>

#include "units/duzed/duzedichan.h"
#include "units/duzed/duzedres.h"
#include "units/proc/pipedata.h"
#include "units/proc/pipes.h"

namespace DUZedFkC {

// Flags of a Step.
enum : unsigned {
  eRCempty = 0,
  eRCprocpre = 1,      // the manager itself worked the request
  eRCprocnative = 2,   // a resource worked it
  eRCprocpost = 4,     // answered as unfamiliar
  eRCproc = 7,         // any of these three
  eRCidle = 8,         // a resource forwarded data
  eRCrecv = 16,        // a request block was read
  eRCpars = 32,        // it parsed
  eRCsend = 64,        // an answer was written
  eRCremoved = 128,    // a dead resource was removed
  eRCfull = 256,       // an answer waits for room in the answer buffer
  eRCbibl = 65536,     // no block buffer
};
typedef unsigned tRespC;

class EEPFCMan {
 public:
  // Resources open at a time, at most.
  static constexpr size_t kMaxOpen = 16;
  // The answer room when none is set: what the terminal's session reads at a time.
  static constexpr size_t kAnswerMaxDefault = kMsgBufLen;
  // Bytes of an "XDATAP" answer before its data: "XDATAP", handle, ";".
  static constexpr size_t kDataAnswerHead = 15;

  // A block buffer of oBlockLenMax bytes for one request (none when not positive).
  explicit EEPFCMan(tSInt oBlockLenMax);
  // Deletes every resource still open (closing connections, dropping unfinished files).
  ~EEPFCMan();
  EEPFCMan(const EEPFCMan&) = delete;
  EEPFCMan& operator=(const EEPFCMan&) = delete;

  // The work directory given to new resources; names are appended to it as they are.
  void SetWorkPath(const tBuffer& oPath) { oWorkPath = oPath; }
  // The trust store of kind-1 connections besides the built-in CA set (kSystemTrustStore
  // unless set).
  void SetTrustStore(const tBuffer& oPath) { oTrustStore = oPath; }
  // The buffers: requests in (the session writes them), answers out (the session reads them).
  void SetBlockBuffers(PipeData* poRequests, PipeData* poAnswers);
  // The longest answer block the reader can carry; "XDATAP" data is this less
  // kDataAnswerHead (at least 1, at most DUZedRes::kRecvMaxLimit and never more than an
  // answer block can hold).
  void SetAnswerMax(size_t oMax);

  // One step: forward host data, remove a dead resource, take and answer one request.
  // poUP is the device's pipe pair; nothing goes over it. Returns the flags of what happened
  // (eRCempty: nothing did, so a wait for work may follow).
  tRespC Step(UnnamedPipes* poUP);
  // Waits up to iMaxMs for work: a request block, something on a connection, or iWakeFd (may
  // be -1) becoming readable. True when a descriptor woke it, false at the time-out. While an
  // answer waits for room, or a descriptor is missing, it waits at most 1 ms.
  bool WaitWork(int iWakeFd, int iMaxMs);

  // COMM "C", FILE "S"/"R": creates and opens the resource, answer in oOut; true when the
  // request was one of these (worked, whether it succeeded or not).
  tBool ProcessPre(tEEPBase& oEEPB, tBuffer& oOut);
  // The unfamiliar answer into oOut; always true.
  tBool ProcessPost(tEEPBase& oEEPB, tBuffer& oOut);

  // Resources in the list, alive or waiting for removal.
  size_t Count() const { return oEEPL.size(); }

 private:
  struct tWork {
    tEEPBase oEEPB;
    tSInt oBlockLen = 0;
    std::unique_ptr<char[]> poBlockBuf;
    size_t oUsed = 0;  // bytes of the block buffer the last request filled
    // Clears the record and zero-fills what the last request used of the block buffer.
    void Clean();
  };

  // Writes an answer, or keeps it when the buffer is full. False when it had to be kept.
  bool Put(const tBuffer& oAnswer);
  // Writes kept answers in order; true when none is left.
  bool FlushPending();
  size_t CountAlive();
  tUInt NextId();

  std::list<std::unique_ptr<DUZedRes>> oEEPL;
  tBuffer oWorkPath;
  tBuffer oTrustStore = kSystemTrustStore;
  tWork Work;
  PipeData* poRequests = nullptr;
  PipeData* poAnswers = nullptr;
  size_t oRecvMax = kAnswerMaxDefault - kDataAnswerHead;
  std::deque<tBuffer> oPending;  // answers waiting for room, oldest first
  tUInt ulLastId = 0;
};

}  // namespace DUZedFkC
