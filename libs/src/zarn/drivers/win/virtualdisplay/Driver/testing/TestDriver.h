#pragma once

// A small driver for tests and benchmarks: it routes the class extension's monitor callbacks to
// ZarnIndirectMonitor through each monitor object's context, and creates one monitor per entry
// when the adapter's initialisation finishes.

#include <memory>
#include <string>
#include <vector>

#include "wdk/WdkSim.h"
#include "zarn/drivers/win/virtualdisplay/Driver/ZarnIndirectMonitor.h"

namespace vdtest {

wdk::NTSTATUS TestDriverEntry(wdk::PDRIVER_OBJECT driverObject, wdk::PUNICODE_STRING registryPath);
// The monitors the next load creates.
void SetEntries(std::vector<RuntimeMonitorEntry> entries);
// Loads the driver, adds and starts its device and finishes the adapter's initialisation.
std::unique_ptr<wdk::sim::DriverHost> LoadDriver(std::vector<RuntimeMonitorEntry> entries);
ZarnIndirectMonitor* MonitorOf(wdk::WDFOBJECT monitorObject);
RuntimeMonitorEntry Entry(uint32_t uid, std::vector<RuntimeModeEntry> modes, uint8_t cursor = 1);

}  // namespace vdtest
