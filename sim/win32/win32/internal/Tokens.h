#pragma once

// Token objects and SID encoding shared by the security, session and process families.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win32/Security.h"
#include "win32/SimCore.h"
#include "win32/internal/HandleTable.h"

namespace win32::detail {

// Binary SID from "S-1-..." text; empty when the text is not a SID.
std::vector<uint8_t> SidFromString(std::string_view text);
// "S-1-..." text of a binary SID; empty when invalid.
std::string SidToString(const void* sid);

// The groups and privileges a token of this identity holds.
std::vector<std::string> TokenGroupSids(const sim::Identity& identity);
std::vector<std::string> TokenPrivilegeNames(const sim::Identity& identity);
bool HoldsPrivilege(const sim::Identity& identity, std::string_view privilege);

struct TokenObject : KernelObject {
  const char* Kind() const override { return "token"; }
  sim::Identity identity;
  ACCESS_MASK access = 0;
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  std::string origin;  // "process:<pid>", "session:<id>": where the token came from
};

// Who the calling thread acts as: the token it impersonates, else the process identity.
sim::Identity EffectiveIdentity();

HANDLE NewToken(const sim::Identity& identity, ACCESS_MASK access, TOKEN_TYPE type,
                std::string origin, std::string_view api);

}  // namespace win32::detail
