#pragma once

// The driver's entry and the framework's callbacks, each routed through the object's context to
// the adapter or the monitor it is called for.

#include "wdk/IddCx.h"

extern "C" wdk::NTSTATUS DriverEntry(wdk::PDRIVER_OBJECT driverObject,
                                     wdk::PUNICODE_STRING registryPath);

wdk::NTSTATUS ZDVirtualMonitorDeviceAdd(wdk::WDFDRIVER driver, wdk::PWDFDEVICE_INIT init);
wdk::NTSTATUS ZDVirtualMonitorDeviceD0Entry(wdk::WDFDEVICE device,
                                            wdk::WDF_POWER_DEVICE_STATE previous);
wdk::NTSTATUS ZDParseMonitorDescription(const wdk::IDARG_IN_PARSEMONITORDESCRIPTION* in,
                                        wdk::IDARG_OUT_PARSEMONITORDESCRIPTION* out);
