// The USB class extension's device side: emulated devices, their simple endpoints, the bus they
// are plugged into and the URBs the USB stack sends them.

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "wdk/WdkSim.h"
#include "wdk/internal/Framework.h"
#include "win32/DevicesSim.h"
#include "win32/internal/Call.h"

namespace wdk {

namespace {

using win32::detail::ApiCall;

// What the driver gathers before the device exists. UdecxUsbDeviceCreate moves it whole into
// DeviceData, where descriptor requests, plug-in and bus listings read it. An empty vector means
// that descriptor was not supplied.
struct InitData {
  WDFDEVICE controller = nullptr;
  UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS callbacks = {};
  UDECX_USB_DEVICE_SPEED speed = UdecxUsbLowSpeed;
  UDECX_ENDPOINT_TYPE endpointsType = UdecxEndpointTypeDynamic;
  std::vector<uint8_t> device;
  std::vector<uint8_t> configuration;
  std::vector<uint8_t> languages;
  // Keyed by string index and language, so one index can hold a text per language and adding the
  // same pair again replaces the text.
  std::map<std::pair<UCHAR, USHORT>, std::u16string> strings;
};

// One endpoint of a device. The queue stays null until UdecxUsbEndpointSetWdfIoQueue sets it.
struct EndpointData {
  UDECXUSBENDPOINT handle = nullptr;
  UDECX_USB_ENDPOINT_CALLBACKS callbacks = {};
  WDFQUEUE queue = nullptr;
};

// The bus's record of a created device. Port and instanceId carry meaning only while plugged is
// true; valid ports start at 1, so 0 stands for none.
struct DeviceData {
  InitData init;
  ULONG port = 0;
  bool plugged = false;
  std::string instanceId;
  std::map<UCHAR, EndpointData> endpoints;  // by address
};

// The transfer behind a request. The setup packet is meaningful only when control is true. The
// buffer keeps its size from submission on, so pointers handed to the driver stay valid as long as
// the record lives.
struct UrbData {
  bool control = false;
  WDF_USB_CONTROL_SETUP_PACKET setup = {};
  std::vector<uint8_t> buffer;
  ULONG bytes = 0;
  USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS;
};

// State shared by the functions below, keyed by object handle and guarded by one mutex. The mutex
// is not recursive and the cleanup callbacks of devices and URB requests take it, so it must not
// be held while such an object is deleted or driver code is called.
struct Bus {
  std::mutex mutex;
  std::map<const void*, DeviceData> devices;
  // Reverse index: an endpoint handle alone leads to the device and address under which its
  // EndpointData is stored.
  std::map<const void*, std::pair<const void*, UCHAR>> endpoints;  // endpoint -> device, address
  std::map<const void*, std::shared_ptr<UrbData>> urbs;
};

// Allocated on first use and not freed, so object cleanups that run late at process exit still
// find the maps and the mutex.
Bus& B() {
  static auto* bus = new Bus;
  return *bus;
}

// The USB statuses that UdecxUrbCompleteWithNtStatus reports for a cancelled URB and for other
// failures.
constexpr USBD_STATUS kUsbdCanceled = static_cast<USBD_STATUS>(0xC0010000);
constexpr USBD_STATUS kUsbdRequestFailed = static_cast<USBD_STATUS>(0x80000500);

// Builds the id from the little-endian words of the device descriptor: vendor at byte 8, product
// at 10, revision at 12. Bytes 0x34 0x12 at 8 give VID_1234. It reads up to byte 13 unchecked and
// relies on UdecxUsbDeviceInitAddDescriptor storing 18 bytes.
std::string HardwareId(const std::vector<uint8_t>& device, bool withRevision) {
  char text[64];
  const auto word = [&](size_t at) { return static_cast<unsigned>(device[at] | device[at + 1] << 8); };
  if (withRevision) {
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X&REV_%04X", word(8), word(10),
                  word(12));
  } else {
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", word(8), word(10));
  }
  return text;
}

// An empty id marks a device that was not plugged in and so has no entry in the device tree.
void LeaveTree(const std::string& instanceId) {
  if (!instanceId.empty()) win32::sim::RemoveDevice(instanceId);
}

// Hands out shared ownership, so the record survives for the caller even if the request is deleted
// and its map entry erased meanwhile. Null for a request that is not a URB, such as the one
// ResetEndpoint creates.
std::shared_ptr<UrbData> UrbOf(WDFREQUEST request) {
  auto& b = B();
  std::lock_guard lock(b.mutex);
  const auto it = b.urbs.find(request);
  return it == b.urbs.end() ? nullptr : it->second;
}

// What the class extension answers itself on the default endpoint: the standard descriptor
// requests, and the configuration and interface selections of a simple-endpoint device.
std::optional<sim::UrbResult> AnswerStandard(const DeviceData& d,
                                             const WDF_USB_CONTROL_SETUP_PACKET& setup,
                                             std::vector<uint8_t> buffer) {
  sim::UrbResult result;
  // SET_CONFIGURATION (9) and, below, SET_INTERFACE (11) carry no data, so success is the whole
  // answer.
  if (setup.bmRequestType == 0x00 && setup.bRequest == 9) {
    result.status = STATUS_SUCCESS;
    return result;
  }
  if (setup.bmRequestType == 0x01 && setup.bRequest == 11) {
    result.status = STATUS_SUCCESS;
    return result;
  }
  // Only GET_DESCRIPTOR (6) addressed to the device is left to answer; nullopt sends anything
  // else, such as class or vendor requests, on to the driver's queue.
  if (setup.bmRequestType != 0x80 || setup.bRequest != 6) return std::nullopt;
  // The high byte of wValue is the descriptor type and the low byte its index: 0x0302 asks for
  // string 2, in the language given by wIndex.
  const UCHAR type = static_cast<UCHAR>(setup.wValue >> 8);
  const UCHAR index = static_cast<UCHAR>(setup.wValue);
  std::vector<uint8_t> descriptor;
  if (type == 1) {
    descriptor = d.init.device;
  } else if (type == 2 && index == 0) {
    descriptor = d.init.configuration;
  } else if (type == 3 && index == 0) {
    descriptor = d.init.languages;
  } else if (type == 3) {
    const auto it = d.init.strings.find({index, setup.wIndex});
    if (it != d.init.strings.end()) {
      // The length byte counts the two header bytes as well. With the limit of 126 characters it
      // reaches at most 254, so it fits in a byte. The characters follow low byte first.
      descriptor.push_back(static_cast<uint8_t>(2 + it->second.size() * 2));
      descriptor.push_back(3);
      for (char16_t c : it->second) {
        descriptor.push_back(static_cast<uint8_t>(c));
        descriptor.push_back(static_cast<uint8_t>(c >> 8));
      }
    }
  } else {
    return std::nullopt;
  }
  // A string or language table the driver did not supply is stalled here, not passed to the
  // driver. An empty text does not end up here, since its two header bytes are present.
  if (descriptor.empty()) {
    result.status = STATUS_UNSUCCESSFUL;
    result.usbdStatus = USBD_STATUS_STALL_PID;
    result.data = std::move(buffer);
    return result;
  }
  // A host may ask for less than the whole descriptor: 9 bytes of a 32-byte configuration return
  // those 9, which include the total length to ask for next. A larger request gets the 32 bytes,
  // and bytes tells how much of the buffer is filled.
  const size_t n = std::min(descriptor.size(), buffer.size());
  std::copy_n(descriptor.begin(), n, buffer.begin());
  result.status = STATUS_SUCCESS;
  result.bytes = static_cast<ULONG>(n);
  result.data = std::move(buffer);
  return result;
}

// Stores the USB status before completing, because Urb reads it as soon as the request has an
// outcome. The lock is dropped before the completion call, so code run by it can use the bus. A
// request without a URB record completes with 0 bytes.
void CompleteUrb(WDFREQUEST request, NTSTATUS status, USBD_STATUS usbdStatus) {
  const auto urb = UrbOf(request);
  ULONG bytes = 0;
  if (urb) {
    std::lock_guard lock(B().mutex);
    urb->usbdStatus = usbdStatus;
    bytes = urb->bytes;
  }
  WdfRequestCompleteWithInformation(request, status, bytes);
}

}  // namespace

// Opaque to the driver, which holds a pointer and fills it through the setters. It belongs to the
// driver until UdecxUsbDeviceCreate succeeds; after a failure the driver still has to free it.
struct UDECXUSBDEVICE_INIT {
  InitData data;
};

// Carries the target device along, so UdecxUsbEndpointCreate needs no device argument. Address 0,
// the default, is the default control endpoint.
struct UDECXUSBENDPOINT_INIT {
  UDECXUSBDEVICE device = nullptr;
  UCHAR address = 0;
  UDECX_USB_ENDPOINT_CALLBACKS callbacks = {};
};

// ---- Devices ----

PUDECXUSBDEVICE_INIT UdecxUsbDeviceInitAllocate(WDFDEVICE controller) {
  ApiCall call("UdecxUsbDeviceInitAllocate");
  if (call.Fault()) return call.Return<PUDECXUSBDEVICE_INIT>(nullptr);
  // The configuration is there once the controller has been made an emulated host; without it
  // there is no bus to build a device for.
  const auto config = detail::UsbControllerConfig();
  if (!config) return call.Return<PUDECXUSBDEVICE_INIT>(nullptr);
  auto* init = new UDECXUSBDEVICE_INIT;
  init->data.controller = controller;
  return call.Return(init);
}

void UdecxUsbDeviceInitFree(PUDECXUSBDEVICE_INIT init) {
  ApiCall call("UdecxUsbDeviceInitFree");
  delete init;
  call.Return(STATUS_SUCCESS);
}

void UdecxUsbDeviceInitSetStateChangeCallbacks(PUDECXUSBDEVICE_INIT init,
                                               const UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS* cb) {
  if (init && cb) init->data.callbacks = *cb;
}

void UdecxUsbDeviceInitSetSpeed(PUDECXUSBDEVICE_INIT init, UDECX_USB_DEVICE_SPEED speed) {
  if (init) init->data.speed = speed;
}

void UdecxUsbDeviceInitSetEndpointsType(PUDECXUSBDEVICE_INIT init, UDECX_ENDPOINT_TYPE type) {
  if (init) init->data.endpointsType = type;
}

NTSTATUS UdecxUsbDeviceInitAddDescriptor(PUDECXUSBDEVICE_INIT init, const UCHAR* descriptor,
                                         USHORT length) {
  ApiCall call("UdecxUsbDeviceInitAddDescriptor");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  // At least two bytes are needed to read the length and type fields. The total length in bytes 2
  // and 3 is read only after the check for 9 bytes.
  if (!init || !descriptor || length < 2 || descriptor[0] > length)
    return call.Return(STATUS_INVALID_PARAMETER);
  std::vector<uint8_t> bytes(descriptor, descriptor + length);
  // The type byte picks the slot, and a second descriptor of the same type replaces the first. For
  // a configuration, bytes 0x20 0x00 at offset 2 mean 32 and must equal the length passed, so the
  // whole set with its interfaces and endpoints comes in one call.
  if (descriptor[1] == 1 && length == 18 && descriptor[0] == 18) {
    init->data.device = std::move(bytes);
  } else if (descriptor[1] == 2 && length >= 9 &&
             (descriptor[2] | descriptor[3] << 8) == length) {
    init->data.configuration = std::move(bytes);
  } else {
    return call.Return(STATUS_INVALID_PARAMETER);
  }
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS UdecxUsbDeviceInitAddDescriptorWithIndex(PUDECXUSBDEVICE_INIT init,
                                                  const UCHAR* descriptor, USHORT length,
                                                  UCHAR index) {
  ApiCall call("UdecxUsbDeviceInitAddDescriptorWithIndex");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  // Accepts just the language table: a two-byte header followed by at least one 16-bit language
  // id, hence the minimum of 4 and the even length.
  if (!init || !descriptor || length < 4 || descriptor[0] != length || descriptor[1] != 3 ||
      index != 0 || length % 2)
    return call.Return(STATUS_INVALID_PARAMETER);
  init->data.languages.assign(descriptor, descriptor + length);
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS UdecxUsbDeviceInitAddStringDescriptor(PUDECXUSBDEVICE_INIT init, PCUNICODE_STRING text,
                                               UCHAR index, USHORT languageId) {
  ApiCall call("UdecxUsbDeviceInitAddStringDescriptor");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  // A string descriptor holds at most 126 characters after its two-byte header.
  if (!init || !text || (text->Length && !text->Buffer) || text->Length % 2 ||
      text->Length > 252 || index == 0)
    return call.Return(STATUS_INVALID_PARAMETER);
  // Length is in bytes, so 10 gives 5 characters. Index 0 was refused above because it addresses
  // the language table.
  init->data.strings[{index, languageId}] = std::u16string(text->Buffer, text->Length / 2);
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS UdecxUsbDeviceCreate(PUDECXUSBDEVICE_INIT* init, const WDF_OBJECT_ATTRIBUTES* attributes,
                              UDECXUSBDEVICE* device) {
  ApiCall call("UdecxUsbDeviceCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!init || !*init || !device || (*init)->data.device.empty() ||
      (*init)->data.configuration.empty())
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& b = B();
  // The cleanup needs the object's handle, which is known only after NewObject returns. The shared
  // holder is filled in then, and the callback reads the handle from it.
  auto holder = std::make_shared<const void*>(nullptr);
  WDFOBJECT object = detail::NewObject("udecxusbdevice", (*init)->data.controller, attributes,
                                       [holder] {
                                         auto& bus = B();
                                         std::string instanceId;
                                         {
                                           std::lock_guard lock(bus.mutex);
                                           const auto it = bus.devices.find(*holder);
                                           // Nothing is registered under the handle if the object
                                           // goes away before the insertion below.
                                           if (it == bus.devices.end()) return;
                                           if (it->second.plugged) instanceId = it->second.instanceId;
                                           // Endpoint objects have no cleanup of their own, so
                                           // their reverse entries are dropped here along with the
                                           // device's record.
                                           std::erase_if(bus.endpoints, [&](const auto& e) {
                                             return e.second.first == *holder;
                                           });
                                           bus.devices.erase(it);
                                         }
                                         // Runs after the lock is released, using the id copied
                                         // out above, so whatever the removal sets off can take
                                         // the lock itself.
                                         LeaveTree(instanceId);
                                       });
  if (!object) return call.Return(STATUS_INVALID_PARAMETER);
  *holder = object;
  {
    std::lock_guard lock(b.mutex);
    b.devices[object].init = std::move((*init)->data);
  }
  // Nulls the caller's pointer as it frees the init, so a later UdecxUsbDeviceInitFree on it
  // deletes null, which does nothing.
  delete std::exchange(*init, nullptr);
  *device = static_cast<UDECXUSBDEVICE>(object);
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS UdecxUsbDevicePlugIn(UDECXUSBDEVICE device,
                              const UDECX_USB_DEVICE_PLUG_IN_OPTIONS* options) {
  ApiCall call("UdecxUsbDevicePlugIn");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  const auto config = detail::UsbControllerConfig();
  if (!options || options->Size != sizeof(UDECX_USB_DEVICE_PLUG_IN_OPTIONS) || !config)
    return call.Return(STATUS_INVALID_PARAMETER);
  // Exactly one of the two port numbers must be set, and the nonzero one selects the kind.
  // Usb30PortNumber 2 on a controller with one USB 3.0 port fails as out of range; both zero or
  // both set fail as well.
  const bool usb3 = options->Usb30PortNumber != 0;
  const ULONG port = usb3 ? options->Usb30PortNumber : options->Usb20PortNumber;
  const ULONG ports = usb3 ? config->NumberOfUsb30Ports : config->NumberOfUsb20Ports;
  if (port == 0 || port > ports || (usb3 && options->Usb20PortNumber))
    return call.Return(STATUS_INVALID_PARAMETER);
  auto& b = B();
  sim::UsbBusDevice tree;
  {
    std::lock_guard lock(b.mutex);
    const auto it = b.devices.find(device);
    if (it == b.devices.end() || it->second.plugged) return call.Return(STATUS_INVALID_PARAMETER);
    for (const auto& [handle, other] : b.devices)
      if (other.plugged && other.port == port) return call.Return(STATUS_INVALID_PARAMETER);
    DeviceData& d = it->second;
    // Address 0 is the default endpoint, so a simple-endpoint device has to have it created before
    // it is plugged in.
    if (d.init.endpointsType == UdecxEndpointTypeSimple && !d.endpoints.count(0))
      return call.Return(STATUS_INVALID_DEVICE_STATE);
    // Marked under the same lock as the checks, so two concurrent calls cannot both claim the port
    // or plug the device in twice.
    d.plugged = true;
    d.port = port;
    char instance[96];
    // The controller's address and the port keep ids apart for identical devices: two with the
    // same vendor and product on ports 1 and 2 end in &0&1 and &0&2.
    std::snprintf(instance, sizeof instance, "%s\\5&%p&0&%u",
                  HardwareId(d.init.device, false).c_str(),
                  static_cast<void*>(d.init.controller), static_cast<unsigned>(port));
    d.instanceId = instance;
    tree.instanceId = d.instanceId;
    tree.deviceDescriptor = d.init.device;
  }
  // Works from the copies in tree, as the lock is no longer held and the device's record may
  // change.
  win32::sim::AddDevice({tree.instanceId,
                         {HardwareId(tree.deviceDescriptor, true),
                          HardwareId(tree.deviceDescriptor, false)},
                         "{36fc9e60-c465-11cf-8056-444553540000}",
                         "USB",
                         ""});
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS UdecxUsbDevicePlugOutAndDelete(UDECXUSBDEVICE device) {
  ApiCall call("UdecxUsbDevicePlugOutAndDelete");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  // Refuses a handle of another kind before anything is deleted.
  if (!detail::ParentIfKind(device, "udecxusbdevice")) return call.Return(STATUS_INVALID_PARAMETER);
  // Its deletion takes it off the bus and out of the device tree.
  WdfObjectDelete(device);
  return call.Return(STATUS_SUCCESS);
}

// ---- Endpoints ----

PUDECXUSBENDPOINT_INIT UdecxUsbSimpleEndpointInitAllocate(UDECXUSBDEVICE device) {
  ApiCall call("UdecxUsbSimpleEndpointInitAllocate");
  if (call.Fault() || !detail::ParentIfKind(device, "udecxusbdevice"))
    return call.Return<PUDECXUSBENDPOINT_INIT>(nullptr);
  auto* init = new UDECXUSBENDPOINT_INIT;
  init->device = device;
  return call.Return(init);
}

void UdecxUsbEndpointInitFree(PUDECXUSBENDPOINT_INIT init) {
  ApiCall call("UdecxUsbEndpointInitFree");
  delete init;
  call.Return(STATUS_SUCCESS);
}

void UdecxUsbEndpointInitSetEndpointAddress(PUDECXUSBENDPOINT_INIT init, UCHAR address) {
  if (init) init->address = address;
}

void UdecxUsbEndpointInitSetCallbacks(PUDECXUSBENDPOINT_INIT init,
                                      const UDECX_USB_ENDPOINT_CALLBACKS* callbacks) {
  if (init && callbacks) init->callbacks = *callbacks;
}

NTSTATUS UdecxUsbEndpointCreate(PUDECXUSBENDPOINT_INIT* init,
                                const WDF_OBJECT_ATTRIBUTES* attributes,
                                UDECXUSBENDPOINT* endpoint) {
  ApiCall call("UdecxUsbEndpointCreate");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  if (!init || !*init || !endpoint || !(*init)->callbacks.EvtUsbEndpointReset)
    return call.Return(STATUS_INVALID_PARAMETER);
  const UDECXUSBDEVICE device = (*init)->device;
  const UCHAR address = (*init)->address;
  auto& b = B();
  {
    // Checks that the device exists and the address is free before creating an object. The lock is
    // released around NewObject and taken again to register the result.
    std::lock_guard lock(b.mutex);
    const auto it = b.devices.find(device);
    if (it == b.devices.end() || it->second.endpoints.count(address))
      return call.Return(STATUS_INVALID_PARAMETER);
  }
  WDFOBJECT object = detail::NewObject("udecxusbendpoint", device, attributes, nullptr);
  if (!object) return call.Return(STATUS_INVALID_PARAMETER);
  {
    std::lock_guard lock(b.mutex);
    // Stored under the device by address for submissions, and in the reverse index by handle for
    // UdecxUsbEndpointSetWdfIoQueue; both entries must be made together.
    b.devices[device].endpoints[address] = {static_cast<UDECXUSBENDPOINT>(object),
                                            (*init)->callbacks, nullptr};
    b.endpoints[object] = {device, address};
  }
  delete std::exchange(*init, nullptr);
  *endpoint = static_cast<UDECXUSBENDPOINT>(object);
  return call.Return(STATUS_SUCCESS);
}

void UdecxUsbEndpointSetWdfIoQueue(UDECXUSBENDPOINT endpoint, WDFQUEUE queue) {
  ApiCall call("UdecxUsbEndpointSetWdfIoQueue");
  auto& b = B();
  std::lock_guard lock(b.mutex);
  const auto it = b.endpoints.find(endpoint);
  if (it == b.endpoints.end()) return;
  b.devices[it->second.first].endpoints[it->second.second].queue = queue;
}

// ---- URBs ----

NTSTATUS UdecxUrbRetrieveControlSetupPacket(WDFREQUEST request,
                                            WDF_USB_CONTROL_SETUP_PACKET* setup) {
  ApiCall call("UdecxUrbRetrieveControlSetupPacket");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  const auto urb = UrbOf(request);
  if (!urb || !urb->control || !setup) return call.Return(STATUS_INVALID_PARAMETER);
  *setup = urb->setup;
  return call.Return(STATUS_SUCCESS);
}

NTSTATUS UdecxUrbRetrieveBuffer(WDFREQUEST request, UCHAR** buffer, ULONG* length) {
  ApiCall call("UdecxUrbRetrieveBuffer");
  if (auto code = call.Fault()) return call.Return(static_cast<NTSTATUS>(*code));
  const auto urb = UrbOf(request);
  // A transfer without data has no buffer to hand out and fails. Otherwise the driver gets a
  // pointer into the URB's own storage, so what it writes there is what Urb returns as data.
  if (!urb || !buffer || !length || urb->buffer.empty())
    return call.Return(STATUS_INVALID_PARAMETER);
  *buffer = urb->buffer.data();
  *length = static_cast<ULONG>(urb->buffer.size());
  return call.Return(STATUS_SUCCESS);
}

void UdecxUrbSetBytesCompleted(WDFREQUEST request, ULONG bytes) {
  const auto urb = UrbOf(request);
  if (!urb) return;
  std::lock_guard lock(B().mutex);
  // Capped at the buffer size: 100 on a 64-byte buffer records 64. Call it before completing the
  // URB, since CompleteUrb reads the count at that moment.
  urb->bytes = std::min<ULONG>(bytes, static_cast<ULONG>(urb->buffer.size()));
}

void UdecxUrbCompleteWithNtStatus(WDFREQUEST request, NTSTATUS status) {
  ApiCall call("UdecxUrbCompleteWithNtStatus");
  // Informational statuses count as success too, as NT_SUCCESS looks only at the sign.
  CompleteUrb(request, status,
              NT_SUCCESS(status)           ? USBD_STATUS_SUCCESS
              : status == STATUS_CANCELLED ? kUsbdCanceled
                                           : kUsbdRequestFailed);
  call.Return(status);
}

void UdecxUrbComplete(WDFREQUEST request, USBD_STATUS status) {
  ApiCall call("UdecxUrbComplete");
  // Every USB status other than success becomes the same NT failure; the exact USB status stays
  // readable in the URB's result.
  CompleteUrb(request, status == USBD_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL,
              status);
  call.Return(status);
}

// ---- Control ----

namespace sim {

// Returns a snapshot of copies, so callers can use it without the lock while devices come and go.
std::vector<UsbBusDevice> UsbBus() {
  auto& b = B();
  std::lock_guard lock(b.mutex);
  std::vector<UsbBusDevice> bus;
  for (const auto& [handle, d] : b.devices) {
    if (!d.plugged) continue;
    UsbBusDevice out;
    out.handle = static_cast<UDECXUSBDEVICE>(const_cast<void*>(handle));
    out.port = d.port;
    out.speed = d.init.speed;
    out.deviceDescriptor = d.init.device;
    out.configuration = d.init.configuration;
    out.strings.assign(d.init.strings.begin(), d.init.strings.end());
    for (const auto& [address, endpoint] : d.endpoints) out.endpoints.push_back(address);
    out.instanceId = d.instanceId;
    bus.push_back(std::move(out));
  }
  // The map is ordered by handle address, which varies from run to run; sorting by port gives a
  // stable order.
  std::sort(bus.begin(), bus.end(), [](const auto& a, const auto& z) { return a.port < z.port; });
  return bus;
}

UrbResult DriverHost::SubmitUrb(UDECXUSBDEVICE device, UCHAR endpoint,
                                std::optional<WDF_USB_CONTROL_SETUP_PACKET> setup,
                                std::vector<uint8_t> buffer) {
  auto& b = B();
  // For a control transfer wLength decides the buffer size: 3 bytes with wLength 8 are padded with
  // five zeros, and longer data is cut.
  if (setup) buffer.resize(setup->wLength);
  WDFQUEUE queue = nullptr;
  {
    std::lock_guard lock(b.mutex);
    const auto d = b.devices.find(device);
    if (d == b.devices.end() || !d->second.plugged) return {STATUS_INVALID_PARAMETER};
    const auto e = d->second.endpoints.find(endpoint);
    if (e == d->second.endpoints.end()) return {STATUS_INVALID_PARAMETER};
    // Masking off the direction bit makes 0x00 and 0x80 both count as the default endpoint. The
    // buffer is passed by copy because the driver still needs it when there is no standard answer.
    if ((endpoint & 0x7F) == 0 && setup) {
      if (auto answer = AnswerStandard(d->second, *setup, buffer)) return *answer;
    }
    queue = e->second.queue;
  }
  auto urb = std::make_shared<UrbData>();
  urb->control = setup.has_value();
  if (setup) urb->setup = *setup;
  urb->buffer = std::move(buffer);
  auto holder = std::make_shared<const void*>(nullptr);
  WDFREQUEST request = detail::NewRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, [holder] {
    auto& bus = B();
    std::lock_guard lock(bus.mutex);
    bus.urbs.erase(*holder);
  });
  if (!request) return {STATUS_INVALID_DEVICE_STATE};
  *holder = request;
  {
    std::lock_guard lock(b.mutex);
    // The record must be in place before the request is presented, since the driver may look up
    // its setup packet or buffer at once.
    b.urbs[request] = urb;
  }
  detail::PresentInternalRequest(queue, request);
  // Gives the finished result if the driver has already completed the request, otherwise a result
  // carrying the request to ask about later.
  return Urb(request);
}

// Collects the outcome once: after a finished result the request is deleted and its handle is used
// up. While the URB is pending nothing is deleted, and the call can be repeated.
UrbResult DriverHost::Urb(WDFREQUEST request) {
  const auto urb = UrbOf(request);
  if (!urb) return {STATUS_INVALID_PARAMETER};
  const auto outcome = detail::RequestOutcome(request);
  UrbResult result;
  if (!outcome) {
    result.request = request;
    return result;
  }
  {
    std::lock_guard lock(B().mutex);
    result.status = outcome->first;
    result.usbdStatus = urb->usbdStatus;
    result.bytes = urb->bytes;
    result.data = urb->buffer;
  }
  // Deleting runs the cleanup that takes the bus lock, so it has to come after the block above has
  // released it.
  WdfObjectDelete(request);
  return result;
}

// False for a request that is not a known URB, for example one whose result Urb has already
// collected.
bool DriverHost::CancelUrb(WDFREQUEST request) {
  return UrbOf(request) && detail::CancelRequest(request);
}

NTSTATUS DriverHost::ResetEndpoint(UDECXUSBDEVICE device, UCHAR endpoint) {
  auto& b = B();
  UDECX_USB_ENDPOINT_CALLBACKS callbacks;
  UDECXUSBENDPOINT handle;
  {
    std::lock_guard lock(b.mutex);
    const auto d = b.devices.find(device);
    if (d == b.devices.end()) return STATUS_INVALID_PARAMETER;
    const auto e = d->second.endpoints.find(endpoint);
    if (e == d->second.endpoints.end()) return STATUS_INVALID_PARAMETER;
    // Copied so that the driver's callback runs without the lock; it may complete the request
    // right away, and that path takes the lock. The reset callback is not null, as
    // UdecxUsbEndpointCreate requires it.
    callbacks = e->second.callbacks;
    handle = e->second.handle;
  }
  WDFREQUEST request = detail::NewRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, nullptr);
  if (!request) return STATUS_INVALID_DEVICE_STATE;
  callbacks.EvtUsbEndpointReset(handle, request);
  const auto outcome = detail::RequestOutcome(request);
  // The driver may finish the reset later, so the request is not deleted here while it has no
  // outcome.
  if (!outcome) return STATUS_PENDING;
  WdfObjectDelete(request);
  return outcome->first;
}

}  // namespace sim
}  // namespace wdk
