/*
 * Finds the transaction type of a work id by a linear search of a fixed table of character pairs.
 * Each pair appears once, so the order of the table does not change the result, and no match gives
 * eTTnone.
 */
#include "proxy/slip/widtrtype.h"

namespace {

struct tWIdType {
  char c0, c1;
  tTrType oType;
};

const tWIdType mccWIdToType[] = {
    {'1', '0', eTTsale},      {'1', '1', eTTprea},     {'1', '2', eTTcash},
    {'1', '3', eTTmorder},    {'1', '4', eTTcredit},   {'1', '5', eTTecomm},
    {'1', '6', eTTosale},     {'1', '7', eTTocash},    {'1', '8', eTTsaler},
    {'1', '9', eTTvoid},      {'1', 'A', eTTrevsale},  {'1', 'B', eTTrevcred},
    {'1', 'C', eTTrevcash},   {'1', 'D', eTTsaleb},    {'1', 'E', eTTosaleb},
    {'1', 'F', eTTcredb},     {'1', 'G', eTTrevsaleb}, {'1', 'H', eTTrevcredb},
    {'1', 'I', eTTcashb},     {'1', 'J', eTTverify},   {'1', 'K', eTTcredon},
    {'1', 'L', eTTreqb},      {'1', 'M', eTTinfob},    {'1', 'N', eTTcorrdebb},
    {'1', 'O', eTTrevinfob},  {'1', 'P', eTTactonly},  {'1', 'Q', eTTactload},
    {'2', '0', eTTdublicate}, {'2', '1', eTTeod},      {'2', '5', eTTrep},
};

}  // namespace

tTrType WIdToTrType(unsigned long ulWorkId) {
  for (const tWIdType& o : mccWIdToType) {
    // Packs the pair the way the caller does, first character in the high byte: '1','A' gives
    // 0x3141. The unsigned char cast keeps a high character from sign-extending.
    const unsigned long id = (static_cast<unsigned long>(static_cast<unsigned char>(o.c0)) << 8) |
                             static_cast<unsigned char>(o.c1);
    if (id == ulWorkId) return o.oType;
  }
  return eTTnone;
}
