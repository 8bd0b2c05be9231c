// Terminal ids as names of files and directories, one rule for the library and the proxy.
//
// A terminal id comes from outside (the cash desk's request, the command line, a terminal's
// answer), so it names a file only when it is one to ten letters or digits. Every terminal has
// a directory of its own under the home directory: the proxy keeps the terminal's store there,
// and the library the terminal's pos.ln, which the proxy reads back from the same place.
//
// Thread-safe: no state.
#pragma once

#include <cstddef>

#include "units/base/types.h"

// True when the id may name a file: one to ten characters of [0-9A-Za-z].
bool TerminalIdUsable(const char* pcId, size_t iLen);

// The name of the terminal's directory under the home directory (without "/"): the id without
// its leading zeros ("0" when it has nothing else), of that the last eight characters. So the
// ten-character id of a message and the id on the command line or in [TILL] ID give the same
// name: "0001234567" and "1234567" give "1234567"; "1234567890" gives "34567890". Empty when
// the id is not usable.
tString TerminalDirName(const tString& oId);
