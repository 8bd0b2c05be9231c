// Basic types shared by every layer of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef uint64_t tLen;     // a length
typedef uint8_t tBool;     // an 8-bit flag
typedef uint8_t tByte;
typedef tByte* ptByte;
typedef void* ptHandle;    // an untyped handle
typedef uint64_t tTicks;   // clock ticks, or milliseconds where a period is meant
typedef std::string tString;  // the system's byte string
typedef tString* ptString;

// The room of one message between the cash desk and the terminal, in bytes: a pipe block of
// the session, a frame of the terminal port, the cash desk's answer buffer, a service block.
constexpr size_t kMsgBufLen = 16384;
