#pragma once

// Device definitions as the host's channel sends them, and the driver fixture with a connected
// handle that registers them and serves their transfers.

#include <string>
#include <vector>

#include "driver/usb/testing/DriverFixture.h"
#include "wdk/WdkSim.h"

namespace zarn::usbdriver::testing {

inline std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

inline std::vector<uint8_t> MouseDeviceDescriptor() {
  return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x6D, 0x04, 0x77, 0xC0, 0x00, 0x01, 1, 2, 0, 1};
}

// A configuration: the 9-byte header (wTotalLength from the parts) and the parts behind it.
inline std::vector<uint8_t> Configuration(const std::vector<std::vector<uint8_t>>& parts,
                                          uint8_t interfaces = 1) {
  std::vector<uint8_t> bytes{9, 2, 0, 0, interfaces, 1, 0, 0xA0, 50};
  for (const auto& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  bytes[2] = static_cast<uint8_t>(bytes.size());
  bytes[3] = static_cast<uint8_t>(bytes.size() >> 8);
  return bytes;
}
inline std::vector<uint8_t> Interface(uint8_t number, uint8_t alternate, uint8_t endpoints,
                                      uint8_t cls = 3) {
  return {9, 4, number, alternate, endpoints, cls, 1, 2, 0};
}
inline std::vector<uint8_t> Endpoint(uint8_t address, uint8_t attributes = 3) {
  return {7, 5, address, attributes, 8, 0, 10};
}
inline std::vector<uint8_t> HidDescriptor(uint16_t reportLength) {
  return {9, 0x21, 0x11, 0x01, 0, 1, 0x22, static_cast<uint8_t>(reportLength),
          static_cast<uint8_t>(reportLength >> 8)};
}
inline std::vector<uint8_t> Report(size_t size, uint8_t seed = 0) {
  std::vector<uint8_t> report(size);
  for (size_t i = 0; i < size; ++i) report[i] = static_cast<uint8_t>(i * 3 + seed);
  return report;
}
inline std::string StringDescriptor(std::u16string_view text) {
  std::string bytes{static_cast<char>(2 + text.size() * 2), 3};
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// A HID mouse: class 3, interrupt IN 0x81, strings 1 "Zarn" and 2 "Mouse", one report
// descriptor for interface 0.
inline usb::proto::UserToKernelMessage AddMouse(int32_t id, size_t reportSize = 52) {
  usb::proto::UserToKernelMessage message;
  auto* device = message.mutable_adddevicemessage()->mutable_device();
  device->set_id(id);
  auto* definition = device->mutable_definition();
  definition->mutable_devicedescriptor()->set_data(Text(MouseDeviceDescriptor()));
  definition->add_configdescriptors()->set_data(Text(Configuration(
      {Interface(0, 0, 1), HidDescriptor(static_cast<uint16_t>(reportSize)), Endpoint(0x81)})));
  auto* manufacturer = definition->add_stringdescriptors();
  manufacturer->set_id(1);
  manufacturer->set_data(StringDescriptor(u"Zarn"));
  auto* product = definition->add_stringdescriptors();
  product->set_id(2);
  product->set_data(StringDescriptor(u"Mouse"));
  auto* report = definition->add_genericdescriptors();
  report->set_index(0);
  report->set_type(0x22);
  report->set_data(Text(Report(reportSize)));
  return message;
}

inline WDF_USB_CONTROL_SETUP_PACKET SetupPacket(uint8_t requestType, uint8_t request, uint16_t value,
                                          uint16_t index, uint16_t length) {
  return {requestType, request, value, index, length};
}

class UsbDeviceFixture : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    file_ = Open();
    ASSERT_EQ(Connect(file_).status, STATUS_SUCCESS);
  }

  struct Sent {
    wdk::sim::IoctlResult result;
    usb::proto::UserToKernelResponse response;
  };
  Sent SendMessage(const usb::proto::UserToKernelMessage& message, WDFFILEOBJECT file = nullptr) {
    Sent answer{host_->Ioctl(file ? file : file_, IOCTL_USBEMU_USER_TO_KERNEL, Bytes(message),
                               4096),
                  {}};
    answer.response.ParseFromArray(answer.result.output.data(),
                                   static_cast<int>(answer.result.output.size()));
    return answer;
  }
  // Registers the device; true when the driver answered success with its id.
  bool Add(const usb::proto::UserToKernelMessage& message, WDFFILEOBJECT file = nullptr) {
    const Sent answer = SendMessage(message, file);
    const auto& added = answer.response.adddeviceresponse();
    return answer.result.status == STATUS_SUCCESS && added.success() &&
           added.deviceid() == message.adddevicemessage().device().id();
  }
  usb::proto::RemoveDeviceResponse Remove(int32_t id, WDFFILEOBJECT file = nullptr) {
    usb::proto::UserToKernelMessage message;
    message.mutable_removedevicemessage()->set_deviceid(id);
    return SendMessage(message, file).response.removedeviceresponse();
  }
  // User mode answers a control transfer, or pushes IN data.
  void Answer(int32_t deviceId, int32_t endpoint, int32_t requestId, const std::string& data,
              std::optional<int32_t> errorCode = std::nullopt) {
    usb::proto::UserToKernelMessage message;
    auto* t = message.mutable_usbtransferresponsemessage();
    t->set_deviceid(static_cast<uint32_t>(deviceId));
    t->set_endpoint(endpoint);
    t->set_requestid(requestId);
    t->set_data(data);
    if (errorCode) t->set_errorcode(*errorCode);
    const auto answer = SendMessage(message);
    EXPECT_EQ(answer.result.status, STATUS_SUCCESS);
    EXPECT_TRUE(answer.response.has_usbtransfermessage());
  }
  void Push(int32_t deviceId, int32_t endpoint, const std::string& data) {
    usb::proto::UserToKernelMessage message;
    auto* t = message.mutable_usbintransfermessage();
    t->set_deviceid(static_cast<uint32_t>(deviceId));
    t->set_endpoint(endpoint);
    t->set_data(data);
    EXPECT_EQ(SendMessage(message).result.status, STATUS_SUCCESS);
  }
  // The next whole KernelToUserMessage queued for the handle.
  std::optional<usb::proto::KernelToUserMessage> Next(WDFFILEOBJECT file = nullptr) {
    std::string bytes;
    int32_t id = 0;
    for (;;) {
      const auto fetched = Fetch(file ? file : file_, id);
      if (!fetched.response) return std::nullopt;
      bytes += fetched.response->data();
      id = fetched.response->messageid();
      if (fetched.response->remaining() == 0) break;
    }
    usb::proto::KernelToUserMessage message;
    if (!message.ParseFromString(bytes)) return std::nullopt;
    return message;
  }
  std::optional<wdk::sim::UsbBusDevice> OnPort(ULONG port) {
    for (auto& device : wdk::sim::UsbBus())
      if (device.port == port) return device;
    return std::nullopt;
  }
  UDECXUSBDEVICE Handle(ULONG port) {
    const auto device = OnPort(port);
    return device ? device->handle : nullptr;
  }

  WDFFILEOBJECT file_ = nullptr;
};

}  // namespace zarn::usbdriver::testing
