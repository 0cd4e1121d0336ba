#pragma once

#include <string>

#include "zarn/net/CertificateHolder.h"

namespace zarn {

// Makes the host's self-signed identity: a new RSA 2048-bit key (exponent 65537) and a version 3
// certificate with serial number 0, valid from now for 10,000 days, subject and issuer
// C=US, CN=`commonName`, signed with SHA-256. The key goes into `privateKeyDer` as a PKCS #1
// RSAPrivateKey, the certificate into `certificate`. Any failure returns false and leaves both
// outputs untouched.
bool GenerateSelfSignedCertificate(const std::string& commonName, CertificateHolder& certificate,
                                   std::string& privateKeyDer);

}  // namespace zarn
