#include "units/tree/squeezet.h"

#include <cstring>

#include "log/slogger.h"
#include "units/base/card_data.h"

#define KIV_TPL template <class Alloc>
#define KIV_SQT basic_squeezet<Alloc>

namespace {

// Card numbers in debug lines keep only their last four characters.
const int kKeepDigits = 4;

void MaskAll(std::string& s) { s.assign(s.size(), '*'); }

// A text of four or fewer characters is masked whole: no card number is that short, and
// whatever else stands there must not show either.
void MaskKeepLast(std::string& s) {
  if (!MaskPAN(s, kKeepDigits, '*')) MaskAll(s);
}

// "<card number>=<rest>": the card number keeps its last four characters, the rest is masked
// whole. Without "=" the whole text counts as the card number.
void MaskCardAndRest(std::string& s) {
  size_t nCard = s.find('=');
  if (nCard == std::string::npos) nCard = s.size();
  if (nCard <= static_cast<size_t>(kKeepDigits)) {
    MaskAll(s);
  } else {
    MaskPEX(s, kKeepDigits, '*');
  }
}

// Masks a shown value by the node's full path. The branch "TR.S" holds card data in clear,
// "TR.PEX" the card number and expiry, "TR.PNB" the PIN block.
void MaskByPath(const std::vector<std::string>& voPath, std::string& oShown) {
  if (voPath.size() < 2 || voPath[0] != "TR") return;
  const std::string& oSecond = voPath[1];
  if (oSecond == "S") {
    if (voPath.size() == 3 && voPath[2] == "PAN") {
      MaskKeepLast(oShown);
    } else if (voPath.size() == 3 && voPath[2] == "TR2" && oShown.find('=') != std::string::npos) {
      MaskCardAndRest(oShown);
    } else {
      MaskAll(oShown);  // CVV, track 2 in other forms, anything else kept there
    }
  } else if (oSecond == "PEX") {
    if (voPath.size() == 2) {
      MaskCardAndRest(oShown);
    } else {
      MaskAll(oShown);
    }
  } else if (oSecond == "PNB") {
    MaskAll(oShown);
  }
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
  if (poNode == nullptr || poNode->nDataLen == 0 || oTag.empty()) return -1;
  if (poNode->nDataLen < 2 + oTag.size()) return 1;
  const unsigned char* pbRec = this->RecordOf(poNode);
  if (pbRec[1] != oTag.size()) return 1;
  // Tags are a few bytes long and mostly differ in the first: no library call for those.
  const unsigned char* pbTag = reinterpret_cast<const unsigned char*>(oTag.data());
  if (oTag.size() <= 8) {
    for (size_type i = 0; i < oTag.size(); ++i) {
      if (pbRec[2 + i] != pbTag[i]) return 1;
    }
    return 0;
  }
  return std::memcmp(pbRec + 2, pbTag, oTag.size()) == 0 ? 0 : 1;
}

KIV_TPL SSqueeze KIV_SQT::Find(const string_type& oPath, const SSqueeze& oFrom) const {
  const typename base_type::tPathParts oParts(oPath);
  if (oParts.size() == 0) return ss_put(nullptr);
  ptNode poStart = NodeOf(oFrom);
  if (poStart == nullptr)
    poStart = this->prop_GetFirst() != 0 ? this->node_get(this->prop_GetFirst()) : nullptr;
  ptNode poBefore = nullptr;
  return ss_put(this->SearchList(poStart, poStart, oParts, 0, oParts.size(), &poBefore));
}

KIV_TPL typename KIV_SQT::Node KIV_SQT::FindEx(const string_type& oPath, Node oFrom, bool fUnlink) {
  if (base_type::PathDeep(oPath) == 0) return nullptr;
  ptNode poStart = nullptr;
  if (oFrom != nullptr) {
    poStart = this->CheckedNode(oFrom);
  } else if (this->prop_GetFirst() != 0) {
    poStart = this->node_get(this->prop_GetFirst());
  }
  if (poStart == nullptr) return nullptr;
  return this->Searcher(poStart, oPath, fUnlink);
}

KIV_TPL tDataType KIV_SQT::GetData(const SSqueeze& Nod, string_type* poV, string_type* poT) const {
  return GetDataEx(NodeOf(Nod), poV, poT);
}

KIV_TPL tDataType KIV_SQT::GetDataEx(Node oNode, string_type* poV, string_type* poT) const {
  const ptNode p = this->CheckedNode(oNode);
  if (p == nullptr) return eDTnull;
  if (p->nDataLen == 0) return eDTnone;
  const unsigned char* pbRec = this->RecordOf(p);
  const size_type nTag = pbRec[1];
  if (p->nDataLen < 2 + nTag) return eDTnone;
  if (poT != nullptr) poT->assign(reinterpret_cast<const char*>(pbRec + 2), nTag);
  if (poV != nullptr)
    poV->assign(reinterpret_cast<const char*>(pbRec + 2 + nTag), p->nDataLen - 2 - nTag);
  return static_cast<tDataType>(pbRec[0]);
}

KIV_TPL tDataType KIV_SQT::GetLong(const SSqueeze& oNode, long& oVal) const {
  const ptNode p = NodeOf(oNode);
  if (p == nullptr) return eDTnull;
  if (p->nDataLen == 0) return eDTnone;
  const unsigned char* pbRec = this->RecordOf(p);
  const size_type nTag = pbRec[1];
  if (p->nDataLen < 2 + nTag) return eDTnone;
  const tDataType eType = static_cast<tDataType>(pbRec[0]);
  if (eType == eDTshort) return eDTwrong;
  if (eType != eDTlong) return eType;
  // A long of another width (only a foreign image can hold one) is not read past its record.
  if (p->nDataLen - 2 - nTag != sizeof(long)) return eDTwrong;
  std::memcpy(&oVal, pbRec + 2 + nTag, sizeof(long));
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
  if (this->poThisMem == nullptr) return nullptr;
  if (oTag.empty() || oTag.size() > 255 || oDT < 0 || oDT > 255) return nullptr;
  if (poData == nullptr && oLData != 0) return nullptr;
  size_type nParent = 0;  // 0: the top level
  if (oParent != nullptr && oParent != this->node_get(0)) {
    const ptNode poParent = this->CheckedNode(oParent);
    if (poParent == nullptr) return nullptr;
    nParent = this->prop_GetNodNum(poParent);
  }
  const int iType = oLData != 0 ? oDT : (oDT == eDTnode ? eDTnode : eDTpempel);
  const size_type nRec = 2 + oTag.size() + oLData;
  // Small records are built on the stack: one message puts tens of them.
  char mcSmall[320];
  std::vector<char> vcBig;
  char* pcRec = mcSmall;
  if (nRec > sizeof mcSmall) {
    vcBig.resize(nRec);
    pcRec = vcBig.data();
  }
  pcRec[0] = static_cast<char>(iType);
  pcRec[1] = static_cast<char>(oTag.size());
  std::memcpy(pcRec + 2, oTag.data(), oTag.size());
  if (oLData != 0) std::memcpy(pcRec + 2 + oTag.size(), poData, oLData);
  const ptNode poNew = this->node_putdata(pcRec, nRec, true);
  if (poNew == nullptr) return nullptr;
  // The block may have moved: the parent is taken again by its number.
  const ptNode poParent = nParent != 0 ? this->node_get(nParent) : nullptr;
  if (!this->LinkNode(poParent, poNew, fDown)) {
    this->mem_squeeze(poNew, false);
    return nullptr;
  }
  return poNew;
}

KIV_TPL typename KIV_SQT::Node KIV_SQT::PutDataEx(const string_type& oPath, const char* poData,
                                                  size_type oLData, tDataType oDT) {
  if (this->poThisMem == nullptr) return nullptr;
  const typename base_type::tPathParts oParts(oPath);
  const size_type D = oParts.size();
  if (D == 0) return nullptr;
  ptNode P = nullptr;  // the parent; none: the top level
  for (size_type d = 0; d < D; ++d) {
    const string_type& c = oParts[d];
    if (c.empty()) return nullptr;
    const bool fLast = d + 1 == D;
    const uint64_t nFirst = P != nullptr ? P->iDown : this->prop_GetFirst();
    const ptNode F = nFirst != 0 ? this->node_get(nFirst) : nullptr;
    ptNode poFound = nullptr;
    ptNode poBefore = nullptr;
    if (F != nullptr) {
      if (CompareTag(F, c) == 0) {
        poFound = F;
        poBefore = P != nullptr ? P : F;  // the first top-level node is its own predecessor
      } else {
        poFound = this->SearchList(F, P != nullptr ? P : F, oParts, d, d + 1, &poBefore);
      }
    }
    if (!fLast) {
      P = poFound != nullptr ? poFound
                             : static_cast<ptNode>(LinkData(P, c, nullptr, 0, eDTnode, true));
      if (P == nullptr) return nullptr;
      continue;
    }
    if (poFound != nullptr) {
      if (this->Unlink(poFound, poBefore) == nullptr) return nullptr;
      this->DeleteSubtreeKeeping(poFound, &P);
    }
    return LinkData(P, c, poData, oLData, oDT, true);
  }
  return nullptr;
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
  oTD = tThinkerData();
  oTD.oTW = iTW != 0 ? iTW : eTWcopy;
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
  oTD = tThinkerData();
  voDbgBase.clear();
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
  string_type oValue;
  string_type oTag;
  const tDataType eType = GetDataEx(poNode, &oValue, &oTag);
  oTD.voData[nCDeep - 1] = oTag;
  if (oTD.poToST == nullptr) return eWCerror;
  string_type oPath = oTD.oToPath;
  for (size_type i = 0; i < nCDeep; ++i) {
    if (!oPath.empty()) oPath += '.';
    oPath += oTD.voData[i];
  }
  // Values are replaced; a branch that already exists keeps its other children.
  if (eType != eDTnode || oTD.poToST->FindEx(oPath, nullptr, false) == nullptr) {
    if (oTD.poToST->PutDataEx(oPath, oValue.data(), oValue.size(), eType) == nullptr)
      return eWCerror;
  }
  return eWCnextwidth;
}

// ---------------------------------------------------------------------------------------------
// Debug texts

KIV_TPL void KIV_SQT::DbgWrite(const string_type& oLine) { KIV_LOG(300, "%s", oLine.c_str()); }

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
