#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "rtc/SSLAdapter.h"

namespace rtc {

// TLS 1.2 or later over the wrapped socket, with the server name sent unless the host is an IP
// literal. The connect event is raised only once the handshake is done and the certificate
// accepted; a Send during the handshake gives -1 with error 11; failures close with EPROTO.
//
// Each certificate of the chain is checked in this order: a blocked key anywhere in what the
// peer sent refuses the chain; then OpenSSL's verdict against this adapter's own roots (empty
// unless a test adds one); then the process-wide callback; then ignore-bad-cert. After the
// handshake the leaf must match the host name (unless ignore-bad-cert), whatever the callback
// said.
class OpenSSLAdapter : public SSLAdapter {
 public:
  explicit OpenSSLAdapter(AsyncSocket* socket);
  ~OpenSSLAdapter() override;

  int StartSSL(const char* hostname, bool restartable) override;
  int Send(const void* data, size_t size) override;
  int Recv(void* data, size_t size) override;
  int Close() override;
  ConnState GetState() const override;

  // The verify callback OpenSSL calls per certificate (public for the C callback only).
  static int VerifyCallback(int ok, X509_STORE_CTX* store);

 private:
  enum SSLState { SSL_NONE, SSL_WAIT, SSL_CONNECTING, SSL_CONNECTED, SSL_ERROR };

  void OnConnectEvent(AsyncSocket* socket) override;
  void OnReadEvent(AsyncSocket* socket) override;
  void OnWriteEvent(AsyncSocket* socket) override;
  void OnCloseEvent(AsyncSocket* socket, int err) override;

  int BeginSSL();
  // Drives the handshake; false when it failed (the adapter has been closed with EPROTO).
  void ContinueSSL();
  bool HostMatches() const;
  // Send and Recv before the session is established or after it failed: -1 with the error.
  int RefuseOutsideSession();
  void Error(int err);
  void Cleanup();

  SSLState state_ = SSL_NONE;
  std::string host_;
  bool restartable_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool read_needs_write_ = false;
  bool write_needs_read_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace rtc
