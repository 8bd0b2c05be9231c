// SHA-1 message digest (FIPS 180-1).
//
// Used for the keys under which the store indexes transactions, not for security. No shared
// state; each digest uses its own context, which one thread uses at a time. The input is never
// changed; the caller provides the 20-byte digest buffer.
#pragma once

#include <cstdint>

// The running state of one digest.
struct SHA1_CTX {
  uint32_t state[5];         // the chaining words
  uint32_t count[2];         // message length in bits: low word, high word
  unsigned char buffer[64];  // message bytes not yet processed (count/8 mod 64 of them)
};

// Sets the standard initial chaining values and a zero bit count.
void SHA1Init(SHA1_CTX* context);
// Adds len bytes to the message, processing every complete 64-byte block.
void SHA1Update(SHA1_CTX* context, const unsigned char* data, unsigned int len);
// Pads the message, writes the 20-byte digest (the chaining words, most significant byte
// first) and wipes the context with zeros.
void SHA1Final(unsigned char digest[20], SHA1_CTX* context);
// The digest of one buffer.
void SHA1Hash(const unsigned char* data, unsigned int len, unsigned char digest[20]);
// The compression function: updates the five chaining words with one 64-byte block.
void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]);
