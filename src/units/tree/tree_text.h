// Texts in a field tree: the one way the proxy's modules read and write a text field.
//
// A text field holds bytes (NUL and ESC included); the empty text is a value of its own
// (eDTpempel), told apart from an absent field.
//
// Thread safety: that of the tree.
#pragma once

#include <cstddef>

#include "units/base/types.h"
#include "units/tree/squeezet.h"

// The text at pccPath into oOut. True when the field holds a text, the empty one included;
// false (oOut empty) when it is absent or holds anything else.
bool TreeGetText(const SqueezeT& oST, const char* pccPath, tString& oOut);

// Stores lLen bytes at pvData (or the text oVal) at pccPath, making the path as needed. True
// when the tree took it.
bool TreePutText(SqueezeT& oST, const char* pccPath, const void* pvData, size_t lLen);
bool TreePutText(SqueezeT& oST, const char* pccPath, const tString& oVal);

// Masks the card data of a tree that is about to be kept (a store record), as the card-data
// table says (units/base/card_data.h): a branch of it (such as "TR.S") is removed, a text is
// masked in place.
void TreeMaskCardData(SqueezeT& oST);
