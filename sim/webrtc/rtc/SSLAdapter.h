#pragma once

#include <cstddef>

#include "rtc/AsyncSocket.h"

namespace rtc {

// The process-wide certificate check consulted when OpenSSL's own verification fails: it gets
// the verification context (an X509_STORE_CTX*), from which it reads the certificate being
// verified, the server's own and the others the server presented, and answers whether to
// accept it.
using VerificationCallback = bool (*)(void* storeContext);

// Installs the callback (null: none). Call once before the first TLS connection.
bool InitializeSSL(VerificationCallback callback = nullptr);
bool CleanupSSL();
// Seeds OpenSSL's generator with `len` bytes; a length of 0 lets OpenSSL seed itself.
bool InitRandom(const char* seed, size_t len);

// A socket adapter that speaks TLS as a client over the socket it wraps.
class SSLAdapter : public AsyncSocketAdapter {
 public:
  explicit SSLAdapter(AsyncSocket* socket) : AsyncSocketAdapter(socket) {}
  // The OpenSSL adapter over `socket` (owned).
  static SSLAdapter* Create(AsyncSocket* socket);

  // Accept a certificate that fails every check, and skip the host-name check. A blocked key
  // is refused all the same.
  void SetIgnoreBadCert(bool ignore) { ignore_bad_cert_ = ignore; }
  bool ignore_bad_cert() const { return ignore_bad_cert_; }

  // Starts the client handshake for `hostname` now, or when the socket connects. 0 on success.
  virtual int StartSSL(const char* hostname, bool restartable) = 0;

 private:
  bool ignore_bad_cert_ = false;
};

}  // namespace rtc
