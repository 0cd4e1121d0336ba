// Devices registered through the channel: definitions, ports, the bus and the device tree, and
// the URBs of their endpoints.

#include "driver/usb/UsbDeviceDefinition.h"
#include "driver/usb/UsbEndpoint.h"
#include "driver/usb/testing/UsbDevices.h"
#include "testing/LiveHeap.h"
#include "wdk/HidSim.h"
#include "win32/DevicesSim.h"

namespace zarn::usbdriver::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using DeviceTest = UsbDeviceFixture;

constexpr auto kClassIn = 0xA1;  // class, interface, device to host

TEST_F(DeviceTest, HidMouseIsPluggedInWithItsStringsUntilRemoved) {
  ASSERT_TRUE(Add(AddMouse(7)));
  const auto device = OnPort(1);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->deviceDescriptor, MouseDeviceDescriptor());
  EXPECT_EQ(device->speed, UdecxUsbHighSpeed);
  EXPECT_THAT(device->endpoints, ElementsAre(0x00, 0x81));
  using String = std::pair<std::pair<UCHAR, USHORT>, std::u16string>;
  EXPECT_THAT(device->strings, ElementsAre(String{{1, 0x0409}, u"Zarn"}, String{{2, 0x0409}, u"Mouse"}));
  // The class extension answers the language table and strings from what the driver gave it.
  const auto languages =
      host_->SubmitUrb(device->handle, 0, SetupPacket(0x80, 6, 0x0300, 0, 255), {});
  EXPECT_EQ(languages.status, STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(languages.data.begin(), languages.data.begin() + languages.bytes),
            (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  // The device tree holds it, for every process, until it goes.
  const auto tree = win32::sim::Devices();
  ASSERT_TRUE(std::any_of(tree.begin(), tree.end(), [&](const win32::sim::Device& d) {
    return d.instanceId == device->instanceId &&
           d.hardwareIds == std::vector<std::string>{"USB\\VID_046D&PID_C077&REV_0100",
                                                     "USB\\VID_046D&PID_C077"};
  }));
  const auto removed = Remove(7);
  EXPECT_EQ(removed.deviceid(), 7);
  EXPECT_TRUE(removed.success());
  EXPECT_THAT(wdk::sim::UsbBus(), IsEmpty());
  for (const auto& d : win32::sim::Devices()) EXPECT_NE(d.instanceId, device->instanceId);
  // An id that is not registered is not reported removed.
  EXPECT_FALSE(Remove(7).success());
}

TEST_F(DeviceTest, ReportDescriptorsAreAnsweredInTheDriver) {
  ASSERT_TRUE(Add(AddMouse(1, 300)));
  UDECXUSBDEVICE device = Handle(1);
  // Interface 1 has none: interface 0's is given; wLength 255 cuts the 300 bytes.
  const auto urb = host_->SubmitUrb(device, 0, SetupPacket(0x81, 6, 0x2200, 1, 255), {});
  EXPECT_EQ(urb.status, STATUS_SUCCESS);
  EXPECT_EQ(urb.bytes, 255u);
  EXPECT_EQ(urb.data, Report(255));
  // Other standard requests succeed without data and never reach user mode.
  EXPECT_EQ(host_->SubmitUrb(device, 0, SetupPacket(0x82, 0, 0, 0x81, 2), {}).status, STATUS_SUCCESS);
  EXPECT_FALSE(Next());
}

TEST_F(DeviceTest, ClassControlTransfersTravelToUserModeAndBack) {
  ASSERT_TRUE(Add(AddMouse(3)));
  UDECXUSBDEVICE device = Handle(1);
  const auto first = host_->SubmitUrb(device, 0, SetupPacket(kClassIn, 1, 0x0100, 0, 8), {});
  ASSERT_EQ(first.status, STATUS_PENDING);
  const auto message = Next();
  ASSERT_TRUE(message);
  const auto& t = message->usbtransfermessage();
  EXPECT_EQ(t.requestid(), 1);
  EXPECT_EQ(t.deviceid(), 3u);
  EXPECT_EQ(t.endpoint(), 0);
  EXPECT_TRUE(t.has_transfertype());
  EXPECT_EQ(t.transfertype(), usb::proto::control);
  EXPECT_EQ(t.data().size(), 8u);
  EXPECT_EQ(t.setuppacket().requesttype(), kClassIn);
  EXPECT_EQ(t.setuppacket().request(), 1);
  EXPECT_EQ(t.setuppacket().value(), 0x0100);
  EXPECT_EQ(t.setuppacket().index(), 0);
  EXPECT_EQ(t.setuppacket().length(), 8);
  Answer(3, 0, 1, "\x01\x02\x03\x04");
  auto done = host_->Urb(first.request);
  EXPECT_EQ(done.status, STATUS_SUCCESS);
  EXPECT_EQ(done.bytes, 4u);
  EXPECT_EQ(std::string(done.data.begin(), done.data.begin() + 4), "\x01\x02\x03\x04");

  // The next one has the next id; a refusal from the device stalls it.
  const auto second = host_->SubmitUrb(device, 0, SetupPacket(kClassIn, 1, 0, 0, 4), {});
  ASSERT_EQ(Next()->usbtransfermessage().requestid(), 2);
  Answer(3, 0, 2, "", 1);
  done = host_->Urb(second.request);
  EXPECT_EQ(done.status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(done.usbdStatus, USBD_STATUS_STALL_PID);
  // An answer to nothing waiting changes nothing.
  Answer(3, 0, 2, "late");

  // Control OUT completes at once, its data sent up.
  const auto out = host_->SubmitUrb(device, 0, SetupPacket(0x21, 9, 0x0200, 0, 2), {});
  EXPECT_EQ(out.status, STATUS_SUCCESS);
  EXPECT_EQ(out.bytes, 0u);
  ASSERT_TRUE(Next());
}

TEST_F(DeviceTest, WaitingControlTransfersEndCancelled) {
  ASSERT_TRUE(Add(AddMouse(3)));
  UDECXUSBDEVICE device = Handle(1);
  // Cancelled by the sender, while still queued for user mode or after user mode took it.
  const auto queued = host_->SubmitUrb(device, 0, SetupPacket(kClassIn, 1, 0, 0, 4), {});
  ASSERT_TRUE(host_->CancelUrb(queued.request));
  EXPECT_EQ(host_->Urb(queued.request).status, STATUS_CANCELLED);
  const auto fetched = host_->SubmitUrb(device, 0, SetupPacket(kClassIn, 1, 0, 0, 4), {});
  ASSERT_TRUE(Next());
  ASSERT_TRUE(Next());
  ASSERT_TRUE(host_->CancelUrb(fetched.request));
  EXPECT_EQ(host_->Urb(fetched.request).status, STATUS_CANCELLED);
  Answer(3, 0, 2, "late");
  // Pending when the device goes, and when its handle closes.
  const auto atRemove = host_->SubmitUrb(device, 0, SetupPacket(kClassIn, 1, 0, 0, 4), {});
  EXPECT_TRUE(Remove(3).success());
  EXPECT_EQ(host_->Urb(atRemove.request).status, STATUS_CANCELLED);
  ASSERT_TRUE(Add(AddMouse(4)));
  const auto atClose = host_->SubmitUrb(Handle(1), 0, SetupPacket(kClassIn, 1, 0, 0, 4), {});
  Close(file_);
  EXPECT_EQ(host_->Urb(atClose.request).status, STATUS_CANCELLED);
}

TEST_F(DeviceTest, InterruptInTakesPushedDataOrWaitsForIt) {
  ASSERT_TRUE(Add(AddMouse(5)));
  UDECXUSBDEVICE device = Handle(1);
  for (const char* report : {"\x01", "\x02\x02", "\x03\x03\x03"}) Push(5, 0x81, report);
  for (size_t n = 1; n <= 3; ++n) {
    const auto urb = host_->SubmitUrb(device, 0x81, std::nullopt, std::vector<uint8_t>(8));
    EXPECT_EQ(urb.status, STATUS_SUCCESS);
    EXPECT_EQ(urb.bytes, n);
    EXPECT_EQ(urb.data[0], n);
  }
  const auto waiting = host_->SubmitUrb(device, 0x81, std::nullopt, std::vector<uint8_t>(2));
  ASSERT_EQ(waiting.status, STATUS_PENDING);
  Push(5, 0x81, "\x09\x09\x09");  // longer than the URB: cut
  const auto served = host_->Urb(waiting.request);
  EXPECT_EQ(served.status, STATUS_SUCCESS);
  EXPECT_EQ(served.bytes, 2u);
  const auto cancelled = host_->SubmitUrb(device, 0x81, std::nullopt, std::vector<uint8_t>(8));
  ASSERT_TRUE(host_->CancelUrb(cancelled.request));
  EXPECT_EQ(host_->Urb(cancelled.request).status, STATUS_CANCELLED);
  // A peer pushing without end keeps the newest 64 items.
  for (int i = 0; i < 70; ++i) Push(5, 0x81, std::string(1, static_cast<char>(i)));
  EXPECT_THAT(host_->DebugLog(), HasSubstr("oldest dropped"));
  EXPECT_EQ(host_->SubmitUrb(device, 0x81, std::nullopt, std::vector<uint8_t>(1)).data[0], 6);
  // IN data for an endpoint the device does not have goes nowhere.
  Push(5, 0x01, "x");
  // Waiting at removal: cancelled.
  for (int i = 0; i < 63; ++i) host_->SubmitUrb(device, 0x81, std::nullopt, std::vector<uint8_t>(1));
  const auto atRemove = host_->SubmitUrb(device, 0x81, std::nullopt, std::vector<uint8_t>(1));
  ASSERT_EQ(atRemove.status, STATUS_PENDING);
  EXPECT_TRUE(Remove(5).success());
  EXPECT_EQ(host_->Urb(atRemove.request).status, STATUS_CANCELLED);
}

TEST_F(DeviceTest, NothingStaysPending) {
  usb::proto::UserToKernelMessage message = AddMouse(2);
  message.mutable_adddevicemessage()->mutable_device()->mutable_definition()
      ->mutable_configdescriptors(0)->set_data(Text(Configuration(
          {Interface(0, 0, 4, 0xFF), Endpoint(0x02, 2), Endpoint(0x83, 1), Endpoint(0x04, 3),
           Endpoint(0x85, 0)})));
  ASSERT_TRUE(Add(message));
  UDECXUSBDEVICE device = Handle(1);
  EXPECT_EQ(host_->SubmitUrb(device, 0x02, std::nullopt, {1, 2}).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(host_->SubmitUrb(device, 0x83, std::nullopt, {0}).status, STATUS_NOT_SUPPORTED);
  EXPECT_EQ(host_->SubmitUrb(device, 0x85, SetupPacket(0xC0, 1, 0, 0, 1), {}).status,
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(host_->ResetEndpoint(device, 0x02), STATUS_SUCCESS);
  // Interrupt OUT data goes up; over the message's bound the URB fails instead.
  const auto out = host_->SubmitUrb(device, 0x04, std::nullopt, {7, 8, 9});
  EXPECT_EQ(out.status, STATUS_SUCCESS);
  const auto sent = Next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->usbtransfermessage().data(), "\x07\x08\x09");
  EXPECT_FALSE(sent->usbtransfermessage().has_setuppacket());
  EXPECT_EQ(host_->SubmitUrb(device, 0x04, std::nullopt, std::vector<uint8_t>(1025)).status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(host_->SubmitUrb(device, 0, SetupPacket(0xC0, 1, 0, 0, 1025), {}).status,
            STATUS_INVALID_PARAMETER);
}

TEST_F(DeviceTest, PortsAndKeys) {
  // Ports run 1 to 16, one per USB 2.0 port of the controller; a detach frees its port.
  for (int32_t id = 1; id <= 16; ++id) ASSERT_TRUE(Add(AddMouse(id))) << id;
  EXPECT_EQ(wdk::sim::UsbBus().size(), 16u);
  EXPECT_FALSE(Add(AddMouse(17)));
  EXPECT_TRUE(Remove(1).success());
  ASSERT_TRUE(Add(AddMouse(17)));
  EXPECT_TRUE(OnPort(1));
  // One id twice on one handle fails and keeps the first; on another handle it works.
  EXPECT_FALSE(Add(AddMouse(17)));
  EXPECT_EQ(wdk::sim::UsbBus().size(), 16u);
  for (int32_t id = 2; id <= 4; ++id) ASSERT_TRUE(Remove(id).success());
  WDFFILEOBJECT other = Open();
  ASSERT_EQ(Connect(other, u"ZarnUsbSignalO").status, STATUS_SUCCESS);
  ASSERT_TRUE(Add(AddMouse(17), other));
  ASSERT_TRUE(Add(AddMouse(5), other));
  // Closing a handle detaches its devices only.
  EXPECT_EQ(wdk::sim::UsbBus().size(), 15u);
  Close(other);
  EXPECT_EQ(wdk::sim::UsbBus().size(), 13u);
  EXPECT_FALSE(Remove(17, other).success());
  EXPECT_TRUE(Remove(17).success());
}

TEST_F(DeviceTest, InterfacesPerAlternateSettingAndEndpointsOfSevenBytes) {
  usb::proto::UserToKernelMessage message = AddMouse(9);
  const std::vector<uint8_t> audioEndpoint{9, 5, 0x86, 1, 0, 1, 1, 0, 0};
  message.mutable_adddevicemessage()->mutable_device()->mutable_definition()
      ->mutable_configdescriptors(0)->set_data(Text(Configuration(
          {Interface(0, 0, 1), Endpoint(0x81), Interface(1, 0, 0, 1), Interface(1, 1, 1, 1),
           audioEndpoint, Endpoint(0x82)},
          2)));
  ASSERT_TRUE(Add(message));
  UsbUserModeMessageQueue* queue = nullptr;
  for (DriverListEntry* e = Context().channel->queues.head; e; e = e->next)
    queue = static_cast<UsbUserModeMessageQueue*>(static_cast<RefHolder*>(e->value)->object);
  ASSERT_NE(queue, nullptr);
  DriverHashEntry* entry = DriverHashFind(&Context().manager->devices, DeviceKey(queue->channelId, 9));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(static_cast<EmulatedUsbDevice*>(entry->value)->interfaces.live, 3u);
  EXPECT_THAT(OnPort(1)->endpoints, ElementsAre(0x00, 0x81, 0x82));
  // Found across the interfaces, the direction bit included.
  EXPECT_NE(GetEndpoint(Context().manager, queue->channelId, 9, 0x82), nullptr);
  EXPECT_EQ(GetEndpoint(Context().manager, queue->channelId, 9, 0x02), nullptr);
  EXPECT_EQ(GetEndpoint(Context().manager, queue->channelId, 9, 0x86), nullptr);
}

TEST_F(DeviceTest, HostileDefinitionsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(usb::proto::DeviceDefinition&)> change;
  };
  const auto config = [](std::vector<uint8_t> bytes) {
    return [bytes](usb::proto::DeviceDefinition& d) {
      d.mutable_configdescriptors(0)->set_data(Text(bytes));
    };
  };
  std::vector<uint8_t> zeroLength = Configuration({Interface(0, 0, 1), Endpoint(0x81)});
  zeroLength[9] = 0;
  std::vector<uint8_t> pastEnd = Configuration({Interface(0, 0, 1), Endpoint(0x81)});
  pastEnd[18] = 40;
  const Case cases[] = {
      {"device descriptor of 17 bytes",
       [](auto& d) { d.mutable_devicedescriptor()->set_data(Text(MouseDeviceDescriptor()).substr(0, 17)); }},
      {"device descriptor of another type",
       [](auto& d) {
         auto bytes = MouseDeviceDescriptor();
         bytes[1] = 2;
         d.mutable_devicedescriptor()->set_data(Text(bytes));
       }},
      {"no device descriptor", [](auto& d) { d.clear_devicedescriptor(); }},
      {"no configuration", [](auto& d) { d.clear_configdescriptors(); }},
      {"configuration of 8 bytes", config({9, 2, 8, 0, 1, 1, 0, 0xA0})},
      {"configuration of another type", config({9, 4, 9, 0, 1, 1, 0, 0xA0, 50})},
      {"a length byte 0", config(zeroLength)},
      {"a walk past the bytes", config(pastEnd)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    usb::proto::UserToKernelMessage message = AddMouse(1);
    c.change(*message.mutable_adddevicemessage()->mutable_device()->mutable_definition());
    const auto answer = SendMessage(message);
    EXPECT_EQ(answer.result.status, STATUS_SUCCESS);
    EXPECT_TRUE(answer.response.has_adddeviceresponse());
    EXPECT_FALSE(answer.response.adddeviceresponse().success());
    EXPECT_FALSE(answer.response.adddeviceresponse().has_deviceid());
    EXPECT_THAT(wdk::sim::UsbBus(), IsEmpty());
  }
  // wTotalLength beyond the bytes is cut to them.
  usb::proto::UserToKernelMessage longer = AddMouse(2);
  auto bytes = Configuration({Interface(0, 0, 1), HidDescriptor(52), Endpoint(0x81)});
  bytes[2] = 200;
  longer.mutable_adddevicemessage()->mutable_device()->mutable_definition()
      ->mutable_configdescriptors(0)->set_data(Text(bytes));
  ASSERT_TRUE(Add(longer));
  EXPECT_EQ(OnPort(1)->configuration.size(), 34u);
  EXPECT_EQ(OnPort(1)->configuration[2], 34);
  // A fourth configuration, or generic data over 4096 bytes, does not decode.
  usb::proto::UserToKernelMessage many = AddMouse(3);
  auto* definition = many.mutable_adddevicemessage()->mutable_device()->mutable_definition();
  for (int i = 0; i < 3; ++i) *definition->add_configdescriptors() = definition->configdescriptors(0);
  EXPECT_EQ(SendMessage(many).result.status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(SendMessage(AddMouse(4, 4097)).result.status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_THAT(host_->DebugLog(), HasSubstr("[Err]:Failed to deserialize utk len"));
}

TEST_F(DeviceTest, StringsAndGenericDescriptorsKeepTheirPlaces) {
  usb::proto::UserToKernelMessage message = AddMouse(1);
  auto* d = message.mutable_adddevicemessage()->mutable_device()->mutable_definition();
  // A duplicate index keeps the first; a length byte under 2 or past the bytes is skipped;
  // index 0 is the driver's own language table.
  auto* duplicate = d->add_stringdescriptors();
  duplicate->set_id(1);
  duplicate->set_data(StringDescriptor(u"Other"));
  auto* tooLong = d->add_stringdescriptors();
  tooLong->set_id(3);
  tooLong->set_data(std::string("\x20\x03\x41\x00", 4));
  auto* tooShort = d->add_stringdescriptors();
  tooShort->set_id(4);
  tooShort->set_data(std::string("\x01\x03", 2));
  auto* zero = d->add_stringdescriptors();
  zero->set_id(0);
  zero->set_data(StringDescriptor(u"x"));
  // A generic descriptor without data before interface 1's report shifts nothing.
  d->clear_genericdescriptors();
  auto* empty = d->add_genericdescriptors();
  empty->set_index(0);
  empty->set_type(0x22);
  auto* second = d->add_genericdescriptors();
  second->set_index(1);
  second->set_type(0x22);
  second->set_data(Text(Report(20, 7)));
  ASSERT_TRUE(Add(message));
  using String = std::pair<std::pair<UCHAR, USHORT>, std::u16string>;
  EXPECT_THAT(OnPort(1)->strings,
              ElementsAre(String{{1, 0x0409}, u"Zarn"}, String{{2, 0x0409}, u"Mouse"}));
  const std::string log = host_->DebugLog();
  EXPECT_THAT(log, HasSubstr("[Err]:String descriptor already exists\n"));
  EXPECT_THAT(log, HasSubstr("[Err]:Generic descriptor buffer missing at 0; skipping\n"));
  const auto urb = host_->SubmitUrb(Handle(1), 0, SetupPacket(0x81, 6, 0x2200, 1, 255), {});
  EXPECT_EQ(urb.bytes, 20u);
  EXPECT_EQ(std::vector<uint8_t>(urb.data.begin(), urb.data.begin() + 20), Report(20, 7));
}

TEST_F(DeviceTest, PowerCyclesReplugDevicesWithFreshObjects) {
  ASSERT_TRUE(Add(AddMouse(1)));
  Push(1, 0x81, "a");
  ASSERT_EQ(host_->Stop(), STATUS_SUCCESS);
  EXPECT_THAT(wdk::sim::UsbBus(), IsEmpty());
  ASSERT_EQ(host_->Start(), STATUS_SUCCESS);
  ASSERT_TRUE(OnPort(1));
  const auto urb = host_->SubmitUrb(Handle(1), 0x81, std::nullopt, std::vector<uint8_t>(1));
  ASSERT_EQ(urb.status, STATUS_PENDING);  // the old endpoint's data went with it
  Push(1, 0x81, "b");
  EXPECT_EQ(host_->Urb(urb.request).data[0], 'b');
  // The records survive the power cycle: closing the handle still detaches them.
  Close(file_);
  EXPECT_THAT(wdk::sim::UsbBus(), IsEmpty());
}

// The driver's host serves for hours: IN reports nobody reads (the driver drops the oldest and
// says so in its log) and devices plugged in and out again and again keep next to nothing each,
// once the log and the framework's store of deleted objects are at their bounds.
TEST_F(DeviceTest, UnreadReportsAndReplugsKeepNoMemory) {
  // The stand-in's journal of calls is bounded too, but at 100,000 records: it is not what this
  // measures.
  win32::sim::KeepCallJournal(false);
  const auto perItem = [](uint64_t before, int items) {
    const uint64_t after = win32::sim::LiveHeapBytes();
    return after > before ? static_cast<double>(after - before) / items : 0.0;
  };
  ASSERT_TRUE(Add(AddMouse(5)));
  constexpr int kReports = 2000;
  for (int i = 0; i < kReports; ++i) Push(5, 0x81, "\x01\x02\x03\x04");
  uint64_t before = win32::sim::LiveHeapBytes();
  for (int i = 0; i < kReports; ++i) Push(5, 0x81, "\x01\x02\x03\x04");
  EXPECT_LT(perItem(before, kReports), 8.0);
  ASSERT_TRUE(Remove(5).success());

  constexpr int kCycles = 300;
  const auto cycles = [&] {
    for (int i = 0; i < kCycles; ++i) {
      ASSERT_TRUE(Add(AddMouse(6)));
      ASSERT_TRUE(Remove(6).success());
    }
  };
  cycles();
  before = win32::sim::LiveHeapBytes();
  cycles();
  EXPECT_LT(perItem(before, kCycles), 1024.0);
}

// The HID class above the plugged devices, as the driver's host runs it: a HID mouse is listed
// under its USB device and its reports, queued before the class came or sent while its read
// waits, become its last report for other processes; a device without a HID interface is left
// alone; unplugged, the mouse and its report go.
TEST_F(DeviceTest, TheHidClassReadsThePluggedMiceAndLetsThemGo) {
  // Three buttons, X and Y relative: a 3-byte input report.
  const std::vector<uint8_t> reportDescriptor = {
      0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
      0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
      0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15,
      0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x02, 0x81, 0x06, 0xC0, 0xC0};
  usb::proto::UserToKernelMessage mouse = AddMouse(3, reportDescriptor.size());
  mouse.mutable_adddevicemessage()->mutable_device()->mutable_definition()
      ->mutable_genericdescriptors(0)->set_data(Text(reportDescriptor));
  usb::proto::UserToKernelMessage vendor = AddMouse(4);
  vendor.mutable_adddevicemessage()->mutable_device()->mutable_definition()
      ->mutable_configdescriptors(0)->set_data(Text(Configuration(
          {Interface(0, 0, 1, 0xFF), Endpoint(0x81)})));
  ASSERT_TRUE(Add(mouse));
  Push(3, 0x81, std::string("\x01\x02\x03", 3));
  wdk::sim::UsbHidClass hid(*host_);
  EXPECT_THAT(hid.Poll(),
              ElementsAre("hid HID\\VID_046D&PID_C077: mouse, 3 buttons, relative X Y, 3-byte "
                          "input report",
                          "hid report: 01 02 03"));
  const auto tree = win32::sim::Devices();
  const auto listed = std::find_if(tree.begin(), tree.end(), [](const win32::sim::Device& d) {
    return d.hardwareIds == std::vector<std::string>{"HID\\VID_046D&PID_C077"};
  });
  ASSERT_NE(listed, tree.end());
  EXPECT_EQ(listed->parent, OnPort(1)->instanceId);
  using Report = std::pair<std::string, std::vector<uint8_t>>;
  EXPECT_THAT(wdk::sim::LastHidReports(),
              ElementsAre(Report{listed->instanceId, std::vector<uint8_t>{1, 2, 3}}));

  ASSERT_TRUE(Add(vendor));
  EXPECT_THAT(hid.Poll(), IsEmpty());
  Push(3, 0x81, std::string("\x00\xFB\x05", 3));
  Push(4, 0x81, "x");
  EXPECT_THAT(hid.Poll(), ElementsAre("hid report: 00 fb 05"));
  EXPECT_THAT(wdk::sim::LastHidReports(),
              ElementsAre(Report{listed->instanceId, std::vector<uint8_t>{0, 0xFB, 5}}));

  EXPECT_TRUE(Remove(3).success());
  EXPECT_THAT(hid.Poll(), ElementsAre("hid " + listed->instanceId + " gone"));
  EXPECT_THAT(wdk::sim::LastHidReports(), IsEmpty());
  for (const auto& d : win32::sim::Devices()) EXPECT_NE(d.instanceId, listed->instanceId);
}

TEST_F(DeviceTest, AFailedPlugInLeavesNothing) {
  wdk::sim::FailNext("UdecxUsbDevicePlugIn", static_cast<uint32_t>(STATUS_UNSUCCESSFUL));
  EXPECT_FALSE(Add(AddMouse(1)));
  wdk::sim::ClearFaults();
  EXPECT_EQ(Context().manager->devices.count, 0u);
  EXPECT_EQ(Context().manager->portsTaken, 0u);
  ASSERT_TRUE(Add(AddMouse(1)));
  EXPECT_TRUE(OnPort(1));
}

TEST_F(DeviceTest, MessagesWithoutTheirFieldsAreRefusedOrIgnored) {
  EXPECT_EQ(SendMessage(usb::proto::UserToKernelMessage{}).result.status,
            STATUS_INVALID_DEVICE_REQUEST);
  const std::vector<uint8_t> garbage{0x0A, 0xFF, 0x01};
  EXPECT_EQ(host_->Ioctl(file_, IOCTL_USBEMU_USER_TO_KERNEL, garbage, 4096).status,
            STATUS_INVALID_DEVICE_REQUEST);
  usb::proto::UserToKernelMessage noDevice;
  noDevice.mutable_usbtransferresponsemessage()->set_endpoint(0);
  const auto answer = SendMessage(noDevice);
  EXPECT_EQ(answer.result.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.response.usbtransfermessage().errorcode(), 0);
  // A response that does not fit the output reports no bytes.
  const auto small = host_->Ioctl(file_, IOCTL_USBEMU_USER_TO_KERNEL, Bytes(AddMouse(1)), 1);
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(small.information, 0u);
}

}  // namespace
}  // namespace zarn::usbdriver::testing
