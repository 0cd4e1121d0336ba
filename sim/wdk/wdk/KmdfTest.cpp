#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "wdk/Hid.h"
#include "wdk/WdkSim.h"
#include "win32/Handles.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"

// A kernel-mode driver without the user-mode stub: its entry is called directly. Its one queue
// does with each request what the code says.
namespace {

using namespace wdk;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr ULONG kEcho = 1;          // output = input, reversed
constexpr ULONG kLeavePending = 2;  // not completed
constexpr ULONG kCompleteTwice = 3;
constexpr ULONG kNestLocks = 4;      // A then B
constexpr ULONG kNestLocksBack = 5;  // B then A
constexpr ULONG kNeedEight = 6;      // input of at least 8 bytes
constexpr ULONG kKeep = 7;           // completed, its handle kept
constexpr ULONG kCompleteKept = 8;   // completes the kept handle again, then itself

WDFSPINLOCK gLockA = nullptr;
WDFSPINLOCK gLockB = nullptr;
WDFREQUEST gKept = nullptr;
std::vector<std::string> gCleanups;
const WCHAR* gSddl = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

void IoControl(WDFQUEUE, WDFREQUEST request, size_t, size_t, ULONG code) {
  switch (code) {
    case kEcho: {
      PVOID in = nullptr, out = nullptr;
      size_t inLength = 0, outLength = 0;
      if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(request, 1, &in, &inLength)) ||
          !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(request, inLength, &out, &outLength))) {
        WdfRequestComplete(request, STATUS_BUFFER_TOO_SMALL);
        return;
      }
      // Buffered I/O: one buffer for both, so the input is copied before it is overwritten.
      std::vector<uint8_t> copy(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inLength);
      for (size_t i = 0; i < inLength; ++i) static_cast<uint8_t*>(out)[i] = copy[inLength - 1 - i];
      WdfRequestCompleteWithInformation(request, in == out ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL,
                                        inLength);
      return;
    }
    case kLeavePending:
      return;
    case kCompleteTwice:
      WdfRequestComplete(request, STATUS_SUCCESS);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kNestLocks:
    case kNestLocksBack: {
      WDFSPINLOCK outer = code == kNestLocks ? gLockA : gLockB;
      WDFSPINLOCK inner = code == kNestLocks ? gLockB : gLockA;
      WdfSpinLockAcquire(outer);
      WdfSpinLockAcquire(inner);
      WdfSpinLockRelease(inner);
      WdfSpinLockRelease(outer);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    }
    case kNeedEight: {
      PVOID in = nullptr;
      WdfRequestComplete(request, WdfRequestRetrieveInputBuffer(request, 8, &in, nullptr));
      return;
    }
    case kKeep:
    case IOCTL_HID_READ_REPORT:
      gKept = request;
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kCompleteKept:
      WdfRequestComplete(gKept, STATUS_UNSUCCESSFUL);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    default:
      WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
  }
}

// A handle's create request is completed and its handle kept, as kKeep does.
void FileCreate(WDFDEVICE, WDFREQUEST request, WDFFILEOBJECT) {
  gKept = request;
  WdfRequestComplete(request, STATUS_SUCCESS);
}

void FileCleanup(WDFFILEOBJECT file) {
  gCleanups.push_back(WdfFileObjectGetDevice(file) ? "cleanup" : "cleanup without device");
}

NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_FILEOBJECT_CONFIG file;
  WDF_FILEOBJECT_CONFIG_INIT(&file, &FileCreate, nullptr, &FileCleanup);
  WdfDeviceInitSetFileObjectConfig(init, &file, WDF_NO_OBJECT_ATTRIBUTES);
  WCHAR nameBuffer[] = u"\\Device\\SimKmdf";
  UNICODE_STRING name{sizeof(nameBuffer) - 2, sizeof(nameBuffer), nameBuffer};
  NTSTATUS status = WdfDeviceInitAssignName(init, &name);
  std::u16string sddlText(gSddl);
  UNICODE_STRING sddl{static_cast<USHORT>(sddlText.size() * 2),
                      static_cast<USHORT>(sddlText.size() * 2), sddlText.data()};
  if (NT_SUCCESS(status)) status = WdfDeviceInitAssignSDDLString(init, &sddl);
  WDFDEVICE device = nullptr;
  if (NT_SUCCESS(status)) status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG queue;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
  queue.EvtIoDeviceControl = &IoControl;
  queue.EvtIoInternalDeviceControl = &IoControl;
  status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  if (NT_SUCCESS(status)) status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &gLockA);
  if (NT_SUCCESS(status)) status = WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &gLockB);
  return status;
}

NTSTATUS Entry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, &DeviceAdd);
  return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

class KmdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gCleanups.clear();
    gSddl = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";
    win32::sim::SetIdentity(win32::sim::LocalSystem());
  }
  win32::sim::ScopedSimRoot root_;
};

TEST_F(KmdfTest, BufferedRequestsShareOneBufferAndAreChecked) {
  sim::DriverHost host(&Entry, "root\\SimKmdf");
  ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
  WDFFILEOBJECT file = host.OpenFile();
  ASSERT_NE(file, nullptr);
  const auto echo = host.Ioctl(file, kEcho, {1, 2, 3}, 8);
  EXPECT_EQ(echo.status, STATUS_SUCCESS);
  EXPECT_EQ(echo.output, (std::vector<uint8_t>{3, 2, 1}));
  EXPECT_EQ(host.Ioctl(file, kEcho, {1, 2, 3}, 2).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(host.Ioctl(file, kNeedEight, {1, 2, 3}, 0).status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(host.Ioctl(file, kNeedEight, std::vector<uint8_t>(8), 0).status, STATUS_SUCCESS);

  EXPECT_EQ(host.Ioctl(file, kLeavePending, {}, 0).status, STATUS_PENDING);
  EXPECT_EQ(host.Ioctl(file, kCompleteTwice, {}, 0).status, STATUS_SUCCESS);
  EXPECT_THAT(host.UncompletedRequests(), ElementsAre("code 0x2"));
  EXPECT_THAT(host.DoubleCompletions(), ElementsAre("code 0x3 completed twice"));
  host.CloseFile(file);
  EXPECT_THAT(gCleanups, ElementsAre("cleanup"));
  EXPECT_EQ(host.Ioctl(file, kEcho, {1}, 1).status, STATUS_INVALID_HANDLE);
}

// A completed request is freed once its sender has its result; a driver that completes it again
// later is reported, and the request that may have its memory by then is left alone.
TEST_F(KmdfTest, ALaterCompletionOfAFinishedRequestNamesNoOther) {
  sim::DriverHost host(&Entry, "root\\SimKmdf");
  ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
  WDFFILEOBJECT file = host.OpenFile();
  ASSERT_EQ(host.Ioctl(file, kKeep, {}, 0).status, STATUS_SUCCESS);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(host.Ioctl(file, kCompleteKept, {}, 0).status, STATUS_SUCCESS) << i;
  EXPECT_THAT(host.DoubleCompletions(),
              AllOf(SizeIs(200), Each(Eq("completion of a request that is not one"))));
  EXPECT_THAT(host.UncompletedRequests(), IsEmpty());
  host.CloseFile(file);
}

// The create request and internal requests go once completed, as I/O controls do: a later
// completion through a kept handle is one of a request that is no more.
TEST_F(KmdfTest, CreateAndInternalRequestsAreFreedOnceCompleted) {
  sim::DriverHost host(&Entry, "root\\SimKmdf");
  ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
  WDFFILEOBJECT file = host.OpenFile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(host.Ioctl(file, kCompleteKept, {}, 0).status, STATUS_SUCCESS);
  sim::InternalRequest keep;
  keep.code = kKeep;
  ASSERT_EQ(host.InternalIoctl(keep).status, STATUS_SUCCESS);
  ASSERT_EQ(host.Ioctl(file, kCompleteKept, {}, 0).status, STATUS_SUCCESS);
  EXPECT_THAT(host.DoubleCompletions(),
              AllOf(SizeIs(2), Each(Eq("completion of a request that is not one"))));
  EXPECT_THAT(host.UncompletedRequests(), IsEmpty());
  host.CloseFile(file);
}

// The HID class's reads go too once completed, at the class's next call: a later completion
// through a kept handle is one of a request that is no more, and the results stay.
TEST_F(KmdfTest, CompletedReadsAreFreedAtTheClasssNextCall) {
  sim::DriverHost host(&Entry, "root\\SimKmdf");
  ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
  WDFFILEOBJECT file = host.OpenFile();
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(host.ReadReport(4), static_cast<size_t>(i));
  // The first two reads went with the calls after them; the last goes as the class looks.
  EXPECT_THAT(host.Reads(), Each(::testing::Field(&sim::IoctlResult::status, STATUS_SUCCESS)));
  ASSERT_EQ(host.Ioctl(file, kCompleteKept, {}, 0).status, STATUS_SUCCESS);
  EXPECT_THAT(host.DoubleCompletions(), ElementsAre("completion of a request that is not one"));
  EXPECT_THAT(host.Reads(), SizeIs(3));
  // A class that takes each result keeps none: taken once, a read is forgotten, and numbers go on.
  EXPECT_EQ(host.TakeRead(1).status, STATUS_SUCCESS);
  EXPECT_EQ(host.TakeRead(1).status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(host.TakeRead(7).status, STATUS_INVALID_PARAMETER);
  EXPECT_THAT(host.Reads(), SizeIs(2));
  EXPECT_EQ(host.ReadReport(4), 3u);
  EXPECT_THAT(host.UncompletedRequests(), IsEmpty());
  host.CloseFile(file);
}

// A thread that took a lock before finds it again without a look-up, but never once it is gone.
TEST_F(KmdfTest, ADeletedLockIsNoLockEvenToAThreadThatTookIt) {
  sim::DriverHost host(&Entry, "root\\SimKmdf");
  ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
  WDFSPINLOCK lock = nullptr;
  ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
  for (int i = 0; i < 2; ++i) {
    WdfSpinLockAcquire(lock);
    WdfSpinLockRelease(lock);
  }
  EXPECT_THAT(host.LockOrderViolations(), IsEmpty());
  WdfObjectDelete(lock);
  WdfSpinLockAcquire(lock);
  EXPECT_THAT(host.LockOrderViolations(), ElementsAre("acquire of a lock that is not one"));
}

TEST_F(KmdfTest, LocksNestedBothWaysAreReported) {
  sim::DriverHost host(&Entry, "root\\SimKmdf");
  ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
  WDFFILEOBJECT file = host.OpenFile();
  EXPECT_EQ(host.Ioctl(file, kNestLocks, {}, 0).status, STATUS_SUCCESS);
  EXPECT_THAT(host.LockOrderViolations(), IsEmpty());
  EXPECT_EQ(host.Ioctl(file, kNestLocksBack, {}, 0).status, STATUS_SUCCESS);
  EXPECT_THAT(host.LockOrderViolations(), ElementsAre("two locks nested in both orders"));
  host.CloseFile(file);
}

TEST_F(KmdfTest, SddlDecidesWhoOpensAndNamesAreMachineWide) {
  win32::sim::Identity user;
  user.sid = "S-1-5-21-1000-2000-3000-1001";
  user.user = "alice";
  {
    sim::DriverHost host(&Entry, "root\\SimKmdf");
    ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
    EXPECT_EQ(host.DeviceName(), u"\\Device\\SimKmdf");
    win32::sim::SetIdentity(user);
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(host.OpenFile(nullptr, &status), nullptr);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    // The name is taken while the device lives, and free again once it is gone.
    host.Remove();
  }
  gSddl = u"D:P(A;;GA;;;WD)";
  {
    sim::DriverHost host(&Entry, "root\\SimKmdf");
    wdk::sim::ReserveDeviceName(u"\\Device\\Other");
    ASSERT_EQ(host.AddDevice(), STATUS_SUCCESS);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    WDFFILEOBJECT file = host.OpenFile(nullptr, &status);
    EXPECT_EQ(status, STATUS_SUCCESS);
    host.CloseFile(file);
  }
  wdk::sim::ReserveDeviceName(u"\\Device\\SimKmdf");
  sim::DriverHost host(&Entry, "root\\SimKmdf");
  EXPECT_EQ(host.AddDevice(), STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(KmdfTest, PoolEventsAndDebugOutput) {
  sim::DriverHost host(&Entry, "root\\SimKmdf");  // starts the checks afresh
  constexpr ULONG kTag = 'k' | ('T' << 8) | ('s' << 16) | ('t' << 24);
  void* kept = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag);
  void* wrong = ExAllocatePool2(POOL_FLAG_NON_PAGED, 4, kTag);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(static_cast<uint8_t*>(kept)[15], 0);
  ExFreePoolWithTag(wrong, 'x' | ('x' << 8) | ('x' << 16) | ('x' << 24));
  EXPECT_THAT(sim::PoolLeaks(kTag),
              ElementsAre("block of tag kTst freed as xxxx", "16 bytes not freed"));
  // The journal names the tag as text, unprintable bytes as '?'.
  ExFreePoolWithTag(nullptr, 'a' | (0x7F << 8) | ('b' << 16) | (0x01 << 24));
  EXPECT_EQ(win32::sim::Calls("ExAllocatePool2").back().subject, "kTst");
  EXPECT_EQ(win32::sim::Calls("ExFreePoolWithTag").back().subject, "a?b?");
  ExFreePoolWithTag(kept, kTag);
  EXPECT_THAT(sim::PoolLeaks(kTag), ElementsAre("block of tag kTst freed as xxxx",
                                                "free of a block not allocated, tag a?b?"));
  sim::FailNext("ExAllocatePool2", 1);
  EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, kTag), nullptr);
  // A freed block serves the next allocation of its size, as a lookaside list does: zeroed
  // again, and on the books as before.
  auto* used = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, kTag));
  ASSERT_NE(used, nullptr);
  std::memset(used, 0xAB, 24);
  ExFreePoolWithTag(used, kTag);
  auto* reused = static_cast<uint8_t*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, kTag));
  ASSERT_EQ(reused, used);
  EXPECT_EQ(std::vector<uint8_t>(reused, reused + 24), std::vector<uint8_t>(24, 0));
  EXPECT_THAT(sim::PoolLeaks(kTag), Contains("24 bytes not freed"));
  ExFreePoolWithTag(reused, kTag);
  ExFreePoolWithTag(reused, kTag);
  EXPECT_THAT(sim::PoolLeaks(kTag), ElementsAre("block of tag kTst freed as xxxx",
                                                "free of a block not allocated, tag a?b?",
                                                "free of a block not allocated, tag kTst"));

  HANDLE peer = win32::CreateEventW(nullptr, TRUE, FALSE, u"Global\\SimKernelEvent");
  WCHAR nameBuffer[] = u"\\BaseNamedObjects\\SimKernelEvent";
  UNICODE_STRING name{sizeof(nameBuffer) - 2, sizeof(nameBuffer), nameBuffer};
  HANDLE handle = nullptr;
  PKEVENT event = IoCreateSynchronizationEvent(&name, &handle);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(KeSetEvent(event, IO_NO_INCREMENT, FALSE), 0);
  EXPECT_EQ(KeSetEvent(event, IO_NO_INCREMENT, FALSE), 1);  // set already: it stays so
  EXPECT_EQ(win32::WaitForSingleObject(peer, 0), win32::WAIT_OBJECT_0);
  KeClearEvent(event);
  EXPECT_EQ(win32::WaitForSingleObject(peer, 0), static_cast<DWORD>(win32::WAIT_TIMEOUT));
  EXPECT_THAT(sim::OpenKernelHandles(), ElementsAre("Global\\SimKernelEvent"));
  EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
  EXPECT_THAT(sim::OpenKernelHandles(), IsEmpty());
  win32::CloseHandle(peer);
  WCHAR bareBuffer[] = u"SimKernelEvent";
  UNICODE_STRING bare{sizeof(bareBuffer) - 2, sizeof(bareBuffer), bareBuffer};
  EXPECT_EQ(IoCreateSynchronizationEvent(&bare, &handle), nullptr);

  DbgPrint("[%s:%0.8x]%ws|%wZ|%d%%|%I64x|%4Iu\n", "a", 0x20u, u"wide", &name, -3, 0x1122334455ull,
           size_t{7});
  EXPECT_EQ(sim::DebugLog(),
            "[a:00000020]wide|\\BaseNamedObjects\\SimKernelEvent|-3%|1122334455|   7\n");
}

}  // namespace
