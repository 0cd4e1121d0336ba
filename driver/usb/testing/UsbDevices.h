/*
 * Opens and connects one handle for each test, then drives the driver through it as user mode
 * would. Registration, removal, answers and pushed IN data all go through one helper that sends a
 * serialized message and decodes the reply; what the driver queues for user mode is read back by
 * repeated fetches. Where the file argument is left null, the connected handle is used. The port
 * lookups read the simulated bus instead of asking the driver.
 */
#pragma once

// The driver fixture with a connected handle that registers devices and serves their transfers.

#include <string>
#include <vector>

#include "driver/usb/testing/DriverFixture.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "wdk/WdkSim.h"

namespace zarn::usbdriver::testing {

inline WDF_USB_CONTROL_SETUP_PACKET SetupPacket(uint8_t requestType, uint8_t request, uint16_t value,
                                          uint16_t index, uint16_t length) {
  return {requestType, request, value, index, length};
}

class UsbDeviceFixture : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // The handle can be opened only once the base has created and started host_. Open also records
    // it in files_, so TearDown closes it.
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
    // The parse result is not looked at: an ioctl that wrote nothing leaves an empty response, on
    // which the has_ checks are false. A caller that needs to know must look at the status too.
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
    // The first fetch passes id 0, later ones the id of the message begun, until nothing remains.
    // A fetch without a response ends the read with nullopt, even halfway, and the parts read so
    // far are dropped.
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
  // Null when the port is empty.
  UDECXUSBDEVICE Handle(ULONG port) {
    const auto device = OnPort(port);
    return device ? device->handle : nullptr;
  }

  WDFFILEOBJECT file_ = nullptr;
};

}  // namespace zarn::usbdriver::testing
