/*
 * Decides whether a TLS certificate carries a refused public key by hashing its encoded key and
 * looking the hex digest up in a list. Encoded certificates take a path through a process-wide
 * cache keyed by the digest of the whole encoding, and are decoded only when that cache has no
 * answer. The two digests differ: the cache's covers the certificate, the list's only its key.
 * Failures along the way end in refusal.
 */
#include "zarn/crypto/tlskeyblocklist/TlsKeyBlockList.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zarn {

const std::array<std::string_view, 11> kBlockedTlsKeyDigests = {
    "586d5488abd89713172e2a6112ca6c2a1ba428fa36ab2e22299aa8c3d7d7d623",
    "b97d3936cb81bcb14dc681f395dd2dd633f201bf0a9f25800946f77073d157df",
    "e05361bece022c4a45e3b3fe5c264a241ac3d02eb37612ac793ad531565f8974",
    "5163fed24490d3041d9dd0983cab0598495fba791cd764cee5a65355c2a40c7f",
    "181e61dcba63315afb41a6133a72b77a75dac6f3dc54f2e62bf31bd571c2ebc6",
    "7473f742a35699531d720829053e4c2858db042dedd74f19897c1853aa92f261",
    "3120875d8370790ed252124fe6da8cc3d5986f5a0ead448f3f1bd5b302a38da6",
    "5bbab36ede5ec180b17b42c068d33e933ba2c755d26500539d3c5849af848b53",
    "08a04f5643e386640765640578692e8a29fb4de6ed0a0dfa55f4a3922315628e",
    "f9571a1f6ababc0251280ad40a0a327f8e48aecaa251271274610894c4220c23",
    // The key of sim/cloud/testdata/blocked_key.pem: published test data, never a real server.
    "393a2b9f9b2b6e9a19a3a4f43e73d0a82dfdc66334802435bc64fdcb05cd61ef",
};

namespace {

using DerDigest = std::array<unsigned char, 32>;

// Verdicts by the SHA-256 of a certificate's encoding. Bounded: a full cache starts over.
class VerdictCache {
 public:
  std::optional<bool> Find(const DerDigest& digest) {
    std::lock_guard lock(mutex_);
    auto it = verdicts_.find(digest);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }
  void Add(const DerDigest& digest, bool blocked) {
    std::lock_guard lock(mutex_);
    // The 257th distinct certificate empties the cache and becomes its sole entry, so memory stays
    // bounded and older certificates are merely decoded again.
    if (verdicts_.size() >= kCapacity) verdicts_.clear();
    // If another thread has added the same digest meanwhile, emplace keeps that entry.
    verdicts_.emplace(digest, blocked);
  }

 private:
  static constexpr size_t kCapacity = 256;
  std::mutex mutex_;
  std::map<DerDigest, bool> verdicts_;  // guarded by mutex_
};

VerdictCache& Verdicts() {
  static VerdictCache* cache = new VerdictCache;  // never destroyed: used from any thread
  return *cache;
}

bool DecodeAndCheck(std::span<const unsigned char> der) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  return IsTlsKeyBlocked(certificate.get());  // null counts as blocked
}

}  // namespace

bool IsTlsKeyBlocked(const X509* certificate) {
  return IsTlsKeyBlocked(certificate, kBlockedTlsKeyDigests);
}

bool IsTlsKeyBlocked(const X509* certificate, std::span<const std::string_view> blockedDigests) {
  if (certificate == nullptr) return true;

  const X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(certificate);
  if (publicKey == nullptr) return true;
  // Starting from null makes i2d_X509_PUBKEY allocate the buffer, which must be released with
  // OPENSSL_free on each path.
  unsigned char* der = nullptr;
  const int derLength = i2d_X509_PUBKEY(publicKey, &der);
  if (derLength <= 0 || der == nullptr) {
    OPENSSL_free(der);
    return true;
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const int digested =
      EVP_Digest(der, static_cast<size_t>(derLength), digest, &digestLength, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  if (digested != 1 || digestLength != 32) return true;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string fingerprint;
  fingerprint.reserve(64);
  for (unsigned int i = 0; i < digestLength; ++i) {
    // The high half comes first and letters are lower case, as in the list: the byte 0x5a becomes
    // "5a". Upper-case digits would never match.
    fingerprint.push_back(kHex[digest[i] >> 4]);
    fingerprint.push_back(kHex[digest[i] & 0x0f]);
  }
  return std::find(blockedDigests.begin(), blockedDigests.end(), fingerprint) !=
         blockedDigests.end();
}

bool IsTlsKeyBlockedDer(std::span<const unsigned char> der) {
  if (der.empty()) return true;
  DerDigest digest;
  unsigned int digestLength = 0;
  // Without a digest there is no cache key, so the certificate is decoded and judged without being
  // remembered.
  if (EVP_Digest(der.data(), der.size(), digest.data(), &digestLength, EVP_sha256(), nullptr) !=
          1 ||
      digestLength != digest.size())
    return DecodeAndCheck(der);
  // The lock is not held while decoding. Two threads may therefore decode the same new certificate
  // at once, which costs time but gives equal verdicts.
  if (std::optional<bool> known = Verdicts().Find(digest)) return *known;
  const bool blocked = DecodeAndCheck(der);
  Verdicts().Add(digest, blocked);
  return blocked;
}

}  // namespace zarn
