#pragma once

// Control side of the firewall: the stored rules and authorised applications.

#include <string>
#include <vector>

#include "win32/Firewall.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct FirewallRule {
  std::string name = {};
  std::string description = {};
  std::string applicationName = {};
  LONG protocol = NET_FW_IP_PROTOCOL_ANY;
  LONG profiles = NET_FW_PROFILE2_ALL;
  LONG action = NET_FW_ACTION_ALLOW;
  LONG direction = NET_FW_RULE_DIR_IN;
  bool enabled = false;
  friend bool operator==(const FirewallRule&, const FirewallRule&) = default;
};

struct AuthorizedApp {
  std::string imageFileName = {};
  std::string name = {};
  LONG ipVersion = NET_FW_IP_VERSION_ANY;
  LONG scope = NET_FW_SCOPE_ALL;
  bool enabled = true;
  friend bool operator==(const AuthorizedApp&, const AuthorizedApp&) = default;
};

std::vector<FirewallRule> FirewallRules();
std::vector<AuthorizedApp> AuthorizedApps();
// Replaces the authorised applications (to script one that is listed but disabled).
void SetAuthorizedApps(const std::vector<AuthorizedApp>& apps);

}  // namespace win32::sim
