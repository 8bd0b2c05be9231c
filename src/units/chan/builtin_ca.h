// The built-in CA set: the certificates a TLS channel trusts when no CA file is configured.
// Generated at build time from the files named by the CMake setting KIV_BUILTIN_CA_FILES
// (default: a test CA made in the build tree), each certificate stored scrambled with the key
// of the setting KIV_CA_SCRAMBLE_KEY. Read-only data: any thread.
#pragma once

#include <cstddef>

namespace yaSSL {

struct tBuiltinCa {
  const unsigned char* pucData;  // DER, scrambled with Algo
  size_t ulLen;
};

extern const tBuiltinCa kBuiltinCa[];
extern const size_t kBuiltinCaCount;
// The scrambler key: printable characters and the terminating zero.
extern const char Algo[];

}  // namespace yaSSL
