#pragma once

// Control side of the registry. Key paths start with the root: "HKLM\Software\...",
// "HKCU\..." (this process's account) or "HKU\<SID>\...".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "win32/Registry.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct RegValue {
  DWORD type = REG_NONE;
  std::vector<uint8_t> data = {};
  friend bool operator==(const RegValue&, const RegValue&) = default;
};

std::optional<RegValue> GetRegValue(std::u16string_view keyPath, std::u16string_view name);
// Creates the key (and its parents) when needed.
void SetRegValue(std::u16string_view keyPath, std::u16string_view name, const RegValue& value);
// Deletes the key with its subkeys and values.
void DeleteRegKey(std::u16string_view keyPath);
bool IsVolatile(std::u16string_view keyPath);
// The DACL last set on the key with RegSetKeySecurity, as SDDL; empty when none was set.
std::string RegKeySddl(std::u16string_view keyPath);

// Called in this process after each successful RegSetValueExW, outside the registry's locks,
// with the hive file ("registry/HKLM.hive" for HKLM), the key path as created and the value
// name; a test's double of a program that watches the value hangs here. One observer; an empty
// function removes it, as does Reset().
void SetRegistryValueObserver(
    std::function<void(const std::string& hive, const std::string& keyPath,
                       const std::string& valueName)>
        observer);

}  // namespace win32::sim
