// Parsers of the channel texts (ADDR, TO, serial parameters). They read configuration files
// and requests of the terminal, so every one checks its input fully and never touches a
// device or the network. Thread-safe: no state.
#pragma once

#include <string>

namespace kivchan {

// A whole text as one decimal number (SSqueeze::fmtGetLong): the number, or 0 when the text is
// not wholly one number (absent, empty, blanks, trailing letters, embedded NUL, overflow).
long WholeDecimalOrZero(const std::string& oText);

// A TCP/TLS address "<host>:<port>" or ":<port>" (server). False when there is no ':', the
// port is not wholly decimal, or lies outside 0..65535. fServer: nothing before the ':'.
bool SplitChannelAddr(const std::string& oInitS, std::string& oHost, long& lPort, bool& fServer);

// The serial address: a device path ("dev" at a position > 0: port -1, parameters
// "115200,8,N,1"), or "<anything><digits>:<parameters>" (port = the digits before the first
// ':', parameters = the whole text after it). False when neither form matches.
bool ParseSerialAddr(const std::string& oInitS, long& oPort, std::string& oParm);

// Serial parameters "<speed>,<bits>,<parity>,<stop bits>" optionally followed by a double
// quote and anything. Numbers are decimal digits; parity is one character. False otherwise.
bool ParseSerialParams(const std::string& oParm, long& lSpeed, int& iBits, int& iParity,
                       int& iStops);

}  // namespace kivchan
