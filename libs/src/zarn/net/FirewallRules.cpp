/*
 * Registers a program with the Windows firewall through COM. The main path makes or rewrites one
 * named rule per direction through INetFwPolicy2; when the inbound rule fails, the fallback goes
 * through the older INetFwMgr to the current profile's list of authorised applications. The
 * internal helpers pass HRESULTs upwards, and the public functions turn them into true or false.
 * COM references, strings and the apartment are held by small scope types, so an early return
 * needs no cleanup code.
 */
#include "zarn/net/FirewallRules.h"

#include <cstdint>

#include "win32/Windows.h"
#include "zarn/base/StringUtils.h"

namespace zarn {
namespace {

using win32::HRESULT;

// Holds one reference and releases it on every path.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (object_) object_->Release();
  }
  // A copy would release the same single reference a second time.
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  // For out parameters. Call it while the holder is empty: a pointer already held would be
  // overwritten without a Release.
  T** put() { return &object_; }
  // CoCreateInstance writes through void**. The cast checks nothing, so the interface id passed
  // beside it has to be the one of T.
  void** put_void() { return reinterpret_cast<void**>(&object_); }

 private:
  T* object_ = nullptr;
};

// Owns a BSTR for the length of a scope. The text is taken through c_str(), so it ends at the
// first null character. get() is null when the allocation failed, and SysFreeString accepts null.
class ScopedBstr {
 public:
  explicit ScopedBstr(const std::u16string& text) : text_(win32::SysAllocString(text.c_str())) {}
  ~ScopedBstr() { win32::SysFreeString(text_); }
  ScopedBstr(const ScopedBstr&) = delete;
  ScopedBstr& operator=(const ScopedBstr&) = delete;
  win32::BSTR get() const { return text_; }

 private:
  win32::BSTR text_;
};

// Initialises COM for a single-threaded apartment and undoes it when it leaves scope, but only
// when this call took a reference: a thread already in the other kind of apartment is used as
// it is and left alone.
class ScopedComInit {
 public:
  ScopedComInit() : result_(win32::CoInitializeEx(nullptr, win32::COINIT_APARTMENTTHREADED)) {}
  ~ScopedComInit() {
    // S_FALSE, for a thread already in this kind of apartment, is a success code too and needs its
    // own CoUninitialize. RPC_E_CHANGED_MODE is a failure code that took no reference, so nothing
    // is undone for it.
    if (win32::SUCCEEDED(result_)) win32::CoUninitialize();
  }
  ScopedComInit(const ScopedComInit&) = delete;
  ScopedComInit& operator=(const ScopedComInit&) = delete;
  bool usable() const { return win32::SUCCEEDED(result_) || result_ == win32::RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// Failure codes have the top bit set and would print as negative numbers when signed. As unsigned,
// E_ACCESSDENIED shows as 80070005.
uint32_t Hex(HRESULT hr) { return static_cast<uint32_t>(hr); }

// The format needs one placeholder, which receives the code as an unsigned number.
void Fail(const char* format, HRESULT hr) { FirewallLog().Log(Logger::Error, format, Hex(hr)); }

// Walks from the manager to the local policy to the current profile. The manager and policy are
// released on return; the caller's holder keeps its own reference to the profile. `profile` must
// come in empty.
HRESULT WindowsFirewallInitialize(ComRef<win32::INetFwProfile>& profile) {
  ComRef<win32::INetFwMgr> manager;
  HRESULT hr = win32::CoCreateInstance(win32::CLSID_NetFwMgr, nullptr, win32::CLSCTX_INPROC_SERVER,
                                       win32::INetFwMgr::kIid, manager.put_void());
  if (win32::FAILED(hr)) {
    Fail("CoCreateInstance failed: 0x{:x}", hr);
    return hr;
  }
  ComRef<win32::INetFwPolicy> policy;
  hr = manager->get_LocalPolicy(policy.put());
  if (win32::FAILED(hr)) {
    Fail("get_LocalPolicy failed: 0x{:x}", hr);
    return hr;
  }
  hr = policy->get_CurrentProfile(profile.put());
  if (win32::FAILED(hr)) Fail("get_CurrentProfile failed: 0x{:x}", hr);
  return hr;
}

// Success with `enabled` false covers both an application that is not listed and one that is
// listed but switched off. A failure code means that the question could not be answered.
HRESULT WindowsFirewallAppIsEnabled(win32::INetFwProfile* profile, const std::u16string& path,
                                    bool& enabled) {
  enabled = false;
  ComRef<win32::INetFwAuthorizedApplications> apps;
  HRESULT hr = profile->get_AuthorizedApplications(apps.put());
  if (win32::FAILED(hr)) {
    FirewallLog().Log(Logger::Error, "get_AuthorizedApplications failed: {}", hr);
    return hr;
  }
  ScopedBstr image(path);
  if (!image.get()) {
    Fail("SysAllocString failed: 0x{:x}", win32::E_OUTOFMEMORY);
    return win32::E_OUTOFMEMORY;
  }
  const std::string shown = WideToUtf8(path);
  ComRef<win32::INetFwAuthorizedApplication> app;
  // A failed lookup counts as "not listed" whatever its code, so the caller goes on to add the
  // application instead of giving up.
  if (win32::FAILED(apps->Item(image.get(), app.put()))) {
    FirewallLog().Log(Logger::Info, "Authorized application {} is disabled in the firewall", shown);
    return win32::S_OK;
  }
  win32::VARIANT_BOOL on = win32::VARIANT_FALSE;
  hr = app->get_Enabled(&on);
  if (win32::FAILED(hr)) {
    Fail("get_Enabled failed: 0x{:x}", hr);
    return hr;
  }
  // VARIANT_TRUE is -1, not 1, so the test is against VARIANT_FALSE.
  if (on != win32::VARIANT_FALSE) {
    enabled = true;
    FirewallLog().Log(Logger::Info, "Authorized application {} is enabled in the firewall", shown);
  } else {
    FirewallLog().Log(Logger::Info, "Authorized application {} is disabled in the firewall", shown);
  }
  return win32::S_OK;
}

// Does nothing when the application is enabled already. Otherwise it builds a new entry and adds
// it, which is also the way a listed but disabled application is enabled again.
HRESULT WindowsFirewallAddApp(win32::INetFwProfile* profile, const std::u16string& path) {
  bool enabled = false;
  HRESULT hr = WindowsFirewallAppIsEnabled(profile, path, enabled);
  if (win32::FAILED(hr)) {
    Fail("WindowsFirewallAppIsEnabled failed: 0x{:x}", hr);
    return hr;
  }
  if (enabled) return win32::S_OK;

  ComRef<win32::INetFwAuthorizedApplications> apps;
  hr = profile->get_AuthorizedApplications(apps.put());
  if (win32::FAILED(hr)) {
    Fail("get_AuthorizedApplications failed: 0x{:x}", hr);
    return hr;
  }
  ComRef<win32::INetFwAuthorizedApplication> app;
  hr = win32::CoCreateInstance(win32::CLSID_NetFwAuthorizedApplication, nullptr,
                               win32::CLSCTX_INPROC_SERVER,
                               win32::INetFwAuthorizedApplication::kIid, app.put_void());
  if (win32::FAILED(hr)) return hr;

  ScopedBstr image(path);
  if (!image.get()) {
    Fail("SysAllocString failed: 0x{:x}", win32::E_OUTOFMEMORY);
    return win32::E_OUTOFMEMORY;
  }
  hr = app->put_ProcessImageFileName(image.get());
  if (win32::FAILED(hr)) {
    Fail("put_ProcessImageFileName failed: 0x{:x}", hr);
    return hr;
  }
  ScopedBstr name(kFirewallRuleName);
  // An empty name is refused in the same way as a failed allocation, before the entry receives it.
  if (!name.get() || win32::SysStringLen(name.get()) == 0) {
    Fail("SysAllocString failed: 0x{:x}", win32::E_OUTOFMEMORY);
    return win32::E_OUTOFMEMORY;
  }
  hr = app->put_Name(name.get());
  if (win32::FAILED(hr)) {
    Fail("put_Name failed: 0x{:x}", hr);
    return hr;
  }
  hr = app->put_IpVersion(win32::NET_FW_IP_VERSION_ANY);
  if (win32::FAILED(hr)) {
    Fail("put_IpVersion failed: 0x{:x}", hr);
    return hr;
  }
  hr = app->put_Scope(win32::NET_FW_SCOPE_ALL);
  if (win32::FAILED(hr)) {
    Fail("put_Scope failed: 0x{:x}", hr);
    return hr;
  }
  // Comes last, after every setter has succeeded. Here a failing setter ends the function, unlike
  // in AddOrUpdateFirewallRule, so no half-filled entry reaches the list.
  hr = apps->Add(app.get());
  if (win32::FAILED(hr)) {
    Fail("Add failed: 0x{:x}", hr);
    return hr;
  }
  FirewallLog().Log(Logger::Error, "Authorized application {} is now enabled in the firewall",
                    WideToUtf8(path));
  return hr;
}

}  // namespace

Logger::LogComponent& FirewallLog() {
  // Kept for the life of the process, like every process-wide component.
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("net.fw", {}));
  return *log;
}

// Looks the rule up by name and writes the same properties whether it was found or has just been
// created. The name is therefore the key: calling with another name makes a second rule, while
// calling with another path redirects the existing one.
bool AddOrUpdateFirewallRule(const std::u16string& executablePath, const std::u16string& ruleName,
                             int direction) {
  ScopedBstr name(ruleName);
  ScopedBstr path(executablePath);
  // Declared before the COM references below, so they are destroyed first and released while COM
  // is still initialised.
  ScopedComInit com;
  if (!com.usable()) {
    Fail("CoInitializeEx failed: 0x{:x}", com.result());
    return false;
  }
  ComRef<win32::INetFwPolicy2> policy;
  HRESULT hr =
      win32::CoCreateInstance(win32::CLSID_NetFwPolicy2, nullptr, win32::CLSCTX_INPROC_SERVER,
                              win32::INetFwPolicy2::kIid, policy.put_void());
  if (win32::FAILED(hr)) {
    Fail("Could not get NetFWPolicy2: 0x{:x}", hr);
    return false;
  }
  ComRef<win32::INetFwRules> rules;
  hr = policy->get_Rules(rules.put());
  if (win32::FAILED(hr)) {
    Fail("FW get_rules failed: 0x{:x}", hr);
    return false;
  }
  ComRef<win32::INetFwRule> rule;
  // A lookup that succeeds but gives no object also counts as absent, so `rule` is not null when
  // the setters run.
  const bool exists = win32::SUCCEEDED(rules->Item(name.get(), rule.put())) && rule.get();
  if (!exists) {
    hr = win32::CoCreateInstance(win32::CLSID_NetFwRule, nullptr, win32::CLSCTX_INPROC_SERVER,
                                 win32::INetFwRule::kIid, rule.put_void());
    if (win32::FAILED(hr)) {
      Fail("CoCreateInstance for Firewall Rule failed: 0x{:x}", hr);
      return false;
    }
  }
  // A setter that fails leaves that property at its default; the rule is still worth having.
  rule->put_Name(name.get());
  rule->put_Description(name.get());
  rule->put_ApplicationName(path.get());
  rule->put_Protocol(win32::NET_FW_IP_PROTOCOL_ANY);
  rule->put_Profiles(win32::NET_FW_PROFILE2_ALL);
  rule->put_Action(win32::NET_FW_ACTION_ALLOW);
  rule->put_Direction(static_cast<win32::NET_FW_RULE_DIRECTION>(direction));
  rule->put_Enabled(win32::VARIANT_TRUE);
  // A rule that was found belongs to the collection already, and the setters above changed it in
  // place. Only a new one has to be added, and by then its properties are filled in.
  if (!exists) {
    hr = rules->Add(rule.get());
    if (win32::FAILED(hr)) {
      Fail("FW rules Add failed: 0x{:x}", hr);
      return false;
    }
  }
  return true;
}

bool AddFirewallAuthorizedApplication(const std::u16string& executablePath) {
  // The caller's thread may have no COM at all (the rule path balances its own initialisation
  // before this runs), so take an apartment here when there is none and give it back after.
  ScopedComInit com;
  if (!com.usable()) {
    Fail("CoInitializeEx failed: 0x{:x}", com.result());
    return false;
  }
  // Declared after `com`, so the profile is released before the apartment is given back.
  ComRef<win32::INetFwProfile> profile;
  HRESULT hr = WindowsFirewallInitialize(profile);
  if (win32::FAILED(hr)) {
    Fail("WindowsFirewallInitialize failed: 0x{:x}", hr);
    return false;
  }
  hr = WindowsFirewallAddApp(profile.get(), executablePath);
  if (win32::FAILED(hr)) {
    Fail("WindowsFirewallAddApp failed: 0x{:x}", hr);
    return false;
  }
  return true;
}

// The inbound result picks the path. Inbound made and outbound failed gives false without trying
// the fallback, because the program already has its inbound rule.
bool AddFirewallRules(const std::u16string& executablePath) {
  if (AddOrUpdateFirewallRule(executablePath, kFirewallRuleName, win32::NET_FW_RULE_DIR_IN)) {
    if (AddOrUpdateFirewallRule(executablePath, kFirewallOutRuleName, win32::NET_FW_RULE_DIR_OUT)) {
      return true;
    }
    FirewallLog().Log(Logger::Error, "Could not add fw rule for out");
    return false;
  }
  FirewallLog().Log(Logger::Error,
                    "Could not add fw rule to all profiles, falling back to current profile");
  // No outbound rule is tried on this path; the authorised application entry alone decides the
  // result.
  if (AddFirewallAuthorizedApplication(executablePath)) return true;
  FirewallLog().Log(Logger::Error, "Could not add fw rule to current profile");
  return false;
}

}  // namespace zarn
