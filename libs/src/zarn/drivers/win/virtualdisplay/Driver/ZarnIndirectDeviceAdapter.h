#pragma once

// One virtual display adapter: initialises the class extension's adapter when the device enters
// D0, owns the settings manager and the monitors, and creates and departs monitors by uid when
// the settings manager asks.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "wdk/IddCx.h"
#include "zarn/drivers/win/virtualdisplay/Driver/DriverSettingManager.h"
#include "zarn/drivers/win/virtualdisplay/Driver/ZarnIndirectMonitor.h"

class ZarnIndirectDeviceAdapter;

// On the WDF device (which owns the adapter) and on the adapter object (which does not).
struct IndirectDeviceContextWrapper {
  ZarnIndirectDeviceAdapter* adapter;
};
WDF_DECLARE_CONTEXT_TYPE(IndirectDeviceContextWrapper)

// On each monitor object; cleared when the object goes, so no callback reaches a monitor after.
struct IndirectMonitorContextWrapper {
  ZarnIndirectMonitor* monitor;
};
WDF_DECLARE_CONTEXT_TYPE(IndirectMonitorContextWrapper)

constexpr char16_t kAdapterManufacturerName[] = u"Zarn Desktop";
constexpr wdk::UINT kMaxMonitorsSupported = 8;

class ZarnIndirectDeviceAdapter {
 public:
  explicit ZarnIndirectDeviceAdapter(wdk::WDFDEVICE device);
  virtual ~ZarnIndirectDeviceAdapter();
  ZarnIndirectDeviceAdapter(const ZarnIndirectDeviceAdapter&) = delete;
  ZarnIndirectDeviceAdapter& operator=(const ZarnIndirectDeviceAdapter&) = delete;

  void OnDeviceD0Entry();
  wdk::NTSTATUS OnAdapterCommitModes();

  // Called by the settings manager on its thread.
  virtual void CreateNewMonitor(uint32_t uid);
  virtual bool UnplugMonitor(uint32_t uid);
  // Whether a monitor of the uid is listed (arrived and not departed).
  virtual bool HasMonitor(uint32_t uid);
  virtual void UpdateModes(uint32_t uid);

  DriverSettingManager& Settings() { return settings_; }
  wdk::IDDCX_ADAPTER Adapter() const { return adapter_; }

 private:
  wdk::WDFDEVICE device_;
  wdk::IDDCX_ADAPTER adapter_ = nullptr;
  DriverSettingManager settings_;
  std::mutex monitorsMutex_;
  std::vector<std::unique_ptr<ZarnIndirectMonitor>> monitors_;
};

// The monitor a monitor object's context holds; null once the object has gone.
ZarnIndirectMonitor* MonitorOfObject(wdk::WDFOBJECT monitorObject);
// The adapter an adapter object's or a device's context holds.
ZarnIndirectDeviceAdapter* AdapterOfObject(wdk::WDFOBJECT object);
