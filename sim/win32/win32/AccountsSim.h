#pragma once

// Control side of accounts: tests add users and groups and join the machine to a domain.

#include <string>
#include <vector>

#include "win32/Accounts.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct UserFlags {
  bool disabled = false;
  bool passwordExpired = false;
  bool mustChangePassword = false;
  bool lockedOut = false;
};

struct User {
  std::string name = {};
  // Empty: a local account of this computer; else the NetBIOS name of the joined domain.
  std::string domain = {};
  // Kept only as a salted hash; empty: no logon is possible.
  std::string password = {};
  // Empty: the computer's (or the domain's) SID with the next free relative id.
  std::string sid = {};
  // Local groups the account belongs to: built-in ("Administrators", "Users", ...) or added.
  std::vector<std::string> groups = {};
  std::string displayName = {};
  // User principal name; empty for a domain account means name@<DNS domain>.
  std::string upn = {};
  UserFlags flags = {};
  // The logon token of an administrator is elevated at once instead of filtered.
  bool fullAdminToken = false;
};

// Adds the account, or replaces the one with the same domain and name; returns its SID.
std::string AddUser(const User& user);
// "name" or "domain\name"; false when no such account exists.
bool SetUserFlags(const std::string& account, const UserFlags& flags);
// A local group of this computer; returns its SID.
std::string AddGroup(const std::string& name);
// Joins the machine to a domain (NetBIOS and DNS names); empty names leave it.
void SetDomain(const std::string& netbiosName, const std::string& dnsName);

}  // namespace win32::sim
