// The 14-byte header of an EFTP message: work id, terminal id, data length.
//
//   offset 0  2 bytes   work id, first character first
//   offset 2  10 bytes  terminal id, padded on the left with "0"; "??????????" when none
//   offset 12 2 bytes   data length: "00".."FE" as upper-case hex text for 0 to 254,
//                       two raw bytes high byte first for 255 and more
//   offset 14 n bytes   data
//
// The raw form's first byte stays below "0" (0x30) only up to 12287 bytes, so longer data
// cannot be told from a text length by any reader; the builder refuses it.
//
// Both the proxy and the cash-desk library link this part; it needs no field tree.
// Every function is thread-safe (no state).
#pragma once

#include "units/eftp/workid.h"
#include "units/base/types.h"

enum : tLen {
  kEFTPHeaderLen = 14,
  kEFTPTidLen = 10,
  // The largest data whose raw length field cannot be mistaken for a text one.
  kEFTPMaxData = 0x2FFF,
};

// The terminal id of a message without one: ten "?", no terminator.
extern const char mcUncId[kEFTPTidLen];

// The block the proxy writes to the library once it is ready, before any answer; it is never
// an EFTP message.
inline constexpr char kEFTPHello[] = "HELLO";
inline constexpr size_t kEFTPHelloLen = sizeof(kEFTPHello) - 1;

// Appends one whole message (header and data) to oMsg and returns the new length of oMsg.
// poId is the terminal id (none or empty: "??????????"), poData the data (none: no data).
// Refuses, returning 0 and leaving oMsg as it was: a terminal id longer than ten characters,
// data longer than kEFTPMaxData. The characters of the id are carried as they are.
tLen EFTPMakeHeader(tString& oMsg, tEFTPWorkId oWId, const tString* poId, const tString* poData);

// Reads the length field at pbCmd, of which lD bytes are readable (always 2 for a header),
// and returns the number of data bytes. A first byte of "0" (0x30) or above starts a text
// length: non-hex bytes are skipped, then hex digits of either case are read up to the end
// of the lD bytes. Below 0x30 the field is two raw bytes, high byte first. Never reads more
// than lD bytes. *poFind (when given) becomes 1 when a length was read, else 0 (no digit in a
// text field, fewer than two bytes for a raw one, no buffer); the result is then 0.
tLen EFTPParsDLen(const tByte* pbCmd, tLen lD, char* poFind);
