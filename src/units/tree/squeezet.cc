#include "units/tree/squeezet.h"

#include <cstring>
#include <memory>

#include "log/slogger.h"
#include "units/base/card_data.h"

#define KIV_TPL template <class Alloc>
#define KIV_SQT basic_squeezet<Alloc>

namespace {

// Masks a shown value by the node's full path, as the card-data table says.
void MaskByPath(const std::vector<std::string>& voPath, std::string& oShown) {
  std::string oPath;
  for (const std::string& o : voPath) {
    if (!oPath.empty()) oPath += '.';
    oPath += o;
  }
  MaskCard(oShown, CardMaskOfPath(oPath.c_str()));
}

// s = the n bytes at pc. Tags of one level of a walk mostly have the same length: those are
// copied over in place, without the general assignment.
void AssignShort(std::string& s, const char* pc, size_t n) {
  if (n == 0 || s.size() != n) {
    s.assign(pc != nullptr ? pc : "", n);
    return;
  }
  for (size_t i = 0; i < n; ++i) s[i] = pc[i];
}

// A tag with a dot would be more than one component of a path.
bool HasDot(const char* pc, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (pc[i] == '.') return true;
  }
  return false;
}

bool AllPrintable(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Life cycle

KIV_TPL KIV_SQT::basic_squeezet(size_type oLBase, size_type oLPlus) {
  this->mem_init(oLBase, oLPlus);
  this->BindStamp(&oSSulGlobal);
  ss_next(&oSSulGlobal);
  TagsEmpty();
}

KIV_TPL KIV_SQT::~basic_squeezet() {
  oTD = tThinkerData();
  // The stamp word dies with this object: the base must not renew it while freeing the block.
  this->BindStamp(nullptr);
  this->mem_done();
}

KIV_TPL void KIV_SQT::Clear() {
  base_type::Clear();
  ss_next(nullptr);
  TagsEmpty();
}

KIV_TPL typename KIV_SQT::size_type KIV_SQT::GetBusySize() const {
  return this->oThisMemLen - this->prop_GetFree();
}

KIV_TPL typename KIV_SQT::ptNode KIV_SQT::NodeOf(const SSqueeze& oCursor) const {
  // A cursor of another tree would name a node of another block: treat it as none.
  if (oCursor.ss_owner() != &oSSulGlobal) return nullptr;
  return this->CheckedNode(oCursor.ss_get());
}

// ---------------------------------------------------------------------------------------------
// Reading

KIV_TPL int KIV_SQT::CompareTag(ptNode poNode, const string_type& oTag) const {
  if (poNode == nullptr) return -1;
  return TagCompare(poNode, oTag.data(), oTag.size());
}

KIV_TPL inline int KIV_SQT::TagCompare(const tNode* p, const char* pcTag, size_type nTag) const {
  if (p->nDataLen == 0 || nTag == 0) return -1;
  if (p->nDataLen < 2 + nTag) return 1;
  const unsigned char* pbRec = this->RecordOf(p);
  if (pbRec[1] != nTag) return 1;
  // Tags are a few bytes long and mostly differ in the first: no library call for those.
  const unsigned char* pbTag = reinterpret_cast<const unsigned char*>(pcTag);
  if (nTag <= 8) {
    for (size_type i = 0; i < nTag; ++i) {
      if (pbRec[2 + i] != pbTag[i]) return 1;
    }
    return 0;
  }
  return std::memcmp(pbRec + 2, pbTag, nTag) == 0 ? 0 : 1;
}

KIV_TPL typename KIV_SQT::ptNode KIV_SQT::Search(ptNode poFrom, ptNode poBefore,
                                                 const tPathParts& oParts,
                                                 ptNode* ppoBefore) const {
  const auto cmp = [this](ptNode p, const typename base_type::tPart& c) {
    return TagCompare(p, c.pc, c.n);
  };
  return this->SearchListWith(cmp, poFrom, poBefore, oParts, 0, oParts.size(), ppoBefore);
}

KIV_TPL inline typename KIV_SQT::ptNode KIV_SQT::TagsChild(uint64_t nParent, const char* pcTag,
                                                           size_type nTag, uint32_t* pnHash) const {
  const uint32_t nHash = TagIndex::Hash(nParent, pcTag, nTag);
  if (pnHash != nullptr) *pnHash = nHash;
  if (nTag == 0) return nullptr;  // no tag is empty: a comparison would end the list
  const size_type nNods = this->prop_GetNodsNum();
  const uint64_t nSlot = oTags.Find(nParent, nHash, [&](uint64_t n) {
    return n < nNods && TagCompare(this->node_get(n), pcTag, nTag) == 0;
  });
  return nSlot != 0 ? this->node_get(nSlot) : nullptr;
}

KIV_TPL bool KIV_SQT::TagsAdd(uint64_t nParent, uint64_t nSlot, uint32_t nHash) {
  return oTags.Add(nParent, nSlot, nHash, [this](uint64_t n, uint64_t nUnder) -> uint32_t {
    const char* pcTag;
    const char* pcValue;
    size_type nTag;
    size_type nValue;
    ViewRecord(this->node_get(n), &pcTag, &nTag, &pcValue, &nValue);
    return TagIndex::Hash(nUnder, pcTag, nTag);
  });
}

KIV_TPL typename KIV_SQT::ptNode KIV_SQT::TagsSearch(const tPathParts& oParts) const {
  // Tags are unique in every list, so the first match depth-first is the only one: each
  // component is the child of the one before.
  ptNode p = nullptr;
  for (size_type d = 0; d < oParts.size(); ++d) {
    p = TagsChild(p != nullptr ? this->prop_GetNodNum(p) : 0, oParts[d].pc, oParts[d].n);
    if (p == nullptr) return nullptr;
  }
  return p;
}

KIV_TPL void KIV_SQT::TagsEmpty() {
  oTags.Clear();
  fTagsOn = this->poThisMem != nullptr && this->prop_GetFirst() == 0;
  nTagsShape = this->ShapeCount();
  nTagsDebt = 0;
}

KIV_TPL void KIV_SQT::TagsRebuild() {
  oTags.Clear();
  fTagsOn = false;
  nTagsShape = this->ShapeCount();
  nTagsDebt = 0;
  if (this->poThisMem == nullptr) return;
  const size_type nNods = this->prop_GetNodsNum();
  struct tAt {
    uint64_t nSlot;
    uint64_t nParent;
  };
  SmallVec<tAt, 32> voTodo;
  if (this->prop_GetFirst() != 0) voTodo.push_back(tAt{this->prop_GetFirst(), 0});
  size_type nLeft = nNods;  // more visits than slots: a cycle or a shared node
  while (!voTodo.empty()) {
    const tAt a = voTodo.back();
    voTodo.pop_back();
    if (a.nSlot >= nNods || nLeft-- == 0) return;
    const ptNode p = this->node_get(a.nSlot);
    if (p->nDataLen == 0) return;
    // A record too short for its tag matches no tag; it only holds its place in the list.
    const unsigned char* pbRec = this->RecordOf(p);
    if (p->nDataLen >= 2 && pbRec[1] != 0 && p->nDataLen >= 2u + pbRec[1]) {
      const char* pcTag = reinterpret_cast<const char*>(pbRec + 2);
      const size_type nTag = pbRec[1];
      uint32_t nHash;
      if (TagsChild(a.nParent, pcTag, nTag, &nHash) != nullptr) return;  // a repeated tag
      if (!TagsAdd(a.nParent, a.nSlot, nHash)) return;
    }
    if (p->iRight != 0) voTodo.push_back(tAt{p->iRight, a.nParent});
    if (p->iDown != 0) voTodo.push_back(tAt{p->iDown, a.nSlot});
  }
  fTagsOn = true;
}

KIV_TPL SSqueeze KIV_SQT::Find(const string_type& oPath, const SSqueeze& oFrom) const {
  const tPathParts oParts(oPath);
  if (oParts.size() == 0) return ss_put(nullptr);
  ptNode poStart = NodeOf(oFrom);
  const uint64_t nFirst = this->prop_GetFirst();
  if (poStart == nullptr || this->prop_GetNodNum(poStart) == nFirst) {
    if (TagsInStep()) return ss_put(TagsSearch(oParts));
    poStart = nFirst != 0 ? this->node_get(nFirst) : nullptr;
  }
  return ss_put(Search(poStart, poStart, oParts, nullptr));
}

KIV_TPL typename KIV_SQT::Node KIV_SQT::FindEx(const string_type& oPath, Node oFrom, bool fUnlink) {
  const tPathParts oParts(oPath);
  if (oParts.size() == 0) return nullptr;
  ptNode poStart = nullptr;
  if (oFrom != nullptr) {
    poStart = this->CheckedNode(oFrom);
  } else if (this->prop_GetFirst() != 0) {
    poStart = this->node_get(this->prop_GetFirst());
  }
  if (poStart == nullptr) return nullptr;
  if (!fUnlink && this->prop_GetNodNum(poStart) == this->prop_GetFirst() && TagsInStep())
    return TagsSearch(oParts);
  // As Searcher: the start node is its own predecessor.
  ptNode poBefore = nullptr;
  const ptNode poFound = Search(poStart, poStart, oParts, &poBefore);
  if (poFound == nullptr || !fUnlink) return poFound;
  return this->Unlink(poFound, poBefore);
}

KIV_TPL tDataType KIV_SQT::GetData(const SSqueeze& Nod, string_type* poV, string_type* poT) const {
  return GetDataEx(NodeOf(Nod), poV, poT);
}

KIV_TPL tDataType KIV_SQT::ViewRecord(const void* pvNode, const char** ppcTag, size_type* pnTag,
                                      const char** ppcValue, size_type* pnValue) const {
  *ppcTag = *ppcValue = nullptr;
  *pnTag = *pnValue = 0;
  const ptNode p = this->CheckedNode(pvNode);
  if (p == nullptr) return eDTnull;
  if (p->nDataLen == 0) return eDTnone;
  const char* pcRec = reinterpret_cast<const char*>(this->RecordOf(p));
  const size_type nTag = static_cast<unsigned char>(pcRec[1]);
  if (p->nDataLen < 2 + nTag) return eDTnone;
  *ppcTag = pcRec + 2;
  *pnTag = nTag;
  *ppcValue = pcRec + 2 + nTag;
  *pnValue = p->nDataLen - 2 - nTag;
  return static_cast<tDataType>(static_cast<unsigned char>(pcRec[0]));
}

KIV_TPL tDataType KIV_SQT::GetDataEx(Node oNode, string_type* poV, string_type* poT) const {
  const char* pcTag;
  const char* pcValue;
  size_type nTag;
  size_type nValue;
  const tDataType eType = ViewRecord(oNode, &pcTag, &nTag, &pcValue, &nValue);
  if (eType == eDTnull || eType == eDTnone) return eType;
  if (poT != nullptr) poT->assign(pcTag, nTag);
  if (poV != nullptr) poV->assign(pcValue, nValue);
  return eType;
}

KIV_TPL tDataType KIV_SQT::GetLong(const SSqueeze& oNode, long& oVal) const {
  const char* pcTag;
  const char* pcValue;
  size_type nTag;
  size_type nValue;
  const tDataType eType = ViewRecord(NodeOf(oNode), &pcTag, &nTag, &pcValue, &nValue);
  if (eType == eDTshort) return eDTwrong;
  if (eType != eDTlong) return eType;
  // A long of another width (only a foreign image can hold one) is not read past its record.
  if (nValue != sizeof(long)) return eDTwrong;
  std::memcpy(&oVal, pcValue, sizeof(long));
  return eDTlong;
}

// ---------------------------------------------------------------------------------------------
// Writing

KIV_TPL SSqueeze KIV_SQT::PutData(const string_type& oPath, const char* poData, size_type oLData) {
  ss_next(nullptr);
  Node oNode = PutDataEx(oPath, poData, oLData, eDTpdata);
  return ss_put(oNode);
}

KIV_TPL SSqueeze KIV_SQT::PutLong(const string_type& oPath, long oVal) {
  ss_next(nullptr);
  char mcVal[sizeof(long)];
  std::memcpy(mcVal, &oVal, sizeof oVal);
  Node oNode = PutDataEx(oPath, mcVal, sizeof mcVal, eDTlong);
  return ss_put(oNode);
}

KIV_TPL typename KIV_SQT::Node KIV_SQT::LinkData(Node oParent, const string_type& oTag,
                                                 const char* poData, size_type oLData,
                                                 tDataType oDT, bool fDown) {
  return LinkRecord(oParent, oTag.data(), oTag.size(), poData, oLData, oDT, fDown, nullptr);
}

KIV_TPL typename KIV_SQT::Node KIV_SQT::LinkRecord(Node oParent, const char* pcTag, size_type nTag,
                                                   const char* poData, size_type oLData,
                                                   tDataType oDT, bool fDown,
                                                   const uint32_t* pnNewHash) {
  if (this->poThisMem == nullptr) return nullptr;
  if (nTag == 0 || nTag > 255 || oDT < 0 || oDT > 255) return nullptr;
  if (poData == nullptr && oLData != 0) return nullptr;
  size_type nParent = 0;  // 0: the top level
  if (oParent != nullptr && oParent != this->node_get(0)) {
    const ptNode poParent = this->CheckedNode(oParent);
    if (poParent == nullptr) return nullptr;
    nParent = this->prop_GetNodNum(poParent);
  }
  if (oLData > static_cast<size_type>(-1) - 2 - nTag) return nullptr;
  const int iType = oLData != 0 ? oDT : (oDT == eDTnode ? eDTnode : eDTpempel);
  // The record is written straight into the block; bytes that come from the block itself are
  // copied out first, as storing may move it.
  std::unique_ptr<char[]> pcOwn;
  if (this->InRoom(pcTag, nTag) || this->InRoom(poData, oLData)) {
    pcOwn.reset(new char[nTag + oLData]);
    std::memcpy(pcOwn.get(), pcTag, nTag);
    if (oLData != 0) std::memcpy(pcOwn.get() + nTag, poData, oLData);
    pcTag = pcOwn.get();
    poData = pcOwn.get() + nTag;
  }
  const bool fTags = TagsInStep();
  const ptNode poNew = this->NewRecord(2 + nTag + oLData, true);
  if (poNew == nullptr) return nullptr;
  char* const pcRec = this->poThisMem + poNew->nDataOfs;
  pcRec[0] = static_cast<char>(iType);
  pcRec[1] = static_cast<char>(nTag);
  for (size_type i = 0; i < nTag; ++i) pcRec[2 + i] = pcTag[i];  // a few bytes: no call
  if (oLData != 0) std::memcpy(pcRec + 2 + nTag, poData, oLData);
  // The block may have moved: the parent is taken again by its number.
  const ptNode poParent = nParent != 0 ? this->node_get(nParent) : nullptr;
  if (!this->LinkNode(poParent, poNew, fDown)) {
    this->mem_squeeze(poNew, false);
    return nullptr;
  }
  // A node linked under a known parent keeps the tag index in step; one linked beside a node
  // (its parent unknown here) or a repeated tag sets it aside.
  if (fTags && (nParent == 0 || fDown)) {
    uint32_t nHash = pnNewHash != nullptr ? *pnNewHash : 0;
    const bool fNew = pnNewHash != nullptr || TagsChild(nParent, pcTag, nTag, &nHash) == nullptr;
    if (fNew && TagsAdd(nParent, this->prop_GetNodNum(poNew), nHash)) {
      nTagsShape = this->ShapeCount();
    } else {
      fTagsOn = false;
    }
  }
  return poNew;
}

KIV_TPL typename KIV_SQT::Node KIV_SQT::PutDataEx(const string_type& oPath, const char* poData,
                                                  size_type oLData, tDataType oDT) {
  if (this->poThisMem == nullptr) return nullptr;
  const tPathParts oParts(oPath);
  const size_type D = oParts.size();
  if (D == 0) return nullptr;
  ptNode P = nullptr;  // the parent; none: the top level
  for (size_type d = 0; d + 1 < D; ++d) {
    const typename base_type::tPart& c = oParts[d];
    if (c.n == 0) return nullptr;
    const tChild oFound = FindChild(P, c.pc, c.n, false);
    P = oFound.poNode != nullptr
            ? oFound.poNode
            : static_cast<ptNode>(LinkRecord(P, c.pc, c.n, nullptr, 0, eDTnode, true,
                                             oFound.fHashed ? &oFound.nHash : nullptr));
    if (P == nullptr) return nullptr;
  }
  const typename base_type::tPart& c = oParts[D - 1];
  if (c.n == 0) return nullptr;
  return PutChild(P, c.pc, c.n, poData, oLData, oDT);
}

KIV_TPL inline typename KIV_SQT::tChild KIV_SQT::FindChild(ptNode P, const char* pcTag,
                                                           size_type nTag, bool fBefore) {
  tChild oRes;
  if (TagsInStep()) {
    oRes.poNode = TagsChild(P != nullptr ? this->prop_GetNodNum(P) : 0, pcTag, nTag, &oRes.nHash);
    if (oRes.poNode == nullptr) {
      oRes.fHashed = true;
      return oRes;
    }
    if (!fBefore) return oRes;
  }
  return WalkChild(P, pcTag, nTag, fBefore, oRes.poNode);
}

KIV_TPL typename KIV_SQT::tChild KIV_SQT::WalkChild(ptNode P, const char* pcTag, size_type nTag,
                                                    bool fBefore, ptNode poKnown) {
  tChild oRes;
  const uint64_t nFirst = P != nullptr ? P->iDown : this->prop_GetFirst();
  const ptNode F = nFirst != 0 ? this->node_get(nFirst) : nullptr;
  const auto next = [this](ptNode p) {
    return p->iRight != 0 ? this->node_get(p->iRight) : nullptr;
  };
  size_type nLeft = this->prop_GetNodsNum();  // more nodes than slots: a cycle (damaged block)
  if (poKnown != nullptr) {
    // Only the predecessor is wanted: the node before it in the list.
    oRes.poNode = poKnown;
    if (poKnown == F) {
      oRes.poBefore = P != nullptr ? P : F;  // the first top-level node is its own
      return oRes;
    }
    const uint64_t nKnown = this->prop_GetNodNum(poKnown);
    for (ptNode q = F; q != nullptr && nLeft-- != 0; q = next(q)) {
      if (q->iRight == nKnown) {
        oRes.poBefore = q;
        return oRes;
      }
    }
    oRes = tChild();  // not in the list after all: the comparisons decide
    nLeft = this->prop_GetNodsNum();
  }
  // The tag index is made again once puts have walked as many nodes as the tree has without it:
  // never more than the walks themselves cost.
  if (!TagsInStep() && nTagsDebt >= this->prop_GetNodsNum()) {
    TagsRebuild();
    if (TagsInStep()) return FindChild(P, pcTag, nTag, fBefore);
  }
  // The first node of the list whose tag compares equal; a node that cannot be compared ends
  // the list.
  ptNode poPrev = P != nullptr ? P : F;
  size_type nWalked = 0;
  for (ptNode q = F; q != nullptr && nLeft-- != 0; q = next(q)) {
    ++nWalked;
    const int iCmp = TagCompare(q, pcTag, nTag);
    if (iCmp < 0) break;
    if (iCmp == 0) {
      oRes.poNode = q;
      oRes.poBefore = poPrev;
      break;
    }
    poPrev = q;
  }
  if (!TagsInStep()) nTagsDebt += nWalked;
  return oRes;
}

KIV_TPL typename KIV_SQT::Node KIV_SQT::PutChild(ptNode P, const char* pcTag, size_type nTag,
                                                 const char* poData, size_type oLData,
                                                 tDataType oDT) {
  const tChild oFound = FindChild(P, pcTag, nTag, true);
  if (oFound.poNode != nullptr) {
    if (this->Unlink(oFound.poNode, oFound.poBefore) == nullptr) return nullptr;
    this->DeleteSubtreeKeeping(oFound.poNode, &P);
  }
  return LinkRecord(P, pcTag, nTag, poData, oLData, oDT, true,
                    oFound.fHashed ? &oFound.nHash : nullptr);
}

KIV_TPL void KIV_SQT::Remove(const string_type& oPath) {
  const Node oNode = FindEx(oPath, nullptr, true);
  if (oNode == nullptr) return;
  ss_next(nullptr);
  this->node_deleteall(static_cast<ptNode>(oNode));
}

// ---------------------------------------------------------------------------------------------
// Copy

KIV_TPL void KIV_SQT::Copy(const SSqueeze& oFrom, const string_type& oToPath, basic_squeezet* poTo,
                           int iTW) {
  ptNode poStart = NodeOf(oFrom);
  if (poStart == nullptr && this->prop_GetFirst() != 0)
    poStart = this->node_get(this->prop_GetFirst());
  ResetWalkData(iTW != 0 ? iTW : eTWcopy);
  oTD.oToPath = oToPath;
  oTD.poToST = poTo;
  if (poStart != nullptr) {
    if (oTD.oTW == eTWdbgpr) voDbgBase = AncestorTags(poStart);
    if (poTo == this) {
      // Putting into the block being walked would move it under the walk. The puts go into a
      // byte copy of this tree instead, which then becomes this tree's block: the copy reads
      // the tree as it was before the call.
      basic_squeezet oStage(0, this->oThisPlsLen);
      if (oStage.LoadImage(this->poThisMem, this->oThisMemLen)) {
        oTD.poToST = &oStage;
        this->SearcherUni(poStart, string_type(), 1, 0, poStart, false, false);
        this->SwapBlock(oStage);
      }
    } else {
      this->SearcherUni(poStart, string_type(), 1, 0, poStart, false, false);
    }
    if (oTD.oTW == eTWdbgexp) DbgExpClose(0);
  }
  ResetWalkData(eTWnone);
  voDbgBase.clear();
}

KIV_TPL void KIV_SQT::ResetWalkData(int iTW) {
  oTD.oTW = iTW;
  oTD.voData.clear();
  oTD.oToPath.clear();
  oTD.poToST = nullptr;
  voCopyAt.clear();
  poCopyTo = nullptr;
}

KIV_TPL tDataType KIV_SQT::CopyItem(const string_type& oFromPath, const string_type& oToPath,
                                    basic_squeezet* poTo) {
  basic_squeezet* poTarget = poTo != nullptr ? poTo : this;
  const Node oNode = FindEx(oFromPath, nullptr, false);
  if (oNode == nullptr) return eDTnone;
  string_type oValue;  // a copy: the put may move this very block
  const tDataType eType = GetDataEx(oNode, &oValue, nullptr);
  if (eType < 1) return eDTwrong;
  poTarget->ss_next(nullptr);
  if (poTarget->PutDataEx(oToPath, oValue.data(), oValue.size(), eType) == nullptr) return eDTnull;
  return eType;
}

KIV_TPL void KIV_SQT::DbgPr(const SSqueeze&) {}

KIV_TPL tWalkerCode KIV_SQT::Thinker(ptNode poNode, size_type nCDeep, ptNode poBefore) {
  switch (oTD.oTW) {
    case eTWcopy:
      return ThinkerCopy(poNode, nCDeep, poBefore);
    case eTWdbgpr:
      return ThinkerDbgPr(poNode, nCDeep);
    case eTWdbgexp:
      return ThinkerDbgExp(poNode, nCDeep);
    default:
      return eWCnextback;
  }
}

KIV_TPL tWalkerCode KIV_SQT::ThinkerCopy(ptNode poNode, size_type nCDeep, ptNode) {
  if (nCDeep == 0) return eWCerror;
  if (oTD.voData.size() < nCDeep) oTD.voData.resize(nCDeep);
  const char* pcTag;
  const char* pcValue;
  size_type nTag;
  size_type nValue;
  const tDataType eType = ViewRecord(poNode, &pcTag, &nTag, &pcValue, &nValue);
  string_type& oTag = oTD.voData[nCDeep - 1];
  AssignShort(oTag, pcTag, nTag);
  pcTag = oTag.data();  // the put may move this very block
  // The target nodes remembered for deeper levels stood for paths through the tag this level
  // had before. (A step that skips nodes, as a filtered copy does, can reach a deeper level
  // again without passing this one.)
  if (voCopyAt.size() > nCDeep) voCopyAt.resize(nCDeep);
  basic_squeezet* const poTo = oTD.poToST;
  if (poTo == nullptr) return eWCerror;
  // The value goes straight from this block into the target's; only a put into this very tree
  // (which may move the block) takes a copy first.
  string_type oOwnValue;
  if (poTo == this && nValue != 0) {
    oOwnValue.assign(pcValue, nValue);
    pcValue = oOwnValue.data();
  }
  // Values are replaced; a branch that already exists keeps its other children.
  ptNode poDone = nullptr;  // the target node that stands for this node, or none
  ptNode poParent = nullptr;
  if (eType >= 0 && nTag != 0 && !HasDot(pcTag, nTag) && CopyTargetKnown(nCDeep - 1, &poParent)) {
    // The tag is one path component and the target node of the parent's path is known: the
    // put goes under it directly, as the put of the whole path would.
    if (eType != eDTnode) {
      poDone = static_cast<ptNode>(poTo->PutChild(poParent, pcTag, nTag, pcValue, nValue, eType));
    } else {
      const tChild oFound = poTo->FindChild(poParent, pcTag, nTag, false);
      poDone = oFound.poNode != nullptr ? oFound.poNode
                                        : static_cast<ptNode>(poTo->LinkRecord(
                                              poParent, pcTag, nTag, pcValue, nValue, eDTnode, true,
                                              oFound.fHashed ? &oFound.nHash : nullptr));
    }
  } else {
    string_type& oPath = oCopyPath;
    oPath = oTD.oToPath;
    for (size_type i = 0; i < nCDeep; ++i) {
      if (!oPath.empty()) oPath += '.';
      oPath += oTD.voData[i];
    }
    if (eType == eDTnode) poDone = static_cast<ptNode>(poTo->FindEx(oPath, nullptr, false));
    if (poDone == nullptr) {
      poDone = static_cast<ptNode>(poTo->PutDataEx(oPath, pcValue, nValue, eType));
    }
  }
  CopyTargetNote(nCDeep, poDone);
  return poDone != nullptr ? eWCnextwidth : eWCerror;
}

KIV_TPL inline bool KIV_SQT::CopyTargetKnown(size_type nDeep, ptNode* ppoParent) {
  basic_squeezet* const poTo = oTD.poToST;
  if (poTo != poCopyTo) {
    voCopyAt.clear();
    poCopyTo = poTo;
  }
  // Unique tags (an index in step) make the node found for a path the one every put of a
  // longer path passes through.
  if (!poTo->TagsInStep()) return false;
  if (nDeep == 0 && oTD.oToPath.empty()) {
    *ppoParent = nullptr;
    return true;
  }
  if (nDeep == 0 &&
      (voCopyAt.empty() || !voCopyAt[0].fKnown || voCopyAt[0].nCuts != poTo->CutCount())) {
    // The target path itself, once it exists.
    const tPathParts oParts(oTD.oToPath);
    CopyTargetNote(0, oParts.size() != 0 ? poTo->TagsSearch(oParts) : nullptr);
  }
  if (nDeep >= voCopyAt.size()) return false;
  const tCopyAt& a = voCopyAt[nDeep];
  if (!a.fKnown || a.nCuts != poTo->CutCount()) return false;
  // Every level of the path must still have the tag it had when its target was noted.
  for (size_type i = 1; i <= nDeep; ++i) {
    if (i >= voCopyTags.size() || i > oTD.voData.size() || voCopyTags[i] != oTD.voData[i - 1])
      return false;
  }
  *ppoParent = poTo->node_get(a.nSlot);
  return *ppoParent != nullptr;
}

KIV_TPL inline void KIV_SQT::CopyTargetNote(size_type nDeep, ptNode poDone) {
  basic_squeezet* const poTo = oTD.poToST;
  if (poTo != poCopyTo) {
    voCopyAt.clear();
    poCopyTo = poTo;
  }
  if (voCopyAt.size() <= nDeep) voCopyAt.resize(nDeep + 1);
  tCopyAt& a = voCopyAt[nDeep];
  a.fKnown = poDone != nullptr && poTo != nullptr && poTo->TagsInStep() &&
             nDeep <= oTD.voData.size();
  if (a.fKnown) {
    a.nSlot = poTo->prop_GetNodNum(poDone);
    a.nCuts = poTo->CutCount();
    if (voCopyTags.size() <= nDeep) voCopyTags.resize(nDeep + 1);
    if (nDeep > 0) voCopyTags[nDeep] = oTD.voData[nDeep - 1];
  }
}

// ---------------------------------------------------------------------------------------------
// Debug texts

KIV_TPL void KIV_SQT::DbgWrite(const string_type& oLine) { KIV_LOG(kLogError, "%s", oLine.c_str()); }

KIV_TPL tWalkerCode KIV_SQT::ThinkerDbgPr(ptNode poNode, size_type nCDeep) {
  if (nCDeep == 0) return eWCerror;
  if (oTD.voData.size() < nCDeep) oTD.voData.resize(nCDeep);
  string_type oValue;
  string_type oTag;
  const tDataType eType = GetDataEx(poNode, &oValue, &oTag);
  oTD.voData[nCDeep - 1] = oTag;
  string_type oShown;
  bool fMaskable = false;
  switch (eType) {
    case eDTnode:
      oShown = "<node>";
      break;
    case eDTpdata:
      fMaskable = AllPrintable(oValue);
      oShown = fMaskable ? oValue : "<binary>";
      break;
    case eDTshort:
      oShown = "<short>";
      break;
    case eDTlong:
      if (oValue.size() == sizeof(long)) {
        long lVal;
        std::memcpy(&lVal, oValue.data(), sizeof lVal);
        fmtLongToString(lVal, oShown, 0, eFdecajl, ' ');
        fMaskable = true;
      } else {
        oShown = "<error>";
      }
      break;
    case eDTpempel:
      oShown = "<empty>";
      break;
    default:
      oShown = "<error>";
      break;
  }
  if (fMaskable) {
    std::vector<string_type> voPath = voDbgBase;
    voPath.insert(voPath.end(), oTD.voData.begin(), oTD.voData.begin() + nCDeep);
    MaskByPath(voPath, oShown);
  }
  DbgWrite(string_type(nCDeep, ' ') + oTag + " : " + oShown);
  return eWCnextwidth;
}

KIV_TPL void KIV_SQT::DbgExpClose(size_type nDepth) {
  // Folds every open text deeper than nDepth into the one above; a top-level text is complete.
  while (oTD.voData.size() > nDepth) {
    string_type oText = std::move(oTD.voData.back());
    oTD.voData.pop_back();
    if (oText.compare(0, 4, "Tmp=") == 0) oText += "}";
    if (oTD.voData.empty()) {
      DbgWrite(oText);
    } else {
      oTD.voData.back() += oText;
    }
  }
}

KIV_TPL tWalkerCode KIV_SQT::ThinkerDbgExp(ptNode poNode, size_type nCDeep) {
  if (nCDeep == 0) return eWCerror;
  DbgExpClose(nCDeep - 1);
  if (oTD.voData.size() < nCDeep - 1) oTD.voData.resize(nCDeep - 1);
  string_type oTag;
  const tDataType eType = GetDataEx(poNode, nullptr, &oTag);
  oTD.voData.push_back(eType == eDTnode ? "Tmp=" + oTag + "{" : "Tag=" + oTag + "<DATA>");
  return eWCnextwidth;
}

KIV_TPL std::vector<typename KIV_SQT::string_type> KIV_SQT::AncestorTags(ptNode poNode) const {
  std::vector<string_type> voPath;
  if (this->prop_GetFirst() == 0) return voPath;
  struct tAt {
    ptNode p;
    size_type nDepth;
  };
  std::vector<tAt> voTodo{tAt{this->node_get(this->prop_GetFirst()), 1}};
  while (!voTodo.empty()) {
    const tAt a = voTodo.back();
    voTodo.pop_back();
    voPath.resize(a.nDepth - 1);
    if (a.p == poNode) return voPath;
    string_type oTag;
    GetDataEx(a.p, nullptr, &oTag);
    voPath.push_back(oTag);
    if (a.p->iRight != 0) voTodo.push_back(tAt{this->node_get(a.p->iRight), a.nDepth});
    if (a.p->iDown != 0) voTodo.push_back(tAt{this->node_get(a.p->iDown), a.nDepth + 1});
  }
  return std::vector<string_type>();
}

template class basic_squeezet<std::allocator<char> >;
