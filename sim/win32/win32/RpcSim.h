#pragma once

#include "win32/Rpc.h"
#include "win32/SimCore.h"

namespace win32::sim {

// The next UuidCreate still makes a UUID but answers `status` (RPC_S_UUID_LOCAL_ONLY, ...).
void NextUuidStatus(RPC_STATUS status);

}  // namespace win32::sim
