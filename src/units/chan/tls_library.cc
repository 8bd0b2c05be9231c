/*
 * Loads the TLS shared library at run time. LoadTlsLibrary resolves each listed function into a
 * table. TlsLibrary does this once, calls wolfSSL_Init and then sets g_started. EndTlsLibrary
 * calls wolfSSL_Cleanup only while g_started is set.
 */
#include "units/chan/tls_library.h"

#include <dlfcn.h>

#include <atomic>

#include "log/slogger.h"

namespace yaSSL {

const char kTlsLibraryName[] = KIV_TLS_LIBRARY_SONAME;

namespace {

// Set only after wolfSSL_Init has run; cleared by the first EndTlsLibrary.
std::atomic<bool> g_started{false};

}  // namespace

bool LoadTlsLibrary(const char* pccName, tTlsLibrary* poApi, std::string* poWhy) {
  poWhy->clear();
  void* handle = dlopen(pccName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    *poWhy = why != nullptr ? why : "cannot be opened";
    return false;
  }
  tTlsLibrary api;
  const char* missing = nullptr;
// Resolves the names in list order and skips the rest after the first one not found, which poWhy
// then names.
#define KIV_TLS_LIBRARY_RESOLVE(name)                                      \
  if (missing == nullptr) {                                                \
    api.name = reinterpret_cast<decltype(api.name)>(dlsym(handle, #name)); \
    if (api.name == nullptr) missing = #name;                              \
  }
  KIV_TLS_LIBRARY_FUNCTIONS(KIV_TLS_LIBRARY_RESOLVE)
#undef KIV_TLS_LIBRARY_RESOLVE
  if (missing != nullptr) {
    *poWhy = std::string("lacks ") + missing;
    // *poApi is left untouched; the partly filled local table is dropped.
    dlclose(handle);
    return false;
  }
  // The handle stays open for the life of the process: the table points into it.
  *poApi = api;
  return true;
}

const tTlsLibrary* TlsLibrary() {
  // Made once, by whichever thread comes first; the others wait for it.
  static const tTlsLibrary* const loaded = []() -> const tTlsLibrary* {
    // Static, so the pointer the lambda returns stays valid after it ends.
    static tTlsLibrary api;
    std::string why;
    if (!LoadTlsLibrary(kTlsLibraryName, &api, &why)) {
      KIV_LOG(kLogNormal, "[yaSSL] the TLS library %s cannot be loaded: %s", kTlsLibraryName,
              why.c_str());
      return nullptr;
    }
    api.wolfSSL_Init();
    g_started.store(true, std::memory_order_release);
    return &api;
  }();
  return loaded;
}

void EndTlsLibrary() {
  // The exchange makes any later call do nothing, and TlsLibrary here only returns the table
  // already loaded.
  if (g_started.exchange(false, std::memory_order_acq_rel)) TlsLibrary()->wolfSSL_Cleanup();
}

}  // namespace yaSSL
