/*
 * Creates the host's RSA key and self-signed certificate with OpenSSL, and checks whether a stored
 * pair belongs together. GenerateHostIdentity wraps GenerateSelfSignedCertificate, adding the
 * fixed common name, the DER conversion and the logging. Both build their results in local
 * variables and assign the outputs only after the last step that can fail, so a caller's existing
 * identity survives a failure.
 */
#include "zarn/net/SelfSignedCertificate.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace zarn {
namespace {

constexpr int kKeyBits = 2048;
// 10,000 x 86,400 seconds. This still fits a 32-bit long, the type X509_gmtime_adj takes.
constexpr long kValiditySeconds = 864'000'000;  // 10,000 days

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Returns a null pointer when any step fails. The exponent RSA_F4 is 65537; the set1 call copies
// it, so the local BIGNUM is still freed here.
KeyPtr GenerateRsaKey() {
  KeyPtr none(nullptr, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr), EVP_PKEY_CTX_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), BN_free);
  if (!ctx || !exponent || BN_set_word(exponent.get(), RSA_F4) != 1 ||
      EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent.get()) != 1)
    return none;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &key) != 1) return none;
  return KeyPtr(key, EVP_PKEY_free);
}

// The length -1 makes OpenSSL measure the value as a C string, so it ends at the first zero byte.
// The last two arguments append the entry as a new component, which puts C before CN.
bool AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                    0) == 1;
}

}  // namespace

bool GenerateSelfSignedCertificate(const std::string& commonName, CertificateHolder& certificate,
                                   std::string& privateKeyDer) {
  KeyPtr key = GenerateRsaKey();
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  if (!key || !cert || !name) return false;
  // Version numbers count from zero, so 2 means version 3. Using one name as both subject and
  // issuer makes the certificate self-issued. Signing comes last because the signature covers the
  // fields set before it; X509_sign returns the signature's size, hence the test for <= 0.
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key.get()) != 1 || !AddNameEntry(name.get(), "C", "US") ||
      !AddNameEntry(name.get(), "CN", commonName) ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return false;

  // The traditional form: for RSA, the PKCS #1 RSAPrivateKey structure.
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer itself, and this function has to free it.
  const int size = i2d_PrivateKey(key.get(), &der);
  if (size <= 0) return false;
  std::string keyDer(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  // Wipes the key bytes before releasing the buffer; keyDer holds the copy that goes on.
  OPENSSL_clear_free(der, static_cast<size_t>(size));

  CertificateHolder made;
  if (!made.Set(cert.get())) return false;
  certificate = made;
  privateKeyDer = std::move(keyDer);
  return true;
}

bool GenerateHostIdentity(Logger::LogComponent& log, std::string& certificateDer,
                          std::string& privateKeyDer) {
  CertificateHolder certificate;
  std::string keyDer;
  if (!GenerateSelfSignedCertificate(kHostIdentityCommonName, certificate, keyDer)) {
    log.Log(Logger::Error, "Unable to generate identity");
    return false;
  }
  std::string der;
  if (!certificate.GetDer(der) || der.empty()) {
    // The key is dropped on this path, so its bytes are overwritten before the string releases its
    // memory.
    OPENSSL_cleanse(keyDer.data(), keyDer.size());
    log.Log(Logger::Error, "Could not convert cert to der");
    return false;
  }
  certificateDer = std::move(der);
  privateKeyDer = std::move(keyDer);
  return true;
}

bool IsMatchingHostIdentity(const std::string& certificateDer, const std::string& privateKeyDer) {
  if (certificateDer.empty() || privateKeyDer.empty()) return false;
  // d2i_X509 moves the pointer it is given past what it read, so it gets a separate variable; the
  // same goes for the key below.
  const auto* certBytes = reinterpret_cast<const unsigned char*>(certificateDer.data());
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &certBytes, static_cast<long>(certificateDer.size())), X509_free);
  const auto* keyBytes = reinterpret_cast<const unsigned char*>(privateKeyDer.data());
  KeyPtr key(
      d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &keyBytes, static_cast<long>(privateKeyDer.size())),
      EVP_PKEY_free);
  // A failed decode leaves its reason on the thread's error queue; nothing else reads it.
  ERR_clear_error();
  if (!cert || !key) return false;
  // Compares the public half of the key with the one in the certificate. A mismatch also queues an
  // OpenSSL error, hence the second clearing.
  const bool matches = X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return matches;
}

}  // namespace zarn
