#pragma once

#include <string>

#include "zarn/base/Logger.h"
#include "zarn/net/CertificateHolder.h"

namespace zarn {

// Makes the host's self-signed identity: a new RSA 2048-bit key (exponent 65537) and a version 3
// certificate with serial number 0, valid from now for 10,000 days, subject and issuer
// C=US, CN=`commonName`, signed with SHA-256. The key goes into `privateKeyDer` as a PKCS #1
// RSAPrivateKey, the certificate into `certificate`. Any failure returns false and leaves both
// outputs untouched.
bool GenerateSelfSignedCertificate(const std::string& commonName, CertificateHolder& certificate,
                                   std::string& privateKeyDer);

// The common name of the host's own identity, which the LAN connection server presents.
inline constexpr char kHostIdentityCommonName[] = "zarn";

// Makes the host's identity (GenerateSelfSignedCertificate with kHostIdentityCommonName) and
// returns the certificate's DER and the key's PKCS #1 DER. On failure, logged on `log` ("Unable to
// generate identity" or "Could not convert cert to der"), both outputs stay untouched.
bool GenerateHostIdentity(Logger::LogComponent& log, std::string& certificateDer,
                          std::string& privateKeyDer);

// True when `certificateDer` is an X.509 certificate, `privateKeyDer` an RSA private key
// (PKCS #1) and the key is the one the certificate was issued for. Nothing is logged: the bytes
// are a secret.
bool IsMatchingHostIdentity(const std::string& certificateDer, const std::string& privateKeyDer);

}  // namespace zarn
