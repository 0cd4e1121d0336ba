/*
 * Checks the generated identity by reading it back through OpenSSL: first the certificate's
 * fields, the key's encoding and the fingerprint, then the pairing of certificate and key. The
 * pairing test makes two separate identities so that it can swap their keys, and also feeds in
 * empty, shortened and meaningless input.
 */
#include "zarn/net/SelfSignedCertificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

// The data pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
// freed.
std::string NameText(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

TEST(SelfSignedCertificateTest, HostIdentity) {
  CertificateHolder holder;
  std::string key;
  ASSERT_TRUE(GenerateSelfSignedCertificate("zarn", holder, key));
  const X509* cert = holder.Get();
  ASSERT_NE(cert, nullptr);
  EXPECT_EQ(X509_get_version(cert), 2);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 0);
  EXPECT_EQ(NameText(X509_get_subject_name(cert)), "C = US, CN = zarn");
  EXPECT_EQ(NameText(X509_get_issuer_name(cert)), "C = US, CN = zarn");
  int days = 0, seconds = 0;
  // The difference is split into whole days and left-over seconds: 864,000,000 / 86,400 is 10,000
  // with nothing left.
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_EQ(days, 10000);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_sha256WithRSAEncryption);

  const EVP_PKEY* publicKey = X509_get0_pubkey(cert);
  EXPECT_EQ(EVP_PKEY_get_id(publicKey), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(publicKey), 2048);
  BIGNUM* exponent = nullptr;
  // OpenSSL allocates the number because `exponent` is null, so the test frees it.
  ASSERT_EQ(EVP_PKEY_get_bn_param(publicKey, "e", &exponent), 1);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);
  // The certificate's own public key must verify its signature, which shows that it is really
  // self-signed. The casts are there because X509_verify takes non-const pointers.
  EXPECT_EQ(X509_verify(const_cast<X509*>(cert), const_cast<EVP_PKEY*>(publicKey)), 1);

  // PKCS #1 RSAPrivateKey: SEQUENCE { INTEGER 0, INTEGER modulus, ... }, where PKCS #8 would
  // have an algorithm SEQUENCE after the version.
  ASSERT_GT(key.size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(key[0]), 0x30);
  // The first four bytes are the SEQUENCE tag and its long-form length. Next come 02 01 00, the
  // version 0, and 02, the tag of the modulus. The explicit length 4 keeps the zero byte from
  // ending the expected string early.
  EXPECT_EQ(key.substr(4, 4), std::string("\x02\x01\x00\x02", 4));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(key.data());
  EVP_PKEY* privateKey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(key.size()));
  ASSERT_NE(privateKey, nullptr);
  EXPECT_EQ(X509_check_private_key(cert, privateKey), 1);
  EVP_PKEY_free(privateKey);

  const std::string fingerprint = GetCertificateFingerprint(holder);
  // Seven characters for "SHA256:" and 43 for the hash: 32 bytes are 256 bits, which at 6 bits a
  // character need 43 characters without padding.
  EXPECT_EQ(fingerprint.size(), 7u + 43u);
  EXPECT_EQ(fingerprint.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(GetCertificateFingerprint(CertificateHolder{}), "");

  CertificateHolder copy = holder;
  EXPECT_EQ(GetCertificateFingerprint(copy), fingerprint);
  std::string der, copyDer;
  ASSERT_TRUE(holder.GetDer(der));
  ASSERT_TRUE(copy.GetDer(copyDer));
  EXPECT_EQ(der, copyDer);
  EXPECT_FALSE(CertificateHolder{}.GetDer(der));
}

TEST(SelfSignedCertificateTest, HostIdentityPairIsCheckedKeyAgainstCertificate) {
  test::ScopedLogCapture capture;
  const LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  std::string cert, key, otherCert, otherKey;
  ASSERT_TRUE(GenerateHostIdentity(*log, cert, key));
  ASSERT_TRUE(GenerateHostIdentity(*log, otherCert, otherKey));
  // Success must log nothing; only failures write to the log.
  EXPECT_TRUE(capture->Messages().empty());

  const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.data());
  X509* parsed = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
  ASSERT_NE(parsed, nullptr);
  EXPECT_EQ(NameText(X509_get_subject_name(parsed)), "C = US, CN = zarn");
  X509_free(parsed);

  struct Case {
    std::string cert;
    std::string key;
    bool usable;
  };
  // Dropping just the last byte of the key is enough to fail, since the length in its DER header
  // then promises more than is there.
  const Case cases[] = {
      {cert, key, true},
      {otherCert, otherKey, true},
      {cert, otherKey, false},  // a swapped key
      {"", key, false},
      {cert, "", false},
      {cert.substr(0, cert.size() / 2), key, false},
      {cert, key.substr(0, key.size() - 1), false},
      {"not a certificate", "not a key", false},
  };
  for (const Case& c : cases) {
    // A failure prints only the sizes, which tell the cases apart without writing key bytes to the
    // output.
    EXPECT_EQ(IsMatchingHostIdentity(c.cert, c.key), c.usable)
        << c.cert.size() << " " << c.key.size();
  }
}

}  // namespace
}  // namespace zarn
