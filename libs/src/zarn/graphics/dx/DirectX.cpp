/*
 * Finds graphics adapters by LUID, monitor or vendor, and keeps one Direct3D 11 device per adapter
 * for reuse. Monitor and vendor lookups are reduced to a LUID and passed to GetAdapterDevice,
 * which drops dead cache entries, searches the rest and creates a device on a miss. The cache is
 * shared state guarded by mutex_, and callers receive copies of its entries, which hold their own
 * references. Free functions beside the manager load the system entry points, raise the process's
 * GPU scheduling class and move debug-layer messages into the log. Failures are logged and
 * answered with an empty result, not thrown.
 */
#include "zarn/graphics/dx/DirectX.h"

#include <algorithm>
#include <atomic>

#include "dx/Kmt.h"
#include "win32/Handles.h"
#include "zarn/base/ProcessHelpers.h"
#include "zarn/base/StringUtils.h"

namespace zarn {
namespace {

LogComponentPtr DeviceLog() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("dxdev", {});
  return log;
}

LogComponentPtr DebugLog() {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("dxdbg", {});
  return log;
}

// Null until InitDirectX has run, and still null afterwards for an entry point that could not be
// loaded. DirectXEntryPointsResolved reports whether both are set.
std::atomic<win32::FARPROC> gCreateDevice{nullptr};
std::atomic<win32::FARPROC> gCreateFactory{nullptr};

// A LUID is one 64-bit identifier split into two halves, so both have to match.
bool SameLuid(const dx::LUID& a, const dx::LUID& b) {
  return a.LowPart == b.LowPart && a.HighPart == b.HighPart;
}

// Adapter descriptions sit in a fixed array of 128 UTF-16 units. The view ends at the first null,
// and the cap bounds the converted length.
std::string DescriptionText(const dx::DXGI_ADAPTER_DESC& desc) {
  const std::u16string_view text(desc.Description);
  return WideToUtf8(text.substr(0, std::min<size_t>(text.size(), 128)));
}

}  // namespace

void InitDirectX() {
  gCreateDevice = LoadSystemLibraryProc("D3D11CreateDevice", u"D3D11.dll");
  gCreateFactory = LoadSystemLibraryProc("CreateDXGIFactory1", u"DXGI.dll");
  // Returns an NTSTATUS, where 0 means success. A refusal is logged and initialization goes on,
  // since the priority affects scheduling and not whether devices can be created.
  if (dx::D3DKMTSetProcessSchedulingPriorityClass(
          win32::GetCurrentProcess(), dx::D3DKMT_SCHEDULINGPRIORITYCLASS_REALTIME) != 0) {
    DeviceLog()->Log(Logger::Error, "Could not increate process scheduling pri");
  }
}

bool DirectXEntryPointsResolved() { return gCreateDevice && gCreateFactory; }

// Walks each adapter's outputs until one reports the wanted monitor handle, then answers with that
// adapter's LUID. It needs no manager and builds a factory for each call.
std::optional<dx::LUID> GetAdapterLuidForHmonitor(win32::HMONITOR monitor) {
  dx::ComPtr<dx::IDXGIFactory1> factory;
  const dx::HRESULT hr = dx::CreateDXGIFactory1(
      dx::IDXGIFactory1::kIid, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  if (dx::FAILED(hr)) {
    DeviceLog()->Log(Logger::Error, "CreateDXGIFactory1 failed: {}", static_cast<uint32_t>(hr));
    return std::nullopt;
  }
  for (dx::UINT i = 0;; ++i) {
    dx::ComPtr<dx::IDXGIAdapter1> adapter;
    // The end of the list, or an enumeration that fails: no adapter drives the monitor.
    if (dx::FAILED(factory->EnumAdapters1(i, adapter.ReleaseAndGetAddressOf())) || !adapter)
      return std::nullopt;
    for (dx::UINT o = 0;; ++o) {
      dx::ComPtr<dx::IDXGIOutput> output;
      if (adapter->EnumOutputs(o, output.ReleaseAndGetAddressOf()) == dx::DXGI_ERROR_NOT_FOUND ||
          !output)
        break;
      dx::DXGI_OUTPUT_DESC desc{};
      // An output that cannot be described is passed over, and the search moves on to the
      // adapter's next output.
      if (dx::FAILED(output->GetDesc(&desc))) continue;
      if (desc.Monitor == monitor) {
        dx::DXGI_ADAPTER_DESC1 adapterDesc{};
        if (dx::FAILED(adapter->GetDesc1(&adapterDesc))) return std::nullopt;
        return adapterDesc.AdapterLuid;
      }
    }
  }
}

// Drains the device's info queue into the "dxdbg" log. A device created without the debug layer
// has no such queue, so the failed query is a normal, silent exit.
void LogD3D11DebugMessages(dx::ID3D11Device* device) {
  if (!device) return;
  dx::ComPtr<dx::ID3D11InfoQueue> queue;
  if (dx::FAILED(device->QueryInterface(dx::ID3D11InfoQueue::kIid,
                                        reinterpret_cast<void**>(queue.GetAddressOf()))))
    return;
  const LogComponentPtr log = DebugLog();
  const dx::UINT64 count = queue->GetNumStoredMessages();
  for (dx::UINT64 i = 0; i < count; ++i) {
    dx::SIZE_T length = 0;
    // Called with no buffer, GetMessage reports just the size needed. Messages vary in length
    // because the description text is stored behind the structure.
    if (dx::FAILED(queue->GetMessage(i, nullptr, &length)) || length < sizeof(dx::D3D11_MESSAGE))
      continue;
    // Allocates in max_align_t units so that the D3D11_MESSAGE placed at the start is properly
    // aligned, which a plain byte buffer would not promise. The count rounds up: with 16-byte
    // units, 100 bytes need (100 + 15) / 16 = 7.
    std::vector<std::max_align_t> block((length + sizeof(std::max_align_t) - 1) /
                                        sizeof(std::max_align_t));
    auto* message = reinterpret_cast<dx::D3D11_MESSAGE*>(block.data());
    if (dx::FAILED(queue->GetMessage(i, message, &length))) continue;
    if (log->IsEnabled(Logger::Error)) {
      // The description is bounded by its stated byte length and ends at the first null, so a
      // terminator counted in that length stays out of the log.
      const std::string_view text =
          message->pDescription
              ? std::string_view(message->pDescription,
                                 strnlen(message->pDescription, message->DescriptionByteLength))
              : std::string_view();
      log->Log(Logger::Error, "D3D11 Debug: Category: {}, Severity: {}, ID: {}, Message: {}",
               message->Category, message->Severity, message->ID, text);
    }
  }
  // Emptied after reading so that the next call does not log the same messages again.
  queue->ClearStoredMessages();
}

DxgiAdapterManager::DxgiAdapterManager(const LogComponentPtr& ownerLog)
    : log_(ownerLog ? ownerLog->CreateChild("dxfac")
                    : Logger::Instance()->CreateComponent("dxfac", {})) {}

// Drops the cache's references before the log goes. Devices already handed out live on through the
// copies their callers hold.
DxgiAdapterManager::~DxgiAdapterManager() {
  cache_.clear();
  log_.reset();
}

// An adapter counts as dead when it can no longer be described or reports vendor 0. The method
// takes mutex_ itself, so GetAdapterDevice calls it before taking the lock.
void DxgiAdapterManager::RemoveDeadAdapters() {
  std::lock_guard lock(mutex_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    dx::DXGI_ADAPTER_DESC desc{};
    const dx::HRESULT hr = it->adapter->GetDesc(&desc);
    bool dead = false;
    if (dx::FAILED(hr)) {
      log_->Log(failureLevel_, "GetDesc failed: {}", hr);
      dead = true;
    } else if (desc.VendorId == 0) {
      dead = true;
    }
    if (dead) {
      log_->Log(Logger::Info, "Removing dead adapter");
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<DxgiAdapterManager::AdapterDevice> DxgiAdapterManager::GetAdapterDevice(
    dx::LUID luid) {
  RemoveDeadAdapters();
  // Held through the creation as well: two threads asking for the same new LUID get one device,
  // because the second finds the entry the first one cached.
  std::lock_guard lock(mutex_);
  for (const AdapterDevice& entry : cache_) {
    dx::DXGI_ADAPTER_DESC desc{};
    if (dx::SUCCEEDED(entry.adapter->GetDesc(&desc)) && SameLuid(desc.AdapterLuid, luid))
      return entry;
  }
  auto created = CreateAdapterDevice(luid);
  if (!created) log_->Log(failureLevel_, "CreateFromLUID failed");
  return created;
}

// Expects mutex_ to be held, since it appends to cache_. A failure before the append leaves the
// cache unchanged, and later failures are logged while the entry is still returned.
std::optional<DxgiAdapterManager::AdapterDevice> DxgiAdapterManager::CreateAdapterDevice(
    dx::LUID luid) {
  AdapterDevice entry;
  dx::HRESULT hr = dx::CreateDXGIFactory1(
      dx::IDXGIFactory1::kIid, reinterpret_cast<void**>(entry.factory.ReleaseAndGetAddressOf()));
  if (dx::FAILED(hr)) {
    log_->Log(failureLevel_, "CreateDXGIFactory1 failed: {}", hr);
    return std::nullopt;
  }
  for (dx::UINT i = 0;; ++i) {
    dx::ComPtr<dx::IDXGIAdapter1> adapter;
    hr = entry.factory->EnumAdapters1(i, adapter.ReleaseAndGetAddressOf());
    // The end of the adapter list also arrives as a failure code, so a LUID that matches no
    // adapter leaves through this branch.
    if (dx::FAILED(hr)) {
      log_->Log(failureLevel_, "EnumAdapters1 failed: {}", hr);
      return std::nullopt;
    }
    dx::DXGI_ADAPTER_DESC1 desc{};
    if (dx::SUCCEEDED(adapter->GetDesc1(&desc)) && SameLuid(desc.AdapterLuid, luid)) {
      entry.adapter = adapter;
      break;
    }
  }
  if (!entry.adapter) {
    log_->Log(failureLevel_, "Failed to create adapter from LUID");
    return std::nullopt;
  }

  const dx::D3D_FEATURE_LEVEL levels[] = {dx::D3D_FEATURE_LEVEL_11_0};
  dx::ComPtr<dx::ID3D11Device> device;
  // Direct3D requires the unknown driver type when an explicit adapter is passed; naming a
  // hardware type together with an adapter is rejected.
  hr = dx::D3D11CreateDevice(entry.adapter.Get(), dx::D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels,
                             1, dx::D3D11_SDK_VERSION, device.ReleaseAndGetAddressOf(), nullptr,
                             entry.context.ReleaseAndGetAddressOf());
  if (dx::FAILED(hr)) {
    log_->Log(failureLevel_, "D3D11CreateDevice failed: {}", hr);
    return std::nullopt;
  }
  dx::ComPtr<dx::ID3D10Multithread> multithread;
  // Cached entries share one immediate context among all their callers, and a context is not
  // thread-safe by default. This setting makes the runtime serialize the calls.
  if (dx::SUCCEEDED(device.As(&multithread))) multithread->SetMultithreadProtected(dx::TRUE);
  // Every device of the system offers the newer interface; one that does not is no use to
  // the callers, which drive it through that interface.
  if (dx::FAILED(device.As(&entry.device))) {
    log_->Log(failureLevel_, "D3D11CreateDevice failed: {}", dx::HRESULT(win32::E_NOINTERFACE));
    return std::nullopt;
  }
  cache_.push_back(entry);

  dx::DXGI_ADAPTER_DESC desc{};
  if (dx::SUCCEEDED(entry.adapter->GetDesc(&desc)))
    log_->Log(Logger::Info, "Initialized adapter: {}", DescriptionText(desc));

  dx::ComPtr<dx::IDXGIDevice1> dxgiDevice;
  if (dx::SUCCEEDED(device.As(&dxgiDevice))) {
    // 7 is the top of the allowed range of -7 to 7. The latency of 1 below lets a single frame
    // queue up, which trades throughput for less delay. Both are preferences, so a refusal is
    // logged and the device is kept.
    hr = dxgiDevice->SetGPUThreadPriority(7);
    if (dx::FAILED(hr)) log_->Log(failureLevel_, "Could not set gpu pri: {}", hr);
    hr = dxgiDevice->SetMaximumFrameLatency(1);
    if (dx::FAILED(hr)) log_->Log(failureLevel_, "Could not set frame latency: {}", hr);
  }
  return entry;
}

std::optional<DxgiAdapterManager::AdapterDevice> DxgiAdapterManager::GetAdapterDeviceForMonitor(
    win32::HMONITOR monitor) {
  const auto luid = GetAdapterLuidForHmonitor(monitor);
  if (!luid) {
    log_->Log(failureLevel_, "GetAdapterLuidForHmonitor failed");
    return std::nullopt;
  }
  return GetAdapterDevice(*luid);
}

// The adapters' enumeration order decides, not the order of the vendor list: if adapter 0 matches
// the second id and adapter 1 the first, adapter 0 wins. An empty list returns at once without
// logging.
std::optional<DxgiAdapterManager::AdapterDevice> DxgiAdapterManager::GetAdapterDeviceForVendors(
    const std::vector<uint32_t>& vendors) {
  if (vendors.empty()) return std::nullopt;
  dx::ComPtr<dx::IDXGIFactory1> factory;
  dx::HRESULT hr = dx::CreateDXGIFactory1(
      dx::IDXGIFactory1::kIid, reinterpret_cast<void**>(factory.ReleaseAndGetAddressOf()));
  if (dx::FAILED(hr)) {
    log_->Log(failureLevel_, "CreateDXGIFractory failed: {}", hr);
    return std::nullopt;
  }
  for (dx::UINT i = 0;; ++i) {
    dx::ComPtr<dx::IDXGIAdapter> adapter;
    hr = factory->EnumAdapters(i, adapter.ReleaseAndGetAddressOf());
    // Tested before the general failure check because the end of the list is itself a failure
    // code. Finding no match is an ordinary outcome and is logged as information.
    if (hr == dx::DXGI_ERROR_NOT_FOUND) {
      log_->Log(Logger::Info, "Could not find  adapter with vendor id");
      return std::nullopt;
    }
    if (dx::FAILED(hr)) {
      log_->Log(failureLevel_, "EnumAdapters failed: {}", hr);
      return std::nullopt;
    }
    dx::DXGI_ADAPTER_DESC desc{};
    hr = adapter->GetDesc(&desc);
    if (dx::FAILED(hr)) {
      log_->Log(failureLevel_, "GetDesc failed: {}", hr);
      return std::nullopt;
    }
    if (std::find(vendors.begin(), vendors.end(), desc.VendorId) == vendors.end()) continue;
    // A matching adapter whose device cannot be created does not end the search; the loop goes on
    // to the next adapter.
    if (auto entry = GetAdapterDevice(desc.AdapterLuid)) return entry;
  }
}

// Meant for log messages, so it returns text in every case, with the failed step and its code in
// place of the name when the adapter cannot be reached.
std::string DxgiAdapterManager::DescribeDevice(dx::ID3D11Device* device) {
  if (!device) return "NULL device";
  dx::ComPtr<dx::IDXGIDevice> dxgiDevice;
  dx::HRESULT hr = device->QueryInterface(dx::IDXGIDevice::kIid,
                                          reinterpret_cast<void**>(dxgiDevice.GetAddressOf()));
  if (dx::FAILED(hr))
    return fmt::format("Unknown adapter (QI failed: 0x{:x})", static_cast<uint32_t>(hr));
  dx::ComPtr<dx::IDXGIAdapter> adapter;
  hr = dxgiDevice->GetAdapter(adapter.GetAddressOf());
  if (dx::FAILED(hr))
    return fmt::format("Unknown adapter (GetAdapter failed: 0x{:x})", static_cast<uint32_t>(hr));
  dx::DXGI_ADAPTER_DESC desc{};
  hr = adapter->GetDesc(&desc);
  if (dx::FAILED(hr))
    return fmt::format("Unknown adapter (GetDesc failed: 0x{:x})", static_cast<uint32_t>(hr));
  // The LUID is printed in hex as high:low, for example 0:2b. The high part is signed, and the
  // cast makes -1 print as ffffffff instead of a negative number.
  return fmt::format("{} (LUID: {:x}:{:x})", DescriptionText(desc),
                     static_cast<uint32_t>(desc.AdapterLuid.HighPart), desc.AdapterLuid.LowPart);
}

}  // namespace zarn
