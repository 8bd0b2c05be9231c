/*
 * Adapts the tree's GetData and PutData to texts, and applies the card-data table: each listed
 * path is looked up once, then removed or masked and written back.
 */
#include "units/tree/tree_text.h"

#include "units/base/card_data.h"

bool TreeGetText(const SqueezeT& oST, const char* pccPath, tString& oOut) {
  oOut.clear();
  const tDataType t = oST.GetData(oST.Find(pccPath), &oOut);
  if (t == eDTpdata || t == eDTpempel) return true;
  // Cleared again, so a false result always leaves oOut empty.
  oOut.clear();
  return false;
}

bool TreePutText(SqueezeT& oST, const char* pccPath, const void* pvData, size_t lLen) {
  // Success is read from the returned cursor, which must resolve to a node.
  return oST.PutData(pccPath, static_cast<const char*>(pvData), lLen).ss_get() != nullptr;
}

bool TreePutText(SqueezeT& oST, const char* pccPath, const tString& oVal) {
  return TreePutText(oST, pccPath, oVal.data(), oVal.size());
}

void TreeMaskCardData(SqueezeT& oST) {
  for (size_t i = 0; i < kCardPathsN; ++i) {
    const tCardPath& o = kCardPaths[i];
    tString oVal;
    const tDataType t = oST.GetData(oST.Find(o.pccPath), &oVal);
    // Absent fields and other types are left as they are.
    if (t == eDTnode) {
      oST.Remove(o.pccPath);  // a branch of card data goes whole
    } else if (t == eDTpdata) {
      MaskCard(oVal, o.oSelf);
      TreePutText(oST, o.pccPath, oVal);
    }
  }
}
