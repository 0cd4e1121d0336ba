/*
 * Loads a tiny driver into the simulated framework for each fixture test and checks what the
 * framework answers and when it calls back. Constructing the host runs Entry, which registers
 * DeviceAdd; SetUp then adds the device, and DeviceAdd leaves a manual queue and two idle timers
 * in globals. A test starts a timer and moves the clock with AdvanceTime, and Tick logs each
 * firing. Requests with the code kPark pass through IoControl into the manual queue. The
 * descriptor test at the end needs no driver.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "wdk/HidSim.h"
#include "wdk/WdfMemory.h"
#include "wdk/WdfTimer.h"
#include "wdk/WdkSim.h"
#include "win32/SimCore.h"

// Timers on kernel time, memory objects, parked requests at removal, and the HID class's
// reading of report descriptors. The driver here keeps what its device add made in globals.
namespace {

using namespace wdk;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr ULONG kPark = 1;  // forwarded to the manual queue

struct Fired {
  std::string name;
  // In 100 ns units since the driver was loaded: 10'500'000 is 1.05 s.
  LONG64 at;
};
std::vector<Fired> gFired;
// These handles go stale when the device is removed; the next DeviceAdd overwrites them.
WDFQUEUE gManual = nullptr;
WDFTIMER gPeriodic = nullptr;
WDFTIMER gOnce = nullptr;

// Both timers share this callback, so the handle tells them apart. The expected times below rely
// on the clock standing at the due time while it runs.
void Tick(WDFTIMER timer) {
  gFired.push_back({timer == gPeriodic ? "periodic" : "once", sim::TimeSinceLoad()});
}

void IoControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
  // Once forwarded, the request belongs to the manual queue and must not be completed here, so its
  // sender sees STATUS_PENDING. A failed forward falls through and is completed like an unknown
  // code.
  if (code == kPark && NT_SUCCESS(WdfRequestForwardToIoQueue(request, gManual))) return;
  WdfRequestComplete(request, STATUS_NOT_IMPLEMENTED);
}

// After the device exists, each creation runs only if those before it succeeded, and the first
// failure is what the host gets back.
NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDFDEVICE device = nullptr;
  NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
  config.EvtIoInternalDeviceControl = &IoControl;
  status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
  if (NT_SUCCESS(status)) status = WdfIoQueueCreate(device, &config, nullptr, &gManual);
  WDF_TIMER_CONFIG timer;
  WDF_TIMER_CONFIG_INIT_PERIODIC(&timer, &Tick, 100);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // With the queue as parent and automatic serialisation on, Tick runs holding that queue's
  // presenting lock.
  attributes.ParentObject = gManual;
  if (NT_SUCCESS(status)) status = WdfTimerCreate(&timer, &attributes, &gPeriodic);
  // Initialising again clears the period of 100 left from the first timer, so this one fires once
  // per start.
  WDF_TIMER_CONFIG_INIT(&timer, &Tick);
  attributes.ParentObject = device;
  if (NT_SUCCESS(status)) status = WdfTimerCreate(&timer, &attributes, &gOnce);
  return status;
}

NTSTATUS Entry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, &DeviceAdd);
  return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

class WdfTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is global and outlives a fixture, so entries of an earlier test would upset the
    // counts.
    gFired.clear();
    ASSERT_EQ(host_.AddDevice(), STATUS_SUCCESS);
  }
  // Declared before host_, so the root exists before the driver loads and outlasts its unloading.
  win32::sim::ScopedSimRoot root_;
  sim::DriverHost host_{&Entry, "root\\SimTimers"};
};

TEST_F(WdfTimerTest, TimersFireInDueOrderOnKernelTime) {
  EXPECT_EQ(WdfTimerGetParentObject(gPeriodic), static_cast<WDFOBJECT>(gManual));
  sim::AdvanceTime(milliseconds(1000));
  EXPECT_TRUE(gFired.empty());  // not started
  EXPECT_FALSE(WdfTimerStart(gPeriodic, WDF_REL_TIMEOUT_IN_MS(50)));
  // Absolute: at kernel time 1.12 s.
  EXPECT_FALSE(WdfTimerStart(gOnce, 11'200'000));
  // From 1.00 s to 1.30 s the periodic timer is due at 1.05, 1.15 and 1.25 s and the other at 1.12
  // s: four firings. The next period, 1.35 s, lies beyond.
  sim::AdvanceTime(milliseconds(300));
  ASSERT_EQ(gFired.size(), 4u);
  EXPECT_EQ(gFired[0].name, "periodic");
  EXPECT_EQ(gFired[0].at, 10'500'000);
  EXPECT_EQ(gFired[1].name, "once");
  EXPECT_EQ(gFired[1].at, 11'200'000);
  EXPECT_EQ(gFired[2].at, 11'500'000);
  EXPECT_EQ(gFired[3].at, 12'500'000);
  EXPECT_EQ(sim::TimeSinceLoad(), 13'000'000);
  // Starting a waiting timer moves it; a stopped one stays quiet.
  EXPECT_TRUE(WdfTimerStart(gPeriodic, WDF_REL_TIMEOUT_IN_MS(10)));
  EXPECT_TRUE(WdfTimerStop(gPeriodic, TRUE));
  // It fired at 1.12 s and has no period, so it is no longer waiting.
  EXPECT_FALSE(WdfTimerStop(gOnce, TRUE));
  sim::AdvanceTime(milliseconds(1000));
  EXPECT_EQ(gFired.size(), 4u);
  // A timer goes with its parent.
  WdfTimerStart(gPeriodic, WDF_REL_TIMEOUT_IN_MS(10));
  // Deleting the device deletes the queue and then its timer, which leaves the framework's timer
  // list while still waiting.
  host_.Remove();
  sim::AdvanceTime(milliseconds(1000));
  EXPECT_EQ(gFired.size(), 4u);
}

TEST_F(WdfTimerTest, TimerCreationNeedsADeviceOrQueueParent) {
  WDF_TIMER_CONFIG config;
  WDF_TIMER_CONFIG_INIT(&config, &Tick);
  WDFTIMER timer = nullptr;
  EXPECT_EQ(WdfTimerCreate(&config, WDF_NO_OBJECT_ATTRIBUTES, &timer), STATUS_INVALID_PARAMETER);
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  // A live object of the wrong kind: a timer is neither a device nor a queue.
  attributes.ParentObject = gPeriodic;
  EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_INVALID_PARAMETER);
}

TEST_F(WdfTimerTest, MemoryCopiesStayInsideTheBuffer) {
  WDFMEMORY memory = nullptr;
  PVOID buffer = nullptr;
  ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 4, &memory, &buffer),
            STATUS_SUCCESS);
  size_t size = 0;
  EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
  EXPECT_EQ(size, 4u);
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(WdfMemoryCopyFromBuffer(memory, 1, bytes, 3), STATUS_SUCCESS);
  // Only 4 - 1 = 3 bytes remain after offset 1.
  EXPECT_EQ(WdfMemoryCopyFromBuffer(memory, 1, bytes, 4), STATUS_BUFFER_TOO_SMALL);
  // Offset plus length would wrap round to 1 and seem to fit, so the offset has to be checked on
  // its own first.
  EXPECT_EQ(WdfMemoryCopyFromBuffer(memory, SIZE_MAX, bytes, 2), STATUS_BUFFER_TOO_SMALL);
  uint8_t out[4] = {};
  EXPECT_EQ(WdfMemoryCopyToBuffer(memory, 0, out, 4), STATUS_SUCCESS);
  // The first byte is still the zero from creation, as the copy began at offset 1.
  EXPECT_THAT(out, ElementsAre(0, 1, 2, 3));
  EXPECT_EQ(WdfMemoryCreate(nullptr, NonPagedPool, 0, 0, &memory, nullptr),
            STATUS_INVALID_PARAMETER);
}

TEST_F(WdfTimerTest, ParkedRequestsAreCancelledAtRemovalAndHeldOnesReported) {
  sim::InternalRequest park;
  park.code = kPark;
  EXPECT_EQ(host_.InternalIoctl(park).status, STATUS_PENDING);
  // One the driver took out of its queue and never completed outlives the device as a fault.
  EXPECT_EQ(host_.InternalIoctl(park).status, STATUS_PENDING);
  WDFREQUEST held = nullptr;
  // The queue gives out its oldest request, so the first one sent is held and the second stays
  // parked.
  ASSERT_EQ(WdfIoQueueRetrieveNextRequest(gManual, &held), STATUS_SUCCESS);
  // Removal completes the parked request as cancelled; the held one is in no queue, so it stays
  // uncompleted.
  host_.Remove();
  EXPECT_THAT(host_.UncompletedRequests(), ElementsAre("code 0x1"));
  EXPECT_THAT(host_.DoubleCompletions(), IsEmpty());
}

TEST(HidReportDescriptor, LayoutsAndBrokenDescriptors) {
  // Starts as a failure, so the success expected below must come from the parser.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  // A joystick collection with a report id and absolute axes: not a mouse.
  const std::vector<uint8_t> joystick = {0x05, 0x01, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x30,
                                         0x09, 0x31, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02, 0xC0};
  const auto layout = sim::ParseReportDescriptor(joystick, &status);
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_FALSE(layout.mouse);
  EXPECT_TRUE(layout.reportIds);
  EXPECT_THAT(layout.absoluteAxes, ElementsAre("X", "Y"));
  EXPECT_EQ(layout.inputReportLength, 3u);
  // Cut inside an item's data, or a collection left open.
  sim::ParseReportDescriptor({0x05, 0x01, 0x26, 0xFF}, &status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  sim::ParseReportDescriptor({0xA1, 0x01}, &status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
  sim::ParseReportDescriptor({0xC0}, &status);
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
}

}  // namespace
