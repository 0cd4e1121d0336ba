#pragma once

#include <string>

namespace cricket {

// An ICE candidate as the stack reports it. `type` uses the stack's old names: "local" (host),
// "stun" (server-reflexive), "prflx" (peer-reflexive) and "relay".
class Candidate {
 public:
  Candidate() = default;
  Candidate(std::string type, std::string address, int port, std::string protocol)
      : type_(std::move(type)),
        address_(std::move(address)),
        port_(port),
        protocol_(std::move(protocol)) {}

  const std::string& type() const { return type_; }
  const std::string& address() const { return address_; }
  int port() const { return port_; }
  const std::string& protocol() const { return protocol_; }

 private:
  std::string type_;
  std::string address_;
  int port_ = 0;
  std::string protocol_;
};

// The candidate types of the standard candidate line, and their old names.
constexpr const char* kLocalPortType = "local";
constexpr const char* kStunPortType = "stun";
constexpr const char* kPrflxPortType = "prflx";
constexpr const char* kRelayPortType = "relay";

}  // namespace cricket
