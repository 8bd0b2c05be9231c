// A thin wrapper over wolfSSL for the TLS channel: one library context and session per
// connection (Base), the client and server handles on it, the peer check and the key-password
// callback. TLS 1.2 only.
//
// Peer verification. A client always verifies the server's chain: against the CA file when
// one is set, else against the built-in CA set (builtin_ca.h) together with the trust bundle
// when one is set (SetTrustBundle: the system's trust store for a host the terminal names;
// a bundle that cannot be read leaves the built-in set alone). It also checks the server's
// certificate against the host name or IPv4 address it connected to (SetHost). A client set
// up without any file (CA, certificate, key) in addition requires the server certificate to
// carry the extended key usage "TLS server authentication" (MyVerifyCl).
// A server verifies clients when a CA file is set, or when it has no certificate or key file.
// A client that refuses the server's certificate logs why at level 300: the library's reason
// (or the check of this wrapper that failed), the certificate's depth, issuer and subject.
//
// Sessions run on non-blocking sockets: Connect and Accept drive the handshake with bounded
// waits; Read and Write return at once (a negative result with GetError() WANT_READ or
// WANT_WRITE means "try again when the socket is ready"). No I/O raises SIGPIPE.
//
// Thread safety: a handle is used by one thread at a time; handles on different threads are
// independent (no process-wide buffers or passwords). The library is loaded and started by
// the first set-up (tls_library.h) and ended at exit by a static Autoinit; when it cannot be
// loaded, every set-up fails.
#pragma once

#include <string>

struct WOLFSSL_CTX;
struct WOLFSSL;
struct WOLFSSL_X509_STORE_CTX;

namespace yaSSL {

// The default bound of a handshake when the caller gives none.
constexpr long kDefaultHandshakeMs = 10000;

// One context and session with its settings. Frees what it holds (and wipes the password).
struct Base {
  Base() = default;
  ~Base();
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  WOLFSSL_CTX* context = nullptr;
  WOLFSSL* session = nullptr;
  std::string ca, cert, key;  // file names; empty: none
  std::string password;       // the key's password; wiped once the session is set up
  std::string host;           // the name or address the server certificate must match
  std::string trust;          // a CA bundle (PEM) trusted besides the built-in set; empty: none
  int verify = 0;             // 1 verify the peer, 0 not, -1 decide (server side only)
  int last_ret = 0;           // the result of the last library call, for GetError
};

// Sets up the context and session of b for a client (fClient) or server on socket fd.
// False when the library cannot be loaded, a method, context or session cannot be made, a
// file or the built-in CA set does not load, or the host cannot be set; what was made stays
// in b and is freed with it.
bool SetUpBase(Base& b, bool fClient, int fd);
// Does nothing: the library's default key exchange groups serve.
void SetDH(Base& b);

class Client {
 public:
  Client() = default;
  ~Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetCA(const char* pccFile);  // null or empty: none
  void SetCert(const char* pccFile);
  void SetKey(const char* pccFile);
  void SetPassword(const char* pccPswd);
  void SetHost(const char* pccHost);  // name or dotted IPv4 address to check
  // A PEM bundle of CAs trusted together with the built-in set when no CA file is set (null
  // or empty: none).
  void SetTrustBundle(const char* pccFile);
  void SSL_Mode(int iMode) { b.verify = iMode; }

  // Sets up the session on fd and runs the handshake for at most lWaitMs (<= 0: the default
  // bound). Returns 1 on success, -1 when the set-up failed, else the library's result (0 or
  // negative; GetError tells why).
  int Connect(int fd, long lWaitMs = kDefaultHandshakeMs);
  // The library's read and write: bytes moved, or 0/negative (see GetError).
  int Read(void* pvBuf, int iLen);
  int Write(const void* pcvBuf, int iLen);
  // Like Read, but leaves the bytes in the library for the next Read.
  int Peek(void* pvBuf, int iLen);
  // Decrypted bytes the library holds, readable without touching the socket.
  int Pending();
  // Sends the closing alert once, without waiting for the peer's.
  void Shutdown();
  // The library's error code for the last call (0 when none or no session).
  int GetError();
  // Drops the session and context (the socket is the caller's).
  void Reset();

 private:
  Base b;
};

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void SetCA(const char* pccFile);
  void SetCert(const char* pccFile);
  void SetKey(const char* pccFile);
  void SetPassword(const char* pccPswd);
  void SSL_Mode(int iMode) { b.verify = iMode; }
  // As Client::Connect, for the server side of the handshake.
  int Accept(int fd, long lWaitMs = kDefaultHandshakeMs);
  int Read(void* pvBuf, int iLen);
  int Write(const void* pcvBuf, int iLen);
  // The library's error code for the last call (0 when none or no session).
  int GetError();

 private:
  Base b;
};

// The library's verification callback for a client set up without files: keeps a failed
// result (0), and at the server's own certificate (depth 0) answers 0 unless it carries the
// extended key usage "TLS server authentication" and is for the host name or address the
// client connected to (the session's app data, set by SetUpBase). Logs every refusal.
int MyVerifyCl(int iPreverify, WOLFSSL_X509_STORE_CTX* poStore);


// The key-password callback; pvData is the password text. Copies it (without terminator)
// into pcBuf and returns its length; 0 when the password or buffer is null or iSize is
// smaller than the password.
int SSL_TEMP_PSWD(char* pcBuf, int iSize, int iRW, void* pvData);

// Ends the library at exit when a set-up started it; one static instance.
struct Autoinit {
  Autoinit();
  ~Autoinit();
};

}  // namespace yaSSL
