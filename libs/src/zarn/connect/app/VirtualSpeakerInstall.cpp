/*
 * Wraps the driver installation in a save and restore of the default render endpoints. They are
 * read through COM before the install; if it succeeds and there was a default, the thread waits,
 * reads them again and sets back the roles that changed. Trouble with COM or the restore is logged
 * and does not alter the result, which is that of the driver installation.
 */
#include "zarn/connect/app/VirtualSpeakerInstall.h"

#include <array>

#include "win32/Windows.h"
#include "zarn/base/Logger.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"
#include "zarn/platform/win/core/DriverSetup.h"

namespace zarn {
namespace {

using Endpoints = std::array<std::u16string, 3>;  // by role: console, multimedia, communications

// The pointer is allocated once and never freed, so it stays valid while static objects are
// destroyed at exit.
Logger::LogComponent& Log() {
  static const LogComponentPtr& log =
      *new LogComponentPtr(Logger::Instance()->CreateComponent("audiodrv", {}));
  return *log;
}

// HRESULT is signed; the cast makes a failure print as 0x8007000e rather than as a negative
// number.
uint32_t Hex(win32::HRESULT hr) { return static_cast<uint32_t>(hr); }

// Owns one COM reference and releases it at the end of the scope. Copying is deleted because two
// owners would release the same reference twice. The put methods hand out the slot without
// releasing its content, so call them only while it is empty.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (object_) object_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  T** put() { return &object_; }
  void** put_void() { return reinterpret_cast<void**>(&object_); }

 private:
  T* object_ = nullptr;
};

// The default render endpoint of each role; empty where there is none or it cannot be read.
Endpoints ReadDefaultEndpoints() {
  Endpoints ids;
  ComRef<win32::IMMDeviceEnumerator> enumerator;
  if (win32::FAILED(win32::CoCreateInstance(win32::CLSID_MMDeviceEnumerator, nullptr,
                                            win32::CLSCTX_ALL, win32::IMMDeviceEnumerator::kIid,
                                            enumerator.put_void()))) {
    return ids;
  }
  // The roles have the values 0 to 2 and index the array directly. A role that cannot be read
  // keeps its empty id, and the loop goes on to the next.
  for (int role = win32::eConsole; role <= win32::eCommunications; ++role) {
    ComRef<win32::IMMDevice> device;
    if (win32::FAILED(enumerator->GetDefaultAudioEndpoint(
            win32::eRender, static_cast<win32::ERole>(role), device.put())) ||
        !device) {
      continue;
    }
    win32::LPWSTR id = nullptr;
    if (win32::SUCCEEDED(device->GetId(&id)) && id) ids[role] = id;
    // GetId leaves the string to the caller to free, and it has been copied by now. CoTaskMemFree
    // accepts null, so a failed GetId needs no branch.
    win32::CoTaskMemFree(id);
  }
  return ids;
}

bool AnySet(const Endpoints& ids) {
  for (const auto& id : ids)
    if (!id.empty()) return true;
  return false;
}

void RestoreDefaultEndpoints(const Endpoints& saved) {
  const Endpoints current = ReadDefaultEndpoints();
  ComRef<win32::IPolicyConfig> policy;
  const win32::HRESULT created =
      win32::CoCreateInstance(win32::CLSID_PolicyConfig, nullptr, win32::CLSCTX_ALL,
                              win32::IPolicyConfig::kIid, policy.put_void());
  if (win32::FAILED(created)) {
    Log().Log(Logger::Warn, "Failed to create IPolicyConfig: {:#x}", Hex(created));
    return;
  }
  for (int role = win32::eConsole; role <= win32::eCommunications; ++role) {
    // An empty saved id leaves nothing to go back to. If A, A, B was saved and N, N, B is current,
    // only roles 0 and 1 are set.
    if (saved[role].empty() || saved[role] == current[role]) continue;
    const win32::HRESULT hr =
        policy->SetDefaultEndpoint(saved[role].c_str(), static_cast<win32::ERole>(role));
    if (win32::FAILED(hr)) {
      Log().Log(Logger::Warn, "Failed to restore default endpoint for role {}: {:#x}", role,
                Hex(hr));
    } else {
      Log().Log(Logger::Info, "Restored default endpoint for role {}", role);
    }
  }
}

}  // namespace

std::string VirtualSpeakerInfPath(const std::string& executablePath) {
  const char separator = static_cast<char>(kPathSeparator);
  // A bare file name gives an empty directory, so the result then begins with the separator.
  const size_t last = executablePath.rfind(separator);
  const std::string directory = last == std::string::npos ? "" : executablePath.substr(0, last);
  return directory + separator + "drivers" + separator + "audio" + separator + "zarnaudio.inf";
}

bool InstallVirtualSpeaker() {
  return InstallVirtualSpeaker(VirtualSpeakerInfPath(GetModuleFilePath()),
                               [](uint32_t ms) { win32::Sleep(ms); });
}

bool InstallVirtualSpeaker(const std::string& infPath,
                           const std::function<void(uint32_t milliseconds)>& wait) {
  const win32::HRESULT init = win32::CoInitializeEx(nullptr, win32::COINIT_MULTITHREADED);
  // RPC_E_CHANGED_MODE means the thread already uses COM in another apartment model, which serves
  // here too. After any other failure the driver is installed without touching the endpoints.
  if (win32::FAILED(init) && init != win32::RPC_E_CHANGED_MODE) {
    Log().Log(Logger::Warn, "COM init failed: {:#x}", Hex(init));
    return InstallOrUpdateDeviceDriver(infPath, kVirtualSpeakerHardwareId);
  }
  // S_FALSE, for a thread already initialized in this mode, counts as success and needs its
  // CoUninitialize as well. RPC_E_CHANGED_MODE took no reference, so releasing one would undo the
  // caller's initialization.
  const bool uninitialize = win32::SUCCEEDED(init);

  // Must come before the install, which can already change the defaults.
  const Endpoints saved = ReadDefaultEndpoints();
  const bool haveDefaults = AnySet(saved);
  Log().Log(Logger::Info, haveDefaults ? "Saved default audio endpoints before install"
                                       : "No default render endpoint (headless system?)");

  const bool installed = InstallOrUpdateDeviceDriver(infPath, kVirtualSpeakerHardwareId);
  if (installed && haveDefaults) {
    // Windows switches the defaults to the new device a moment after it appears.
    wait(kVirtualSpeakerSettleMs);
    RestoreDefaultEndpoints(saved);
  }
  // The helpers have returned by now, so their COM references are released while COM is still up.
  if (uninitialize) win32::CoUninitialize();
  return installed;
}

}  // namespace zarn
