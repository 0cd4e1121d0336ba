#pragma once

// Facts about the simulated machine, kept in machine.json under the root and shared by every
// process. Other keys of the file are left as they are.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace win32::detail {

struct MachineNames {
  std::string computer = "ZARN-PC";  // NetBIOS and host name
  std::string domainNetBios = {};    // empty: not joined to a domain
  std::string domainDns = {};
  std::string domainSid = {};
};

MachineNames ReadMachineNames();
void UpdateMachineNames(const std::function<void(MachineNames&)>& change);

// Any other fact by its key: null when it is not set (or the file cannot be read).
nlohmann::json MachineFact(std::string_view key);
// Replaces one fact; a null value removes it. False when the file cannot be written.
bool SetMachineFact(std::string_view key, const nlohmann::json& value);

// The SID of the computer's own account domain; local accounts and groups extend it.
inline constexpr const char* kMachineSid = "S-1-5-21-1000-2000-3000";

}  // namespace win32::detail
