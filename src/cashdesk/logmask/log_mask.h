// Card data taken out of EFTP messages before they are shown in a log or an output file.
//
// Only the shown copy is masked; what is sent and returned never changes. Which messages carry
// card data, and where, is the card-data table (kCardInMessages in units/base/card_data.h):
//  - track 2 from a data offset (requests "1x"; after the amount, or after amount and
//    authorisation code): masked as "<card number>=<rest>" (MaskPEX keeping the last four
//    characters of the number) when the data holds more than the offset;
//  - after a mark (an answer "38" after "MV01"): the digits, except the four before an "="
//    (with no "=": every digit);
//  - an ESC-ended field (a result "60" from data offset 59): its second field as MaskPEX does;
//    when that field cannot be found, every digit from the offset on.
// Every other message is returned as it is. Card numbers in other places are not looked for.
// No state; any thread.
#pragma once

#include <cstddef>

#include "units/base/types.h"

// A copy of the lLen message bytes at pcMsg with its card data masked; empty for none.
tString EFTMaskCardData(const char* pcMsg, size_t lLen);

// The masked copy made fit for a log line: control bytes as "{xHH}", all others as they are.
tString EFTLogShow(const char* pcMsg, size_t lLen);
