/*
 * Builds and checks HS256 JSON web tokens. Minting serialises the claims, joins encoded header and
 * payload with a dot and signs that exact text. Checking decodes the claims first, recomputes the
 * signature over the same bytes, and looks at the expiry only once the signature matches. Decoding
 * alone says nothing about who made a token.
 */
#include "cloud/TokenMint.h"

#include <chrono>
#include <cstdio>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "cloud/Base64.h"

namespace cloud::sim {
namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr std::string_view kHeader = R"({"alg":"HS256","typ":"JWT"})";

}  // namespace

TokenMint::TokenMint(std::string key) : key_(std::move(key)) {}

std::string TokenMint::NewKey() {
  std::string key(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), int(key.size()));
  return key;
}

std::string TokenMint::NewUuid() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  // Sets the version 4 and variant bits: 0xab in byte 6 becomes 0x4b, and 0xff in byte 8 becomes
  // 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  // 32 hex digits, four dashes and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

std::string TokenMint::Sign(std::string_view input) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), int(key_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
  return Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string TokenMint::Mint(TokenClaims claims, const MintOptions& options) const {
  if (claims.jti.empty() && !options.noJti) claims.jti = NewUuid();
  // Wins over a jti the caller has set.
  if (options.noJti) claims.jti.clear();
  if (claims.iat == 0) claims.iat = Now();
  // Replaces the caller's exp but leaves iat alone.
  if (options.expired) claims.exp = Now() - 3600;
  nlohmann::ordered_json payload;
  payload["sub"] = claims.sub;
  if (!claims.jti.empty()) payload["jti"] = claims.jti;
  payload["typ"] = claims.typ;
  payload["iat"] = claims.iat;
  if (claims.exp) payload["exp"] = *claims.exp;
  if (claims.email) payload["email"] = *claims.email;
  if (claims.team) payload["team"] = *claims.team;
  const std::string input = Base64UrlEncode(kHeader) + "." + Base64UrlEncode(payload.dump());
  // The last dot stays even without a signature, so Decode still finds three parts and Check
  // answers BadSignature, not Malformed.
  return input + "." + (options.stripSignature ? "" : Sign(input));
}

std::optional<TokenClaims> TokenMint::Decode(std::string_view token) {
  const size_t first = token.find('.');
  const size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::optional<std::string> payload =
      Base64Decode(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which fails the object test below.
  const nlohmann::json json = nlohmann::json::parse(*payload, nullptr, false);
  if (!json.is_object() || !json.contains("sub") || !json["sub"].is_string()) return std::nullopt;
  TokenClaims claims;
  claims.sub = json["sub"];
  // From here on a claim of the wrong type is treated as absent; only sub is required.
  if (json.contains("jti") && json["jti"].is_string()) claims.jti = json["jti"];
  if (json.contains("typ") && json["typ"].is_string()) claims.typ = json["typ"];
  if (json.contains("iat") && json["iat"].is_number_integer()) claims.iat = json["iat"];
  if (json.contains("exp") && json["exp"].is_number_integer()) claims.exp = int64_t(json["exp"]);
  if (json.contains("email") && json["email"].is_string())
    claims.email = std::string(json["email"]);
  if (json.contains("team") && json["team"].is_string()) claims.team = std::string(json["team"]);
  return claims;
}

TokenCheck TokenMint::Check(std::string_view token, TokenClaims* claims) const {
  const std::optional<TokenClaims> decoded = Decode(token);
  if (!decoded) return TokenCheck::Malformed;
  // Filled before the signature is checked, so callers also get claims with BadSignature and
  // Expired.
  if (claims != nullptr) *claims = *decoded;
  const size_t last = token.rfind('.');
  const std::optional<std::string> header = Base64Decode(token.substr(0, token.find('.')));
  const nlohmann::json headerJson = nlohmann::json::parse(header.value_or(""), nullptr, false);
  // Only HS256 is accepted, whatever algorithm the token names.
  if (!headerJson.is_object() || headerJson.value("alg", "") != "HS256") {
    return TokenCheck::BadSignature;
  }
  const std::string expected = Sign(token.substr(0, last));
  const std::string_view given = token.substr(last + 1);
  // Sizes must match first, because the comparison reads that many bytes from both sides.
  if (given.size() != expected.size() ||
      CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0) {
    return TokenCheck::BadSignature;
  }
  // A token whose exp equals the current second is already expired; one without exp does not
  // expire.
  if (decoded->exp && *decoded->exp <= Now()) return TokenCheck::Expired;
  return TokenCheck::Valid;
}

}  // namespace cloud::sim
