// Message bytes made fit for a log line.
//
// Messages come from the cash desk, the terminal and hosts: any byte may occur in them. A log
// line shows every control byte (below 0x20, and 0x7F) as "{x" two upper-case hex digits "}",
// so that none reaches the log file or a terminal showing it, and every other byte as it is:
// national texts (code pages 1251 and 866) stay readable. Masking card data is the caller's
// part: this only escapes. No state; any thread.
#pragma once

#include <cstddef>

#include "units/base/types.h"

tString EFTPLogText(const void* pvData, size_t lLen);
inline tString EFTPLogText(const tString& oData) { return EFTPLogText(oData.data(), oData.size()); }
