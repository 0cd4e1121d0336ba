/*
 * Manages OpenSSL reference counts for a certificate and derives its DER bytes, SHA-256 digest and
 * fingerprint text. Copying goes through Share, which adds a reference; moving hands over the
 * pointer and the DER copy without touching the count. Set, Share, move assignment and the
 * destructor let go of the old certificate through Reset, so the DER copy is dropped with it.
 */
#include "zarn/net/CertificateHolder.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>

#include "zarn/net/core/Url.h"

namespace zarn {

CertificateHolder::CertificateHolder(const CertificateHolder& other) { Share(other.certificate_); }

CertificateHolder::CertificateHolder(CertificateHolder&& other) noexcept
    : certificate_(other.certificate_), der_(std::move(other.der_)) {
  // The source must give up its pointer, or both destructors would free the one reference that
  // moved.
  other.certificate_ = nullptr;
  other.der_.clear();
}

CertificateHolder& CertificateHolder::operator=(const CertificateHolder& other) {
  if (this != &other) Share(other.certificate_);
  return *this;
}

CertificateHolder& CertificateHolder::operator=(CertificateHolder&& other) noexcept {
  if (this != &other) {
    Reset();
    certificate_ = other.certificate_;
    der_ = std::move(other.der_);
    other.certificate_ = nullptr;
    other.der_.clear();
  }
  return *this;
}

CertificateHolder::~CertificateHolder() { Reset(); }

void CertificateHolder::Reset() {
  X509_free(certificate_);
  certificate_ = nullptr;
  der_.clear();
}

bool CertificateHolder::Set(const X509* certificate) {
  Reset();
  if (certificate != nullptr) certificate_ = X509_dup(certificate);
  return certificate_ != nullptr;
}

bool CertificateHolder::Share(X509* certificate) {
  // The new reference is taken first, so sharing the certificate already held is safe.
  const bool taken = certificate != nullptr && X509_up_ref(certificate) == 1;
  Reset();
  if (taken) certificate_ = certificate;
  return certificate_ != nullptr;
}

bool CertificateHolder::GetDer(std::string& der) const {
  if (certificate_ == nullptr) return false;
  // Encoding runs once per held certificate; later calls copy the kept bytes until Reset clears
  // them.
  if (der_.empty()) {
    // With a null output pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free
    // below.
    unsigned char* bytes = nullptr;
    const int size = i2d_X509(certificate_, &bytes);
    if (size <= 0) return false;
    der_.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    OPENSSL_free(bytes);
  }
  der = der_;
  return true;
}

std::string CertificateSha256(const CertificateHolder& holder) {
  if (holder.Get() == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(holder.Get(), EVP_sha256(), digest, &size) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string GetCertificateFingerprint(const CertificateHolder& holder) {
  const std::string digest = CertificateSha256(holder);
  // A failed digest comes back empty and yields an empty fingerprint.
  if (digest.size() != 32) return {};
  return FormatSha256Fingerprint(digest);
}

}  // namespace zarn
