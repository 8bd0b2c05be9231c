/*
 * Strips surrounding double quotes from command-line arguments in place, by moving each pointer
 * and cutting the closing quote.
 */
#include "units/base/cmdline.h"

#include <cstring>

void removebe(int argc, char** argv) {
  for (int i = 0; argv != nullptr && i < argc; ++i) {
    char* arg = argv[i];
    if (arg == nullptr) continue;
    const size_t len = std::strlen(arg);
    if (len >= 2 && arg[0] == '"' && arg[len - 1] == '"') {
      arg[len - 1] = '\0';
      argv[i] = arg + 1;
    }
  }
}
