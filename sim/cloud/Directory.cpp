/*
 * Keeps accounts, devices, tokens, invites and device policies in maps behind one mutex, and
 * mirrors them with the signing key to a JSON file. Construction reads the key, then the maps,
 * then writes the file once; after that, calls that change state take the lock, edit the maps and
 * finish in SaveLocked. Tokens are indexed by their full text, but revocation follows the jti, so
 * texts that share a jti are revoked together. With an empty path nothing is read or written and
 * the state lives in memory only.
 */
#include "cloud/Directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <openssl/rand.h>
#include <nlohmann/json.hpp>

#include "cloud/Base64.h"

namespace cloud::sim {
namespace {

// Draws random bytes and spells each as two hex digits, so 8 bytes give 16 characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps the table index in 0 to 15: byte 0xAF gives 10 and 15, hence "af". A
  // signed char could shift to a negative index.
  for (unsigned char c : raw) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

// Reads only the key, apart from Load, because mint_ needs it in the initializer list before Load
// can run. No path, no file, unparsable JSON, a missing key or text that is not Base64 all lead to
// a new key.
std::string LoadKey(const std::filesystem::path& file) {
  if (file.empty()) return TokenMint::NewKey();
  std::ifstream in(file);
  if (!in) return TokenMint::NewKey();
  // With exceptions turned off, bad JSON yields a discarded value, which the is_object test below
  // turns away.
  const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object() || !json.contains("key")) return TokenMint::NewKey();
  return Base64Decode(json["key"].get<std::string>()).value_or(TokenMint::NewKey());
}

}  // namespace

// LoadKey reads the member, not the moved-from parameter, so stateFile_ must stay declared before
// mint_ in the class.
Directory::Directory(std::filesystem::path stateFile)
    : stateFile_(std::move(stateFile)), mint_(LoadKey(stateFile_)) {
  // Load takes the mutex itself, so it has to run before the guard below; the mutex is not
  // recursive. The save that follows puts a newly made key on disk at once, so that tokens minted
  // now can still be checked after a restart.
  Load();
  std::lock_guard lock(mutex_);
  SaveLocked();
}

void Directory::AddAccount(const Profile& profile) {
  std::lock_guard lock(mutex_);
  accounts_[profile.email] = profile;
  SaveLocked();
}

std::optional<Profile> Directory::Account(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

// Enrolling an id that already exists points the device to the new token; the record of the
// earlier token stays in tokens_.
DeviceId Directory::EnrolDevice(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  const DeviceId device = id.value_or("d-" + RandomHex(8));
  TokenClaims claims;
  claims.sub = device;
  claims.typ = "device";
  const std::string text = mint_.Mint(claims);
  // The record takes its claims from the minted text, the same source Load uses to rebuild them.
  tokens_[text] = {text, *TokenMint::Decode(text), false};
  devices_[device] = text;
  SaveLocked();
  return device;
}

bool Directory::HasDevice(const DeviceId& id) const {
  std::lock_guard lock(mutex_);
  return devices_.count(id) > 0;
}

std::string Directory::DeviceToken(const DeviceId& id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  return it == devices_.end() ? std::string() : it->second;
}

void Directory::AdoptDevice(const std::string& tokenText, const TokenClaims& claims) {
  std::lock_guard lock(mutex_);
  tokens_[tokenText] = {tokenText, claims, false};
  devices_[claims.sub] = tokenText;
  SaveLocked();
}

// The e-mail need not belong to an account; a known account only adds its team, when it has one.
// Each call draws a new random subject, so two tokens for one e-mail differ in sub.
std::string Directory::IssueAccountToken(const std::string& email, const MintOptions& options) {
  std::lock_guard lock(mutex_);
  TokenClaims claims;
  claims.sub = "u-" + RandomHex(6);
  claims.typ = "account";
  claims.email = email;
  auto account = accounts_.find(email);
  if (account != accounts_.end() && !account->second.team.empty()) {
    claims.team = account->second.team;
  }
  const std::string text = mint_.Mint(claims, options);
  tokens_[text] = {text, *TokenMint::Decode(text), false};
  SaveLocked();
  return text;
}

// Answers three separate questions: what the mint says of the text, whether this exact text is
// recorded, and whether it is revoked. A text can pass the check and still be unknown.
TokenStatus Directory::Status(const std::string& text) const {
  std::lock_guard lock(mutex_);
  TokenStatus status;
  status.check = mint_.Check(text, &status.claims);
  auto it = tokens_.find(text);
  if (it != tokens_.end()) {
    status.known = true;
    status.revoked = it->second.revoked;
  }
  // A revoked jti stays revoked whatever text carries it.
  if (!status.claims.jti.empty()) {
    // Needed after a rotation: if text A was rotated to B and a record with their jti is revoked,
    // B reports revoked even when its own flag is false.
    for (const auto& [other, record] : tokens_) {
      if (record.revoked && record.claims.jti == status.claims.jti) status.revoked = true;
    }
  }
  return status;
}

// The result has the same length and order as the input, since an unknown text is passed through
// unchanged. The old text keeps its record beside the new one.
std::vector<std::string> Directory::Rotate(const std::vector<std::string>& texts) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> rotated;
  for (const std::string& text : texts) {
    auto it = tokens_.find(text);
    if (it == tokens_.end()) {
      rotated.push_back(text);
      continue;
    }
    TokenClaims claims = it->second.claims;
    claims.iat += 1;  // same jti, new text
    const std::string fresh = mint_.Mint(claims);
    tokens_[fresh] = {fresh, claims, false};
    // Devices refer to their token by text, so each reference to the old text has to move along or
    // DeviceToken would keep returning it.
    for (auto& [device, token] : devices_) {
      if (token == text) token = fresh;
    }
    rotated.push_back(fresh);
  }
  SaveLocked();
  return rotated;
}

// Works through the decoded jti as well as the text, so an unrecorded text still revokes recorded
// tokens that share its jti. The jti is returned whether or not a record matched.
std::string Directory::Revoke(const std::string& text) {
  const std::optional<TokenClaims> claims = TokenMint::Decode(text);
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(text);
  if (it != tokens_.end()) it->second.revoked = true;
  // Without the test for an empty jti, one token lacking a jti would revoke all others that lack
  // one.
  if (claims && !claims->jti.empty()) {
    for (auto& [other, record] : tokens_) {
      if (record.claims.jti == claims->jti) record.revoked = true;
    }
  }
  SaveLocked();
  return claims ? claims->jti : std::string();
}

// Returns true when a record carries the jti, even if it was revoked before.
bool Directory::RevokeJti(const std::string& jti) {
  std::lock_guard lock(mutex_);
  bool found = false;
  for (auto& [text, record] : tokens_) {
    if (record.claims.jti == jti) {
      record.revoked = true;
      found = true;
    }
  }
  SaveLocked();
  return found;
}

std::optional<DeviceId> Directory::DeviceForBearer(const std::string& text) const {
  // Status locks the mutex itself, so it must be called before the guard below; inside it the call
  // would deadlock.
  const TokenStatus status = Status(text);
  if (!status.known || status.revoked || status.claims.typ != "device") return std::nullopt;
  if (status.check != TokenCheck::Valid) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = devices_.find(status.claims.sub);
  if (it == devices_.end()) return std::nullopt;
  return status.claims.sub;
}

void Directory::CreateInvite(const std::string& code, const std::string& email, InviteFlow flow) {
  std::lock_guard lock(mutex_);
  invites_[code] = {code, email, flow, 0};
  SaveLocked();
}

std::optional<Invite> Directory::FindInvite(const std::string& code) const {
  std::lock_guard lock(mutex_);
  auto it = invites_.find(code);
  if (it == invites_.end()) return std::nullopt;
  return it->second;
}

// Returns the invite as it was before this redeem, so the first call reports 0 redeems and the
// second 1.
std::optional<Invite> Directory::RedeemInvite(const std::string& code) {
  std::lock_guard lock(mutex_);
  auto it = invites_.find(code);
  if (it == invites_.end()) return std::nullopt;
  Invite before = it->second;
  ++it->second.redeems;
  SaveLocked();
  return before;
}

// No value removes the policy, while an empty string is stored as one; Policy tells the two apart.
void Directory::SetPolicy(const DeviceId& id, std::optional<std::string> serializedConfig) {
  std::lock_guard lock(mutex_);
  if (serializedConfig) {
    policies_[id] = *serializedConfig;
  } else {
    policies_.erase(id);
  }
  SaveLocked();
}

std::optional<std::string> Directory::Policy(const DeviceId& id) const {
  std::lock_guard lock(mutex_);
  auto it = policies_.find(id);
  if (it == policies_.end()) return std::nullopt;
  return it->second;
}

std::string Directory::DumpJson() const {
  std::lock_guard lock(mutex_);
  nlohmann::json json;
  // Created up front so that an empty collection shows as [] instead of being left out.
  json["accounts"] = nlohmann::json::array();
  for (const auto& [email, p] : accounts_) {
    json["accounts"].push_back({{"email", p.email},
                                {"firstName", p.firstName},
                                {"lastName", p.lastName},
                                {"team", p.team}});
  }
  json["devices"] = nlohmann::json::array();
  for (const auto& [id, token] : devices_) json["devices"].push_back(id);
  json["tokens"] = nlohmann::json::array();
  for (const auto& [text, record] : tokens_) {
    json["tokens"].push_back({{"jti", record.claims.jti},
                              {"sub", record.claims.sub},
                              {"typ", record.claims.typ},
                              {"revoked", record.revoked}});
  }
  json["invites"] = nlohmann::json::array();
  for (const auto& [code, invite] : invites_) {
    json["invites"].push_back({{"code", code}, {"email", invite.email}});
  }
  return json.dump();
}

// The caller must hold mutex_. Throws when the file cannot be written; the caller's change is
// already in the maps by then.
void Directory::SaveLocked() const {
  if (stateFile_.empty()) return;
  nlohmann::json json;
  json["key"] = Base64Encode(mint_.Key());
  // Empty collections add no entry to the file, which is why Load supplies a default for each
  // list.
  for (const auto& [email, p] : accounts_) {
    json["accounts"].push_back({{"email", p.email},
                                {"firstName", p.firstName},
                                {"lastName", p.lastName},
                                {"team", p.team}});
  }
  for (const auto& [id, token] : devices_) json["devices"][id] = token;
  for (const auto& [text, record] : tokens_) {
    json["tokens"].push_back({{"text", text}, {"revoked", record.revoked}});
  }
  for (const auto& [code, invite] : invites_) {
    json["invites"].push_back(
        {{"code", code}, {"email", invite.email}, {"flow", int(invite.flow)}});
  }
  // Base64 because dump() throws on strings that are not valid UTF-8.
  for (const auto& [id, policy] : policies_) json["policies"][id] = Base64Encode(policy);

  // Owner-only from the first byte, then renamed over the old file.
  std::filesystem::create_directories(stateFile_.parent_path());
  const std::string temporary = stateFile_.string() + ".tmp";
  // The mode given to open counts only when the file is created, so fchmod also narrows a leftover
  // temporary file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary);
  ::fchmod(fd, 0600);
  const std::string text = json.dump(1);
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // Synced before the rename, so the final name does not come to stand for data that has not
  // reached the disk.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced || std::rename(temporary.c_str(), stateFile_.c_str()) != 0) {
    throw std::runtime_error("cannot write " + stateFile_.string());
  }
}

void Directory::Load() {
  if (stateFile_.empty()) return;
  std::ifstream in(stateFile_);
  if (!in) return;
  const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return;
  std::lock_guard lock(mutex_);
  const nlohmann::json accountsList = json.value("accounts", nlohmann::json::array());
  for (const auto& a : accountsList) {
    accounts_[a.value("email", "")] = {a.value("email", ""), a.value("firstName", ""),
                                       a.value("lastName", ""), a.value("team", "")};
  }
  const nlohmann::json tokensList = json.value("tokens", nlohmann::json::array());
  for (const auto& t : tokensList) {
    const std::string text = t.value("text", "");
    const std::optional<TokenClaims> claims = TokenMint::Decode(text);
    // Claims are not stored but decoded again from the text; an entry that does not decode is
    // dropped.
    if (claims) tokens_[text] = {text, *claims, t.value("revoked", false)};
  }
  // Held in a named variable because items() only refers to the JSON value, which must outlive the
  // loop.
  const nlohmann::json devicesList = json.value("devices", nlohmann::json::object());
  for (const auto& [id, token] : devicesList.items()) {
    devices_[id] = token.get<std::string>();
  }
  const nlohmann::json invitesList = json.value("invites", nlohmann::json::array());
  for (const auto& i : invitesList) {
    // The flow is stored as a number, so reordering InviteFlow would change the meaning of
    // existing files. A missing flow reads as 0, Direct.
    invites_[i.value("code", "")] = {i.value("code", ""), i.value("email", ""),
                                     InviteFlow(i.value("flow", 0)), 0};
  }
  const nlohmann::json policiesList = json.value("policies", nlohmann::json::object());
  for (const auto& [id, policy] : policiesList.items()) {
    policies_[id] = Base64Decode(policy.get<std::string>()).value_or("");
  }
}

}  // namespace cloud::sim
