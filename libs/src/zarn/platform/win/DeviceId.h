#pragma once

#include <string>

namespace zarn {

// The machine's identity: its security identifier as text ("S-1-5-21-..."). Cached once read;
// empty while it cannot be read, and then the next call tries again.
std::string GetUniqueDeviceId();
// The machine's SID, read afresh: the account of the computer's own name. Empty on failure.
std::string GetMachineSid();

// Forgets the cached identity, so that a test can read it again.
void ResetUniqueDeviceIdForTesting();

}  // namespace zarn
