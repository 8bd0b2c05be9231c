#include "units/tree/squeezem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KIV_TREE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_TREE_ASAN 1
#endif
#endif
#ifdef KIV_TREE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

const unsigned char kFill = 0xBA;  // the bytes of unused space, so stale data stands out

// Room allocated for a block of at least this size: a message tree of a few tens of fields then
// grows by its 512-byte steps without moving.
const size_t kMinRoom = 2048;

size_t RoomFor(size_t nLen) { return nLen < kMinRoom ? kMinRoom : nLen; }

// The room behind a block is no part of it: under AddressSanitizer a touch there is reported as
// it would be behind a block allocated to its exact length.
void HideRoom(const void* p, size_t n) {
#ifdef KIV_TREE_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}
void ShowRoom(const void* p, size_t n) {
#ifdef KIV_TREE_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

// Owns one descriptor.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a write may fail only here).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

uint64_t ReadWord(const unsigned char* pb) {
  uint64_t v;
  std::memcpy(&v, pb, sizeof v);
  return v;
}

}  // namespace

#define KIV_TPL template <class CharT, class Traits, class Alloc>
#define KIV_SQM basic_squeezem<CharT, Traits, Alloc>

// ---------------------------------------------------------------------------------------------
// Life cycle

KIV_TPL KIV_SQM::basic_squeezem() : poThisMem(nullptr), oThisMemLen(0), oThisPlsLen(512) {}

KIV_TPL KIV_SQM::~basic_squeezem() { mem_done(); }

KIV_TPL typename KIV_SQM::pointer KIV_SQM::mem_init(size_type oLBase, size_type oLPlus) {
  mem_done();
  oThisPlsLen = oLPlus;
  if (oLBase < kHeaderLen) return nullptr;
  const size_type nRoom = RoomFor(oLBase);
  AdoptBlock(this->allocate(nRoom), oLBase, nRoom);
  Clear();
  return poThisMem;
}

KIV_TPL void KIV_SQM::mem_done() {
  if (poThisMem != nullptr) {
    AdoptBlock(nullptr, 0, 0);
    BlockChanged();
    CutsMade();
  }
  oThisMemLen = 0;
}

KIV_TPL void KIV_SQM::AdoptBlock(pointer poNew, size_type oLen, size_type oCap) {
  if (poThisMem != nullptr) {
    ShowRoom(poThisMem + oThisMemLen, oThisMemCap - oThisMemLen);
    this->deallocate(poThisMem, oThisMemCap);
  }
  poThisMem = poNew;
  oThisMemLen = poNew != nullptr ? oLen : 0;
  oThisMemCap = poNew != nullptr ? oCap : 0;
  if (poNew != nullptr) HideRoom(poNew + oLen, oCap - oLen);
}

KIV_TPL void KIV_SQM::SetLength(size_type oLen) {
  if (oLen > oThisMemLen) {
    ShowRoom(poThisMem + oThisMemLen, oLen - oThisMemLen);
  } else {
    HideRoom(poThisMem + oLen, oThisMemLen - oLen);
  }
  oThisMemLen = oLen;
}

KIV_TPL void KIV_SQM::Clear() {
  if (poThisMem == nullptr) return;
  std::memset(poThisMem, kFill, oThisMemLen);
  prop_PutEmpty(0);
  prop_PutFirst(0);
  prop_PutNodsLen(kHeaderLen);
  prop_PutDataLst(oThisMemLen);
  BlockChanged();
  CutsMade();
}

KIV_TPL typename KIV_SQM::pointer KIV_SQM::ResetBuf(size_type oLen) {
  return mem_init(oLen, oThisPlsLen);
}

KIV_TPL typename KIV_SQM::size_type KIV_SQM::GetBuf(pointer* ppoBuf) {
  // The caller may write into the block.
  CutsMade();
  if (ppoBuf != nullptr) *ppoBuf = poThisMem;
  return poThisMem != nullptr ? oThisMemLen : 0;
}

KIV_TPL void KIV_SQM::BlockChanged() {
  // Only the change counter moves: that alone makes every earlier cursor stale, and it spares a
  // clock read (a system call) on every growth of a message tree.
  if (pulBlockStamp == nullptr) return;
  const tULong ul = *pulBlockStamp;
  *pulBlockStamp = (ul & 0xFFFFFFFF00000000ull) | ((ul + 1) & 0xFFFFFFFFull);
}

KIV_TPL void KIV_SQM::SwapBlock(basic_squeezem& oOther) {
  std::swap(poThisMem, oOther.poThisMem);
  std::swap(oThisMemLen, oOther.oThisMemLen);
  std::swap(oThisMemCap, oOther.oThisMemCap);
  std::swap(oThisPlsLen, oOther.oThisPlsLen);
  BlockChanged();
  oOther.BlockChanged();
  CutsMade();
  oOther.CutsMade();
}

// ---------------------------------------------------------------------------------------------
// Storing and removing records

KIV_TPL void KIV_SQM::Grow(size_type oStep) {
  const size_type nOld = oThisMemLen;
  const size_type nNew = nOld + oStep;
  if (nNew > oThisMemCap) {
    // Room for twice as much, so that the steps that follow stay in place.
    const size_type nHalfMax = static_cast<size_type>(-1) / 2;
    const size_type nRoom = oThisMemCap > nHalfMax ? nNew : std::max(nNew, 2 * oThisMemCap);
    pointer poNew = this->allocate(nRoom);
    std::memcpy(poNew, poThisMem, nOld);
    AdoptBlock(poNew, nOld, nRoom);
  }
  SetLength(nNew);
  std::memset(poThisMem + nOld, kFill, oStep);
  const uint64_t nDataLst = prop_GetDataLst();
  // The data area moves up so that it ends at the new end.
  std::memmove(poThisMem + nDataLst + oStep, poThisMem + nDataLst, nOld - nDataLst);
  const size_type nNods = prop_GetNodsNum();
  for (size_type n = 1; n < nNods; ++n) {
    ptNode p = node_get(n);
    if (p->nDataOfs != 0) p->nDataOfs += oStep;
  }
  prop_PutDataLst(nDataLst + oStep);
  BlockChanged();
}

KIV_TPL typename KIV_SQM::ptNode KIV_SQM::node_putdata(const CharT* poData, size_type oLData,
                                                       bool fRealloc) {
  if (poThisMem == nullptr || (poData == nullptr && oLData != 0)) return nullptr;
  // Growth moves the data area: a record taken from the block itself is copied out first.
  std::vector<CharT> vcOwn;
  if (InRoom(poData, oLData)) {
    vcOwn.assign(poData, poData + oLData);
    poData = vcOwn.data();
  }
  const ptNode poSlot = NewRecord(oLData, fRealloc);
  if (poSlot != nullptr && oLData != 0) std::memcpy(poThisMem + poSlot->nDataOfs, poData, oLData);
  return poSlot;
}

KIV_TPL typename KIV_SQM::ptNode KIV_SQM::NewRecordSlow(size_type oLData, bool fRealloc) {
  if (poThisMem == nullptr) return nullptr;
  ShapeChanged();
  for (;;) {
    // The header words are read once into locals: a store into the block may alias anything.
    const pointer pb = poThisMem;
    const unsigned char* pbu = reinterpret_cast<const unsigned char*>(pb);
    uint64_t nEmpty = ReadWord(pbu);
    uint64_t nNodsLen = ReadWord(pbu + 16);
    const uint64_t nDataLst = ReadWord(pbu + 24);
    ptNode poSlot = nullptr;
    if (nEmpty != 0) {  // the lowest empty slot
      for (size_type n = 1; n < nNodsLen / kSlotLen; ++n) {
        const ptNode p = reinterpret_cast<ptNode>(pb + kSlotLen * n);
        if (p->nDataOfs == 0 && p->nDataLen == 0) {
          poSlot = p;
          break;
        }
      }
    } else if (nDataLst > nNodsLen && nDataLst - nNodsLen >= kSlotLen) {  // a new slot
      poSlot = reinterpret_cast<ptNode>(pb + nNodsLen);
      // All four fields, so that an appended slot that stays empty carries no stray links.
      *poSlot = tNode{0, 0, 0, 0};
      nNodsLen += kSlotLen;
      nEmpty = 1;
      PutWord(2, nNodsLen);
      PutWord(0, nEmpty);
    }
    const uint64_t nFree = nDataLst > nNodsLen ? nDataLst - nNodsLen : 0;
    if (poSlot != nullptr && nFree >= oLData) {
      const uint64_t nAt = nDataLst - oLData;
      PutWord(0, nEmpty - 1);
      PutWord(3, nAt);
      *poSlot = tNode{0, 0, oLData, nAt};
      return poSlot;
    }
    if (oThisPlsLen == 0 || !fRealloc) return nullptr;
    if (oLData > oThisPlsLen) oThisPlsLen = oLData;
    if (oThisMemLen > static_cast<size_type>(-1) - oThisPlsLen) return nullptr;
    Grow(oThisPlsLen);
  }
}

KIV_TPL void KIV_SQM::RemoveSlot(size_type n) {
  const size_type nNods = prop_GetNodsNum();
  if (n == 0 || n >= nNods) return;
  CutsMade();
  std::memmove(poThisMem + kSlotLen * n, poThisMem + kSlotLen * (n + 1),
               kSlotLen * (nNods - 1 - n));
  std::memset(poThisMem + kSlotLen * (nNods - 1), kFill, kSlotLen);
  prop_PutNodsLen(kSlotLen * (nNods - 1));
  if (n != nNods - 1) {
    for (size_type i = 1; i < nNods - 1; ++i) {
      ptNode p = node_get(i);
      if (p->iRight > n) --p->iRight;
      if (p->iDown > n) --p->iDown;
    }
    if (prop_GetFirst() > n) prop_PutFirst(prop_GetFirst() - 1);
  }
  BlockChanged();
}

KIV_TPL void KIV_SQM::mem_squeeze(ptNode poNode, bool fNodDtOnly) {
  if (poThisMem == nullptr) return;
  if (poNode == nullptr) {
    Shrink();
    return;
  }
  const uint64_t L = poNode->nDataLen;
  const uint64_t O = poNode->nDataOfs;
  if (fNodDtOnly && L == 0 && O == 0) return;  // already an empty slot
  CutsMade();
  if (L != 0) {
    const uint64_t nDataLst = prop_GetDataLst();
    if (O != nDataLst) {
      std::memmove(poThisMem + nDataLst + L, poThisMem + nDataLst, O - nDataLst);
      const size_type nNods = prop_GetNodsNum();
      for (size_type n = 1; n < nNods; ++n) {
        ptNode p = node_get(n);
        if (p->nDataOfs != 0 && p->nDataOfs < O) p->nDataOfs += L;
      }
    }
    std::memset(poThisMem + nDataLst, kFill, L);
    prop_PutDataLst(nDataLst + L);
  }
  if (fNodDtOnly) {
    *poNode = tNode{0, 0, 0, 0};
    prop_PutEmpty(prop_GetEmpty() + 1);
  } else {
    RemoveSlot(prop_GetNodNum(poNode));
  }
}

KIV_TPL void KIV_SQM::PackRecords() {
  // The same bytes as removing the freed records one by one (the others keep their order,
  // packed at the end; the freed room is filled), in one pass instead of one move per record.
  SmallVec<ptNode, 64> voLeft;
  const size_type nNods = prop_GetNodsNum();
  for (size_type n = 1; n < nNods; ++n) {
    ptNode p = node_get(n);
    if (p->nDataOfs != 0) voLeft.push_back(p);
  }
  std::sort(voLeft.begin(), voLeft.end(),
            [](ptNode a, ptNode b) { return a->nDataOfs > b->nDataOfs; });
  uint64_t nAt = oThisMemLen;
  for (ptNode p : voLeft) {  // highest first: every move goes up and over no unmoved record
    nAt -= p->nDataLen;
    if (nAt != p->nDataOfs) std::memmove(poThisMem + nAt, poThisMem + p->nDataOfs, p->nDataLen);
    p->nDataOfs = nAt;
  }
  const uint64_t nOldLst = prop_GetDataLst();
  if (nAt > nOldLst) std::memset(poThisMem + nOldLst, kFill, nAt - nOldLst);
  prop_PutDataLst(nAt);
}

KIV_TPL void KIV_SQM::mem_freeempty() {
  if (poThisMem == nullptr) return;
  // One pass instead of one removal per empty slot: the result is the same (every link to slot
  // v loses the number of empty slots below v), but the cost stays linear.
  const size_type nNods = prop_GetNodsNum();
  SmallVec<uint64_t, 64> vnNew;
  vnNew.resize(nNods);
  size_type nUsed = 1;
  for (size_type n = 1; n < nNods; ++n) {
    const ptNode p = node_get(n);
    vnNew[n] = nUsed;
    if (!(p->nDataOfs == 0 && p->nDataLen == 0)) ++nUsed;
  }
  const size_type nGone = nNods - nUsed;
  if (nGone == 0) return;
  CutsMade();
  auto remap = [&](uint64_t v) -> uint64_t { return v < nNods ? vnNew[v] : v - nGone; };
  size_type nTo = 1;
  for (size_type n = 1; n < nNods; ++n) {
    const tNode o = *node_get(n);
    if (o.nDataOfs == 0 && o.nDataLen == 0) continue;
    tNode* poTo = reinterpret_cast<ptNode>(poThisMem + kSlotLen * nTo++);
    *poTo = tNode{o.iRight != 0 ? remap(o.iRight) : 0, o.iDown != 0 ? remap(o.iDown) : 0,
                  o.nDataLen, o.nDataOfs};
  }
  std::memset(poThisMem + kSlotLen * nUsed, kFill, kSlotLen * nGone);
  if (prop_GetFirst() != 0) prop_PutFirst(remap(prop_GetFirst()));
  prop_PutNodsLen(kSlotLen * nUsed);
  const uint64_t nEmpty = prop_GetEmpty();
  prop_PutEmpty(nEmpty >= nGone ? nEmpty - nGone : 0);
  BlockChanged();
}

KIV_TPL void KIV_SQM::Shrink() {
  if (poThisMem == nullptr) return;
  mem_freeempty();
  const size_type F = prop_GetFree();
  if (oThisPlsLen == 0 || F == 0) return;
  const uint64_t nNodsLen = prop_GetNodsLen();
  const uint64_t nDataLst = prop_GetDataLst();
  const size_type nNew = oThisMemLen - F;
  std::memmove(poThisMem + nNodsLen, poThisMem + nDataLst, oThisMemLen - nDataLst);
  SetLength(nNew);
  if (oThisMemCap / 2 > RoomFor(nNew)) {
    // Far more room than the block needs (it was much larger once): give most of it back.
    const size_type nRoom = RoomFor(nNew);
    pointer poNew = this->allocate(nRoom);
    std::memcpy(poNew, poThisMem, nNew);
    AdoptBlock(poNew, nNew, nRoom);
  }
  const size_type nNods = prop_GetNodsNum();
  for (size_type n = 1; n < nNods; ++n) {
    ptNode p = node_get(n);
    if (p->nDataOfs != 0) p->nDataOfs -= F;
  }
  prop_PutDataLst(nDataLst - F);
  BlockChanged();
}

// ---------------------------------------------------------------------------------------------
// Paths

KIV_TPL typename KIV_SQM::size_type KIV_SQM::PathDeep(const string_type& oTName) {
  if (oTName.empty() || oTName[0] == '.') return 0;
  size_type nDots = 0;
  for (size_type i = 0; i < oTName.size(); ++i) {
    if (oTName[i] != '.') continue;
    if (i + 1 < oTName.size() && oTName[i + 1] == '.') return 0;
    ++nDots;
  }
  return nDots + 1;
}

KIV_TPL typename KIV_SQM::size_type KIV_SQM::PathParser(const string_type& oTName, size_type nDeep,
                                                        bool fSlice, bool& fLast,
                                                        string_type& oTRes) {
  fLast = false;
  oTRes.clear();
  if (nDeep == 0) return 0;
  size_type nPos = 0;
  for (size_type nSkip = nDeep - 1; nSkip > 0; --nSkip) {
    const size_type nDot = oTName.find('.', nPos);
    if (nDot == string_type::npos) return 0;
    nPos = nDot + 1;
  }
  if (!fSlice) {
    oTRes.assign(oTName, nPos, string_type::npos);
    return oTRes.size();
  }
  const size_type nDot = oTName.find('.', nPos);
  if (nDot == string_type::npos) {
    oTRes.assign(oTName, nPos, string_type::npos);
    fLast = true;
  } else {
    oTRes.assign(oTName, nPos, nDot - nPos);
  }
  return oTRes.size();
}

// ---------------------------------------------------------------------------------------------
// Search, walk, links

KIV_TPL tWalkerCode KIV_SQM::Thinker(ptNode, size_type, ptNode) { return eWCnextwidth; }

KIV_TPL int KIV_SQM::CompareTag(ptNode, const string_type&) const { return 1; }

KIV_TPL tWalkerCode KIV_SQM::Walker(ptNode poNode, const string_type& oPath, size_type nCDeep,
                                    size_type nMDeep, ptNode poBefore) {
  if (nMDeep == 0) return Thinker(poNode, nCDeep, poBefore);
  bool fLast = false;
  string_type oTag;
  PathParser(oPath, nCDeep, true, fLast, oTag);
  const int iCmp = CompareTag(poNode, oTag);
  if (iCmp < 0) return eWCerror;
  if (iCmp > 0) return eWCnextright;
  return nCDeep >= nMDeep ? eWCfind : eWCnextwidth;
}

KIV_TPL typename KIV_SQM::ptNode KIV_SQM::SearchList(ptNode poFrom, ptNode poBefore,
                                                     const tPathParts& oParts, size_type nStart,
                                                     size_type nEnd, ptNode* ppoBefore) const {
  // The virtual CompareTag takes a string: each component is made one once, when it is first
  // compared after a change of depth.
  string_type oTag;
  const tPart* poTagOf = nullptr;
  const auto cmp = [&](ptNode p, const tPart& c) {
    if (&c != poTagOf) {
      oTag.assign(c.pc, c.n);
      poTagOf = &c;
    }
    return CompareTag(p, oTag);
  };
  return SearchListWith(cmp, poFrom, poBefore, oParts, nStart, nEnd, ppoBefore);
}

KIV_TPL typename KIV_SQM::ptNode KIV_SQM::Searcher(ptNode poFrom, const string_type& oPath,
                                                   bool fUnlink) {
  return SearcherUni(poFrom, oPath, 1, 0, poFrom, fUnlink, false);
}

KIV_TPL typename KIV_SQM::ptNode KIV_SQM::SearcherUni(ptNode poFrom, const string_type& oPath,
                                                      size_type nCDeep, size_type nMDeep,
                                                      ptNode poBefore, bool fUnlink, bool fDelete) {
  if (poThisMem == nullptr || poFrom == nullptr) return nullptr;
  if (fDelete) {
    // The deletion walk: every node of the list from poFrom with its subtree becomes an empty
    // slot. Links are read before a slot is emptied; slots are not renumbered here.
    size_type nGone = 0;
    SmallVec<ptNode, 32> voTodo;
    voTodo.push_back(poFrom);
    while (!voTodo.empty()) {
      ptNode p = voTodo.back();
      voTodo.pop_back();
      if (p == nullptr || (p->nDataOfs == 0 && p->nDataLen == 0)) continue;
      if (p->iRight != 0) voTodo.push_back(node_get(p->iRight));
      if (p->iDown != 0) voTodo.push_back(node_get(p->iDown));
      *p = tNode{0, 0, 0, 0};
      ++nGone;
    }
    if (nGone != 0) {
      CutsMade();
      PackRecords();
      prop_PutEmpty(prop_GetEmpty() + nGone);
    }
    return nullptr;
  }
  if (nMDeep == 0) nMDeep = PathDeep(oPath);
  if (nMDeep != 0) {
    // Components nCDeep to nMDeep of the path; the start list is compared with nCDeep.
    const tPathParts oParts(oPath);
    if (nCDeep == 0) return nullptr;
    ptNode poPrev = nullptr;
    ptNode poFound = SearchList(poFrom, poBefore, oParts, nCDeep - 1, nMDeep, &poPrev);
    if (poFound == nullptr || !fUnlink) return poFound;
    // A start node that is its own predecessor is detached only as the first top-level node.
    return Unlink(poFound, poPrev);
  }
  // The walk. Each level keeps the code W that governs its list: the first node's code, or a
  // later node's code that ends the list (bit 16), or eWCfind from below.
  struct tLevel {
    ptNode poCur;
    tWalkerCode W;
    ptNode poFound;
    bool fChildrenDone;
  };
  SmallVec<tLevel, 16> voLevels;
  {
    const tWalkerCode W = Thinker(poFrom, nCDeep, poBefore);
    voLevels.push_back(tLevel{poFrom, W, W == eWCfind ? poFrom : nullptr, false});
  }
  ptNode poResult = nullptr;
  while (!voLevels.empty()) {
    tLevel& L = voLevels.back();
    const size_type nDepth = nCDeep + voLevels.size() - 1;
    bool fDone = (L.W & (eWCnextdown | eWCnextright)) == 0;
    if (!fDone && !L.fChildrenDone) {
      L.fChildrenDone = true;
      if ((L.W & eWCnextdown) != 0 && L.poCur->iDown != 0) {
        ptNode poChild = node_get(L.poCur->iDown);
        const tWalkerCode W = Thinker(poChild, nDepth + 1, L.poCur);
        voLevels.push_back(tLevel{poChild, W, W == eWCfind ? poChild : nullptr, false});
        continue;
      }
    }
    if (!fDone) {
      if ((L.W & eWCnextright) != 0 && L.poCur->iRight != 0) {
        ptNode poPrev = L.poCur;
        L.poCur = node_get(L.poCur->iRight);
        L.fChildrenDone = false;
        const tWalkerCode C = Thinker(L.poCur, nDepth, poPrev);
        if ((C & eWCstop) != 0) {
          L.W = C;
          if (C == eWCfind) L.poFound = L.poCur;
        }
        continue;
      }
      // No way on: the list is finished. (A code like eWCfull keeps its bits, but nothing is
      // left to visit, so the list ends here as well.)
      if ((L.W & eWCstop) == 0) L.W = eWCnextback;
    }
    const ptNode poListResult = L.W == eWCfind ? L.poFound : nullptr;
    voLevels.pop_back();
    if (voLevels.empty()) {
      poResult = poListResult;
    } else if (poListResult != nullptr) {
      voLevels.back().W = eWCfind;
      voLevels.back().poFound = poListResult;
    }
  }
  return poResult;
}

KIV_TPL typename KIV_SQM::ptNode KIV_SQM::Unlink(ptNode poTarget, ptNode poBefore) {
  if (poThisMem == nullptr || poTarget == nullptr || poBefore == nullptr) return nullptr;
  CutsMade();
  const uint64_t nTarget = prop_GetNodNum(poTarget);
  const ptNode poHeader = node_get(0);
  if (poTarget == poBefore) {
    if (prop_GetFirst() != nTarget) return nullptr;
    prop_PutFirst(poTarget->iRight);
  } else if (poBefore == poHeader) {
    // The header's first word is Empty, not a link: only First (its second word) counts.
    if (prop_GetFirst() != nTarget) return nullptr;
    prop_PutFirst(poTarget->iRight);
  } else if (poBefore->iRight == nTarget) {
    poBefore->iRight = poTarget->iRight;
  } else if (poBefore->iDown == nTarget) {
    poBefore->iDown = poTarget->iRight;
  } else {
    ptNode p = poBefore->iDown != 0 ? node_get(poBefore->iDown) : nullptr;
    const size_type nMax = prop_GetNodsNum();
    for (size_type nSteps = 0; p != nullptr && p->iRight != nTarget && nSteps < nMax; ++nSteps) {
      p = p->iRight != 0 ? node_get(p->iRight) : nullptr;
    }
    if (p == nullptr || p->iRight != nTarget) return nullptr;
    p->iRight = poTarget->iRight;
  }
  poTarget->iRight = 0;
  return poTarget;
}

KIV_TPL void KIV_SQM::node_deleteall(ptNode poFrom) {
  if (poThisMem == nullptr || poFrom == nullptr) return;
  SearcherUni(poFrom, string_type(), 1, 0, poFrom, false, true);
  mem_freeempty();
}

KIV_TPL void KIV_SQM::DeleteSubtreeKeeping(ptNode poTarget, ptNode* ppoKeep) {
  // Purging renumbers the slots above the deleted ones; a kept node is found again by counting
  // the emptied slots below it. (In trees built only by puts a parent always lies below its
  // children, but a loaded image need not.)
  const bool fKeep = ppoKeep != nullptr && *ppoKeep != nullptr && *ppoKeep != node_get(0);
  const size_type nKeep = fKeep ? prop_GetNodNum(*ppoKeep) : 0;
  SearcherUni(poTarget, string_type(), 1, 0, poTarget, false, true);
  if (fKeep) {
    size_type nBelow = 0;
    for (size_type n = 1; n < nKeep; ++n) {
      const ptNode p = node_get(n);
      if (p->nDataOfs == 0 && p->nDataLen == 0) ++nBelow;
    }
    mem_freeempty();
    *ppoKeep = node_get(nKeep - nBelow);
  } else {
    mem_freeempty();
  }
}

// ---------------------------------------------------------------------------------------------
// Images

KIV_TPL bool KIV_SQM::CheckImage(const void* pvImage, size_type oLen) {
  if (pvImage == nullptr || oLen < kHeaderLen) return false;
  const unsigned char* pb = static_cast<const unsigned char*>(pvImage);
  const uint64_t nEmpty = ReadWord(pb);
  const uint64_t nFirst = ReadWord(pb + 8);
  const uint64_t nNodsLen = ReadWord(pb + 16);
  const uint64_t nDataLst = ReadWord(pb + 24);
  if (nNodsLen < kHeaderLen || nNodsLen % kSlotLen != 0 || nNodsLen > nDataLst || nDataLst > oLen) {
    return false;
  }
  const size_type nNods = nNodsLen / kSlotLen;
  if (nFirst >= nNods) return false;
  struct tRec {
    uint64_t nOfs;
    uint64_t nLen;
  };
  // Images of messages fit the inline room of the work lists: a check allocates nothing.
  SmallVec<tRec, 64> voRecs;
  enum : unsigned char { kUsed = 1, kReached = 2 };
  SmallVec<unsigned char, 256> vbState;  // per slot
  vbState.resize(nNods);
  uint64_t nEmptySeen = 0;
  bool fDescending = true;  // as puts lay records out: the sort is then a reversal
  for (size_type n = 1; n < nNods; ++n) {
    const unsigned char* ps = pb + kSlotLen * n;
    const uint64_t nLen = ReadWord(ps + 16);
    const uint64_t nOfs = ReadWord(ps + 24);
    if (nOfs == 0 && nLen == 0) {
      ++nEmptySeen;
      continue;
    }
    // A record holds at least its type and tag length bytes, and its tag.
    if (nOfs < nDataLst || nOfs > oLen || nLen < 2 || nLen > oLen - nOfs) return false;
    if (2u + pb[nOfs + 1] > nLen) return false;
    vbState[n] = kUsed;
    if (!voRecs.empty() && nOfs >= voRecs.back().nOfs) fDescending = false;
    voRecs.push_back(tRec{nOfs, nLen});
  }
  if (nEmptySeen != nEmpty) return false;
  // Records tile the data area: removal and growth move the area as one piece.
  if (fDescending) {
    std::reverse(voRecs.begin(), voRecs.end());
  } else {
    std::sort(voRecs.begin(), voRecs.end(),
              [](const tRec& a, const tRec& b) { return a.nOfs < b.nOfs; });
  }
  uint64_t nAt = nDataLst;
  for (const tRec& r : voRecs) {
    if (r.nOfs != nAt) return false;
    nAt += r.nLen;
  }
  if (nAt != oLen) return false;
  // Links: each used slot is reached exactly once from First, and nothing else is linked.
  SmallVec<uint64_t, 64> vnTodo;
  size_type nReached = 0;
  if (nFirst != 0) vnTodo.push_back(nFirst);
  while (!vnTodo.empty()) {
    const uint64_t n = vnTodo.back();
    vnTodo.pop_back();
    if (n >= nNods || vbState[n] != kUsed) return false;
    vbState[n] |= kReached;
    ++nReached;
    const unsigned char* ps = pb + kSlotLen * n;
    const uint64_t nRight = ReadWord(ps);
    const uint64_t nDown = ReadWord(ps + 8);
    if (nRight != 0) vnTodo.push_back(nRight);
    if (nDown != 0) vnTodo.push_back(nDown);
  }
  return nReached == voRecs.size();
}

KIV_TPL bool KIV_SQM::CheckImage() const {
  return poThisMem != nullptr && CheckImage(poThisMem, oThisMemLen);
}

KIV_TPL bool KIV_SQM::LoadImage(const void* pvImage, size_type oLen) {
  if (!CheckImage(pvImage, oLen)) return false;
  if (poThisMem != nullptr && oLen <= oThisMemCap) {
    // The image fits the room this block has. memmove: the image may be this very block.
    if (oLen > oThisMemLen) SetLength(oLen);
    std::memmove(poThisMem, pvImage, oLen);
    if (oLen < oThisMemLen) SetLength(oLen);
  } else {
    const size_type nRoom = RoomFor(oLen);
    pointer poNew = this->allocate(nRoom);
    std::memcpy(poNew, pvImage, oLen);
    AdoptBlock(poNew, oLen, nRoom);
  }
  BlockChanged();
  CutsMade();
  return true;
}

KIV_TPL bool KIV_SQM::Load(basic_squeezem& oSrc) {
  if (&oSrc == this) return poThisMem != nullptr;
  if (oSrc.poThisMem == nullptr) return false;
  return LoadImage(oSrc.poThisMem, oSrc.oThisMemLen);
}

KIV_TPL bool KIV_SQM::Load(const string_type& oPath) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores the flag.
  FdCloser oFd(::open(oPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (oFd.get() < 0) return false;
  struct stat st;
  if (::fstat(oFd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  const size_type nSize = static_cast<size_type>(st.st_size);
  if (nSize < kHeaderLen) return false;
  std::vector<char> vcImage(nSize);
  size_type nGot = 0;
  while (nGot < nSize) {
    const ssize_t r = ::read(oFd.get(), vcImage.data() + nGot, nSize - nGot);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // the file shrank or cannot be read
    nGot += static_cast<size_type>(r);
  }
  return LoadImage(vcImage.data(), nSize);
}

KIV_TPL bool KIV_SQM::Save(const string_type& oPath) {
  if (poThisMem == nullptr) return false;
  FdCloser oFd(::open(oPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (oFd.get() < 0) return false;
  size_type nPut = 0;
  while (nPut < oThisMemLen) {
    const ssize_t r = ::write(oFd.get(), poThisMem + nPut, oThisMemLen - nPut);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    nPut += static_cast<size_type>(r);
  }
  return oFd.Close();
}

template class basic_squeezem<char, std::char_traits<char>, std::allocator<char> >;
