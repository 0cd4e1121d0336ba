#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cloud::sim {

struct TokenClaims {
  std::string sub;
  std::string jti;  // empty: none
  std::string typ;  // "device" or "account"
  int64_t iat = 0;
  std::optional<int64_t> exp;
  std::optional<std::string> email;  // account tokens
  std::optional<std::string> team;   // account tokens
};

// Odd tokens a test may ask for.
struct MintOptions {
  bool noJti = false;
  bool expired = false;         // an "exp" an hour in the past
  bool stripSignature = false;  // "header.payload." with nothing after the last dot
};

enum class TokenCheck { Valid, Malformed, BadSignature, Expired };

// HS256 JSON web tokens with a per-server key (OpenSSL HMAC), the stand-in's own code.
class TokenMint {
 public:
  explicit TokenMint(std::string key);
  static std::string NewKey();  // 32 random bytes
  const std::string& Key() const { return key_; }

  // Fills jti with a random UUID unless it is set or `noJti`; iat with now when 0.
  std::string Mint(TokenClaims claims, const MintOptions& options = {}) const;
  TokenCheck Check(std::string_view token, TokenClaims* claims = nullptr) const;
  // The claims without any check; nullopt when the text is no JWT.
  static std::optional<TokenClaims> Decode(std::string_view token);
  static std::string NewUuid();

 private:
  std::string Sign(std::string_view input) const;
  std::string key_;
};

}  // namespace cloud::sim
