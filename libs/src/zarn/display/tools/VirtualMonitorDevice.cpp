/*
 * Publishes monitor entries to a display driver through one binary registry value, and creates the
 * software device that the driver serves. Creation writes an empty record first, then starts the
 * device and waits for a completion callback; later writes replace the whole record, and closing
 * drops the device handle. The remaining functions answer whether a monitor or display device
 * belongs to this driver: they go from display name to interface path to device node, compare the
 * parent's hardware id, and remember definite answers per path.
 */
#include "zarn/display/tools/VirtualMonitorDevice.h"

#include <cstring>
#include <map>
#include <mutex>

#include "win32/Display.h"
#include "win32/Errors.h"
#include "win32/Files.h"
#include "win32/Handles.h"
#include "win32/Loader.h"
#include "win32/Registry.h"
#include "win32/Sync.h"
#include "zarn/base/ProcessHelpers.h"

namespace zarn {
namespace {

using SwDeviceCreateFn = decltype(&win32::SwDeviceCreate);
using SwDeviceCloseFn = decltype(&win32::SwDeviceClose);

// Older systems lack these exports: they are taken from the configuration manager's library in
// the system directory only, never from the search path, and the library stays loaded.
win32::FARPROC ConfigManagerExport(const char* name) {
  win32::WCHAR directory[520];
  const win32::UINT n = win32::GetSystemDirectoryW(directory, 520);
  // On success the length excludes the terminator; a value of 520 or more is the size needed, and
  // the buffer then holds no usable path.
  if (n == 0 || n >= 520) return nullptr;
  const std::u16string path = std::u16string(directory, n) + kPathSeparator + u"Cfgmgr32.dll";
  const win32::HMODULE module = win32::LoadLibraryW(path.c_str());
  return module ? win32::GetProcAddress(module, name) : nullptr;
}

SwDeviceCreateFn SwDeviceCreateFunction() {
  // The static is set once, even with several threads calling, and a failed lookup is remembered
  // as null for the life of the process.
  static const auto fn = reinterpret_cast<SwDeviceCreateFn>(ConfigManagerExport("SwDeviceCreate"));
  return fn;
}

SwDeviceCloseFn SwDeviceCloseFunction() {
  static const auto fn = reinterpret_cast<SwDeviceCloseFn>(ConfigManagerExport("SwDeviceClose"));
  return fn;
}

// Shared by the waiting thread and the completion, which may come after the wait gave up.
struct SwDeviceCreationContext {
  win32::HANDLE event = nullptr;
  std::atomic<win32::HRESULT> result{win32::S_OK};
  // The event closes with the last reference, whether the waiter or the completion holds it, so a
  // late completion never signals a closed handle.
  ~SwDeviceCreationContext() {
    if (event) win32::CloseHandle(event);
  }
};

// What the completion receives: its own reference, dropped when it has run.
struct CompletionRecord {
  std::shared_ptr<SwDeviceCreationContext> context;
};

void OnCreationCompleted(win32::HSWDEVICE, win32::HRESULT result, win32::PVOID context,
                         win32::LPCWSTR) {
  auto* record = static_cast<CompletionRecord*>(context);
  if (!record) return;
  // The result is stored before the event is set, so the woken waiter reads the final value.
  record->context->result.store(result);
  win32::SetEvent(record->context->event);
  delete record;
}

// The standard rights include the right to change the key's access list, which WriteSettings needs
// after it has written the value.
constexpr win32::REGSAM kKeyAccess =
    win32::STANDARD_RIGHTS_REQUIRED | win32::KEY_SET_VALUE | win32::KEY_CREATE_SUB_KEY;

}  // namespace

VirtualMonitorDevice::VirtualMonitorDevice(LogComponentPtr logger) : logger_(std::move(logger)) {}

VirtualMonitorDevice::~VirtualMonitorDevice() { Close(); }

// A false result does not always mean that no device is held: after a timed-out wait or a failed
// completion the handle can remain until Close, the destructor or the next Create.
bool VirtualMonitorDevice::Create(const std::string& logDirectory) {
  if (device_) {
    logger_->Log(Logger::Info, "Device has already been initialized. Unloading it.");
    Close();
  }
  // Kept as a member because each WriteSettings builds the whole record anew, log path included.
  // It must be set before the first write below.
  logDirectory_ = logDirectory;
  // The value can still hold entries from an earlier device, so an empty record replaces them
  // before the new device exists.
  if (!WriteSettings({})) {
    logger_->Log(Logger::Error, "Could not set driver settings in registry.");
    return false;
  }
  if (!CreateSoftwareDevice()) {
    logger_->Log(Logger::Error, "Could not create software device for monitors");
    return false;
  }
  logger_->Log(Logger::Trace, "Created new device with requested monotors.");
  return true;
}

// Replaces the whole record, so callers pass the full list each time; entries beyond
// kVirtualMonitorEntries are dropped. The result tells whether the value was written: trouble with
// the log path, the access rights or closing the key is only logged.
bool VirtualMonitorDevice::WriteSettings(const std::vector<VirtualMonitorEntry>& entries) {
  win32::HKEY key = nullptr;
  // A volatile key lives in memory and is gone after a restart. The 64-bit flag makes a 32-bit
  // process write to the same registry view as a 64-bit one.
  win32::LSTATUS status = win32::RegCreateKeyExW(
      win32::HKEY_LOCAL_MACHINE, kRegistryKey, 0, nullptr, win32::REG_OPTION_VOLATILE,
      kKeyAccess | win32::KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status != win32::ERROR_SUCCESS) {
    logger_->Log(Logger::Error, "ERROR {} : while opening registry path", status);
    return false;
  }

  auto record = std::make_unique<VirtualMonitorRuntimeSettings>();
  // The full struct goes to the registry, so the entries that are not filled in below must be
  // zero.
  std::memset(record.get(), 0, sizeof(VirtualMonitorRuntimeSettings));
  record->size = sizeof(VirtualMonitorRuntimeSettings);
  record->version = kVirtualMonitorRecordVersion;
  const size_t count = std::min<size_t>(entries.size(), kVirtualMonitorEntries);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (count > 0) std::memcpy(record->entries, entries.data(), count * sizeof(VirtualMonitorEntry));
  // The extra byte is the terminator. A path that does not fit is left out whole, not cut, and the
  // record is still written with an empty one.
  if (logDirectory_.size() + 1 <= sizeof record->logPath) {
    std::memcpy(record->logPath, logDirectory_.c_str(), logDirectory_.size() + 1);
  } else {
    logger_->Log(Logger::Error, "Failed to copy log dir path {}", logDirectory_);
  }

  status = win32::RegSetValueExW(key, kRegistryValue, 0, win32::REG_BINARY,
                                 reinterpret_cast<const win32::BYTE*>(record.get()), record->size);
  if (status != win32::ERROR_SUCCESS) {
    logger_->Log(Logger::Error, "ERROR {} : while setting registry value", status);
    win32::RegCloseKey(key);
    return false;
  }

  win32::PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The conversion allocates the descriptor, which is why it is released with LocalFree once it
  // has been applied.
  if (!win32::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          kRegistrySddl, win32::SDDL_REVISION_1, &descriptor, nullptr)) {
    logger_->Log(Logger::Error, "Could not convert registry access rights from string to struct");
  } else {
    status = win32::RegSetKeySecurity(key, win32::DACL_SECURITY_INFORMATION, descriptor);
    if (status != win32::ERROR_SUCCESS)
      logger_->Log(Logger::Error, "Could not set registry access rights for driver {}", status);
    win32::LocalFree(static_cast<win32::HLOCAL>(descriptor));
  }

  status = win32::RegCloseKey(key);
  if (status != win32::ERROR_SUCCESS)
    logger_->Log(Logger::Error, "Could not close registry key {}", status);
  return true;
}

bool VirtualMonitorDevice::CreateSoftwareDevice() {
  auto context = std::make_shared<SwDeviceCreationContext>();
  // The event resets itself and starts unset. If the completion runs before the wait begins, the
  // event stays set and the wait returns at once.
  context->event = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, nullptr);
  if (!context->event) {
    logger_->Log(Logger::Error, "Could not create the device creation event");
    return false;
  }

  // Multi-strings: the id, its terminator and the list's terminator.
  static const std::u16string ids = std::u16string(kHardwareId) + u'\0' + u'\0';
  win32::SW_DEVICE_CREATE_INFO info{};
  info.cbSize = sizeof info;
  info.pszInstanceId = kHardwareId;
  info.pszzHardwareIds = ids.c_str();
  info.pszzCompatibleIds = ids.c_str();
  info.pContainerId = nullptr;
  info.CapabilityFlags = win32::SWDeviceCapabilitiesRemovable |
                         win32::SWDeviceCapabilitiesSilentInstall |
                         win32::SWDeviceCapabilitiesDriverRequired;
  info.pszDeviceDescription = kDeviceDescription;

  device_ = nullptr;
  // The callback takes a raw pointer, so this record carries a counted reference across. Once the
  // call succeeds the completion owns and deletes the record; until then it belongs to this
  // function.
  auto* record = new CompletionRecord{context};
  // This value stands when the export is missing, so that case takes the same failure path as a
  // refused call.
  win32::HRESULT hr = win32::HRESULT_FROM_WIN32(win32::ERROR_CALL_NOT_IMPLEMENTED);
  if (auto create = SwDeviceCreateFunction())
    hr = create(kHardwareId, u"HTREE\\ROOT\\0", &info, 0, nullptr, &OnCreationCompleted, record,
                &device_);
  // The completion does not run for a call that failed, so the record has to be deleted here.
  if (hr < 0) {
    logger_->Log(Logger::Error, "SwDeviceCreate failed with 0x{:X}", static_cast<uint32_t>(hr));
    delete record;
    return false;
  }

  logger_->Log(Logger::Trace, "Waiting for device to be created....");
  const win32::DWORD wait = win32::WaitForSingleObject(context->event, kCreationWaitMs);
  if (wait != win32::WAIT_OBJECT_0) {
    // The completion may still come: its record keeps the context alive for it. The device
    // stays held until the owner closes it.
    logger_->Log(Logger::Error, "Wait for device creation failed {}", wait);
    return false;
  }
  // Success of the call only meant that creation had started; the outcome is what the completion
  // stored.
  const win32::HRESULT result = context->result.load();
  if (result < 0) {
    logger_->Log(Logger::Error, "Failed to create software device: {}", result);
    return false;
  }
  logger_->Log(Logger::Trace, "Software device created successfully");
  return true;
}

// Can be called repeatedly: the handle is cleared, so a second call, such as the destructor's
// after an explicit Close, does nothing.
void VirtualMonitorDevice::Close() {
  if (!device_) return;
  if (auto close = SwDeviceCloseFunction())
    close(device_);
  else
    win32::SetLastError(win32::ERROR_CALL_NOT_IMPLEMENTED);
  device_ = nullptr;
}

// No value means the question could not be answered, while false means that the parent has another
// hardware id. Only the first id in the parent's list is compared.
std::optional<bool> IsVirtualMonitorDevNode(win32::DEVINST monitorNode) {
  win32::DEVINST parent = 0;
  if (win32::CM_Get_Parent(&parent, monitorNode, 0) != win32::CR_SUCCESS) return std::nullopt;
  win32::ULONG type = 0;
  win32::ULONG length = 0;
  // The first call passes no buffer and only asks for the length, so "buffer too small" is an
  // expected answer here.
  const win32::CONFIGRET cr = win32::CM_Get_DevNode_Registry_PropertyW(
      parent, win32::CM_DRP_HARDWAREID, &type, nullptr, &length, 0);
  if ((cr != win32::CR_SUCCESS && cr != win32::CR_BUFFER_SMALL) || length == 0) return std::nullopt;
  // Whole characters and one more, zeroed: the first id ends even if the value lacks its NUL.
  std::u16string ids(length / sizeof(win32::WCHAR) + 1, u'\0');
  // The spare character is not offered to the call, so it stays NUL: a length of 10 bytes gives 6
  // characters, of which 10 bytes may be written.
  win32::ULONG bytes = static_cast<win32::ULONG>((ids.size() - 1) * sizeof(win32::WCHAR));
  if (win32::CM_Get_DevNode_Registry_PropertyW(parent, win32::CM_DRP_HARDWAREID, &type, ids.data(),
                                               &bytes, 0) != win32::CR_SUCCESS)
    return std::nullopt;
  const std::u16string first(ids.c_str());
  const std::u16string wanted(VirtualMonitorDevice::kHardwareId);
  if (first.size() != wanted.size()) return false;
  for (size_t i = 0; i < first.size(); ++i) {
    // Folds only A to Z, so the comparison does not depend on the locale.
    auto lower = [](char16_t c) {
      return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
    };
    if (lower(first[i]) != lower(wanted[i])) return false;
  }
  return true;
}

namespace {

struct IdentificationCache {
  std::mutex mutex;
  std::map<std::u16string, bool> answers;
};

// The cache is never deleted, so it can still be used while other static objects are destroyed at
// exit.
IdentificationCache& Cache() {
  static auto* cache = new IdentificationCache;
  return *cache;
}

}  // namespace

// Only definite answers are cached. After a failed lookup the next call for the same path asks
// again.
std::optional<bool> IsVirtualMonitorInterface(const std::u16string& path) {
  auto& cache = Cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.answers.find(path); it != cache.answers.end()) return it->second;
  }
  // The configuration manager is asked without the lock: two threads may both ask, and the
  // later answer stays.
  win32::BYTE buffer[400] = {};
  win32::DEVPROPTYPE type = 0;
  win32::ULONG size = sizeof buffer;
  if (win32::CM_Get_Device_Interface_PropertyW(path.c_str(), &win32::DEVPKEY_Device_InstanceId,
                                               &type, buffer, &size, 0) != win32::CR_SUCCESS ||
      type != win32::DEVPROP_TYPE_STRING)
    return std::nullopt;
  // The last character stays NUL whatever the property held.
  std::u16string instanceId(reinterpret_cast<const char16_t*>(buffer),
                            std::min<size_t>(size, sizeof buffer - 2) / sizeof(char16_t));
  // The reported size counts the terminator, so the text is cut at the first NUL. Even a full
  // 400-byte buffer gives no more than 199 characters.
  instanceId = instanceId.c_str();
  win32::DEVINST node = 0;
  if (win32::CM_Locate_DevNodeW(&node, instanceId.c_str(), win32::CM_LOCATE_DEVNODE_NORMAL) !=
      win32::CR_SUCCESS)
    return std::nullopt;
  const auto answer = IsVirtualMonitorDevNode(node);
  if (!answer) return std::nullopt;
  std::lock_guard lock(cache.mutex);
  cache.answers[path] = *answer;
  return answer;
}

// Looks first at the active monitors on the display device, then at the adapter's own description
// and id.
bool IsVirtualMonitorDisplayDevice(const std::u16string& displayDeviceName) {
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW monitor{};
    monitor.cb = sizeof(monitor);
    // With this flag DeviceID holds the interface path, which is the form that
    // IsVirtualMonitorInterface looks up.
    if (!win32::EnumDisplayDevicesW(displayDeviceName.c_str(), i, &monitor,
                                    win32::EDD_GET_DEVICE_INTERFACE_NAME))
      break;
    if ((monitor.StateFlags & win32::DISPLAY_DEVICE_ACTIVE) == 0) continue;
    // The view spans the whole array, so a text that fills it without a NUL is still read within
    // bounds.
    const std::u16string_view id(monitor.DeviceID, std::size(monitor.DeviceID));
    const std::u16string path(id.substr(0, id.find(u'\0')));
    // An unanswered lookup does not equal true, so the loop goes on to the next monitor.
    if (IsVirtualMonitorInterface(path) == std::optional<bool>(true)) return true;
  }
  // No monitor of the driver shows: the display device may still be the driver's adapter, as
  // its sources are when no path uses them.
  for (win32::DWORD i = 0;; ++i) {
    win32::DISPLAY_DEVICEW adapter{};
    adapter.cb = sizeof(adapter);
    // The list ends here without an adapter of that name, so the answer is false.
    if (!win32::EnumDisplayDevicesW(nullptr, i, &adapter, 0)) return false;
    const std::u16string_view name(adapter.DeviceName, std::size(adapter.DeviceName));
    if (name.substr(0, name.find(u'\0')) != displayDeviceName) continue;
    const std::u16string_view text(adapter.DeviceString, std::size(adapter.DeviceString));
    const std::u16string_view id(adapter.DeviceID, std::size(adapter.DeviceID));
    // The first adapter with the name decides, and either match is enough. Unlike the device node
    // check, these comparisons are case-sensitive.
    return text.substr(0, text.find(u'\0')) == VirtualMonitorDevice::kDeviceDescription ||
           id.substr(0, id.find(u'\0')) == VirtualMonitorDevice::kHardwareId;
  }
}

}  // namespace zarn
