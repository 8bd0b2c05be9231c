// Card data taken out of EFTP messages before they are shown in a log or an output file.
//
// Only the shown copy is masked; what is sent and returned never changes. The rules, by work
// id of the message:
//  - a request "1x" with x one of "0123458DFIJKLMNOPQ" and at least 13 data bytes: the text from
//    offset 26 (header and amount) is masked as "<card number>=<rest>" (MaskPEX keeping the
//    last four characters of the number); x one of "67E" with at least 19 data bytes: the same
//    from offset 32 (header, amount and authorisation code);
//  - an answer "38": the digits after the first "MV01" of the data, except the four before an
//    "=" (with no "=": every digit);
//  - an authorisation result "60": its card number and expiry field ("TR.PEX", the second
//    field ended by ESC from data offset 59) as MaskPEX does; when that field cannot be found,
//    every digit from data offset 59 on.
// Every other message is returned as it is. Card numbers in other places are not looked for.
// No state; any thread.
#pragma once

#include <cstddef>

#include "units/base/types.h"

// A copy of the lLen message bytes at pcMsg with its card data masked; empty for none.
tString EFTMaskCardData(const char* pcMsg, size_t lLen);

// The masked copy made fit for a log line: control bytes as "{xHH}", all others as they are.
tString EFTLogShow(const char* pcMsg, size_t lLen);
