#pragma once

#include <array>
#include <span>
#include <string_view>

#include <openssl/types.h>

namespace zarn {

// SHA-256 fingerprints (lower-case hex) of the public keys that no TLS peer may present. A
// fingerprint covers the DER SubjectPublicKeyInfo, so the same key is refused whatever the
// certificate around it says.
extern const std::array<std::string_view, 11> kBlockedTlsKeyDigests;

// True when the certificate must be refused: it is null, its key fingerprint cannot be computed
// (the check fails closed), or the fingerprint is one of kBlockedTlsKeyDigests.
bool IsTlsKeyBlocked(const X509* certificate);

// The same check against another list.
bool IsTlsKeyBlocked(const X509* certificate, std::span<const std::string_view> blockedDigests);

// The check against kBlockedTlsKeyDigests for a DER-encoded certificate; bytes that do not decode
// are refused. Decoding is the dear part, and the same few certificates come back on every
// handshake, so verdicts are remembered by the SHA-256 of the encoding: the same bytes always
// give the same verdict, and a certificate seen before is not decoded again.
bool IsTlsKeyBlockedDer(std::span<const unsigned char> der);

}  // namespace zarn
