#pragma once

// The process's DirectX set-up, the adapter behind a monitor, the per-owner cache of one
// Direct3D 11 device per adapter, and the relay of debug-layer messages into the log.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dx/D3D11.h"
#include "dx/Dxgi.h"
#include "zarn/base/Logger.h"

namespace zarn {

// Resolves the two DirectX entry points from the system directory (kept for the availability
// test) and asks for the realtime GPU scheduling class. Run once per process by the caller.
void InitDirectX();
// Whether InitDirectX found both entry points.
bool DirectXEntryPointsResolved();

// The LUID of the adapter one of whose outputs is the monitor; nothing when none is.
std::optional<dx::LUID> GetAdapterLuidForHmonitor(win32::HMONITOR monitor);

// Relays the messages the debug layer stored for the device into the log ("dxdbg") and clears
// them; nothing happens on a device without the debug layer.
void LogD3D11DebugMessages(dx::ID3D11Device* device);

// A cache, owned by its user, of one device (with its immediate context) per adapter. Devices
// handed out live on in their copies after the manager is gone.
class DxgiAdapterManager {
 public:
  struct AdapterDevice {
    dx::ComPtr<dx::IDXGIFactory1> factory;
    dx::ComPtr<dx::IDXGIAdapter1> adapter;
    dx::ComPtr<dx::ID3D11Device1> device;
    dx::ComPtr<dx::ID3D11DeviceContext> context;

    AdapterDevice() = default;
    AdapterDevice(const AdapterDevice&) = default;
    AdapterDevice& operator=(const AdapterDevice&) = default;
    // Released in reverse order: context, device, adapter, factory.
    ~AdapterDevice() {
      context.Reset();
      device.Reset();
      adapter.Reset();
      factory.Reset();
    }
  };

  explicit DxgiAdapterManager(const LogComponentPtr& ownerLog);
  ~DxgiAdapterManager();
  DxgiAdapterManager(const DxgiAdapterManager&) = delete;
  DxgiAdapterManager& operator=(const DxgiAdapterManager&) = delete;

  std::optional<AdapterDevice> GetAdapterDevice(dx::LUID luid);
  std::optional<AdapterDevice> GetAdapterDeviceForMonitor(win32::HMONITOR monitor);
  // The first adapter in enumeration order whose vendor id is listed and that gives a device.
  std::optional<AdapterDevice> GetAdapterDeviceForVendors(const std::vector<uint32_t>& vendors);
  // Drops cached adapters that no longer describe themselves or report vendor 0.
  void RemoveDeadAdapters();
  // The level of the lines that report a failed look-up or device creation: ERROR unless set.
  // A caller that repeats the same failing set-up lowers it for the repeats.
  void SetFailureLevel(int32_t level) { failureLevel_ = level; }

  // "<adapter description> (LUID: <high>:<low>)", or a text naming the step that failed.
  static std::string DescribeDevice(dx::ID3D11Device* device);

 private:
  // Called with mutex_ held.
  std::optional<AdapterDevice> CreateAdapterDevice(dx::LUID luid);

  std::mutex mutex_;
  std::vector<AdapterDevice> cache_;
  LogComponentPtr log_;
  int32_t failureLevel_ = Logger::Error;
};

}  // namespace zarn
