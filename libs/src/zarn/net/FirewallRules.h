#pragma once

#include <string>

#include "zarn/base/Logger.h"

namespace zarn {

// Letting the host executable through the system firewall, in both directions, on every
// protocol, port and profile. Installation calls AddFirewallRules once with the running
// executable's path; running it again finds the rules by name and rewrites them, so no rule is
// ever duplicated. Nothing is ever removed. Each call creates and releases its own COM objects
// and leaves the thread's COM initialisation as it found it. Failures are logged on the
// component "net.fw".

inline constexpr char16_t kFirewallRuleName[] = u"Zarn Rezuziv Irizora";
inline constexpr char16_t kFirewallOutRuleName[] = u"Zarn Rezuziv Irizora (Out)";

// The component "net.fw", made on first use.
Logger::LogComponent& FirewallLog();

// The inbound and outbound rules; when the inbound rule cannot be made, the executable is added
// to the current profile's authorised applications instead. True when the program is let
// through; false also when only the inbound rule could be made (it stays).
bool AddFirewallRules(const std::u16string& executablePath);

// Makes or rewrites the rule of this name (direction 1 inbound, 2 outbound) for the program.
bool AddOrUpdateFirewallRule(const std::u16string& executablePath, const std::u16string& ruleName,
                             int direction);

// Adds the program to the current profile's authorised applications, unless it is listed and
// enabled already.
bool AddFirewallAuthorizedApplication(const std::u16string& executablePath);

}  // namespace zarn
