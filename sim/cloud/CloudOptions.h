#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace cloud::sim {

// A server certificate chain and its key, as files and as PEM text, plus the CA that issued it.
struct TlsFiles {
  std::filesystem::path certFile;  // leaf first, then any intermediate
  std::filesystem::path keyFile;
  std::filesystem::path caFile;
  std::string certPem;
  std::string keyPem;
  std::string caPem;
};

// Strict: a token that does not check out is a violation and is not honoured (tests).
// Adopt: a well-formed token that cannot be checked is accepted and its subject re-registered
// (the program, so that a host keeps working across a lost state file).
enum class TokenPolicy { Strict, Adopt };

// What the service does after revoking tokens a client asked it to revoke.
enum class RevokeMode { Notify, NotifyAndUpdate };

struct CloudOptions {
  std::string bind = "127.0.0.1";
  uint16_t cloudPort = 0;  // signalling and REST, plain or TLS
  uint16_t webPort = 0;    // web application and /_sim/ control, plain
  std::optional<TlsFiles> tls;
  TokenPolicy tokens = TokenPolicy::Strict;
  bool autoEnrol = true;
  RevokeMode revokeMode = RevokeMode::Notify;
  std::filesystem::path stateDir;  // empty: memory only
};

// The endpoint texts as the host's cloud environment holds them.
struct Endpoints {
  std::string signallingAddress;  // host:port
  std::string signallingUrl;      // scheme://host:port
  std::string restBaseUrl;
  std::string webUrl;
  bool tls = false;
  uint16_t cloudPort = 0;
  uint16_t webPort = 0;
};

}  // namespace cloud::sim
