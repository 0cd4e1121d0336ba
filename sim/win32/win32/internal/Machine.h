#pragma once

// Facts about the simulated machine, kept in machine.json under the root and shared by every
// process. Other keys of the file are left as they are.

#include <functional>
#include <string>

namespace win32::detail {

struct MachineNames {
  std::string computer = "ZARN-PC";  // NetBIOS and host name
  std::string domainNetBios = {};    // empty: not joined to a domain
  std::string domainDns = {};
  std::string domainSid = {};
};

MachineNames ReadMachineNames();
void UpdateMachineNames(const std::function<void(MachineNames&)>& change);

// The SID of the computer's own account domain; local accounts and groups extend it.
inline constexpr const char* kMachineSid = "S-1-5-21-1000-2000-3000";

}  // namespace win32::detail
