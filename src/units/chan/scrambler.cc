/*
 * Turns bytes into a key-dependent stream and back. FullPC derives one key-stream byte for each
 * buffer index. Scramble XORs a byte with that stream byte, then rotates the result left by the
 * stream byte's low three bits. axcoder's unscramble path rotates right and XORs again, which
 * restores the byte. forcdef runs a file through the same Scramble with one running index across
 * input and padding, so axcoder can decode its output from index 0.
 */
#include "units/chan/scrambler.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// s is always 0..7 here (k & 7); 0 leaves the byte as it is.
unsigned char RotL(unsigned char b, int s) {
  return static_cast<unsigned char>(s == 0 ? b : (b << s) | (b >> (8 - s)));
}

unsigned char RotR(unsigned char b, int s) {
  return static_cast<unsigned char>(s == 0 ? b : (b >> s) | (b << (8 - s)));
}

unsigned char Scramble(unsigned char b, unsigned long idx, unsigned long keyLen, const char* key) {
  const int k = FullPC(idx, keyLen, key);
  return RotL(static_cast<unsigned char>(b ^ k), k & 7);
}

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

int FullPC(unsigned long a, unsigned long ulKeyLen, const char* pccKey) {
  if (ulKeyLen == 0 || pccKey == nullptr) return 0;
  const unsigned char* k = reinterpret_cast<const unsigned char*>(pccKey);
  const unsigned long half = a / 2;
  unsigned int b;
  // Even a reads whole key byte a/2; odd a joins the low nibble of byte a/2 with the high nibble
  // of the next byte, e.g. a=3, L=4: low nibble of k[1], then high nibble of k[2].
  if (a % 2 == 0) {
    b = k[half % ulKeyLen];
  } else {
    b = ((k[half % ulKeyLen] & 0x0Fu) << 4) | (k[(half + 1) % ulKeyLen] >> 4);
  }
  // The a / ulKeyLen term changes the stream on every pass over the key; the mask keeps the result
  // in 0..255.
  return static_cast<int>((b - a / ulKeyLen) & 0xFFu);
}

long axcoder(char* pcBuf, unsigned long ulLen, const char* pccKey, char cDir) {
  if (pcBuf == nullptr || pccKey == nullptr) return 0;
  const unsigned long keyLen = std::strlen(pccKey);
  if (keyLen == 0) return 0;
  for (unsigned long i = 0; i < ulLen; ++i) {
    unsigned char b = static_cast<unsigned char>(pcBuf[i]);
    if (cDir == 0) {
      const int k = FullPC(i, keyLen, pccKey);
      // Inverse of Scramble: rotating right by the same k & 7 undoes the left rotation, and XOR
      // with k removes k.
      b = static_cast<unsigned char>(k ^ RotR(b, k & 7));
    } else {
      b = Scramble(b, i, keyLen, pccKey);
    }
    pcBuf[i] = static_cast<char>(b);
  }
  return 0;
}

long forcdef(const char* pccIn, const char* pccOut, const char* pccKey, int iOutLen, int iRaw) {
  if (pccIn == nullptr || pccOut == nullptr || pccKey == nullptr) return 0;
  FilePtr in(std::fopen(pccIn, "rb"));
  if (!in) return 0;
  FilePtr out(std::fopen(pccOut, "wb"));
  if (!out) return 0;
  const unsigned long keyLen = std::strlen(pccKey);
  if (!iRaw) {
    std::fprintf(out.get(), "const char *pccPass=\"%s\";\r\n", pccKey);
    std::fprintf(out.get(), "unsigned char mucB[%d]={", iOutLen);
  }
  unsigned long idx = 0;
  auto emit = [&](unsigned char b) {
    // An empty key passes the bytes through unscrambled.
    unsigned char s = keyLen == 0 ? b : Scramble(b, idx, keyLen, pccKey);
    if (iRaw)
      std::fputc(s, out.get());
    else
      std::fprintf(out.get(), " 0x%02X,", s);
    ++idx;
  };
  for (int c; (c = std::fgetc(in.get())) != EOF;) emit(static_cast<unsigned char>(c));
  while (iOutLen > 0 && idx < static_cast<unsigned long>(iOutLen)) emit(0);
  if (!iRaw) std::fprintf(out.get(), "};");
  return 0;
}
