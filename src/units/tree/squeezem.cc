/*
 * Keeps a tree of tagged records in one allocated block. Slot 0 is a header of four words: the
 * count of empty slots, the first top-level node, the end of the slot area and the start of the
 * data area. Slots are added upward after the header, and record bytes are packed downward from
 * the end of the block, so free room lies between them. Nodes refer to each other by slot number
 * (iRight next sibling, iDown first child, 0 none), which lets the block be grown, shrunk, saved
 * and reloaded as raw bytes. Storing goes through node_putdata, linking through LinkNode and
 * Unlink, and deletion empties slots, packs the data and then renumbers in mem_freeempty. Every
 * change of memory or numbering calls BlockChanged.
 */
#include "units/tree/squeezem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace {

const unsigned char kFill = 0xBA;  // the bytes of unused space, so stale data stands out

// Owns one descriptor.
class FdCloser {
 public:
  // Takes ownership of fd; a negative value means nothing is owned.
  explicit FdCloser(int fd) : fd_(fd) {}
  // Errors of a close here are lost, which is why Save closes through Close instead.
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded (a write may fail only here).
  bool Close() {
    // The descriptor is forgotten before closing, so the destructor never closes it a second time,
    // even when this close fails.
    const int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Copying through memcpy lets words be read at any alignment, for example from a file buffer of
// chars; the value is in the machine's own byte order.
uint64_t ReadWord(const unsigned char* pb) {
  uint64_t v;
  std::memcpy(&v, pb, sizeof v);
  return v;
}

}  // namespace

// Short forms for the template head and class name of the out-of-class definitions below.
#define KIV_TPL template <class CharT, class Traits, class Alloc>
#define KIV_SQM basic_squeezem<CharT, Traits, Alloc>

// ---------------------------------------------------------------------------------------------
// Life cycle

KIV_TPL KIV_SQM::basic_squeezem() : poThisMem(nullptr), oThisMemLen(0), oThisPlsLen(512) {}

// Frees the block, which also moves the change stamp.
KIV_TPL KIV_SQM::~basic_squeezem() { mem_done(); }

// The old block is always freed first, and the growth step is stored even when oLBase is too small
// for a header; then nullptr is returned and the object has no block.
KIV_TPL typename KIV_SQM::pointer KIV_SQM::mem_init(size_type oLBase, size_type oLPlus) {
  mem_done();
  oThisPlsLen = oLPlus;
  if (oLBase < kHeaderLen) return nullptr;
  poThisMem = this->allocate(oLBase);
  oThisMemLen = oLBase;
  Clear();
  return poThisMem;
}

// The stamp moves only when a block actually existed.
KIV_TPL void KIV_SQM::mem_done() {
  if (poThisMem != nullptr) {
    this->deallocate(poThisMem, oThisMemLen);
    poThisMem = nullptr;
    BlockChanged();
  }
  oThisMemLen = 0;
}

// The header then describes an empty tree: no empty slots, no first node, a slot area of only the
// header, and a data area that starts at the block's end and so holds no bytes.
KIV_TPL void KIV_SQM::Clear() {
  if (poThisMem == nullptr) return;
  std::memset(poThisMem, kFill, oThisMemLen);
  prop_PutEmpty(0);
  prop_PutFirst(0);
  prop_PutNodsLen(kHeaderLen);
  prop_PutDataLst(oThisMemLen);
  BlockChanged();
}

// Keeps the current growth step.
KIV_TPL typename KIV_SQM::pointer KIV_SQM::ResetBuf(size_type oLen) {
  return mem_init(oLen, oThisPlsLen);
}

// With no block the caller's pointer is set to null and the size is 0.
KIV_TPL typename KIV_SQM::size_type KIV_SQM::GetBuf(pointer* ppoBuf) {
  if (ppoBuf != nullptr) *ppoBuf = poThisMem;
  return poThisMem != nullptr ? oThisMemLen : 0;
}

KIV_TPL void KIV_SQM::BlockChanged() {
  // Only the change counter moves: that alone makes every earlier cursor stale, and it spares a
  // clock read (a system call) on every growth of a message tree.
  if (pulBlockStamp == nullptr) return;
  // Only the low 32 bits count up, wrapping without carrying into the high half. For example,
  // 0x00000005FFFFFFFF becomes 0x0000000500000000.
  const tULong ul = *pulBlockStamp;
  *pulBlockStamp = (ul & 0xFFFFFFFF00000000ull) | ((ul + 1) & 0xFFFFFFFFull);
}

// The stamp pointers stay with their objects; only the block, its length and the growth step
// change hands, and both stamps move.
KIV_TPL void KIV_SQM::SwapBlock(basic_squeezem& oOther) {
  std::swap(poThisMem, oOther.poThisMem);
  std::swap(oThisMemLen, oOther.oThisMemLen);
  std::swap(oThisPlsLen, oOther.oThisPlsLen);
  BlockChanged();
  oOther.BlockChanged();
}

// ---------------------------------------------------------------------------------------------
// Words and slots

KIV_TPL uint64_t KIV_SQM::Word(size_type i) const {
  // Words are counted in 8-byte steps, so Word(0) to Word(3) are the header's four fields; without
  // a block every word reads 0.
  if (poThisMem == nullptr) return 0;
  return ReadWord(reinterpret_cast<const unsigned char*>(poThisMem) + 8 * i);
}

// There is no check here: a block must exist and i must lie inside it.
KIV_TPL void KIV_SQM::PutWord(size_type i, uint64_t v) {
  std::memcpy(poThisMem + 8 * i, &v, sizeof v);
}

// A damaged header whose slot area reaches past the data start reports no free room instead of a
// wrapped size.
KIV_TPL typename KIV_SQM::size_type KIV_SQM::prop_GetFree() const {
  const uint64_t nDataLst = prop_GetDataLst();
  const uint64_t nNodsLen = prop_GetNodsLen();
  return nDataLst > nNodsLen ? nDataLst - nNodsLen : 0;
}

// Index 0 yields the header itself; an index at or beyond the slot area, or no block, yields
// nullptr.
KIV_TPL typename KIV_SQM::ptNode KIV_SQM::node_get(size_type iN) const {
  if (poThisMem == nullptr || iN >= prop_GetNodsNum()) return nullptr;
  return reinterpret_cast<ptNode>(poThisMem + kSlotLen * iN);
}

// Nothing is checked; poNode must lie inside the current block.
KIV_TPL typename KIV_SQM::size_type KIV_SQM::prop_GetNodNum(const tNode* poNode) const {
  return static_cast<size_type>(reinterpret_cast<const char*>(poNode) - poThisMem) / kSlotLen;
}

// Accepts only a pointer to the exact start of a slot in the used slot area, and never the header.
// Anything else, including a pointer into the middle of a slot, gives nullptr.
KIV_TPL typename KIV_SQM::ptNode KIV_SQM::CheckedNode(const void* p) const {
  if (p == nullptr || poThisMem == nullptr) return nullptr;
  const uintptr_t uBase = reinterpret_cast<uintptr_t>(poThisMem);
  const uintptr_t uP = reinterpret_cast<uintptr_t>(p);
  if (uP < uBase + kSlotLen || uP >= uBase + prop_GetNodsLen() || (uP - uBase) % kSlotLen != 0) {
    return nullptr;
  }
  return reinterpret_cast<ptNode>(poThisMem + (uP - uBase));
}

// ---------------------------------------------------------------------------------------------
// Storing and removing records

KIV_TPL void KIV_SQM::Grow(size_type oStep) {
  // A block must exist. The slot area keeps its place at the front, and the data area moves up by
  // oStep so it still ends at the block's end. For example, a block of 256 with its data starting
  // at 200, grown by 512, becomes 768 long with the data starting at 712.
  const size_type nOld = oThisMemLen;
  const size_type nNew = nOld + oStep;
  pointer poNew = this->allocate(nNew);
  std::memcpy(poNew, poThisMem, nOld);
  std::memset(poNew + nOld, kFill, oStep);
  const uint64_t nDataLst = prop_GetDataLst();
  // The data area moves up so that it ends at the new end.
  std::memmove(poNew + nDataLst + oStep, poNew + nDataLst, nOld - nDataLst);
  this->deallocate(poThisMem, nOld);
  poThisMem = poNew;
  oThisMemLen = nNew;
  const size_type nNods = prop_GetNodsNum();
  // Every record's offset moves with the data area; empty slots keep offset 0, which marks them.
  for (size_type n = 1; n < nNods; ++n) {
    ptNode p = node_get(n);
    if (p->nDataOfs != 0) p->nDataOfs += oStep;
  }
  prop_PutDataLst(nDataLst + oStep);
  BlockChanged();
}

// Loops until the record fits: it takes an empty slot or appends a new one, checks the data room,
// and otherwise grows the block and tries again. The new node is returned unlinked.
KIV_TPL typename KIV_SQM::ptNode KIV_SQM::node_putdata(const CharT* poData, size_type oLData,
                                                       bool fRealloc) {
  if (poThisMem == nullptr || (poData == nullptr && oLData != 0)) return nullptr;
  for (;;) {
    ptNode poSlot = nullptr;
    // Empty slots are reused first, the lowest-numbered first, before the slot area is extended.
    if (prop_GetEmpty() != 0) {
      const size_type nNods = prop_GetNodsNum();
      for (size_type n = 1; n < nNods && poSlot == nullptr; ++n) {
        ptNode p = node_get(n);
        if (p->nDataOfs == 0 && p->nDataLen == 0) poSlot = p;
      }
    } else if (prop_GetFree() >= kSlotLen) {
      const uint64_t nNodsLen = prop_GetNodsLen();
      poSlot = reinterpret_cast<ptNode>(poThisMem + nNodsLen);
      // All four fields, so that an appended slot that stays empty carries no stray links.
      *poSlot = tNode{0, 0, 0, 0};
      prop_PutNodsLen(nNodsLen + kSlotLen);
      // An appended slot is counted as empty at once, so the success branch below treats it like a
      // reused one; if the data does not fit, it stays as a counted empty slot.
      prop_PutEmpty(prop_GetEmpty() + 1);
    }
    if (poSlot != nullptr && prop_GetFree() >= oLData) {
      prop_PutEmpty(prop_GetEmpty() - 1);
      const uint64_t nDataLst = prop_GetDataLst() - oLData;
      prop_PutDataLst(nDataLst);
      poSlot->nDataOfs = nDataLst;
      poSlot->nDataLen = oLData;
      if (oLData != 0) std::memcpy(poThisMem + nDataLst, poData, oLData);
      // A fresh node carries no links; LinkNode places it in the tree.
      poSlot->iRight = 0;
      poSlot->iDown = 0;
      return poSlot;
    }
    // A fixed-size block (step 0) or a caller that forbids growth gets nullptr, and the block is
    // left as it is apart from a possibly appended empty slot.
    if (oThisPlsLen == 0 || !fRealloc) return nullptr;
    // The step is raised to the record length at least, and the larger step stays for later
    // growth.
    if (oLData > oThisPlsLen) oThisPlsLen = oLData;
    // Refuses growth whose new length would overflow size_type.
    if (oThisMemLen > static_cast<size_type>(-1) - oThisPlsLen) return nullptr;
    Grow(oThisPlsLen);
  }
}

// Removes slot n by moving every higher slot down one place. Neither the slot's data nor the empty
// count is touched; that is left to the caller. For example, removing slot 3 of 6 makes slots 4
// and 5 into 3 and 4, and a link to 5 becomes 4.
KIV_TPL void KIV_SQM::RemoveSlot(size_type n) {
  const size_type nNods = prop_GetNodsNum();
  if (n == 0 || n >= nNods) return;
  std::memmove(poThisMem + kSlotLen * n, poThisMem + kSlotLen * (n + 1),
               kSlotLen * (nNods - 1 - n));
  std::memset(poThisMem + kSlotLen * (nNods - 1), kFill, kSlotLen);
  prop_PutNodsLen(kSlotLen * (nNods - 1));
  // Removing the last slot shifts nothing, so no link needs renumbering.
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

// With no node, the whole block is shrunk instead. Otherwise the node's record is cut out of the
// data area and the slot is either emptied or removed with renumbering.
KIV_TPL void KIV_SQM::mem_squeeze(ptNode poNode, bool fNodDtOnly) {
  if (poThisMem == nullptr) return;
  if (poNode == nullptr) {
    Shrink();
    return;
  }
  const uint64_t L = poNode->nDataLen;
  const uint64_t O = poNode->nDataOfs;
  if (fNodDtOnly && L == 0 && O == 0) return;  // already an empty slot
  if (L != 0) {
    const uint64_t nDataLst = prop_GetDataLst();
    // Records below the removed one move up by its length so the area stays packed at the end. For
    // example, with the data starting at 100 and a record at 140 of length 20, bytes 100 to 140
    // move to 120 to 160, and those records' offsets grow by 20.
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
  // Emptying keeps every slot number valid, while removal renumbers the slots above.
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
  std::vector<ptNode> voLeft;
  // Collects every slot that still owns a record.
  const size_type nNods = prop_GetNodsNum();
  for (size_type n = 1; n < nNods; ++n) {
    ptNode p = node_get(n);
    if (p->nDataOfs != 0) voLeft.push_back(p);
  }
  std::sort(voLeft.begin(), voLeft.end(),
            [](ptNode a, ptNode b) { return a->nDataOfs > b->nDataOfs; });
  // The packing starts at the end of the block and works downward.
  uint64_t nAt = oThisMemLen;
  for (ptNode p : voLeft) {  // highest first: every move goes up and over no unmoved record
    nAt -= p->nDataLen;
    if (nAt != p->nDataOfs) std::memmove(poThisMem + nAt, poThisMem + p->nDataOfs, p->nDataLen);
    p->nDataOfs = nAt;
  }
  const uint64_t nOldLst = prop_GetDataLst();
  // The room freed between the old and new start of the data area gets the fill byte.
  if (nAt > nOldLst) std::memset(poThisMem + nOldLst, kFill, nAt - nOldLst);
  prop_PutDataLst(nAt);
}

KIV_TPL void KIV_SQM::mem_freeempty() {
  if (poThisMem == nullptr) return;
  // One pass instead of one removal per empty slot: the result is the same (every link to slot
  // v loses the number of empty slots below v), but the cost stays linear.
  const size_type nNods = prop_GetNodsNum();
  std::vector<uint64_t> vnNew(nNods);
  size_type nUsed = 1;
  for (size_type n = 1; n < nNods; ++n) {
    const ptNode p = node_get(n);
    // A slot's new number is 1 plus the count of used slots below it. For example, with slot 1
    // used, 2 empty and 3 used, slot 3 becomes 2.
    vnNew[n] = nUsed;
    if (!(p->nDataOfs == 0 && p->nDataLen == 0)) ++nUsed;
  }
  const size_type nGone = nNods - nUsed;
  if (nGone == 0) return;
  // Links beyond the slot area, found only in damaged trees, are lowered by the number of removed
  // slots.
  auto remap = [&](uint64_t v) -> uint64_t { return v < nNods ? vnNew[v] : v - nGone; };
  size_type nTo = 1;
  for (size_type n = 1; n < nNods; ++n) {
    // The slot is copied out before writing, because the target may be the same slot or one below
    // it.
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
  // The empty count is clamped at 0 so a header that counted too few never wraps.
  prop_PutEmpty(nEmpty >= nGone ? nEmpty - nGone : 0);
  BlockChanged();
}

// Purges empty slots, then cuts all free room out of the block; a fixed-size block (step 0) keeps
// its length. For example, a block of 1000 with a slot area of 160 and data from 600 loses 440:
// the new block is 560 long and every record offset drops by 440.
KIV_TPL void KIV_SQM::Shrink() {
  if (poThisMem == nullptr) return;
  mem_freeempty();
  const size_type F = prop_GetFree();
  if (oThisPlsLen == 0 || F == 0) return;
  const uint64_t nNodsLen = prop_GetNodsLen();
  const uint64_t nDataLst = prop_GetDataLst();
  const size_type nNew = oThisMemLen - F;
  pointer poNew = this->allocate(nNew);
  std::memcpy(poNew, poThisMem, nNodsLen);
  std::memcpy(poNew + nNodsLen, poThisMem + nDataLst, oThisMemLen - nDataLst);
  this->deallocate(poThisMem, oThisMemLen);
  poThisMem = poNew;
  oThisMemLen = nNew;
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
  // Counts the components of a dotted path, for example "TR.S.PAN" gives 3. An empty path, a
  // leading dot or two dots in a row give 0, but a trailing dot counts an empty last component, so
  // "TR." gives 2.
  if (oTName.empty() || oTName[0] == '.') return 0;
  size_type nDots = 0;
  for (size_type i = 0; i < oTName.size(); ++i) {
    if (oTName[i] != '.') continue;
    if (i + 1 < oTName.size() && oTName[i + 1] == '.') return 0;
    ++nDots;
  }
  return nDots + 1;
}

// nDeep counts components from 1. With fSlice, only that component is returned and fLast tells
// whether it is the last; without it, the rest of the path from that component on is returned. For
// example, for "TR.S.PAN" at depth 2 the slice is "S", and at depth 3 it is "PAN" with fLast set;
// too deep a request gives 0 and an empty result.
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

// Splits the path once so searches compare components without reparsing; the first kInline parts
// stay inline, and a path that PathDeep rejects has no parts.
KIV_TPL KIV_SQM::tPathParts::tPathParts(const string_type& oPath) {
  if (PathDeep(oPath) == 0) return;
  size_type nPos = 0;
  for (;;) {
    const size_type nDot = oPath.find('.', nPos);
    const size_type nEnd = nDot == string_type::npos ? oPath.size() : nDot;
    if (nParts < kInline) {
      maInline[nParts].assign(oPath, nPos, nEnd - nPos);
    } else {
      voMore.emplace_back(oPath, nPos, nEnd - nPos);
    }
    ++nParts;
    if (nDot == string_type::npos) break;
    nPos = nDot + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Search, walk, links

KIV_TPL tWalkerCode KIV_SQM::Thinker(ptNode, size_type, ptNode) { return eWCnextwidth; }

// The default never matches, so a search with it passes along every list to its end.
KIV_TPL int KIV_SQM::CompareTag(ptNode, const string_type&) const { return 1; }

// With no target depth, the decision is left to Thinker. Otherwise the component at depth nCDeep
// is compared: a negative result gives eWCerror, a positive one moves right, and a match is a find
// at the last depth or eWCnextwidth before it.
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
  // Depth-first, iteratively: a damaged or very deep tree cannot exhaust the stack. The stack
  // holds the matched ancestors whose lists are to be resumed.
  const size_type D = nEnd < oParts.size() ? nEnd : oParts.size();
  // D is the depth where matching stops, capped by the number of parts; a start at or past it
  // finds nothing.
  if (poFrom == nullptr || nStart >= D) return nullptr;
  // Most paths are two or three components deep: their levels stay on the stack.
  struct tLevel {
    ptNode poNode;
    ptNode poBefore;
  };
  tLevel maUp[8];
  std::vector<tLevel> voMoreUp;
  size_type nUp = 0;
  auto push = [&](const tLevel& l) {
    if (nUp < 8) {
      maUp[nUp] = l;
    } else {
      voMoreUp.push_back(l);
    }
    ++nUp;
  };
  auto pop = [&]() -> tLevel {
    --nUp;
    if (nUp < 8) return maUp[nUp];
    const tLevel l = voMoreUp.back();
    voMoreUp.pop_back();
    return l;
  };
  ptNode poCur = poFrom;
  ptNode poPrev = poBefore;
  size_type d = nStart;
  for (;;) {
    if (poCur == nullptr) {  // this list is done without a result: resume the parent's list
      if (nUp == 0) return nullptr;
      const tLevel oUp = pop();
      --d;
      poPrev = oUp.poNode;
      // A popped ancestor's own right sibling is tried next, so a later sibling with the same tag
      // can still be followed.
      poCur = oUp.poNode->iRight != 0 ? node_get(oUp.poNode->iRight) : nullptr;
      continue;
    }
    // A negative comparison ends the current list at once, as if it had run out.
    const int iCmp = CompareTag(poCur, oParts[d]);
    if (iCmp < 0) {
      poCur = nullptr;
      continue;
    }
    if (iCmp == 0) {
      // The predecessor given back is the previous sibling, or the parent for a first child, or
      // the caller's poBefore for the start node.
      if (d + 1 == D) {
        if (ppoBefore != nullptr) *ppoBefore = poPrev;
        return poCur;
      }
      // A match with no children falls through to the right sibling below.
      if (poCur->iDown != 0) {
        push(tLevel{poCur, poPrev});
        ++d;
        poPrev = poCur;
        poCur = node_get(poCur->iDown);
        continue;
      }
    }
    poPrev = poCur;
    poCur = poCur->iRight != 0 ? node_get(poCur->iRight) : nullptr;
  }
}

// The search starts at depth 1, takes its end depth from the path, and lets poFrom stand as its
// own predecessor.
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
    // The walk follows right links too, so poFrom's later siblings are deleted along with it; the
    // link that leads to poFrom is not changed here.
    std::vector<ptNode> voTodo{poFrom};
    while (!voTodo.empty()) {
      ptNode p = voTodo.back();
      voTodo.pop_back();
      // Already empty slots are skipped, so a slot reached twice is cleared only once.
      if (p == nullptr || (p->nDataOfs == 0 && p->nDataLen == 0)) continue;
      if (p->iRight != 0) voTodo.push_back(node_get(p->iRight));
      if (p->iDown != 0) voTodo.push_back(node_get(p->iDown));
      *p = tNode{0, 0, 0, 0};
      ++nGone;
    }
    if (nGone != 0) {
      // The records go first, and the emptied slots are counted but left in place for the caller
      // to purge.
      PackRecords();
      prop_PutEmpty(prop_GetEmpty() + nGone);
    }
    return nullptr;
  }
  if (nMDeep == 0) nMDeep = PathDeep(oPath);
  if (nMDeep != 0) {
    // Components nCDeep to nMDeep of the path; the start list is compared with nCDeep.
    const tPathParts oParts(oPath);
    // nCDeep counts from 1, so 0 cannot name a component.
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
    // The node reached in this level's list.
    ptNode poCur;
    // The code that governs this list, as the comment above describes.
    tWalkerCode W;
    // The node a find in this list or below it produced.
    ptNode poFound;
    // Set once the children of poCur have been entered, so each node descends at most once.
    bool fChildrenDone;
  };
  std::vector<tLevel> voLevels;
  {
    const tWalkerCode W = Thinker(poFrom, nCDeep, poBefore);
    voLevels.push_back(tLevel{poFrom, W, W == eWCfind ? poFrom : nullptr, false});
  }
  ptNode poResult = nullptr;
  while (!voLevels.empty()) {
    tLevel& L = voLevels.back();
    // The depth of this level's list, counting from the caller's nCDeep.
    const size_type nDepth = nCDeep + voLevels.size() - 1;
    // A code with neither eWCnextdown nor eWCnextright ends the list without visiting more nodes.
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
        // A sibling's code replaces the list's code only when it carries eWCstop; otherwise the
        // list keeps going under its earlier code.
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
    // Only a list that ended on eWCfind hands a node upward.
    const ptNode poListResult = L.W == eWCfind ? L.poFound : nullptr;
    voLevels.pop_back();
    if (voLevels.empty()) {
      poResult = poListResult;
    } else if (poListResult != nullptr) {
      // A find below turns the parent list's code into eWCfind, so its result goes on up when that
      // list ends.
      voLevels.back().W = eWCfind;
      voLevels.back().poFound = poListResult;
    }
  }
  return poResult;
}

// The new node goes right after the first top-level node or the first child, not at the end of the
// list. For example, A then B at top level with C linked gives A, C, B. Only an empty list or a
// childless parent makes it first. Its own iDown is kept, so a subtree links with it.
KIV_TPL bool KIV_SQM::LinkNode(ptNode oParent, ptNode oDaughter, bool fDown) {
  if (poThisMem == nullptr || oDaughter == nullptr) return false;
  const uint64_t nNew = prop_GetNodNum(oDaughter);
  ptNode poAfter = nullptr;  // the node the new one goes right after
  if (oParent == nullptr || oParent == node_get(0)) {
    const uint64_t nFirst = prop_GetFirst();
    if (nFirst == 0) {
      prop_PutFirst(nNew);
      return true;
    }
    poAfter = node_get(nFirst);
    if (poAfter == nullptr) return false;
  } else if (fDown) {
    if (oParent->iDown == 0) {
      oParent->iDown = nNew;
      return true;
    }
    poAfter = node_get(oParent->iDown);
    if (poAfter == nullptr) return false;
  } else {
    poAfter = oParent;
  }
  // Splicing keeps the following siblings in the list, after the new node.
  oDaughter->iRight = poAfter->iRight;
  poAfter->iRight = nNew;
  return true;
}

// poBefore may be the target itself or the header (both mean a first top-level node), a previous
// sibling, a parent, or an ancestor whose child list holds the target. Each case checks the link
// before changing it and gives nullptr when it does not match.
KIV_TPL typename KIV_SQM::ptNode KIV_SQM::Unlink(ptNode poTarget, ptNode poBefore) {
  if (poThisMem == nullptr || poTarget == nullptr || poBefore == nullptr) return nullptr;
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
    // Walks poBefore's child list looking for the target's predecessor; the step limit stops a
    // looping list.
    ptNode p = poBefore->iDown != 0 ? node_get(poBefore->iDown) : nullptr;
    const size_type nMax = prop_GetNodsNum();
    for (size_type nSteps = 0; p != nullptr && p->iRight != nTarget && nSteps < nMax; ++nSteps) {
      p = p->iRight != 0 ? node_get(p->iRight) : nullptr;
    }
    if (p == nullptr || p->iRight != nTarget) return nullptr;
    p->iRight = poTarget->iRight;
  }
  // Only the right link is cleared; iDown stays, so the whole subtree goes with the target.
  poTarget->iRight = 0;
  return poTarget;
}

// Deletes poFrom, everything under it and its later siblings, then renumbers the slots.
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
  // For example, kept slot 7 with slots 2 and 5 emptied becomes slot 5 after the purge.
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
  // Validates an image without changing anything: header bounds, record extents, the empty count,
  // tiling of the data area and the link structure.
  if (pvImage == nullptr || oLen < kHeaderLen) return false;
  const unsigned char* pb = static_cast<const unsigned char*>(pvImage);
  const uint64_t nEmpty = ReadWord(pb);
  const uint64_t nFirst = ReadWord(pb + 8);
  const uint64_t nNodsLen = ReadWord(pb + 16);
  const uint64_t nDataLst = ReadWord(pb + 24);
  // The slot area must be whole slots that include the header and must end before the data area,
  // which must lie inside the image.
  if (nNodsLen < kHeaderLen || nNodsLen % kSlotLen != 0 || nNodsLen > nDataLst || nDataLst > oLen) {
    return false;
  }
  const size_type nNods = nNodsLen / kSlotLen;
  // First must be 0 or a slot number.
  if (nFirst >= nNods) return false;
  struct tRec {
    uint64_t nOfs;
    uint64_t nLen;
  };
  std::vector<tRec> voRecs;
  voRecs.reserve(nNods);
  std::vector<unsigned char> vbUsed(nNods, 0);
  uint64_t nEmptySeen = 0;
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
    // The second byte of a record holds its tag length, so the tag must fit within the record.
    if (2u + pb[nOfs + 1] > nLen) return false;
    vbUsed[n] = 1;
    voRecs.push_back(tRec{nOfs, nLen});
  }
  // The header's empty count must match the empty slots found.
  if (nEmptySeen != nEmpty) return false;
  // Records tile the data area: removal and growth move the area as one piece.
  std::sort(voRecs.begin(), voRecs.end(),
            [](const tRec& a, const tRec& b) { return a.nOfs < b.nOfs; });
  uint64_t nAt = nDataLst;
  for (const tRec& r : voRecs) {
    if (r.nOfs != nAt) return false;
    nAt += r.nLen;
  }
  // The records must reach exactly to the image's end, with no gap or overlap.
  if (nAt != oLen) return false;
  // Links: each used slot is reached exactly once from First, and nothing else is linked.
  std::vector<unsigned char> vbSeen(nNods, 0);
  std::vector<uint64_t> vnTodo;
  size_type nReached = 0;
  if (nFirst != 0) vnTodo.push_back(nFirst);
  while (!vnTodo.empty()) {
    const uint64_t n = vnTodo.back();
    vnTodo.pop_back();
    // A link that leaves the slot area, points at an empty slot or reaches a slot twice ends the
    // check, which rejects loops and shared subtrees.
    if (n >= nNods || !vbUsed[n] || vbSeen[n]) return false;
    vbSeen[n] = 1;
    ++nReached;
    const unsigned char* ps = pb + kSlotLen * n;
    const uint64_t nRight = ReadWord(ps);
    const uint64_t nDown = ReadWord(ps + 8);
    if (nRight != 0) vnTodo.push_back(nRight);
    if (nDown != 0) vnTodo.push_back(nDown);
  }
  // Every used slot must have been reached from First.
  return nReached == voRecs.size();
}

KIV_TPL bool KIV_SQM::CheckImage() const {
  return poThisMem != nullptr && CheckImage(poThisMem, oThisMemLen);
}

// The image is checked and copied before the old block is freed, so a failure leaves the current
// tree untouched; the growth step stays as it was.
KIV_TPL bool KIV_SQM::LoadImage(const void* pvImage, size_type oLen) {
  if (!CheckImage(pvImage, oLen)) return false;
  pointer poNew = this->allocate(oLen);
  std::memcpy(poNew, pvImage, oLen);
  mem_done();
  poThisMem = poNew;
  oThisMemLen = oLen;
  BlockChanged();
  return true;
}

KIV_TPL bool KIV_SQM::Load(basic_squeezem& oSrc) {
  // Loading from itself leaves the tree as it is and reports whether there is one.
  if (&oSrc == this) return poThisMem != nullptr;
  if (oSrc.poThisMem == nullptr) return false;
  return LoadImage(oSrc.poThisMem, oSrc.oThisMemLen);
}

KIV_TPL bool KIV_SQM::Load(const string_type& oPath) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; a regular file ignores the flag.
  FdCloser oFd(::open(oPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (oFd.get() < 0) return false;
  struct stat st;
  // Only a regular file is accepted, and the whole file becomes the image.
  if (::fstat(oFd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
  const size_type nSize = static_cast<size_type>(st.st_size);
  if (nSize < kHeaderLen) return false;
  std::vector<char> vcImage(nSize);
  size_type nGot = 0;
  while (nGot < nSize) {
    const ssize_t r = ::read(oFd.get(), vcImage.data() + nGot, nSize - nGot);
    // A read cut short by a signal is retried; any other error or an early end fails the load.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;  // the file shrank or cannot be read
    nGot += static_cast<size_type>(r);
  }
  return LoadImage(vcImage.data(), nSize);
}

KIV_TPL bool KIV_SQM::Save(const string_type& oPath) {
  if (poThisMem == nullptr) return false;
  // An existing file is truncated first, so a failure after opening can leave a partial image; the
  // mode 0666 is still reduced by the process umask.
  FdCloser oFd(::open(oPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (oFd.get() < 0) return false;
  size_type nPut = 0;
  while (nPut < oThisMemLen) {
    const ssize_t r = ::write(oFd.get(), poThisMem + nPut, oThisMemLen - nPut);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    nPut += static_cast<size_type>(r);
  }
  // The close result counts, because a write error may show only there.
  return oFd.Close();
}

// Compiles the char variant of the template in this file.
template class basic_squeezem<char, std::char_traits<char>, std::allocator<char> >;
