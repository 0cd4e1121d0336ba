#pragma once

// Control side of the HID family: the HID class's stand-in above a minidriver. It asks the
// device for its HID descriptor, its report descriptor and its attributes, as the class does
// when the device starts, and reads the report descriptor the way the class's parser does, far
// enough to tell what kind of device it is.

#include <optional>
#include <string>
#include <utility>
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

// The HID class above the HID devices plugged into a USB device emulation controller (the
// driver `host` serves): for each device on the bus with a HID interface and an interrupt IN
// endpoint it reads the report descriptor (GET_DESCRIPTOR on endpoint 0), lists the HID device
// under the USB device in the machine's device tree (AddHidDevice) and keeps one interrupt IN
// URB waiting on the endpoint; each report it gets is the device's last report, kept under the
// root for other processes (LastHidReports) while the device is there. A device that goes
// (unplugged, or its URB failed) leaves the tree and its report goes.
class UsbHidClass {
 public:
  explicit UsbHidClass(DriverHost& host) : host_(host) {}
  ~UsbHidClass();
  UsbHidClass(const UsbHidClass&) = delete;
  UsbHidClass& operator=(const UsbHidClass&) = delete;

  // Takes in the devices plugged in and out since the last call and the reports that came;
  // what it found, one line each: "hid <hardware id>: <kind> ..." for a new device (as the
  // filter-device class prints it), "hid report: 01 02 ..." for each report, "hid <instance>
  // gone".
  std::vector<std::string> Poll();

 private:
  struct Device {
    UDECXUSBDEVICE handle = nullptr;
    std::string hidInstance;  // empty: not a HID device the class reads
    UCHAR endpoint = 0;
    size_t packetSize = 0;
    WDFREQUEST read = nullptr;  // the waiting URB
    bool failed = false;        // a read failed: the class lets the device go
  };
  void Start(const UsbBusDevice& bus, Device& device, std::vector<std::string>& lines);
  // Takes the report of the read `done` (none: sends one first) and reads again, until a read
  // waits or fails.
  void Read(Device& device, std::optional<UrbResult> done, std::vector<std::string>& lines);
  void Stop(Device& device);

  DriverHost& host_;
  std::vector<Device> devices_;
};

// "hid HID\VID_DEED&PID_FEED: mouse, 3 buttons, relative X Y Wheel, 4-byte input report"
std::string HidDeviceText(const HidDevice& hid);
// "hid report: 00 01 ff"
std::string HidReportText(const std::vector<uint8_t>& report);

// The last report of each HID device a UsbHidClass of any process reads, by the HID device's
// instance id.
std::vector<std::pair<std::string, std::vector<uint8_t>>> LastHidReports();

}  // namespace wdk::sim
