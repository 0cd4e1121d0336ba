#pragma once

#include <optional>
#include <string>

#include "win32/Certificates.h"
#include "win32/SimCore.h"

namespace win32::sim {

// Trusts the certificates of the PEM text from now on, in every process of the root: the text is
// written as a file into <root>/certstore/roots/. False when the text holds no certificate.
bool AddTrustedRoot(const std::string& pem);

// The revocation outcome of chains built with revocation checking: the SSL policy reports
// `first` (0: no revocation problem), and a policy check that ignores revocation
// (SECURITY_FLAG_IGNORE_REVOCATION) reports `retried`, which defaults to `first`. Kept until
// Reset().
void SetRevocationResult(DWORD first, std::optional<DWORD> retried = std::nullopt);

}  // namespace win32::sim
