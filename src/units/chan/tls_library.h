// The TLS library's functions, loaded on first use instead of at start.
//
// Most operations of the proxy never open a TLS channel, yet linking the library made every
// start load and relocate it (about 2 ms of a 10 ms login here). The library is therefore
// opened by its shared-object name when a TLS session is first set up, and reached through
// one table of function pointers whose types come from its own headers.
//
// Thread safety: TlsLibrary() may be called from any thread; the first call loads and starts
// the library (wolfSSL_Init) once, later calls return the same table. The table never changes
// and lives until exit; EndTlsLibrary() ends the library (wolfSSL_Cleanup) at exit when it
// was started.
#pragma once

// clang-format off
// options.h first: it tells the library headers how the library was built.
#include <wolfssl/options.h>
#include <wolfssl/ssl.h>
#include <wolfssl/wolfcrypt/ecc.h>
#include <wolfssl/wolfio.h>
// clang-format on

#include <string>

namespace yaSSL {

// Every library function the TLS wrapper calls, by its exported name.
#define KIV_TLS_LIBRARY_FUNCTIONS(X)            \
  X(wolfSSL_Init)                               \
  X(wolfSSL_Cleanup)                            \
  X(wolfTLSv1_2_client_method)                  \
  X(wolfTLSv1_2_server_method)                  \
  X(wolfSSL_CTX_new)                            \
  X(wolfSSL_CTX_free)                           \
  X(wolfSSL_CTX_SetIORecv)                      \
  X(wolfSSL_CTX_SetIOSend)                      \
  X(wolfSSL_CTX_set_verify)                     \
  X(wolfSSL_CTX_set_default_passwd_cb)          \
  X(wolfSSL_CTX_set_default_passwd_cb_userdata) \
  X(wolfSSL_CTX_load_verify_locations)          \
  X(wolfSSL_CTX_load_verify_buffer)             \
  X(wolfSSL_CTX_use_certificate_file)           \
  X(wolfSSL_CTX_use_PrivateKey_file)            \
  X(wolfSSL_new)                                \
  X(wolfSSL_free)                               \
  X(wolfSSL_set_fd)                             \
  X(wolfSSL_get_fd)                             \
  X(wolfSSL_dtls_set_using_nonblock)            \
  X(wolfSSL_get0_param)                         \
  X(wolfSSL_X509_VERIFY_PARAM_set1_ip_asc)      \
  X(wolfSSL_check_domain_name)                  \
  X(wolfSSL_set_app_data)                       \
  X(wolfSSL_get_app_data)                       \
  X(wolfSSL_connect)                            \
  X(wolfSSL_accept)                             \
  X(wolfSSL_read)                               \
  X(wolfSSL_write)                              \
  X(wolfSSL_peek)                               \
  X(wolfSSL_pending)                            \
  X(wolfSSL_shutdown)                           \
  X(wolfSSL_get_error)                          \
  X(wolfSSL_X509_STORE_CTX_get_error_depth)     \
  X(wolfSSL_X509_STORE_CTX_get_current_cert)    \
  X(wolfSSL_X509_STORE_CTX_get_ex_data)         \
  X(wolfSSL_get_ex_data_X509_STORE_CTX_idx)     \
  X(wolfSSL_X509_get_extended_key_usage)        \
  X(wolfSSL_X509_check_ip_asc)                  \
  X(wolfSSL_X509_check_host)                    \
  X(wolfSSL_X509_STORE_CTX_get_error)           \
  X(wolfSSL_X509_get_issuer_name)               \
  X(wolfSSL_X509_get_subject_name)              \
  X(wolfSSL_X509_NAME_oneline)                  \
  X(wolfSSL_X509_verify_cert_error_string)      \
  X(wolfSSL_ERR_reason_error_string)            \
  X(wolfSSL_get_verify_result)                  \
  X(wolfSSL_get_peer_certificate)               \
  X(wolfSSL_X509_free)                          \
  KIV_TLS_LIBRARY_ECC_FUNCTIONS(X)

#ifdef FP_ECC
#define KIV_TLS_LIBRARY_ECC_FUNCTIONS(X) X(wc_ecc_fp_free)
#else
#define KIV_TLS_LIBRARY_ECC_FUNCTIONS(X)
#endif

struct tTlsLibrary {
#define KIV_TLS_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
  KIV_TLS_LIBRARY_FUNCTIONS(KIV_TLS_LIBRARY_MEMBER)
#undef KIV_TLS_LIBRARY_MEMBER
};

// The library this build was made against, by its shared-object name ("libwolfssl.so.35").
extern const char kTlsLibraryName[];

// Opens the shared object pccName and fills *poApi with every function of the list. False,
// with *poWhy telling why (the loader's message or the missing name), when the object cannot
// be opened or lacks a function; the object is closed again then. Starts nothing.
bool LoadTlsLibrary(const char* pccName, tTlsLibrary* poApi, std::string* poWhy);

// The loaded and started library; null when it cannot be loaded (logged once, at level 150:
// every TLS set-up then fails).
const tTlsLibrary* TlsLibrary();

// Ends the library when TlsLibrary() started it; for the process's exit.
void EndTlsLibrary();

}  // namespace yaSSL
