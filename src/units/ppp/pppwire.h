// Wire layout of the PPP endpoint's frames: HDLC-like framing with FCS-16, the PPP header,
// and the IPv4, ICMP and TCP fields the endpoint reads and writes. All multi-byte fields are
// big-endian on the wire; Get/Put read and write them at any alignment. No state; any thread.
#pragma once

#include <cstdint>

namespace pppwire {

constexpr unsigned char kFlag = 0x7E;
constexpr unsigned char kEsc = 0x7D;
constexpr unsigned char kEscXor = 0x20;
constexpr unsigned kFcsInit = 0xFFFF;
constexpr unsigned kFcsGood = 0xF0B8;

constexpr uint16_t kProtoLcp = 0xC021;
constexpr uint16_t kProtoIpcp = 0x8021;
constexpr uint16_t kProtoIp = 0x0021;

// Frame offsets: address, control, protocol, then the information field.
constexpr int kInfoOfs = 4;
constexpr int kIpOfs = 4;
constexpr int kHeadLen = 4;  // PPP header
constexpr int kFcsLen = 2;

// The endpoint's own address and the one it offers a terminal that asks (host order).
constexpr uint32_t kOwnAddr = 0xAC0A0A01;    // 172.10.10.1
constexpr uint32_t kOfferAddr = 0xAC0A0A0B;  // 172.10.10.11

// TCP.
constexpr unsigned char kFin = 0x01;
constexpr unsigned char kSyn = 0x02;
constexpr unsigned char kRst = 0x04;
constexpr unsigned char kPsh = 0x08;
constexpr unsigned char kAckF = 0x10;
constexpr uint16_t kWindow = 1800;
constexpr int kSynZero = 124;  // bytes of the frame buffer an own SYN clears first

inline uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t Get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
inline void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
// a comes after b in sequence space.
inline bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// FCS-16 (reflected polynomial 0x8408): the register after feeding one byte.
uint16_t FcsStep(uint16_t fcs, unsigned char b);
// The register after feeding n bytes, starting from fcs.
uint16_t FcsRun(uint16_t fcs, const unsigned char* p, int n);

// Writes ch escaped into mem: 0x7D and 0x7E become 0x7D, ch ^ 0x20 (returns 2); any other
// byte as it is (returns 1).
int packetPack(unsigned char* mem, unsigned char ch);

// The Internet checksum's running sum over n bytes taken as big-endian 16-bit words (an odd
// last byte padded with zero), added to sum, not folded.
uint32_t SumWords(uint32_t sum, const unsigned char* p, int n);
// Folds a running sum into 16 bits and complements it.
uint16_t FoldSum(uint32_t sum);

}  // namespace pppwire
