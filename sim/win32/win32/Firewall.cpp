/*
 * Simulates the firewall's COM interfaces over one JSON document that holds a "rules" array and an
 * "apps" array. FindFirewallClass maps a class id to a factory; from there callers walk
 * NetFwPolicy2 to its rules, or NetFwMgr through policy and profile to the authorized
 * applications. The collection objects hold no data: each lookup reads the document through Load,
 * and each edit goes through Change. Rule and App objects carry their own copy of a record, and
 * the functions in sim read or replace the same document directly.
 */
#include "win32/Firewall.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "win32/FirewallSim.h"
#include "win32/internal/Call.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/Store.h"
#include "win32/internal/Text.h"

namespace win32 {
namespace {

using Json = nlohmann::json;

// Created on first use and never deleted, so it stays usable while other static objects are being
// destroyed.
detail::StoreFile& Store() {
  static auto* file = new detail::StoreFile("firewall.json");
  return *file;
}

// Returns a snapshot in which "rules" and "apps" are certain to be arrays, so callers index them
// without checking. Parsing runs with exceptions off: bad text gives a discarded value, which is
// not an object and so becomes an empty one. A missing key is inserted as null by operator[] and
// then replaced by an empty array.
Json Load() {
  const auto content = Store().Read();
  Json state = content && !content->empty() ? Json::parse(*content, nullptr, false) : Json();
  if (!state.is_object()) state = Json::object();
  if (!state["rules"].is_array()) state["rules"] = Json::array();
  if (!state["apps"].is_array()) state["apps"] = Json::array();
  return state;
}

// Runs `edit` inside the store's Update, on the content Update hands over, rather than on an
// earlier Load that could be out of date. The document is brought into the same shape as in Load
// first, so `edit` may rely on both arrays. The result is Update's own, which callers turn into
// S_OK or E_FAIL.
bool Change(const std::function<void(Json&)>& edit) {
  return Store().Update([&](std::string& content) {
    Json state = content.empty() ? Json() : Json::parse(content, nullptr, false);
    if (!state.is_object()) state = Json::object();
    if (!state["rules"].is_array()) state["rules"] = Json::array();
    if (!state["apps"].is_array()) state["apps"] = Json::array();
    edit(state);
    content = state.dump(2);
    return true;
  });
}

Json ToJson(const sim::FirewallRule& r) {
  return {{"name", r.name},
          {"description", r.description},
          {"application", r.applicationName},
          {"protocol", r.protocol},
          {"profiles", r.profiles},
          {"action", r.action},
          {"direction", r.direction},
          {"enabled", r.enabled}};
}
// Missing keys fall back to defaults: an entry holding only a name becomes a disabled inbound
// allow rule for any protocol and all profiles. The keys must match those written by ToJson.
sim::FirewallRule RuleFromJson(const Json& j) {
  sim::FirewallRule r;
  r.name = j.value("name", "");
  r.description = j.value("description", "");
  r.applicationName = j.value("application", "");
  r.protocol = j.value("protocol", NET_FW_IP_PROTOCOL_ANY);
  r.profiles = j.value("profiles", NET_FW_PROFILE2_ALL);
  // value() takes its result type from the default, so LONG{...} makes it read a LONG like the
  // record's field.
  r.action = j.value("action", LONG{NET_FW_ACTION_ALLOW});
  r.direction = j.value("direction", LONG{NET_FW_RULE_DIR_IN});
  r.enabled = j.value("enabled", false);
  return r;
}
Json ToJson(const sim::AuthorizedApp& a) {
  return {{"image", a.imageFileName},
          {"name", a.name},
          {"ipVersion", a.ipVersion},
          {"scope", a.scope},
          {"enabled", a.enabled}};
}
sim::AuthorizedApp AppFromJson(const Json& j) {
  sim::AuthorizedApp a;
  a.imageFileName = j.value("image", "");
  a.name = j.value("name", "");
  a.ipVersion = j.value("ipVersion", LONG{NET_FW_IP_VERSION_ANY});
  a.scope = j.value("scope", LONG{NET_FW_SCOPE_ALL});
  // Unlike a rule, an application entry without this key counts as enabled.
  a.enabled = j.value("enabled", true);
  return a;
}

// Compares paths byte by byte, ignoring case, so "C:/App.EXE" equals "c:/app.exe"; different
// lengths never match. The casts are needed because tolower is undefined for negative char values,
// which UTF-8 bytes can give.
bool SameImage(const std::string& a, const std::string& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string Text(BSTR text) { return detail::ToUtf8(detail::FromWide(text)); }

// Gives a new object to the caller through QueryInterface, then drops the creation reference. On
// success the caller's reference keeps the object alive; on failure the Release destroys it, so
// nothing leaks.
template <class Interface>
HRESULT Hand(Interface* created, const IID& iid, void** object) {
  const HRESULT hr = created->QueryInterface(iid, object);
  created->Release();
  return hr;
}

// A firewall rule in one of two states. One made by the class factory is detached: its setters
// change only the copy in memory until Rules::Add stores it. One returned by Rules::Item is bound
// to a position in the stored array, and each setter writes through at once.
class Rule final : public ComObject<INetFwRule> {
 public:
  Rule() = default;
  Rule(sim::FirewallRule record, size_t index) : record_(std::move(record)), index_(index) {}
  const sim::FirewallRule& record() const { return record_; }

  HRESULT put_Name(BSTR v) override {
    return Set("put_Name", [&](sim::FirewallRule& r) { r.name = Text(v); });
  }
  HRESULT put_Description(BSTR v) override {
    return Set("put_Description", [&](sim::FirewallRule& r) { r.description = Text(v); });
  }
  HRESULT put_ApplicationName(BSTR v) override {
    return Set("put_ApplicationName", [&](sim::FirewallRule& r) { r.applicationName = Text(v); });
  }
  HRESULT put_Protocol(LONG v) override {
    return Set("put_Protocol", [&](sim::FirewallRule& r) { r.protocol = v; });
  }
  HRESULT put_Profiles(LONG v) override {
    return Set("put_Profiles", [&](sim::FirewallRule& r) { r.profiles = v; });
  }
  HRESULT put_Action(NET_FW_ACTION v) override {
    return Set("put_Action", [&](sim::FirewallRule& r) { r.action = v; });
  }
  HRESULT put_Direction(NET_FW_RULE_DIRECTION v) override {
    return Set("put_Direction", [&](sim::FirewallRule& r) { r.direction = v; });
  }
  HRESULT put_Enabled(VARIANT_BOOL v) override {
    // VARIANT_TRUE is -1, so the test is against VARIANT_FALSE and any nonzero value enables the
    // rule.
    return Set("put_Enabled", [&](sim::FirewallRule& r) { r.enabled = v != VARIANT_FALSE; });
  }

 private:
  // Common path of all setters. The fault check comes before the edit, so a simulated failure
  // leaves both the record and the store unchanged. `api` is declared before `call` so that the
  // string behind c_str() outlives it.
  HRESULT Set(const char* what, const std::function<void(sim::FirewallRule&)>& edit) {
    const std::string api = std::string("INetFwRule::") + what;
    detail::ApiCall call(api.c_str(), record_.name);
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    edit(record_);
    if (index_ == kDetached) return call.Return(S_OK);
    const bool stored = Change([&](Json& state) {
      // Writes the whole record, not just the changed field. The bounds check matters because
      // operator[] past the end of a JSON array would extend it, filling gaps with null entries.
      if (index_ < state["rules"].size()) state["rules"][index_] = ToJson(record_);
    });
    return call.Return(stored ? S_OK : E_FAIL);
  }

  // The largest size_t, which no array position can reach, marks a rule without a stored entry.
  static constexpr size_t kDetached = static_cast<size_t>(-1);
  sim::FirewallRule record_ = {};
  size_t index_ = kDetached;
};

class Rules final : public ComObject<INetFwRules> {
 public:
  // Finds a rule by exact, case-sensitive name; with duplicates the first one wins. The output is
  // nulled before any check, so every failure after that leaves the caller with null.
  HRESULT Item(BSTR name, INetFwRule** rule) override {
    detail::ApiCall call("INetFwRules::Item", Text(name));
    if (rule) *rule = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!rule || !name) return call.Return(E_POINTER);
    const Json rules = Load()["rules"];
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].value("name", "") == Text(name)) {
        *rule = new Rule(RuleFromJson(rules[i]), i);
        return call.Return(S_OK);
      }
    }
    return call.Return(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
  // Appends a copy without looking for an equal name, so duplicates can exist. The object passed
  // in stays detached: to change the stored rule afterwards, fetch it with Item.
  HRESULT Add(INetFwRule* rule) override {
    // Only this file's Rule has a record to copy, so null or another implementation of the
    // interface gives null here and E_INVALIDARG below.
    auto* ours = dynamic_cast<Rule*>(rule);
    detail::ApiCall call("INetFwRules::Add", ours ? ours->record().name : std::string());
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!ours) return call.Return(E_INVALIDARG);
    const bool stored =
        Change([&](Json& state) { state["rules"].push_back(ToJson(ours->record())); });
    return call.Return(stored ? S_OK : E_FAIL);
  }
};

class Policy2 final : public ComObject<INetFwPolicy2> {
 public:
  HRESULT get_Rules(INetFwRules** rules) override {
    detail::ApiCall call("INetFwPolicy2::get_Rules");
    if (rules) *rules = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!rules) return call.Return(E_POINTER);
    *rules = new Rules;
    return call.Return(S_OK);
  }
};

// An authorized application held purely in memory. Unlike Rule, its setters never touch the store,
// even for an object that came from Apps::Item; passing it to Apps::Add is what saves the changes.
class App final : public ComObject<INetFwAuthorizedApplication> {
 public:
  App() = default;
  explicit App(sim::AuthorizedApp record) : record_(std::move(record)) {}
  const sim::AuthorizedApp& record() const { return record_; }

  HRESULT put_Name(BSTR v) override {
    return Set("put_Name", [&] { record_.name = Text(v); });
  }
  HRESULT put_ProcessImageFileName(BSTR v) override {
    return Set("put_ProcessImageFileName", [&] { record_.imageFileName = Text(v); });
  }
  HRESULT put_IpVersion(NET_FW_IP_VERSION v) override {
    return Set("put_IpVersion", [&] { record_.ipVersion = v; });
  }
  HRESULT put_Scope(NET_FW_SCOPE v) override {
    return Set("put_Scope", [&] { record_.scope = v; });
  }
  // Answers from the object's own copy, so a change stored after Item returned it is not seen.
  HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
    detail::ApiCall call("INetFwAuthorizedApplication::get_Enabled", record_.imageFileName);
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!enabled) return call.Return(E_POINTER);
    *enabled = record_.enabled ? VARIANT_TRUE : VARIANT_FALSE;
    return call.Return(S_OK);
  }

 private:
  HRESULT Set(const char* what, const std::function<void()>& edit) {
    const std::string api = std::string("INetFwAuthorizedApplication::") + what;
    detail::ApiCall call(api.c_str(), record_.imageFileName);
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    edit();
    return call.Return(S_OK);
  }
  sim::AuthorizedApp record_ = {};
};

class Apps final : public ComObject<INetFwAuthorizedApplications> {
 public:
  HRESULT Item(BSTR image, INetFwAuthorizedApplication** app) override {
    detail::ApiCall call("INetFwAuthorizedApplications::Item", Text(image));
    if (app) *app = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!app || !image) return call.Return(E_POINTER);
    const Json apps = Load()["apps"];
    for (const auto& j : apps) {
      if (SameImage(j.value("image", ""), Text(image))) {
        *app = new App(AppFromJson(j));
        return call.Return(S_OK);
      }
    }
    return call.Return(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  }
  // Inserts or replaces, with the image path as the key. Adding "C:/App.EXE" when "c:/app.exe" is
  // stored overwrites that entry and keeps its position, so repeated calls do not pile up
  // duplicates.
  HRESULT Add(INetFwAuthorizedApplication* app) override {
    auto* ours = dynamic_cast<App*>(app);
    detail::ApiCall call("INetFwAuthorizedApplications::Add",
                         ours ? ours->record().imageFileName : std::string());
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    // An empty image path is refused because there would be no key to find the entry by.
    if (!ours || ours->record().imageFileName.empty()) return call.Return(E_INVALIDARG);
    const bool stored = Change([&](Json& state) {
      Json& apps = state["apps"];
      for (auto& j : apps) {
        if (SameImage(j.value("image", ""), ours->record().imageFileName)) {
          j = ToJson(ours->record());
          // Leaves only the lambda; Change still writes the document afterwards.
          return;
        }
      }
      apps.push_back(ToJson(ours->record()));
    });
    return call.Return(stored ? S_OK : E_FAIL);
  }
};

class Profile final : public ComObject<INetFwProfile> {
 public:
  HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** apps) override {
    detail::ApiCall call("INetFwProfile::get_AuthorizedApplications");
    if (apps) *apps = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!apps) return call.Return(E_POINTER);
    *apps = new Apps;
    return call.Return(S_OK);
  }
};

class Policy final : public ComObject<INetFwPolicy> {
 public:
  HRESULT get_CurrentProfile(INetFwProfile** profile) override {
    detail::ApiCall call("INetFwPolicy::get_CurrentProfile");
    if (profile) *profile = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!profile) return call.Return(E_POINTER);
    *profile = new Profile;
    return call.Return(S_OK);
  }
};

class Manager final : public ComObject<INetFwMgr> {
 public:
  HRESULT get_LocalPolicy(INetFwPolicy** policy) override {
    detail::ApiCall call("INetFwMgr::get_LocalPolicy");
    if (policy) *policy = nullptr;
    if (auto code = call.Fault()) return call.Return(static_cast<HRESULT>(*code));
    if (!policy) return call.Return(E_POINTER);
    *policy = new Policy;
    return call.Return(S_OK);
  }
};

// Factories for the creatable classes. The order must match kClassIds, since the two arrays are
// paired by index: CLSID_NetFwMgr at index 2 selects the entry that creates a Manager.
const detail::BuiltinClass kClasses[] = {
    {"NetFwPolicy2", [](const IID& iid, void** o) { return Hand(new Policy2, iid, o); }},
    {"NetFwRule", [](const IID& iid, void** o) { return Hand(new Rule, iid, o); }},
    {"NetFwMgr", [](const IID& iid, void** o) { return Hand(new Manager, iid, o); }},
    {"NetFwAuthorizedApplication", [](const IID& iid, void** o) { return Hand(new App, iid, o); }},
};
const CLSID kClassIds[] = {CLSID_NetFwPolicy2, CLSID_NetFwRule, CLSID_NetFwMgr,
                           CLSID_NetFwAuthorizedApplication};

}  // namespace

namespace detail {
// Null means the id is not a firewall class. Otherwise the pointer refers to a static entry, which
// the caller must not free.
const BuiltinClass* FindFirewallClass(const CLSID& clsid) {
  for (size_t i = 0; i < std::size(kClassIds); ++i)
    if (kClassIds[i] == clsid) return &kClasses[i];
  return nullptr;
}
}  // namespace detail

namespace sim {

std::vector<FirewallRule> FirewallRules() {
  std::vector<FirewallRule> rules;
  // The named copy keeps the array alive during the loop; ranging over Load()["rules"] directly
  // could leave a reference into a destroyed temporary.
  const Json stored = Load()["rules"];
  for (const auto& j : stored) rules.push_back(RuleFromJson(j));
  return rules;
}

std::vector<AuthorizedApp> AuthorizedApps() {
  std::vector<AuthorizedApp> apps;
  const Json stored = Load()["apps"];
  for (const auto& j : stored) apps.push_back(AppFromJson(j));
  return apps;
}

// Replaces the whole application list and leaves the rules alone. Entries are stored as given,
// without the matching by image path that Apps::Add does.
void SetAuthorizedApps(const std::vector<AuthorizedApp>& apps) {
  Change([&](Json& state) {
    state["apps"] = Json::array();
    for (const auto& a : apps) state["apps"].push_back(ToJson(a));
  });
}

}  // namespace sim
}  // namespace win32
