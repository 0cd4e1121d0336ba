/*
 * Answers who the simulated process runs as. An identity given to SetIdentity wins, then one
 * decoded from the environment, then the console session's user, and last an anonymous user.
 * CurrentIdentity and CurrentSessionId walk the same order and must be kept in step. The set
 * identity is guarded by a mutex and cleared on reset, while the environment's answer is fixed at
 * its first use. EncodeIdentity and DecodeIdentity turn an identity into JSON text and back.
 */
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

#include "win32/SimCore.h"
#include "win32/internal/Call.h"
#include "win32/internal/Sessions.h"

namespace win32::sim {
namespace {

// Never destroyed: a capture thread may still ask who it is while the process exits (a Qt
// program ends through exit() when its X server goes away).
struct SetIdentityState {
  std::mutex mutex;
  std::optional<Identity> set;
};
SetIdentityState& Set() {
  static auto* state = new SetIdentityState;
  return *state;
}

// The console session's user; with nobody signed in, an anonymous user of that session.
Identity DefaultIdentity() {
  const auto console = detail::ConsoleSession();
  if (console) return SessionUser(*console);
  Session none;
  none.user = "User";
  return SessionUser(none);
}

// The variable is read and decoded once, so later changes to it have no effect. An unset or
// undecodable value gives an empty optional, and callers fall through to the default.
const std::optional<Identity>& EnvIdentity() {
  static const auto* env = [] {
    const char* text = std::getenv("ZARN_SIM_IDENTITY");
    return new std::optional<Identity>(text ? DecodeIdentity(text) : std::nullopt);
  }();
  return *env;
}

// Runs during static initialisation, so the reset handler is in place without any call to
// SetIdentity.
[[maybe_unused]] const bool gRegistered = [] {
  detail::OnReset([] {
    std::lock_guard lock(Set().mutex);
    Set().set.reset();
  });
  return true;
}();

}  // namespace

// Returns a copy, so the caller's identity stays unchanged when another thread calls SetIdentity.
Identity CurrentIdentity() {
  {
    std::lock_guard lock(Set().mutex);
    if (Set().set) return *Set().set;
  }
  if (EnvIdentity()) return *EnvIdentity();
  return DefaultIdentity();
}

}  // namespace win32::sim

namespace win32::detail {

DWORD CurrentSessionId() {
  {
    std::lock_guard lock(sim::Set().mutex);
    if (sim::Set().set) return sim::Set().set->session;
  }
  if (sim::EnvIdentity()) return sim::EnvIdentity()->session;
  // DefaultIdentity's session, without making up its user.
  static const DWORD kNoConsole = sim::Session{}.id;
  return ConsoleSessionId().value_or(kNoConsole);
}

}  // namespace win32::detail

namespace win32::sim {

void SetIdentity(const Identity& identity) {
  std::lock_guard lock(Set().mutex);
  Set().set = identity;
}

Identity LocalSystem(DWORD session) {
  Identity id;
  id.sid = "S-1-5-18";
  id.user = "SYSTEM";
  id.domain = "NT AUTHORITY";
  id.session = session;
  id.integrity = kIntegritySystem;
  id.service = true;
  id.elevated = true;
  return id;
}

// The keys must match those DecodeIdentity reads. Strings must be UTF-8, as dump throws on other
// bytes.
std::string EncodeIdentity(const Identity& id) {
  nlohmann::json j = {{"sid", id.sid},
                      {"user", id.user},
                      {"domain", id.domain},
                      {"session", id.session},
                      {"integrity", id.integrity},
                      {"uiAccess", id.uiAccess},
                      {"service", id.service},
                      {"elevated", id.elevated},
                      {"uacFiltered", id.uacFiltered},
                      {"groups", id.groups},
                      {"privileges", id.privileges}};
  return j.dump();
}

// Only a string "sid" is required: {"sid":"S-1-5-18"} alone decodes to session 1 with medium
// integrity.
std::optional<Identity> DecodeIdentity(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value, which fails the is_object test.
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("sid") || !j["sid"].is_string()) return std::nullopt;
  // value() throws when a key is present with the wrong type, such as "session":"2"; that rejects
  // the whole identity.
  try {
    Identity id;
    id.sid = j.at("sid").get<std::string>();
    id.user = j.value("user", "");
    id.domain = j.value("domain", "");
    id.session = j.value("session", DWORD{1});
    id.integrity = j.value("integrity", kIntegrityMedium);
    id.uiAccess = j.value("uiAccess", false);
    id.service = j.value("service", false);
    id.elevated = j.value("elevated", false);
    id.uacFiltered = j.value("uacFiltered", false);
    id.groups = j.value("groups", std::vector<std::string>{});
    id.privileges = j.value("privileges", std::vector<std::string>{});
    return id;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace win32::sim
