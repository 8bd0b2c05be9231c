/*
 * Computes the PPP frame check sequence (FCS-16), byte stuffing, and the Internet checksum.
 * FcsStep folds one byte in with a shift, an xor and a table lookup. SumWords leaves its sum
 * unfolded, so several buffers can be added in turn before one FoldSum.
 */
#include "units/ppp/pppwire.h"

#include <array>

namespace pppwire {

namespace {

constexpr std::array<uint16_t, 256> MakeFcsTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned v = i;
    for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
    t[i] = static_cast<uint16_t>(v);
  }
  return t;
}

constexpr std::array<uint16_t, 256> kFcsTab = MakeFcsTable();

}  // namespace

uint16_t FcsStep(uint16_t fcs, unsigned char b) {
  return static_cast<uint16_t>((fcs >> 8) ^ kFcsTab[(fcs ^ b) & 0xFF]);
}

uint16_t FcsRun(uint16_t fcs, const unsigned char* p, int n) {
  for (int i = 0; i < n; ++i) fcs = FcsStep(fcs, p[i]);
  return fcs;
}

int packetPack(unsigned char* mem, unsigned char ch) {
  if (ch == kFlag || ch == kEsc) {
    mem[0] = kEsc;
    mem[1] = static_cast<unsigned char>(ch ^ kEscXor);
    return 2;
  }
  mem[0] = ch;
  return 1;
}

uint32_t SumWords(uint32_t sum, const unsigned char* p, int n) {
  int i = 0;
  for (; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  // An odd last byte counts as the high half of a word, as if a zero byte followed it.
  if (i < n) sum += static_cast<uint32_t>(p[i] << 8);
  return sum;
}

uint16_t FoldSum(uint32_t sum) {
  sum = (sum >> 16) + (sum & 0xFFFF);
  // A second fold catches the carry of the first: 0x1FFFF becomes 0x10000, then 0x0001.
  sum = (sum >> 16) + (sum & 0xFFFF);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

}  // namespace pppwire
