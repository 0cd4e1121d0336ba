#pragma once

#include "win32/DataProtection.h"
#include "win32/SimCore.h"

namespace win32::sim {

// The next CryptProtectData returns a blob with one byte of its ciphertext flipped.
void CorruptNextBlob();

}  // namespace win32::sim
