/*
 * Runs the driver in a simulated host and checks what shows from outside: its debug log, device
 * name, security, capability answer, replies to control codes and recovery from failed creation.
 * The tests get `host_` from the fixture with a device already added; those about creation remove
 * that device first and add it again.
 */
#include "driver/usb/Driver.h"

#include "driver/usb/testing/DriverFixture.h"

namespace zarn::usbdriver::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using DriverTest = DriverFixture;

TEST_F(DriverTest, LogsAtItsFixedLevelAndCreatesTheSecuredController) {
  const std::string log = host_->DebugLog();
  // The prefix holds the threshold as eight hex digits, so 32 reads 0x00000020, and the message
  // itself prints the same value as 20.
  EXPECT_THAT(log, HasSubstr("ZarnUsbUde[0x00000020][Inf]:DriverEntry Log Level: 20\n"));
  EXPECT_THAT(log, HasSubstr("ZarnUsbUde[0x00000020][Inf]:Release Driver: For Deployment\n"));
  EXPECT_THAT(log, Not(HasSubstr("[Dbg]")));
  EXPECT_THAT(log, Not(HasSubstr("[Ver]")));
  EXPECT_EQ(host_->DeviceName(), u"\\Device\\ZarnUsbUde");
  EXPECT_EQ(host_->DeviceSddl(), u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  EXPECT_THAT(host_->DeviceInterfaces(),
              ::testing::ElementsAre("{86580165-FB34-43E4-8A65-4845CC29A8EF}\\"
                                     "GUID_DEVINTERFACE_USB_HOST_CONTROLLER"));
}

// Dbg is 48 against a threshold of 32, so the first dump must add nothing. The second splits 34
// bytes into 32 and 2; its numbers count lines, not bytes, and the wider gap follows bytes 7, 15,
// 23 and 31.
TEST_F(DriverTest, HexDumpsPrintLinesOfThirtyTwoBytesOnlyAtLevelsThatPrint) {
  std::vector<uint8_t> bytes(34);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  const size_t before = host_->DebugLog().size();
  LogHexDump(kLevelDbg, bytes.data(), bytes.size());
  EXPECT_EQ(host_->DebugLog().size(), before);
  LogHexDump(kLevelErr, bytes.data(), bytes.size());
  EXPECT_EQ(host_->DebugLog().substr(before),
            "0000: 00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  10 11 12 13 14 15 16 17  "
            "18 19 1a 1b 1c 1d 1e 1f  \n0001: 20 21 \n");
}

TEST_F(DriverTest, TakenNameGivesTheNextInstances) {
  // The fixture's own device has to go first. With the plain name and suffix 1 both reserved, the
  // next one to try is 2.
  host_->Remove();
  wdk::sim::ReserveDeviceName(u"\\Device\\ZarnUsbUde");
  wdk::sim::ReserveDeviceName(u"\\Device\\ZarnUsbUde1");
  ASSERT_EQ(host_->AddDevice(), STATUS_SUCCESS);
  EXPECT_EQ(host_->DeviceName(), u"\\Device\\ZarnUsbUde2");
}

// The interface's GUID is one the driver itself uses, yet it is not a capability and must be
// refused.
TEST_F(DriverTest, AnswersOnlyItsCapability) {
  struct Case {
    GUID guid;
    NTSTATUS status;
  };
  const Case cases[] = {
      {kSupportedCapability, STATUS_SUCCESS},
      {kControllerInterface, STATUS_UNSUCCESSFUL},
      {GUID{}, STATUS_UNSUCCESSFUL},
  };
  for (const Case& c : cases) {
    const auto answer = host_->QueryUsbCapability(c.guid);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.resultLength, 0u);
  }
}

TEST_F(DriverTest, AdmitsOnlyLocalSystemAndAdministrators) {
  struct Case {
    const char* name;
    win32::sim::Identity identity;
    bool admitted;
  };
  win32::sim::Identity user;
  user.sid = "S-1-5-21-1000-2000-3000-1001";
  user.user = "alice";
  // The three user identities share one SID and name, so only elevation and the filtered flag can
  // change the result.
  win32::sim::Identity admin = user;
  admin.elevated = true;
  win32::sim::Identity filtered = admin;
  filtered.elevated = false;
  filtered.uacFiltered = true;
  const Case cases[] = {{"system", win32::sim::LocalSystem(), true},
                        {"elevated administrator", admin, true},
                        {"filtered administrator", filtered, false},
                        {"ordinary user", user, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    win32::sim::SetIdentity(c.identity);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    WDFFILEOBJECT file = host_->OpenFile(nullptr, &status);
    EXPECT_EQ(status, c.admitted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED);
    EXPECT_EQ(file != nullptr, c.admitted);
    if (file) host_->CloseFile(file);
  }
  win32::sim::SetIdentity(win32::sim::LocalSystem());
}

TEST_F(DriverTest, RefusesCodesThatAreNotTheChannels) {
  WDFFILEOBJECT file = Open();
  // The handle is connected first, so that a refusal comes from the code and not from a missing
  // connection.
  ASSERT_EQ(Connect(file).status, STATUS_SUCCESS);
  const std::vector<uint8_t> input{1, 2, 3};
  for (ULONG code : {0x220424u, 0x406408u, 0u}) {
    const auto result = host_->Ioctl(file, code, input, 64);
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << code;
    EXPECT_EQ(result.information, 0u);
  }
  EXPECT_THAT(host_->DebugLog(), HasSubstr("[Err]:No control queue\n"));
  // The reserved code has no operation: it is refused at once, never left pending.
  const auto reserved = host_->Ioctl(file, IOCTL_USBEMU_RESERVED, input, 0);
  EXPECT_EQ(reserved.status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(DriverTest, FailedStepDeletesTheDeviceWithNothingLeft) {
  host_->Remove();
  for (const char* step : {"WdfDeviceCreateDeviceInterface", "UdecxWdfDeviceAddUsbDeviceEmulation",
                           "WdfIoQueueCreate", "WdfSpinLockCreate", "ExAllocatePool2"}) {
    SCOPED_TRACE(step);
    // Each step is made to fail for one creation attempt; the fault is cleared afterwards so that
    // it cannot reach the next step.
    wdk::sim::FailNext(step, static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_FALSE(NT_SUCCESS(host_->AddDevice()));
    EXPECT_EQ(host_->Device(), nullptr);
    wdk::sim::ClearFaults();
  }
  EXPECT_THAT(host_->DebugLog(),
              HasSubstr("[Err]:CreateZarnWdfHostDevice WdfDeviceCreateDeviceInterface Failed"));
  ASSERT_EQ(host_->AddDevice(), STATUS_SUCCESS);
  // The plain name shows that no failed attempt kept it: had one done so, this device would carry
  // a number, as in TakenNameGivesTheNextInstances.
  EXPECT_EQ(host_->DeviceName(), u"\\Device\\ZarnUsbUde");
}

}  // namespace
}  // namespace zarn::usbdriver::testing
