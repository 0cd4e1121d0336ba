#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cloud::sim {

enum class ProxyKind { HttpConnect, Socks5 };

struct ProxyCredentials {
  std::string user;
  std::string password;
  bool operator==(const ProxyCredentials&) const = default;
};

// What the proxy does with a well-formed, authorised request.
enum class ProxyMode {
  Relay,                // connect to the target and relay both ways
  Refuse,               // answer the request with a refusal (HTTP 403, SOCKS5 reply 2)
  CloseAfterHandshake,  // answer success, then close without relaying
};

// One client connection as the proxy saw it.
struct ProxyConnection {
  ProxyKind kind = ProxyKind::HttpConnect;
  std::string target;                           // "host:port" as the client asked
  std::optional<ProxyCredentials> credentials;  // as the client presented them
  // "relayed", "auth-required", "auth-failed", "refused", "not-allowed" (not loopback),
  // "unreachable", "closed-after-handshake", "bad-request"; empty while undecided.
  std::string outcome;
  uint64_t bytesToTarget = 0;
  uint64_t bytesFromTarget = 0;
  bool closed = false;
};

// An HTTP CONNECT or SOCKS5 proxy on 127.0.0.1, with optional credentials (Basic for CONNECT,
// RFC 1929 for SOCKS5). It relays only to targets the loopback rule allows and records every
// connection. One I/O thread of its own.
class TestProxy {
 public:
  explicit TestProxy(ProxyKind kind, std::optional<ProxyCredentials> required = {});
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  // Listens on 127.0.0.1:`port` (0: ephemeral) and returns the port. Throws when it cannot.
  uint16_t Start(uint16_t port = 0);
  // Closes the listener and every connection.
  void Stop();
  uint16_t Port() const;
  ProxyKind Kind() const { return kind_; }

  void SetMode(ProxyMode mode);

  std::vector<ProxyConnection> Connections() const;
  // Waits until `done` holds for the recorded connections; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<ProxyConnection>&)>& done,
               std::chrono::milliseconds timeout) const;
  // Waits until `n` connections have their outcome.
  bool WaitForDecided(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  class Session;
  friend struct Impl;
  friend class Session;
  size_t Record(ProxyConnection connection);
  void Update(size_t index, const std::function<void(ProxyConnection&)>& change);
  ProxyMode Mode() const;

  const ProxyKind kind_;
  const std::optional<ProxyCredentials> required_;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ProxyConnection> connections_;
  ProxyMode mode_ = ProxyMode::Relay;
};

}  // namespace cloud::sim
