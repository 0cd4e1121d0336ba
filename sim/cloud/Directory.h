#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/CloudOptions.h"
#include "cloud/TokenMint.h"

namespace cloud::sim {

using AccountId = std::string;  // the e-mail address
using DeviceId = std::string;

struct Profile {
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string team;
};

struct TokenRecord {
  std::string text;
  TokenClaims claims;
  bool revoked = false;
};

enum class InviteFlow {
  Direct,           // the redeem completes at once
  IdTokenRequired,  // the first redeem asks for an ID token, the second completes
};

struct Invite {
  std::string code;
  std::string email;
  InviteFlow flow = InviteFlow::Direct;
  int redeems = 0;
};

// What a token text is to the directory.
struct TokenStatus {
  TokenCheck check = TokenCheck::Malformed;
  bool known = false;  // issued here (or adopted)
  bool revoked = false;
  TokenClaims claims;
  bool Good() const { return check == TokenCheck::Valid && known && !revoked; }
};

// Accounts, devices, tokens, invites and device policies. Thread-safe: the signalling side, the
// HTTP threads and the control calls all use it. The program persists it as one JSON file,
// written atomically and owner-only, together with the signing key.
class Directory {
 public:
  explicit Directory(std::filesystem::path stateFile = {});

  const TokenMint& Mint() const { return mint_; }

  void AddAccount(const Profile& profile);
  std::optional<Profile> Account(const std::string& email) const;

  // A new device with its device token; `id` chooses the id.
  DeviceId EnrolDevice(std::optional<std::string> id = {});
  bool HasDevice(const DeviceId& id) const;
  std::string DeviceToken(const DeviceId& id) const;
  // Registers a device under a token that could not be checked (adopt policy).
  void AdoptDevice(const std::string& tokenText, const TokenClaims& claims);

  std::string IssueAccountToken(const std::string& email, const MintOptions& options = {});
  // Records a token text minted elsewhere as known (an odd token a test made here).
  TokenStatus Status(const std::string& text) const;
  // Replaces texts with the same jti by new texts, for RotateTokens.
  std::vector<std::string> Rotate(const std::vector<std::string>& texts);
  // Marks revoked; returns the jti (empty when the text is no token).
  std::string Revoke(const std::string& text);
  bool RevokeJti(const std::string& jti);
  // The device id a valid, unrevoked device bearer belongs to.
  std::optional<DeviceId> DeviceForBearer(const std::string& text) const;

  void CreateInvite(const std::string& code, const std::string& email, InviteFlow flow);
  std::optional<Invite> FindInvite(const std::string& code) const;
  // Counts a redeem; nullopt for an unknown code.
  std::optional<Invite> RedeemInvite(const std::string& code);

  void SetPolicy(const DeviceId& id, std::optional<std::string> serializedConfig);
  std::optional<std::string> Policy(const DeviceId& id) const;

  std::string DumpJson() const;  // the state without the key or token texts' signatures

 private:
  void SaveLocked() const;
  void Load();

  const std::filesystem::path stateFile_;
  mutable std::mutex mutex_;
  TokenMint mint_;
  std::map<std::string, Profile> accounts_;
  std::map<DeviceId, std::string> devices_;    // id -> device token text
  std::map<std::string, TokenRecord> tokens_;  // by text
  std::map<std::string, Invite> invites_;
  std::map<DeviceId, std::string> policies_;
};

}  // namespace cloud::sim
