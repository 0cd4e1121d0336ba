#pragma once

// Control side of the HID family: the HID class's stand-in above a minidriver. It asks the
// device for its HID descriptor, its report descriptor and its attributes, as the class does
// when the device starts, and reads the report descriptor the way the class's parser does, far
// enough to tell what kind of device it is.

#include <string>
#include <vector>

#include "wdk/Hid.h"
#include "wdk/WdkSim.h"

namespace wdk::sim {

// What the report descriptor declares of its input reports.
struct HidInputLayout {
  bool mouse = false;                     // an application collection Generic Desktop / Mouse
  int buttons = 0;                        // button usages in data fields
  std::vector<std::string> relativeAxes;  // "X", "Y", "Wheel", ... with the relative flag
  std::vector<std::string> absoluteAxes;
  bool reportIds = false;        // the descriptor declares report ids
  size_t inputReportLength = 0;  // bytes of the (largest) input report, id included
};
// STATUS_INVALID_PARAMETER (in `status`) for a descriptor that breaks off inside an item or
// whose collections do not close.
HidInputLayout ParseReportDescriptor(const std::vector<uint8_t>& descriptor, NTSTATUS* status);

struct HidDevice {
  NTSTATUS status = STATUS_UNSUCCESSFUL;  // of the first request that failed, else success
  std::vector<uint8_t> hidDescriptor;
  std::vector<uint8_t> reportDescriptor;
  HID_DEVICE_ATTRIBUTES attributes = {};
  std::string hardwareId;  // "HID\VID_xxxx&PID_xxxx"
  HidInputLayout layout;
};
// The class starts the device above the host's minidriver: HID descriptor, report descriptor
// (of the length the HID descriptor gives), attributes.
HidDevice StartHidClass(DriverHost& host);

// The HID device in the machine's device tree (win32::sim::Devices), as the system lists the
// device the class made: instance id "<hardware id>\<n>" (the first free number), class
// HIDClass, under the first device with the minidriver's hardware id (the root when there is
// none). Returns the instance id; RemoveHidDevice takes it out again.
std::string AddHidDevice(const HidDevice& device, const std::string& minidriverHardwareId);
void RemoveHidDevice(const std::string& instanceId);

}  // namespace wdk::sim
