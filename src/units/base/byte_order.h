// Copies of bytes, 16-bit and 32-bit values between memory and a stored layout of a chosen
// byte order, and a bounded copy.
//
// The target is little-endian (x86-64): MemoryIBM is the native order, MemoryMotorola the
// reverse. No state; any thread. Source and destination may be the same bytes.
#pragma once

// Stored byte order.
enum Memory {
  MemoryIBM = 0,       // least significant byte first: a plain copy
  MemoryMotorola = 1,  // most significant byte first: bytes reversed on the way
};

// The order of every number in record files and CRC trailers; it never changes.
constexpr Memory oMemoryCurrent = MemoryMotorola;

// Copies one byte (nothing when pcFrom is null). Returns the byte pcTo held before, 0 when pcTo
// is null.
unsigned char truebyte(unsigned char* pcTo, const unsigned char* pcFrom, Memory oMem);

// Copies two bytes, reversed with MemoryMotorola; with pcFrom null and MemoryMotorola the two
// bytes at pcTo are swapped in place. Returns the native 16-bit value pcTo held before, 0 when
// pcTo is null.
unsigned short trueword(unsigned char* pcTo, const unsigned char* pcFrom, Memory oMem);

// The same for four bytes: with MemoryMotorola byte i of pcTo is byte 3 - i of the source.
unsigned int truedword(unsigned char* pcTo, const unsigned char* pcFrom, Memory oMem);

// Copies size bytes unchanged (a byte string has no order); overlapping ranges are copied
// correctly. Nothing when either pointer is null. Returns pcTo.
unsigned char* truememory(unsigned char* pcTo, const unsigned char* pcFrom, unsigned long size,
                          Memory oMem);

// By size: 1 truebyte, 2 trueword, 4 truedword (true); any other size truememory (false).
bool truetype(unsigned char* pcTo, const unsigned char* pcFrom, unsigned long size, Memory oMem);

// Copies the smaller of dlen and slen bytes from sbuf to dbuf (nothing when either is null).
// Returns dbuf.
void* carememcpy(void* dbuf, unsigned long dlen, const void* sbuf, unsigned long slen);
