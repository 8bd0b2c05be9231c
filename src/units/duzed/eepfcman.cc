/*
 * Runs the DUZed request loop. Each Step first writes answers kept from earlier steps, then lets
 * each resource forward host data through Idle and removes a dead resource. It then reads one
 * request block, parses it and offers it to ProcessPre, to each resource's Process in list order,
 * and to ProcessPost, stopping at the first one that takes it. Put keeps refused answers in
 * oPending in their order, and while any are kept no Idle or request starts. WaitWork polls the
 * request buffer, an optional wake descriptor and each live resource's WaitFd between Steps.
 */
#include "units/duzed/eepfcman.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "log/slogger.h"
#include "units/duzed/duzedfsys.h"
#include "units/duzed/duzedichan.h"

namespace DUZedFkC {

// Wipes through a volatile pointer only the oUsed bytes that the last request filled, so the
// zeroing is not optimised away.
void EEPFCMan::tWork::Clean() {
  oEEPB.Clear();
  if (poBlockBuf && oUsed > 0) {
    volatile char* p = poBlockBuf.get();
    for (size_t i = 0; i < oUsed; ++i) p[i] = 0;
  }
  oUsed = 0;
}

EEPFCMan::EEPFCMan(tSInt oBlockLenMax) {
  if (oBlockLenMax > 0) {
    // Not cleared: a request is read into it and only its oUsed bytes are parsed (and wiped).
    Work.poBlockBuf.reset(new (std::nothrow) char[static_cast<size_t>(oBlockLenMax)]);
    // If the allocation fails, oBlockLen stays 0 and every Step returns eRCbibl.
    if (Work.poBlockBuf) Work.oBlockLen = oBlockLenMax;
  }
}

EEPFCMan::~EEPFCMan() {
  // The resources go first; then the request record and block bytes are wiped.
  oEEPL.clear();
  Work.Clean();
}

void EEPFCMan::SetBlockBuffers(PipeData* poReq, PipeData* poAns) {
  poRequests = poReq;
  poAnswers = poAns;
}

void EEPFCMan::SetAnswerMax(size_t oMax) {
  // The data room is the answer room less the 15-byte head, with a minimum of 1: oMax 100 gives 85
  // and oMax 10 gives 1. The result is then capped twice and passed to every resource in the list.
  oRecvMax = oMax > kDataAnswerHead ? oMax - kDataAnswerHead : 1;
  // An answer must fit the answer buffer whole, or it would wait for ever.
  const size_t fits = PipeData::kBlockMax - kDataAnswerHead;
  if (oRecvMax > fits) oRecvMax = fits;
  if (oRecvMax > DUZedRes::kRecvMaxLimit) oRecvMax = DUZedRes::kRecvMaxLimit;
  for (auto& r : oEEPL) r->SetRecvMax(oRecvMax);
}

bool EEPFCMan::Put(const tBuffer& oAnswer) {
  if (oAnswer.size() > PipeData::kBlockMax) {
    // Cannot happen with the answer room above; never let one block stop the service.
    KIV_LOG(kLogError, "[EEprofkc] answer of %d bytes cannot be carried, dropped",
            static_cast<int>(oAnswer.size()));
    return true;
  }
  // Writes directly only when nothing is kept, so a new answer never overtakes older kept ones; a
  // negative WriteBlock result counts as no room.
  if (oPending.empty() && poAnswers->WriteBlock(oAnswer.data(), oAnswer.size()) >= 0) return true;
  oPending.push_back(oAnswer);
  return false;
}

bool EEPFCMan::FlushPending() {
  while (!oPending.empty()) {
    const tBuffer& o = oPending.front();
    // Stops at the first refused block and leaves it at the front, so the order is kept.
    if (poAnswers->WriteBlock(o.data(), o.size()) < 0) return false;
    oPending.pop_front();
  }
  return true;
}

size_t EEPFCMan::CountAlive() {
  size_t n = 0;
  for (auto& r : oEEPL)
    if (r->IsAlive()) ++n;
  return n;
}

tUInt EEPFCMan::NextId() {
  // A counter, skipping 0 and any number still in use after it wraps.
  for (;;) {
    // Handles from GetHandle are compared as formatted text. After 0xFFFFFFFF the counter reaches
    // 0 and skips it, then tries 1, which is skipped too if a resource still has handle
    // "00000001".
    if (++ulLastId == 0) continue;
    bool used = false;
    tBuffer h, mine;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", ulLastId);
    mine = buf;
    for (auto& r : oEEPL) {
      r->GetHandle(h);
      if (h == mine) used = true;
    }
    if (!used) return ulLastId;
  }
}

tRespC EEPFCMan::Step(UnnamedPipes*) {
  tRespC rc = eRCempty;
  Work.Clean();
  if (poRequests == nullptr || poAnswers == nullptr || !Work.poBlockBuf || Work.oBlockLen <= 0)
    return eRCbibl;

  const bool fRoom = FlushPending();
  // Host data: only while answers can go out, so nothing piles up here.
  DUZedRes* poDead = nullptr;
  auto itDead = oEEPL.end();
  bool fBlocked = !fRoom;
  for (auto it = oEEPL.begin(); it != oEEPL.end(); ++it) {
    tBuffer oOut;
    // Once an answer is refused, later resources are not asked for data in this Step, but they are
    // still checked for being dead.
    if (!fBlocked && (*it)->Idle(oOut)) {
      rc |= eRCidle;
      // took is 0 when Put kept the answer, and that blocks the rest of this Step, including the
      // request.
      const int took = Put(oOut) ? static_cast<int>(oOut.size()) : 0;
      KIV_LOG(kLogNormal, "[EEprofkc] Wb:%d[%d]", took, static_cast<int>(oOut.size()));
      if (took == 0) fBlocked = true;
    } else if (!(*it)->IsAlive()) {
      poDead = it->get();
      itDead = it;
    }
  }
  if (poDead != nullptr) {
    oEEPL.erase(itDead);
    rc |= eRCremoved;
  }

  // A request only when its answer can go out.
  if (!fBlocked) {
    // A negative count is logged as a request too long for the block buffer, and no answer is
    // made.
    const int n = poRequests->ReadBlock(Work.poBlockBuf.get(), static_cast<size_t>(Work.oBlockLen));
    if (n < 0) {
      KIV_LOG(kLogError, "[EEprofkc] request longer than %d bytes dropped", Work.oBlockLen);
    } else if (n > 0) {
      Work.oUsed = static_cast<size_t>(n);
      rc |= eRCrecv;
      KIV_LOG(kLogNormal, "[EEprofkc] Rb:%d", n);
      tBuffer oOut;
      bool fParsed = false, fWorked = false;
      if (DUZedRes::Parse(Work.poBlockBuf.get(), static_cast<size_type>(n), Work.oEEPB)) {
        fParsed = true;
        rc |= eRCpars;
        if (ProcessPre(Work.oEEPB, oOut)) {
          fWorked = true;
          rc |= eRCprocpre;
        }
        for (auto it = oEEPL.begin(); !fWorked && it != oEEPL.end(); ++it) {
          if ((*it)->Process(Work.oEEPB, oOut, nullptr)) {
            fWorked = true;
            rc |= eRCprocnative;
          }
        }
        if (!fWorked) {
          ProcessPost(Work.oEEPB, oOut);
          rc |= eRCprocpost;
        }
      }
      // A block that did not parse gets no answer, and neither does a parsed one whose worker left
      // oOut empty. A kept answer shows up below as eRCfull.
      if (fParsed && !oOut.empty()) {
        Put(oOut);
        rc |= eRCsend;
      }
    }
  }
  if (!oPending.empty()) rc |= eRCfull;
  // Wipes the request bytes and the record before returning.
  Work.Clean();
  return rc;
}

bool EEPFCMan::WaitWork(int iWakeFd, int iMaxMs) {
  std::vector<pollfd> fds;
  // A short wait is used when answers are kept, since their room must be retried, or when there is
  // no request buffer to wake on.
  bool fShort = !oPending.empty() || poRequests == nullptr;
  if (poRequests != nullptr) {
    if (poRequests->ReadyFd() < 0) fShort = true;
    else fds.push_back(pollfd{poRequests->ReadyFd(), POLLIN, 0});
  }
  if (iWakeFd >= 0) fds.push_back(pollfd{iWakeFd, POLLIN, 0});
  for (auto& r : oEEPL) {
    if (!r->IsAlive()) continue;
    const int fd = r->WaitFd();
    if (fd >= 0) fds.push_back(pollfd{fd, POLLIN, 0});
  }
  // For example, iMaxMs 500 with a kept answer waits 1 ms, and a negative iMaxMs becomes 0, so
  // poll never blocks without end.
  const int ms = fShort && iMaxMs > 1 ? 1 : iMaxMs < 0 ? 0 : iMaxMs;
  int r;
  do {
    // Restarted after a signal with the same timeout.
    r = ::poll(fds.data(), fds.size(), ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

tBool EEPFCMan::ProcessPre(tEEPBase& oEEPB, tBuffer& oOut) {
  const bool fChan = oEEPB.oVerb == eEEPVbComm && oEEPB.oQual == eEEPQlComCreate;
  const bool fFile = oEEPB.oVerb == eEEPVbFile &&
                     (oEEPB.oQual == eEEPQlFileStore || oEEPB.oQual == eEEPQlFileRemove);
  if (!fChan && !fFile) return 0;
  oOut.clear();
  // FILE "R" is not counted against kMaxOpen, so a removal still works when all 16 places are
  // taken.
  if (oEEPB.oQual != eEEPQlFileRemove && CountAlive() >= kMaxOpen) {
    KIV_LOG(kLogNormal, "[EEPFCMan] %d resources open, no more", static_cast<int>(kMaxOpen));
    DUZedRes::MakeNakFrom(oEEPB, eEEPEcCreate, nullptr, oOut);
    return 1;
  }
  const tUInt id = NextId();
  if (fChan) {
    KIV_LOG(kLogDevice, "[EEPFCMan] new IChan");
    std::unique_ptr<DUZedIChan> p(new (std::nothrow) DUZedIChan(id));
    if (!p) {
      DUZedRes::MakeNakFrom(oEEPB, eEEPEcNew, "new DUZedIChan( )", oOut);
      return 1;
    }
    p->SetWorkPath(oWorkPath);
    p->SetTrustStore(oTrustStore);
    p->SetRecvMax(oRecvMax);
    // A resource whose Open fails is freed when p leaves scope; the answer Open wrote stays in
    // oOut.
    if (p->Open(oEEPB, oOut)) {
      oEEPL.push_back(std::move(p));
    } else {
      KIV_LOG(kLogDevice, "[EEPFCMan] delete IChan");
      KIV_LOG(kLogDevice, "[EEPFCMan] OUT='%s'", oOut.c_str());
    }
    return 1;
  }
  std::unique_ptr<DUZedFSys> p(new (std::nothrow) DUZedFSys(id));
  if (!p) {
    DUZedRes::MakeNakFrom(oEEPB, eEEPEcNew, "new DUZedFSys( )", oOut);
    return 1;
  }
  p->SetWorkPath(oWorkPath);
  p->SetRecvMax(oRecvMax);
  // Only a FILE resource that opened is kept; it stays in the list until a Step finds it no longer
  // alive.
  if (p->Open(oEEPB, oOut)) oEEPL.push_back(std::move(p));
  return 1;
}

tBool EEPFCMan::ProcessPost(tEEPBase& oEEPB, tBuffer& oOut) {
  oOut.clear();
  DUZedRes::MakeNakFrom(oEEPB, eEEPEcUnfamiliar, nullptr, oOut);
  return 1;
}

}  // namespace DUZedFkC
