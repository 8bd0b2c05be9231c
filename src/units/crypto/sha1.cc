/*
 * Computes SHA-1 digests. SHA1Init sets the chaining words and zeroes the count; SHA1Update keeps
 * partial input in the context buffer and runs SHA1Transform on each full 64-byte block; SHA1Final
 * pads, appends the bit count, extracts the digest and zeroes the context. Call Init, then any
 * number of Updates, then Final once; a context must be initialised again before reuse.
 */
#include "units/crypto/sha1.h"

#include <cstring>

namespace {

inline uint32_t Rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline uint32_t LoadBE(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]) {
  // A 16-word ring instead of the full 80-word schedule keeps the block in registers and cache.
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = LoadBE(buffer + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

  // Computes schedule word i in place: slots (i+13)&15, (i+8)&15 and (i+2)&15 hold words i-3, i-8
  // and i-14, and slot i&15 still holds word i-16 until it is overwritten here.
  auto next = [&w](int i) {
    w[i & 15] = Rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
    return w[i & 15];
  };
  auto round = [&](uint32_t f, uint32_t k, uint32_t wi) {
    const uint32_t t = Rol(a, 5) + f + e + k + wi;
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = t;
  };

  for (int i = 0; i < 16; ++i) round((b & c) | (~b & d), 0x5A827999, w[i]);
  for (int i = 16; i < 20; ++i) round((b & c) | (~b & d), 0x5A827999, next(i));
  for (int i = 20; i < 40; ++i) round(b ^ c ^ d, 0x6ED9EBA1, next(i));
  for (int i = 40; i < 60; ++i) round((b & c) | (b & d) | (c & d), 0x8F1BBCDC, next(i));
  for (int i = 60; i < 80; ++i) round(b ^ c ^ d, 0xCA62C1D6, next(i));

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

void SHA1Init(SHA1_CTX* context) {
  context->state[0] = 0x67452301;
  context->state[1] = 0xEFCDAB89;
  context->state[2] = 0x98BADCFE;
  context->state[3] = 0x10325476;
  context->state[4] = 0xC3D2E1F0;
  context->count[0] = context->count[1] = 0;
}

void SHA1Update(SHA1_CTX* context, const unsigned char* data, unsigned int len) {
  if (data == nullptr || len == 0) return;
  // Bytes already waiting in the buffer, taken before the count grows.
  unsigned used = (context->count[0] >> 3) & 63;
  const uint32_t bits = len << 3;  // the low word; the high word takes what overflows
  context->count[0] += bits;
  if (context->count[0] < bits) ++context->count[1];
  context->count[1] += len >> 29;

  unsigned i = 0;
  // Example: used 60 and len 10 give i = 4, which fills and transforms the buffer; 4 + 63 < 10
  // fails, so the last 6 bytes go to buffer[0].
  if (used + len >= 64) {
    i = 64 - used;
    std::memcpy(context->buffer + used, data, i);
    SHA1Transform(context->state, context->buffer);
    for (; i + 63 < len; i += 64) SHA1Transform(context->state, data + i);
    used = 0;
  }
  std::memcpy(context->buffer + used, data + i, len - i);
}

void SHA1Final(unsigned char digest[20], SHA1_CTX* context) {
  unsigned char length[8];
  // The bit count is captured before padding, because padding increases count.
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<unsigned char>(context->count[1] >> (24 - 8 * i));
    length[i + 4] = static_cast<unsigned char>(context->count[0] >> (24 - 8 * i));
  }
  static const unsigned char kPad[64] = {0x80};
  const unsigned used = (context->count[0] >> 3) & 63;
  // Pad to 56 bytes past a block boundary, leaving room for the 8-byte bit count.
  SHA1Update(context, kPad, used < 56 ? 56 - used : 120 - used);
  SHA1Update(context, length, 8);
  for (int i = 0; i < 20; ++i)
    digest[i] = static_cast<unsigned char>(context->state[i >> 2] >> (24 - 8 * (i & 3)));
  // volatile keeps the wipe from being optimised away.
  volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(context);
  for (size_t i = 0; i < sizeof *context; ++i) p[i] = 0;
}

void SHA1Hash(const unsigned char* data, unsigned int len, unsigned char digest[20]) {
  SHA1_CTX context;
  SHA1Init(&context);
  SHA1Update(&context, data, len);
  SHA1Final(digest, &context);
}
