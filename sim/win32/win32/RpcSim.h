#pragma once

#include "win32/Rpc.h"
#include "win32/SimCore.h"

namespace win32::sim {

// The next UuidCreate still makes a UUID but answers `status` (RPC_S_UUID_LOCAL_ONLY, ...).
void NextUuidStatus(RPC_STATUS status);
// The next UuidCreate makes `uuid` instead of a random one.
void NextUuid(const UUID& uuid);

}  // namespace win32::sim
