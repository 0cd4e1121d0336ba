#pragma once

#include <string>

#include "win32/Files.h"
#include "win32/SimCore.h"

namespace win32::sim {

// GetTempPathW answers this folder (with a trailing separator added); empty: the account's
// AppData/Local/Temp under the root. Reset() restores the default.
void SetTempPath(const std::string& path);

}  // namespace win32::sim
