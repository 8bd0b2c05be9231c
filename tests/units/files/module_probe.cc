// A small shared library for the tests of the own-path helpers: it answers what
// DetectLocDir and GetModuleName say from inside a library loaded with dlopen.
#include <string>

#include "units/files/paths.h"

extern "C" __attribute__((visibility("default"))) const char* kiv_probe_loc_dir() {
  static std::string dir;
  DetectLocDir("[GSLog]", dir, nullptr);
  return dir.c_str();
}

extern "C" __attribute__((visibility("default"))) const char* kiv_probe_module_name() {
  static std::string name;
  name = GetModuleName();
  return name.c_str();
}
