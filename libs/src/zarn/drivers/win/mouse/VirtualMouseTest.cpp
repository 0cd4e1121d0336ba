/*
 * Runs the driver in process on a simulated framework, with a simulated clock for the read timer.
 * The fixture loads, adds and starts the driver before each test, and after it removes the device
 * and checks that each request was completed exactly once. Tests send requests with Ask for plain
 * output buffers and with Packet for transfer packets, then compare status, information and bytes.
 * The VirtualMouseEntry tests build their own hosts, since they must set the system version before
 * the entry runs or make an add fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "VirtualMouse.h"
#include "wdk/HidSim.h"
#include "wdk/WdkSim.h"
#include "win32/SimCore.h"
#include "win32/SystemInfoSim.h"

namespace zarn::vmouse {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = std::vector<uint8_t>;
using wdk::sim::InternalRequest;
using wdk::sim::IoctlResult;

// Gives the bytes the driver should return for a string: low byte first, then a two-byte
// terminator. "Zarn Desktop" becomes 12 * 2 + 2 = 26 bytes.
Bytes Utf16Bytes(std::u16string_view text) {
  Bytes bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// The root is declared before the host, so it is built first and destroyed last; the driver never
// outlives the simulated system it runs on. The host is optional because SetUp creates it and
// TearDown drops it once the checks are done.
class VirtualMouseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.emplace(&DriverEntry, "root\\zarnvms");
    ASSERT_EQ(host_->EntryStatus(), STATUS_SUCCESS);
    ASSERT_EQ(host_->AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(host_->Start(), STATUS_SUCCESS);
  }

  void TearDown() override {
    // Removal comes before the checks because reads may rightly be parked until then. One test has
    // already removed the device itself, so this can be the second call.
    host_->Remove();
    // Reads still parked at removal are completed (cancelled), none twice.
    EXPECT_THAT(host_->UncompletedRequests(), IsEmpty());
    EXPECT_THAT(host_->DoubleCompletions(), IsEmpty());
    host_.reset();
  }

  // A request whose answer goes to an output buffer of `length` bytes.
  IoctlResult Ask(ULONG code, size_t length, ULONG_PTR value = 0) {
    InternalRequest request;
    request.code = code;
    request.outputLength = length;
    // For string requests this is the number the driver takes from the input pointer's place.
    request.value = value;
    return host_->InternalIoctl(request);
  }
  // A transfer packet sent to the device (`sent`) or filled by it, its report buffer `report`;
  // the request's length for the packet is `packetLength`.
  IoctlResult Packet(ULONG code, bool sent, UCHAR reportId, Bytes report,
                     size_t packetLength = sizeof(HID_XFER_PACKET)) {
    InternalRequest request;
    request.code = code;
    (sent ? request.inputLength : request.outputLength) = packetLength;
    request.packet = true;
    request.reportId = reportId;
    request.report = std::move(report);
    return host_->InternalIoctl(request);
  }
  // 32 is exactly the size of the attributes structure; with one byte less the driver refuses the
  // request.
  Bytes Attributes() { return Ask(IOCTL_HID_GET_DEVICE_ATTRIBUTES, 32).output; }

  win32::sim::ScopedSimRoot root_;
  std::optional<wdk::sim::DriverHost> host_;
};

TEST_F(VirtualMouseTest, TheHidClassFindsARelativeThreeButtonMouse) {
  EXPECT_TRUE(host_->IsFilter());
  // The read timer hangs off the read queue, which the device context names.
  const DEVICE_CONTEXT* device = GetDeviceContext(host_->Device());
  ASSERT_NE(device, nullptr);
  const MANUAL_QUEUE_CONTEXT* reads = GetManualQueueContext(device->readQueue);
  ASSERT_NE(reads, nullptr);
  // MouseReadTimerTick relies on this parent link to find the queue it serves.
  EXPECT_EQ(WdfTimerGetParentObject(reads->timer), static_cast<WDFOBJECT>(device->readQueue));
  EXPECT_EQ(GetQueueContext(device->defaultQueue)->deviceContext, device);
  const wdk::sim::HidDevice hid = wdk::sim::StartHidClass(*host_);
  ASSERT_EQ(hid.status, STATUS_SUCCESS);
  // Nine bytes: length 9, type 0x21, version 0x0100 low byte first, country 0, one descriptor, its
  // type 0x22, and its length 0x003E = 62.
  EXPECT_EQ(hid.hidDescriptor, (Bytes{0x09, 0x21, 0x00, 0x01, 0x00, 0x01, 0x22, 0x3E, 0x00}));
  EXPECT_EQ(hid.reportDescriptor,
            Bytes(std::begin(kReportDescriptor), std::end(kReportDescriptor)));
  EXPECT_EQ(hid.hardwareId, "HID\\VID_DEED&PID_FEED");
  EXPECT_TRUE(hid.layout.mouse);
  EXPECT_EQ(hid.layout.buttons, 3);
  EXPECT_THAT(hid.layout.relativeAxes, ElementsAre("X", "Y", "Wheel"));
  EXPECT_THAT(hid.layout.absoluteAxes, IsEmpty());
  // The input report has no id byte, which is why its length is 4 and not 5. The control requests
  // still ask for id 1 in their packets.
  EXPECT_FALSE(hid.layout.reportIds);
  EXPECT_EQ(hid.layout.inputReportLength, 4u);
  // The identity, byte by byte: size 32, DEED, FEED, version 1, the rest zero.
  Bytes attributes(32, 0);
  // The size takes bytes 0 to 3, then vendor, product and version take two bytes each, low byte
  // first: 0xDEED is stored as ED DE.
  attributes[0] = 32;
  attributes[4] = 0xED, attributes[5] = 0xDE, attributes[6] = 0xED, attributes[7] = 0xFE;
  attributes[8] = 1;
  EXPECT_EQ(Attributes(), attributes);
}

TEST_F(VirtualMouseTest, StringsComeWithTheirTerminatorsAndNeedRoomForThem) {
  struct Case {
    ULONG code;
    ULONG_PTR value;
    size_t capacity;
    NTSTATUS status;
    std::u16string text;  // expected when the status is success
  };
  // The capacities sit on the edges. The product string has 33 characters, so it needs 34 * 2 = 68
  // bytes and fails with 67; the serial number needs 18 * 2 = 36. The HID descriptor, report
  // descriptor and attributes take 9, 62 and 32 bytes, and each is tried with one byte less.
  const Case cases[] = {
      {IOCTL_HID_GET_STRING, 14, 256, STATUS_SUCCESS, u"Zarn Desktop"},
      {IOCTL_HID_GET_STRING, 15, 68, STATUS_SUCCESS, u"Zarn Desktop Virtual Mouse Driver"},
      {IOCTL_HID_GET_STRING, 16, 36, STATUS_SUCCESS, u"ZARNVIRTUALMOUSE1"},
      // The language in the upper half is not looked at.
      {IOCTL_HID_GET_STRING, 0x0409000F, 256, STATUS_SUCCESS, u"Zarn Desktop Virtual Mouse Driver"},
      {IOCTL_HID_GET_STRING, 15, 67, STATUS_INVALID_BUFFER_SIZE, u""},
      {IOCTL_HID_GET_STRING, 17, 256, STATUS_INVALID_PARAMETER, u""},
      {IOCTL_HID_GET_STRING, 15, 0, STATUS_BUFFER_TOO_SMALL, u""},
      {IOCTL_HID_GET_INDEXED_STRING, 5, 68, STATUS_SUCCESS, u"Zarn Desktop Virtual Mouse Driver"},
      {IOCTL_HID_GET_INDEXED_STRING, 4, 256, STATUS_INVALID_PARAMETER, u""},
      {IOCTL_HID_GET_DEVICE_DESCRIPTOR, 0, 8, STATUS_INVALID_BUFFER_SIZE, u""},
      {IOCTL_HID_GET_REPORT_DESCRIPTOR, 0, 61, STATUS_INVALID_BUFFER_SIZE, u""},
      {IOCTL_HID_GET_DEVICE_ATTRIBUTES, 0, 31, STATUS_INVALID_BUFFER_SIZE, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::hex << c.code << " " << c.value << std::dec << " " << c.capacity);
    const IoctlResult result = Ask(c.code, c.capacity, c.value);
    EXPECT_EQ(result.status, c.status);
    // A refused request has no text to compare.
    if (c.status != STATUS_SUCCESS) continue;
    const Bytes expected = Utf16Bytes(c.text);
    EXPECT_EQ(result.information, expected.size());
    EXPECT_EQ(result.output, expected);
  }
}

TEST_F(VirtualMouseTest, ControlCodesAnswerWithTheirStatusAndSize) {
  struct Case {
    const char* what;
    ULONG code;
    bool sent;
    UCHAR reportId;
    size_t reportLength;
    size_t packetLength;
    NTSTATUS status;
    ULONG_PTR information;
  };
  // A transfer packet is 16 bytes here: an 8-byte pointer, a 4-byte length, the id and padding. A
  // packet length of 15 therefore counts as no packet at all, whatever the report looks like.
  const Case cases[] = {
      {"write", IOCTL_HID_WRITE_REPORT, true, 1, 8, 16, STATUS_SUCCESS, 8},
      {"write, short", IOCTL_HID_WRITE_REPORT, true, 1, 7, 16, STATUS_INVALID_BUFFER_SIZE, 0},
      // The report id is looked at before the length.
      {"write, id 2", IOCTL_HID_WRITE_REPORT, true, 2, 1, 16, STATUS_INVALID_PARAMETER, 0},
      {"write, no packet", IOCTL_HID_WRITE_REPORT, true, 1, 8, 15, STATUS_BUFFER_TOO_SMALL, 0},
      {"set feature", IOCTL_HID_SET_FEATURE, true, 1, 10, 16, STATUS_SUCCESS, 10},
      {"set feature, short", IOCTL_HID_SET_FEATURE, true, 1, 9, 16, STATUS_INVALID_BUFFER_SIZE, 0},
      {"set feature, id 2", IOCTL_HID_SET_FEATURE, true, 2, 2, 16, STATUS_INVALID_PARAMETER, 0},
      {"set feature, no packet", IOCTL_HID_SET_FEATURE, true, 1, 10, 8, STATUS_BUFFER_TOO_SMALL, 0},
      {"get feature", IOCTL_HID_GET_FEATURE, false, 1, 7, 16, STATUS_SUCCESS, 7},
      {"get feature, short", IOCTL_HID_GET_FEATURE, false, 1, 6, 16, STATUS_INVALID_BUFFER_SIZE, 0},
      {"get feature, id 0", IOCTL_HID_GET_FEATURE, false, 0, 1, 16, STATUS_INVALID_PARAMETER, 0},
      // A packet the device fills needs an output length, not an input length.
      {"get feature, sent", IOCTL_HID_GET_FEATURE, true, 1, 7, 16, STATUS_BUFFER_TOO_SMALL, 0},
      {"set output", IOCTL_HID_SET_OUTPUT_REPORT, true, 1, 8, 16, STATUS_SUCCESS, 8},
      {"set output, short", IOCTL_HID_SET_OUTPUT_REPORT, true, 1, 7, 16, STATUS_INVALID_BUFFER_SIZE,
       0},
      {"get input", IOCTL_HID_GET_INPUT_REPORT, false, 1, 2, 16, STATUS_SUCCESS, 2},
      {"get input, short", IOCTL_HID_GET_INPUT_REPORT, false, 1, 1, 16, STATUS_INVALID_BUFFER_SIZE,
       0},
      {"get input, no packet", IOCTL_HID_GET_INPUT_REPORT, false, 1, 2, 0, STATUS_BUFFER_TOO_SMALL,
       0},
      {"get input, no report buffer", IOCTL_HID_GET_INPUT_REPORT, false, 1, 0, 16,
       STATUS_INVALID_BUFFER_SIZE, 0},
      {"activate", IOCTL_HID_ACTIVATE_DEVICE, true, 1, 8, 16, STATUS_NOT_IMPLEMENTED, 0},
      {"deactivate", IOCTL_HID_DEACTIVATE_DEVICE, true, 1, 8, 16, STATUS_NOT_IMPLEMENTED, 0},
      {"idle", IOCTL_HID_SEND_IDLE_NOTIFICATION_REQUEST, true, 1, 8, 16, STATUS_NOT_IMPLEMENTED, 0},
      {"get output", IOCTL_HID_GET_OUTPUT_REPORT, false, 1, 8, 16, STATUS_NOT_IMPLEMENTED, 0},
      {"unknown", 0x12345, false, 1, 8, 16, STATUS_NOT_IMPLEMENTED, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The reports are all zeros, so byte 1 of a set-feature report is control code 0, the one the
    // driver accepts.
    const IoctlResult result =
        Packet(c.code, c.sent, c.reportId, Bytes(c.reportLength, 0), c.packetLength);
    EXPECT_EQ(result.status, c.status);
    // Information must be 0 on each failure, and on success it is the fixed size of the request,
    // not the length of the buffer.
    EXPECT_EQ(result.information, c.information);
  }
}

TEST_F(VirtualMouseTest, FeatureReportsSetAndShowTheIdentity) {
  // Control code 1 is not known: nothing changes.
  EXPECT_EQ(
      Packet(IOCTL_HID_SET_FEATURE, true, 1, {1, 1, 0x34, 0x12, 0x78, 0x56, 2, 0, 0, 0}).status,
      STATUS_NOT_IMPLEMENTED);
  // Read after the refused request, so it shows that the identity is still the built-in one; 0xED
  // is the low byte of the vendor id.
  const Bytes before = Attributes();
  EXPECT_EQ(before[4], 0xED);
  // Control code 0 sets vendor, product and version, which the attributes then give.
  EXPECT_EQ(
      Packet(IOCTL_HID_SET_FEATURE, true, 1, {1, 0, 0x34, 0x12, 0x78, 0x56, 2, 0, 0, 0}).status,
      STATUS_SUCCESS);
  // Only bytes 4 to 8 differ from before; the version's high byte was zero already and the size
  // must not change.
  Bytes after = before;
  after[4] = 0x34, after[5] = 0x12, after[6] = 0x78, after[7] = 0x56, after[8] = 2;
  EXPECT_EQ(Attributes(), after);
  // Get feature fills bytes 1-6 and leaves byte 0 as given.
  const IoctlResult feature = Packet(IOCTL_HID_GET_FEATURE, false, 1, Bytes(8, 0xAA));
  // The buffer is one byte longer than the 7 the driver needs. The last 0xAA shows that it does
  // not write past the version.
  EXPECT_EQ(feature.output, (Bytes{0xAA, 0x34, 0x12, 0x78, 0x56, 2, 0, 0xAA}));

  EXPECT_EQ(Packet(IOCTL_HID_SET_OUTPUT_REPORT, true, 1, {1, 0x42, 0, 0, 0, 0, 0, 0}).status,
            STATUS_SUCCESS);
  // The byte kept from the output report comes back behind the id 1. The third byte was not asked
  // for and keeps its 0xAA.
  const IoctlResult input = Packet(IOCTL_HID_GET_INPUT_REPORT, false, 1, {0, 0, 0xAA});
  EXPECT_EQ(input.output, (Bytes{1, 0x42, 0xAA}));
}

TEST_F(VirtualMouseTest, TheTimerCompletesOneParkedReadPerPeriodWithANeutralReport) {
  using std::chrono::milliseconds;
  // No read waiting: periods pass without effect.
  wdk::sim::AdvanceTime(milliseconds(20'000));
  // The ticks at 1, 6, 11 and 16 seconds found nothing to complete, and none of them is saved up
  // for reads that come later.
  EXPECT_THAT(host_->Reads(), IsEmpty());

  // A write report's byte is not input: the reads carry the neutral report all the same.
  EXPECT_EQ(Packet(IOCTL_HID_WRITE_REPORT, true, 1, {1, 0x55, 0, 0, 0, 0, 0, 0}).status,
            STATUS_SUCCESS);
  EXPECT_EQ(GetDeviceContext(host_->Device())->dataByte, 0x55);
  // These reads are parked at 20 seconds. They are served in the order they were sent, one for
  // each tick.
  for (int i = 0; i < 3; ++i) host_->ReadReport(4);
  host_->ReadReport(2);  // too small for the report
  // Reads the list anew on each call, so it can be used again after every step of the clock.
  auto statuses = [&] {
    std::vector<NTSTATUS> out;
    for (const auto& r : host_->Reads()) out.push_back(r.status);
    return out;
  };
  EXPECT_THAT(statuses(),
              ElementsAre(STATUS_PENDING, STATUS_PENDING, STATUS_PENDING, STATUS_PENDING));
  // The next period of a timer that ran on its own for 20 s is 5 s after the last one.
  wdk::sim::AdvanceTime(milliseconds(999));
  // The timer is next due at 21 seconds, so at 20.999 the first read still waits; one millisecond
  // later it completes.
  EXPECT_EQ(statuses()[0], STATUS_PENDING);
  wdk::sim::AdvanceTime(milliseconds(1));
  EXPECT_EQ(host_->Reads()[0].status, STATUS_SUCCESS);
  EXPECT_EQ(host_->Reads()[0].output, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(statuses()[1], STATUS_PENDING);
  // The second read is due at 26 seconds. Stopping one millisecond short shows that a tick serves
  // one read and does not empty the queue.
  wdk::sim::AdvanceTime(milliseconds(4999));
  EXPECT_EQ(statuses()[1], STATUS_PENDING);
  wdk::sim::AdvanceTime(milliseconds(1));
  EXPECT_THAT(statuses(),
              ElementsAre(STATUS_SUCCESS, STATUS_SUCCESS, STATUS_PENDING, STATUS_PENDING));
  // This covers the ticks at 31 and 36 seconds. The first completes the third read; the second
  // takes the two-byte read and completes it with an error, so a read that is too small does not
  // stay parked.
  wdk::sim::AdvanceTime(milliseconds(10'000));
  EXPECT_THAT(statuses(), ElementsAre(STATUS_SUCCESS, STATUS_SUCCESS, STATUS_SUCCESS,
                                      STATUS_INVALID_BUFFER_SIZE));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host_->Reads()[i].output, (Bytes{0, 0, 0, 0}));
}

TEST_F(VirtualMouseTest, ReadsParkedAtRemovalAreCancelled) {
  host_->ReadReport(4);
  host_->ReadReport(4);
  // 0xb000b is the code of the read request. Both are listed because the clock has not moved and
  // no tick has come.
  EXPECT_THAT(host_->UncompletedRequests(), ElementsAre("code 0xb000b", "code 0xb000b"));
  // Removing the device takes the read queue with it, and the queue cancels what it still holds.
  // The driver has no code of its own for this.
  host_->Remove();
  for (const auto& read : host_->Reads()) EXPECT_EQ(read.status, win32::STATUS_CANCELLED);
}

TEST(VirtualMouseEntry, OptsInToNoExecutePoolFromWindows8) {
  struct Case {
    win32::WORD major, minor;
    POOL_TYPE pool;
  };
  // The cases lie on both sides of the limit: 6.1 stays with executable pool, 6.2 is the first to
  // opt in, and 10.0 opts in by its major version although its minor version is below 2.
  for (const Case& c :
       {Case{6, 1, NonPagedPool}, Case{6, 2, NonPagedPoolNx}, Case{10, 0, NonPagedPoolNx}}) {
    SCOPED_TRACE(::testing::Message() << c.major << "." << c.minor);
    win32::sim::ScopedSimRoot root;
    win32::sim::OsVersion version;
    version.major = c.major;
    version.minor = c.minor;
    // The version must be in place before the host is built, because the driver's entry reads it
    // while the host is being constructed.
    win32::sim::SetOsVersion(version);
    wdk::sim::DriverHost host(&DriverEntry, "root\\zarnvms");
    EXPECT_EQ(host.EntryStatus(), STATUS_SUCCESS);
    EXPECT_EQ(ExDefaultNonPagedPoolType(), c.pool);
    // The opt-in changes the default protection of memory mappings together with the pool type;
    // without it the protection stays 0.
    EXPECT_EQ(ExDefaultMdlProtection(), c.pool == NonPagedPoolNx ? MdlMappingNoExecute : 0u);
  }
}

TEST(VirtualMouseEntry, AFailedQueueOrTimerEndsTheDeviceAdd) {
  // One call for each stage of the device add. The queue case stops at the default queue, the
  // first of the two to be created; the timer case fails when the device and both queues already
  // exist.
  for (const char* api : {"WdfDeviceCreate", "WdfIoQueueCreate", "WdfTimerCreate"}) {
    SCOPED_TRACE(api);
    win32::sim::ScopedSimRoot root;
    wdk::sim::DriverHost host(&DriverEntry, "root\\zarnvms");
    // Set after the host is built, so that the entry has already succeeded and the failure strikes
    // during the add.
    wdk::sim::FailNext(api, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(host.AddDevice(), STATUS_INSUFFICIENT_RESOURCES);
    // A failed add must leave no device behind, however far it got.
    EXPECT_EQ(host.Device(), nullptr);
  }
}

}  // namespace
}  // namespace zarn::vmouse
