#pragma once

// For tests: a machine with the built driver package published, so that a software device of
// the driver starts the driver-host program with the built module in a process of its own.
// Needs the test program's ZARN_SIM_WDK_HOST and ZARN_VIRTUAL_MONITOR_DRIVER_INF.

#include <stdlib.h>

#include <vector>

#include "win32/DisplaySim.h"
#include "win32/SimCore.h"
#include "zarn/platform/win/core/DriverSetup.h"

namespace vdtest {

struct InstalledDriver {
  // One primary physical monitor unless `monitors` names others.
  explicit InstalledDriver(std::vector<win32::sim::MonitorSetup> monitors = {}) {
    ::setenv("ZARN_SIM_WDK_HOST", ZARN_SIM_WDK_HOST, 1);
    installed = zarn::PnputilAddDriver(ZARN_VIRTUAL_MONITOR_DRIVER_INF);
    if (monitors.empty()) {
      win32::sim::MonitorSetup physical;
      physical.primary = true;
      monitors.push_back(physical);
    }
    win32::sim::SetMonitors(monitors);
  }
  ~InstalledDriver() { ::unsetenv("ZARN_SIM_WDK_HOST"); }
  InstalledDriver(const InstalledDriver&) = delete;
  InstalledDriver& operator=(const InstalledDriver&) = delete;

  win32::sim::ScopedSimRoot root;
  bool installed = false;
};

}  // namespace vdtest
