#pragma once

// machine.json under the root: facts about the machine that every process shares, one key per
// fact. Internal to the stand-in.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace win32::detail {

// Null when the fact is not set (or the file cannot be read).
nlohmann::json MachineFact(std::string_view key);
// A null value removes the fact. False when the file cannot be written.
bool SetMachineFact(std::string_view key, const nlohmann::json& value);

}  // namespace win32::detail
