#pragma once

#include <string>

#include <openssl/types.h>

namespace zarn {

// Holds one OpenSSL certificate (or none) and, once asked for, a copy of its DER encoding. A held
// certificate is never changed, so copies of a holder share it (one more reference, no decoding);
// a copy makes its own DER when asked.
class CertificateHolder {
 public:
  CertificateHolder() = default;
  CertificateHolder(const CertificateHolder& other);
  CertificateHolder(CertificateHolder&& other) noexcept;
  CertificateHolder& operator=(const CertificateHolder& other);
  CertificateHolder& operator=(CertificateHolder&& other) noexcept;
  ~CertificateHolder();

  // Replaces the held certificate by a duplicate of `certificate` and drops the DER copy. True
  // when a certificate is now held.
  bool Set(const X509* certificate);
  // As Set, but takes a reference to `certificate` instead of duplicating it: for certificates
  // that their owner no longer changes, such as those a TLS peer presented.
  bool Share(X509* certificate);
  // False when no certificate is held; otherwise the DER bytes are copied into `der`.
  bool GetDer(std::string& der) const;
  const X509* Get() const { return certificate_; }

 private:
  void Reset();

  X509* certificate_ = nullptr;
  mutable std::string der_;  // made on the first GetDer
};

// SHA-256 over the certificate's DER encoding: 32 bytes, empty when there is no certificate.
std::string CertificateSha256(const CertificateHolder& holder);
// "SHA256:" and 43 base64 characters, or the empty text when there is no certificate.
std::string GetCertificateFingerprint(const CertificateHolder& holder);

}  // namespace zarn
