#pragma once

#include <vector>

#include <openssl/types.h>

#include "win32/Certificates.h"
#include "zarn/net/CertificateHolder.h"

namespace zarn {

// What VerifyCertificateChain checks: the server's certificate first, then the others it
// presented, in the order presented.
struct CertificateChainCheck {
  std::vector<CertificateHolder> certificates;
  // Accept a chain that is good except that its revocation servers could not be reached.
  bool ignoreRevocationOffline = false;
  // Refuse a chain holding a key of the TLS key block list.
  bool checkBlockList = false;
};

// True when some certificate of some simple chain of `chain` is blocked (or cannot be read).
bool ChainHasBlockedCertificateKey(win32::PCCERT_CHAIN_CONTEXT chain);

// Builds the chain with the platform's chain engine for server authentication, with revocation
// checking of the whole chain, and checks it with the SSL server policy; no host-name comparison
// happens here. Every failure rejects and is logged on "net.cert"; nothing throws. Safe on any
// thread.
bool VerifyCertificateChain(const CertificateChainCheck& check);

// The older stack's TLS callback: refuses a blocked key, otherwise checks the chain of this one
// certificate, tolerating unreachable revocation servers and checking the block list.
bool VerifyRtcPeerCertificate(const X509* certificate);

// The older stack's TLS callback over the verification context: refuses a blocked key of the
// certificate being verified, otherwise checks the chain the server presented (its own
// certificate and the intermediates, as the HTTP client does), tolerating unreachable revocation
// servers and checking the block list. The certificate OpenSSL stopped at alone is not enough: an
// intermediate is no server certificate, and its chain fails the server policy.
bool VerifyRtcPeerCertificateChain(X509_STORE_CTX* context);

// The HTTP client's check of a handshake's chain: the certificates the server presented, its own
// first, tolerating unreachable revocation servers and checking the block list.
bool VerifyHttpServerCertificateChain(X509_STORE_CTX* context);

}  // namespace zarn
