/*
 * Tests an emulated USB controller and its device end to end in a simulated driver host. Entry
 * registers DeviceAdd, which makes the controller; SetUp adds the manual queue, and Create and
 * PlugIn then put a device on the bus. A URB sent to the device is answered from its registered
 * descriptors or goes through the endpoint's parallel queue to Urb, which picks its fate by
 * bRequest. The callbacks are plain function pointers, so they share state with the fixture
 * through globals, and TearDown must settle the held requests before the host goes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "wdk/WdkSim.h"
#include "win32/DevicesSim.h"
#include "win32/SimCore.h"

// A kernel driver whose controller emulates one USB device (created in the test), with a default
// endpoint whose queue keeps what bRequest says: 1 waits cancelable, 2 waits in a manual queue,
// 3 waits uncancelable; anything else completes at once with the buffer's length.
namespace {

using namespace wdk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Set by DeviceAdd while SetUp runs AddDevice, so it is valid only after that call.
WDFDEVICE gController = nullptr;
WDFQUEUE gManual = nullptr;
// Requests that nothing else will complete; TearDown finishes them.
std::vector<WDFREQUEST> gHeld;

// Answers each capability query, whatever its GUID, with success and no output bytes.
NTSTATUS Capability(WDFDEVICE, const GUID*, ULONG, PVOID, ULONG* length) {
  *length = 0;
  return STATUS_SUCCESS;
}

// Serves both as the cancel routine set in Urb and, through CanceledOnQueue, for requests
// cancelled in the manual queue. It has to complete the request, because the framework leaves that
// to the routine.
void Canceled(WDFREQUEST request) { UdecxUrbCompleteWithNtStatus(request, STATUS_CANCELLED); }
void CanceledOnQueue(WDFQUEUE, WDFREQUEST request) { Canceled(request); }
void Reset(UDECXUSBENDPOINT, WDFREQUEST request) { WdfRequestComplete(request, STATUS_SUCCESS); }

void Urb(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG) {
  WDF_USB_CONTROL_SETUP_PACKET setup{};
  UdecxUrbRetrieveControlSetupPacket(request, &setup);
  switch (setup.bRequest) {
    case 1:
      // Returning without completing is what leaves the URB pending for its sender.
      WdfRequestMarkCancelableEx(request, &Canceled);
      return;
    case 2:
      WdfRequestForwardToIoQueue(request, gManual);
      return;
    case 3:
      // Never marked cancelable, so the sender's cancel cannot finish it, and the handle must be
      // kept for a later completion.
      gHeld.push_back(request);
      return;
    default: {
      UCHAR* buffer = nullptr;
      ULONG length = 0;
      // The buffer's contents stay as they are; only its length is reported, so a request for 5
      // bytes completes with 5.
      if (NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &buffer, &length)))
        UdecxUrbSetBytesCompleted(request, length);
      UdecxUrbCompleteWithNtStatus(request, STATUS_SUCCESS);
    }
  }
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  // Must come before WdfDeviceCreate, which consumes the init structure.
  UdecxInitializeWdfDeviceInit(init);
  NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &gController);
  if (!NT_SUCCESS(status)) return status;
  UDECX_WDF_DEVICE_CONFIG config;
  UDECX_WDF_DEVICE_CONFIG_INIT(&config, &Capability);
  // Ports count from 1: the tests plug in at 1 and 2, and 3 is refused.
  config.NumberOfUsb20Ports = 2;
  return UdecxWdfDeviceAddUsbDeviceEmulation(gController, &config);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, &DeviceAdd);
  return WdfDriverCreate(driver, path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// The bus must return these bytes unchanged, and the hardware ids expected in the first test
// follow from them, so an edit here needs one there.
const std::vector<uint8_t> kDevice{18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x01, 0x02, 1, 0, 0, 1};
const std::vector<uint8_t> kConfig{9, 2, 9, 0, 0, 1, 0, 0x80, 50};
const UCHAR kLanguages[] = {4, 3, 0x09, 0x04};

class UdeCxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(&Entry, "root\\UdeCxTest");
    ASSERT_EQ(host_->AddDevice(), STATUS_SUCCESS);
    WDF_IO_QUEUE_CONFIG manual;
    WDF_IO_QUEUE_CONFIG_INIT(&manual, WdfIoQueueDispatchManual);
    // Sends cancelled waiting requests through Canceled; without it the queue would complete them
    // itself.
    manual.EvtIoCanceledOnQueue = &CanceledOnQueue;
    ASSERT_EQ(WdfIoQueueCreate(gController, &manual, WDF_NO_OBJECT_ATTRIBUTES, &gManual),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    // Held requests are completed first, or the check for uncompleted ones would fail. The list is
    // global, so it is emptied to keep dead handles out of the next test. Double completions are
    // checked after Remove, which also covers any made during removal.
    for (WDFREQUEST request : gHeld) WdfRequestComplete(request, STATUS_CANCELLED);
    gHeld.clear();
    EXPECT_THAT(host_->UncompletedRequests(), IsEmpty());
    host_->Remove();
    EXPECT_THAT(host_->DoubleCompletions(), IsEmpty());
    host_.reset();
  }

  // A device with the default endpoint and the string "Ab" at index 2, not plugged in.
  UDECXUSBDEVICE Create() {
    PUDECXUSBDEVICE_INIT init = UdecxUsbDeviceInitAllocate(gController);
    UdecxUsbDeviceInitSetEndpointsType(init, UdecxEndpointTypeSimple);
    EXPECT_EQ(UdecxUsbDeviceInitAddDescriptor(init, kDevice.data(), 18), STATUS_SUCCESS);
    EXPECT_EQ(UdecxUsbDeviceInitAddDescriptor(init, kConfig.data(), 9), STATUS_SUCCESS);
    EXPECT_EQ(UdecxUsbDeviceInitAddDescriptorWithIndex(init, kLanguages, 4, 0), STATUS_SUCCESS);
    WCHAR text[] = u"Ab";
    // Both lengths are in bytes: two UTF-16 units make 4, and the terminator brings the capacity
    // to 6.
    UNICODE_STRING string{4, 6, text};
    EXPECT_EQ(UdecxUsbDeviceInitAddStringDescriptor(init, &string, 2, 0x0409), STATUS_SUCCESS);
    UDECXUSBDEVICE device = nullptr;
    EXPECT_EQ(UdecxUsbDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device), STATUS_SUCCESS);
    EXPECT_EQ(init, nullptr);
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchParallel);
    config.EvtIoInternalDeviceControl = &Urb;
    WDFQUEUE queue = nullptr;
    // Not a default queue: a controller may have only one, and the first test calls Create twice.
    // URBs reach it through the endpoint it is assigned to below.
    EXPECT_EQ(WdfIoQueueCreate(gController, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue),
              STATUS_SUCCESS);
    PUDECXUSBENDPOINT_INIT endpointInit = UdecxUsbSimpleEndpointInitAllocate(device);
    UDECX_USB_ENDPOINT_CALLBACKS callbacks;
    UDECX_USB_ENDPOINT_CALLBACKS_INIT(&callbacks, &Reset);
    UdecxUsbEndpointInitSetCallbacks(endpointInit, &callbacks);
    UDECXUSBENDPOINT endpoint = nullptr;
    EXPECT_EQ(UdecxUsbEndpointCreate(&endpointInit, WDF_NO_OBJECT_ATTRIBUTES, &endpoint),
              STATUS_SUCCESS);
    UdecxUsbEndpointSetWdfIoQueue(endpoint, queue);
    return device;
  }
  static NTSTATUS PlugIn(UDECXUSBDEVICE device, ULONG port) {
    UDECX_USB_DEVICE_PLUG_IN_OPTIONS options;
    UDECX_USB_DEVICE_PLUG_IN_OPTIONS_INIT(&options);
    options.Usb20PortNumber = port;
    return UdecxUsbDevicePlugIn(device, &options);
  }
  // The high byte of value is the descriptor type and the low byte its index, so 0x0302 asks for
  // string 2; index carries the language for strings. The request allows 255 bytes, and the result
  // is cut to those actually returned.
  std::vector<uint8_t> Descriptor(UDECXUSBDEVICE device, USHORT value, USHORT index = 0) {
    const auto urb = host_->SubmitUrb(device, 0, WDF_USB_CONTROL_SETUP_PACKET{0x80, 6, value, index, 255}, {});
    return {urb.data.begin(), urb.data.begin() + urb.bytes};
  }

  win32::sim::ScopedSimRoot root_;
  std::optional<sim::DriverHost> host_;
};

TEST_F(UdeCxTest, PlugsInAtAFreePortAndAnswersTheStandardDescriptors) {
  UDECXUSBDEVICE device = Create();
  // Not plugged in yet, so the URB is refused.
  EXPECT_EQ(host_->SubmitUrb(device, 0, std::nullopt, {}).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PlugIn(device, 3), STATUS_INVALID_PARAMETER);  // the controller has two
  ASSERT_EQ(PlugIn(device, 2), STATUS_SUCCESS);
  EXPECT_EQ(PlugIn(Create(), 2), STATUS_INVALID_PARAMETER);  // taken
  const auto bus = sim::UsbBus();
  ASSERT_EQ(bus.size(), 1u);
  EXPECT_EQ(bus[0].port, 2u);
  EXPECT_THAT(bus[0].endpoints, ElementsAre(0));
  const auto tree = win32::sim::Devices();
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree.back().instanceId, bus[0].instanceId);
  EXPECT_THAT(tree.back().hardwareIds,
              ElementsAre("USB\\VID_1234&PID_5678&REV_0201", "USB\\VID_1234&PID_5678"));
  EXPECT_EQ(Descriptor(device, 0x0100), kDevice);
  EXPECT_EQ(Descriptor(device, 0x0200), kConfig);
  EXPECT_EQ(Descriptor(device, 0x0300), (std::vector<uint8_t>{4, 3, 0x09, 0x04}));
  // Two header bytes plus two UTF-16 characters give 6; the terminator is not sent.
  EXPECT_EQ(Descriptor(device, 0x0302, 0x0409), (std::vector<uint8_t>{6, 3, 'A', 0, 'b', 0}));
  const auto missing =
      host_->SubmitUrb(device, 0, WDF_USB_CONTROL_SETUP_PACKET{0x80, 6, 0x0305, 0x0409, 255}, {});
  // No string was added at index 5.
  EXPECT_EQ(missing.usbdStatus, USBD_STATUS_STALL_PID);
  // Anything else is the driver's.
  const auto driver =
      host_->SubmitUrb(device, 0, WDF_USB_CONTROL_SETUP_PACKET{0xC0, 9, 0, 0, 5}, {});
  // Takes the default case in Urb, which reports the whole 5-byte buffer.
  EXPECT_EQ(driver.status, STATUS_SUCCESS);
  EXPECT_EQ(driver.bytes, 5u);
  EXPECT_EQ(host_->ResetEndpoint(device, 0), STATUS_SUCCESS);
  ASSERT_EQ(UdecxUsbDevicePlugOutAndDelete(device), STATUS_SUCCESS);
  EXPECT_THAT(sim::UsbBus(), IsEmpty());
  // bus is a snapshot from before the unplug, so its instance id can still be compared.
  for (const auto& d : win32::sim::Devices()) EXPECT_NE(d.instanceId, bus[0].instanceId);
}

TEST_F(UdeCxTest, TheSenderCancelsWhatWaitsCancelable) {
  UDECXUSBDEVICE device = Create();
  ASSERT_EQ(PlugIn(device, 1), STATUS_SUCCESS);
  // 1 is cancelled through its marked routine and 2 through the manual queue's callback; both end
  // in Canceled.
  for (int request : {1, 2}) {
    const auto urb =
        host_->SubmitUrb(device, 0, WDF_USB_CONTROL_SETUP_PACKET{0xC0, static_cast<UCHAR>(request), 0, 0, 1}, {});
    ASSERT_EQ(urb.status, STATUS_PENDING);
    EXPECT_EQ(host_->Urb(urb.request).status, STATUS_PENDING);
    EXPECT_TRUE(host_->CancelUrb(urb.request));
    EXPECT_EQ(host_->Urb(urb.request).status, STATUS_CANCELLED);
  }
  // One the driver holds uncancelable stays with it; marking it afterwards says it was cancelled.
  const auto held = host_->SubmitUrb(device, 0, WDF_USB_CONTROL_SETUP_PACKET{0xC0, 3, 0, 0, 1}, {});
  EXPECT_FALSE(host_->CancelUrb(held.request));
  // Canceled does not run here, so the request is still open and TearDown completes it exactly
  // once.
  EXPECT_EQ(WdfRequestMarkCancelableEx(held.request, &Canceled), STATUS_CANCELLED);
  // A manual queue that goes cancels what waits in it.
  const auto waiting =
      host_->SubmitUrb(device, 0, WDF_USB_CONTROL_SETUP_PACKET{0xC0, 2, 0, 0, 1}, {});
  // Leaves gManual stale until the next SetUp replaces it.
  WdfObjectDelete(gManual);
  EXPECT_EQ(host_->Urb(waiting.request).status, STATUS_CANCELLED);
}

}  // namespace
