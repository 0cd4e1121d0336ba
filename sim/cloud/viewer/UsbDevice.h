#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zarn/usb/zarn.usb.pb.h"

namespace cloud::viewer {

// A USB device the viewer plugs into the host through USB redirection: its descriptors (the
// report descriptor of a HID device is given with them, as its class asks for it on endpoint 0)
// and the interrupt IN reports it sends once it is plugged in.
struct UsbDeviceDescription {
  std::vector<uint8_t> deviceDescriptor;
  std::vector<uint8_t> configuration;
  std::vector<uint8_t> reportDescriptor;  // empty: not a HID device
  std::map<int, std::string> strings;     // index -> text (US English)
  std::vector<std::vector<uint8_t>> reports;
};

// A three-button mouse with a wheel (4-byte reports), USB\VID_1209&PID_0001; its reports press
// the left button moving right and up, then let go moving right and down.
UsbDeviceDescription UsbMouse();

// "mouse", or a JSON file: {"deviceDescriptor": "12 01 ...", "configuration": "09 02 ...",
// "reportDescriptor": "05 01 ...", "strings": {"1": "Maker", ...}, "reports": ["01 05 fb 00",
// ...]} (bytes in hex, spaces optional). nullopt with `error` when it cannot be used: a file that
// does not read or parse, bad hex, a device descriptor that is not 18 bytes of type 1, a
// configuration whose total length is not its size, or no interrupt IN endpoint to send on.
std::optional<UsbDeviceDescription> LoadUsbDevice(const std::string& source, std::string& error);

// The interrupt IN endpoint the reports go to (the configuration's first).
int InterruptInEndpoint(const UsbDeviceDescription& device);

// The device as the host is told of it, with `id`.
zarn::usb::proto::SharedUsbDevice SharedDevice(const UsbDeviceDescription& device, int id);

}  // namespace cloud::viewer
