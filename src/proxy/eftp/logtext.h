// Message bytes made fit for a log line.
//
// Messages come from the cash desk, the terminal and hosts: any byte may occur in them. A log
// line shows printable ASCII as it is and every other byte as "{x" two upper-case hex digits
// "}", so that no control byte reaches the log file or a terminal showing it. Masking card data
// is the caller's part: this only escapes. No state; any thread.
#pragma once

#include <cstddef>

#include "units/base/types.h"

tString EFTPLogText(const void* pvData, size_t lLen);
inline tString EFTPLogText(const tString& oData) { return EFTPLogText(oData.data(), oData.size()); }
