// The transaction type of an operation, from its work id.
#pragma once

#include "units/tree/trtype.h"

// The work id is the two characters as a big-endian 16-bit value ("10" = 0x3130). Maps the
// operations "10" to "1Q", the duplicate "20", the end of day "21" and the report "25"; every
// other work id gives eTTnone. No state; any thread.
tTrType WIdToTrType(unsigned long ulWorkId);
