/*
 * Checks minted tokens against an HMAC computed independently with OpenSSL, then runs altered,
 * expired and foreign tokens through the check. Both tests also read the claims back, so encoding
 * and decoding are covered together.
 */
#include "cloud/TokenMint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "cloud/Base64.h"

namespace cloud::sim {
namespace {

TEST(TokenMintTest, SignatureIsHs256OverHeaderAndPayload) {
  TokenMint mint("0123456789abcdef0123456789abcdef");
  TokenClaims claims;
  claims.sub = "dev-1";
  claims.typ = "device";
  const std::string token = mint.Mint(claims);
  const size_t last = token.rfind('.');
  unsigned char mac[32];
  unsigned int length = 0;
  const std::string key = mint.Key();
  // Signs the first `last` bytes, which are header and payload with the dot between them but not
  // the dot before the signature.
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(token.data()), last, mac, &length);
  EXPECT_EQ(token.substr(last + 1), Base64UrlEncode(std::string(reinterpret_cast<char*>(mac), 32)));
  EXPECT_EQ(*Base64Decode(token.substr(0, token.find('.'))), R"({"alg":"HS256","typ":"JWT"})");

  TokenClaims read;
  EXPECT_EQ(mint.Check(token, &read), TokenCheck::Valid);
  EXPECT_EQ(read.sub, "dev-1");
  EXPECT_EQ(read.typ, "device");
  // The jti was left empty, so Mint supplied a UUID of 36 characters.
  EXPECT_EQ(read.jti.size(), 36u);
  EXPECT_GT(read.iat, 0);
}

TEST(TokenMintTest, OddTokensAreCaught) {
  TokenMint mint(TokenMint::NewKey());
  // A second random key, so its tokens are well formed but carry a signature the first mint does
  // not accept.
  TokenMint other(TokenMint::NewKey());
  TokenClaims claims;
  claims.sub = "a+b/c";
  claims.typ = "account";
  claims.email = "user@zarn.test";
  struct Case {
    const char* name;
    std::string token;
    TokenCheck check;
  };
  std::string tampered = mint.Mint(claims);
  char& c = tampered[tampered.size() - 2];
  // Picks a replacement that is sure to differ: 'A' becomes 'B', anything else becomes 'A'.
  c = c == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"plain", mint.Mint(claims), TokenCheck::Valid},
      {"no jti", mint.Mint(claims, {.noJti = true, .expired = false, .stripSignature = false}),
       TokenCheck::Valid},
      {"expired", mint.Mint(claims, {.noJti = false, .expired = true, .stripSignature = false}),
       TokenCheck::Expired},
      {"signature stripped",
       mint.Mint(claims, {.noJti = false, .expired = false, .stripSignature = true}),
       TokenCheck::BadSignature},
      {"other key", other.Mint(claims), TokenCheck::BadSignature},
      {"tampered signature", tampered, TokenCheck::BadSignature},
      {"not a token", "abc", TokenCheck::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenClaims read;
    EXPECT_EQ(mint.Check(c.token, &read), c.check);
    // Check fills the claims for every result except Malformed, so they are compared even when the
    // signature is bad.
    if (c.check != TokenCheck::Malformed) {
      EXPECT_EQ(read.sub, "a+b/c");
      EXPECT_EQ(read.email, "user@zarn.test");
    }
  }
  EXPECT_TRUE(TokenMint::Decode(
                  mint.Mint(claims, {.noJti = true, .expired = false, .stripSignature = false}))
                  ->jti.empty());
}

}  // namespace
}  // namespace cloud::sim
