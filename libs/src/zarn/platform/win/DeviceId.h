#pragma once

#include <string>

namespace zarn {

// The machine's identity: its security identifier as text ("S-1-5-21-..."), read once per
// process and cached. Empty while it cannot be read (the reason is logged), and then the next
// call tries again.
std::string GetMachineUniqueId();
// The machine's SID, read afresh: the account of the computer's own name. Empty on failure.
std::string GetMachineSid();

// Forgets the cached identity, so that a test can read it again.
void ResetUniqueDeviceIdForTesting();

}  // namespace zarn
