// The channel sections of veltamgl.cfg as the proxy's devices read them.
//
// Thread safety: none of its own; called while the devices are created, by one thread.
#pragma once

#include "units/base/types.h"
#include "units/chan/channel.h"
#include "units/ini/ini.h"
#include "units/tree/squeezet.h"

// Fills oCC from the channel section of device n: 2 [AUTH] (fAutoNone set), 3 [FT], 4 [PROXY];
// any other number reads no section. TYPE names the channel type; with a type, ADDR, TO, FMT,
// PPORT (4001), PSYNC ("Y": only an upper-case "Y" turns it on), DETECT (0) and SSLTO (10000)
// are read. For device 4, EFTACK (false) is read, and when it is true
// <oHome><TerminalDirName([TILL] ID)>/pos.ln (the terminal's own directory, see
// units/base/terminal_id.h), when it loads, decides it instead ([PROXY] EFTACK there, false
// when absent; one that is not a regular file is not waited for, and the log names it). Port
// detection (DETECT) is kept only for device 4 on a serial line.
// Returns true when the section named a valid channel type; when it did not, the log says
// whether TYPE was missing or what it held. A TO or SSLTO that is not a whole number of 0 to
// 2147483647 ms (not a number, negative, too large) is read as ever (TO: 0 unless the whole text
// is one decimal number; SSLTO: the INI reader's number), with a warning in the log naming the
// section, the key and the value. oST is not used.
bool ChanellCfg(SqueezeT& oST, CSimpleIniA& oCfg, unsigned n, tChanellCfg& oCC, tString& oHome);

// True when a till or terminal id may name a file: one to ten characters of [0-9A-Za-z].
bool ChanellIdUsable(const char* pccId);
