#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <string>

namespace rtc::test {

// A blocking TCP server on 127.0.0.1 for one client at a time, driven from the test thread
// while the code under test runs on an rtc thread. Every wait gives up after `timeout_ms`.
class LoopbackServer {
 public:
  explicit LoopbackServer(int timeout_ms = 10000);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Serve TLS with this chain (leaf first) and key. False when they do not load.
  bool UseTls(const std::string& chain_pem, const std::string& key_pem);
  int port() const { return port_; }

  // Accepts the next client and, with TLS, runs the handshake. False on time-out or failure.
  bool Accept();
  // Exactly `n` bytes, or what arrived before end of stream, error or time-out.
  std::string Read(size_t n);
  // Bytes up to and including `delimiter` (or what came before end of stream or time-out).
  std::string ReadUntil(const std::string& delimiter);
  // Everything until the client closes (or the time-out).
  std::string ReadToEnd();
  bool Write(const std::string& bytes);
  // Closes the client connection (with TLS, without a close-notify).
  void CloseClient();

 private:
  int timeout_ms_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  int port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace rtc::test
