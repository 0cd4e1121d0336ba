// Host code reaching the driver the way the host's channel does (setup calls, CreateFileW,
// DeviceIoControl), from this process and from others, while this test's DriverHost serves it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/usb/testing/DriverFixture.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "win32/Devices.h"
#include "win32/DevicesSim.h"
#include "win32/Errors.h"
#include "win32/Files.h"

namespace zarn::usbdriver::testing {
namespace {

using ::testing::UnorderedElementsAre;

// The first present interface of the controller's class, opened for reading and writing.
HANDLE OpenController() {
  // The caller gets INVALID_HANDLE_VALUE both when no interface is present and when opening it
  // fails; the last error tells the two apart.
  win32::HDEVINFO set = win32::SetupDiGetClassDevsW(&kControllerInterface, nullptr, nullptr,
                                             win32::DIGCF_PRESENT | win32::DIGCF_DEVICEINTERFACE);
  if (set == win32::INVALID_HANDLE_VALUE) return win32::INVALID_HANDLE_VALUE;
  win32::SP_DEVICE_INTERFACE_DATA data{sizeof data, {}, 0, 0};
  HANDLE handle = win32::INVALID_HANDLE_VALUE;
  DWORD required = 0;
  // The first detail call passes no buffer and is meant to fail: ERROR_INSUFFICIENT_BUFFER is the
  // answer that comes with the size needed.
  if (win32::SetupDiEnumDeviceInterfaces(set, nullptr, &kControllerInterface, 0, &data) &&
      !win32::SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr) &&
      win32::GetLastError() == win32::ERROR_INSUFFICIENT_BUFFER) {
    // Words of 8 bytes give the structure its alignment. The size is rounded up, so 13 bytes
    // needed become 2 words.
    std::vector<uint64_t> buffer((required + 7) / 8);
    auto* detail = reinterpret_cast<win32::SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
    // This is the size of the fixed structure, not of the buffer with the path behind it; the call
    // checks it.
    detail->cbSize = sizeof *detail;
    if (win32::SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
      handle = win32::CreateFileW(detail->DevicePath, win32::GENERIC_READ | win32::GENERIC_WRITE,
                                  0, nullptr, win32::OPEN_EXISTING, 0, nullptr);
  }
  // Runs whether or not the open succeeded. AnOrdinaryUserIsRefused reads the last error of
  // CreateFileW after this, so nothing here may replace it.
  win32::SetupDiDestroyDeviceInfoList(set);
  return handle;
}

// Connects the handle's channel under `name`. Success takes both a successful call and an answer
// of exactly 8 zero bytes.
bool ConnectHandle(HANDLE handle, std::u16string_view name) {
  std::vector<uint8_t> input = ConnectInput(name);
  // Filled with ones, so that the zeros checked below must have come from the driver.
  uint8_t output[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  DWORD returned = 0;
  return win32::DeviceIoControl(handle, IOCTL_USBEMU_CONNECT, input.data(),
                                static_cast<DWORD>(input.size()), output, sizeof output,
                                &returned, nullptr) &&
         returned == 8 && std::all_of(output, output + 8, [](uint8_t b) { return b == 0; });
}

// A child process that does `work` and reports it ('c' done, 'x' not), then holds on to what it
// opened until killed; the report is read into `result`.
template <class Work>
pid_t StartChild(Work work, char* result) {
  // Carries the child's one-byte report. If the pipe cannot be made, `result` is left as the
  // caller set it.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  // The child never returns from this function, so it does not go on to run the rest of the test
  // or its teardown. If fork fails, the code below reads an end of file and returns -1.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    const char done = work() ? 'c' : 'x';
    [[maybe_unused]] const ssize_t written = ::write(ready[1], &done, 1);
    for (;;) ::pause();  // until killed, holding its handle
  }
  ::close(ready[1]);
  // Waits until the child has reported. If it dies first the read ends with nothing and the result
  // is 0, neither 'c' nor 'x'. That end of file comes only because this process has closed its own
  // writing end.
  if (::read(ready[0], result, 1) != 1) *result = 0;
  ::close(ready[0]);
  // The child is still alive here, also after an 'x', and the caller has to kill it and wait for
  // it.
  return child;
}

// Looks into the driver's own structures, which is possible because the driver runs in this test
// process while the callers may be elsewhere.
class AcrossProcessesTest : public DriverFixture {
 protected:
  std::vector<USHORT> ChannelIds() {
    UsbUserModeChannel* channel = Context().channel;
    std::vector<USHORT> ids;
    // Connects and closes from other threads change this list, so the lock is held for the whole
    // walk and just the ids are copied out.
    WdfSpinLockAcquire(channel->lock);
    for (DriverListEntry* e = channel->queues.head; e; e = e->next)
      ids.push_back(static_cast<UsbUserModeMessageQueue*>(static_cast<RefHolder*>(e->value)->object)
                        ->channelId);
    WdfSpinLockRelease(channel->lock);
    return ids;
  }
};

TEST_F(AcrossProcessesTest, TheTestAndAChildConnectAndTheDeadChildIsCleanedUp) {
  // The parent connects first and gets channel 1, so the child's is 2. The order in the list is
  // not part of the check.
  HANDLE own = OpenController();
  ASSERT_NE(own, win32::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectHandle(own, u"ZarnUsbSignalParent"));

  char result = 0;
  const pid_t child = StartChild(
      [] {
        HANDLE handle = OpenController();
        return handle != win32::INVALID_HANDLE_VALUE &&
               ConnectHandle(handle, u"ZarnUsbSignalChild");
      },
      &result);
  ASSERT_GT(child, 0);
  EXPECT_EQ(result, 'c');
  EXPECT_THAT(ChannelIds(), UnorderedElementsAre(1, 2));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // waitpid only says that the process is gone. The driver hears of the closed handle some time
  // later, so the list is polled, with a limit that turns a missed cleanup into a failure instead
  // of a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ChannelIds().size() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_THAT(ChannelIds(), UnorderedElementsAre(1));

  // The test's own handle still works; a fetch with nothing queued answers no bytes.
  usb::proto::GetFromKernelMessage get;
  get.set_messageid(0);
  const auto input = Bytes(get);
  std::vector<uint8_t> output(32000);
  // Starts at 1 so that the 0 expected below has to be written by the call.
  DWORD returned = 1;
  EXPECT_TRUE(win32::DeviceIoControl(own, IOCTL_USBEMU_GET_FROM_KERNEL,
                                     const_cast<uint8_t*>(input.data()),
                                     static_cast<DWORD>(input.size()), output.data(),
                                     static_cast<DWORD>(output.size()), &returned, nullptr));
  EXPECT_EQ(returned, 0u);
  // A code that is not the channel's fails as an invalid request.
  EXPECT_FALSE(win32::DeviceIoControl(own, IOCTL_USBEMU_RESERVED, output.data(), 1, nullptr, 0,
                                      &returned, nullptr));
  // The driver completes codes it does not know with STATUS_INVALID_DEVICE_REQUEST, which Win32
  // callers see as this error.
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_INVALID_FUNCTION);
  EXPECT_TRUE(win32::CloseHandle(own));
  // An ordinary close is polled for in the same way as the child's death above.
  const auto closed = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ChannelIds().empty() && std::chrono::steady_clock::now() < closed)
    std::this_thread::yield();
  EXPECT_THAT(ChannelIds(), ::testing::IsEmpty());
}

TEST_F(AcrossProcessesTest, ADeviceAChildRegistersIsInTheTreeUntilItsHandleGoes) {
  char result = 0;
  // Everything the child finds out has to fit in one result: connected, request answered, response
  // parsed, success reported and the mouse visible from its own side.
  const pid_t child = StartChild([] {
    HANDLE handle = OpenController();
    bool added = false;
    if (handle != win32::INVALID_HANDLE_VALUE && ConnectHandle(handle, u"ZarnUsbSignalMouse")) {
      const std::string input = AddMouse(1).SerializeAsString();
      // One buffer serves for request and response. The call is given the request's length as
      // input and the full 4096 bytes as room for the answer.
      std::vector<uint8_t> buffer(4096);
      std::copy(input.begin(), input.end(), buffer.begin());
      DWORD returned = 0;
      usb::proto::UserToKernelResponse response;
      added = win32::DeviceIoControl(handle, IOCTL_USBEMU_USER_TO_KERNEL, buffer.data(),
                                     static_cast<DWORD>(input.size()), buffer.data(),
                                     static_cast<DWORD>(buffer.size()), &returned, nullptr) &&
              response.ParseFromArray(buffer.data(), static_cast<int>(returned)) &&
              response.adddeviceresponse().success();
    }
    // This process sees the device the test's driver plugged in.
    return added && MouseInTree();
  }, &result);
  ASSERT_GT(child, 0);
  EXPECT_EQ(result, 'c');
  // The child's request ended up on the bus of this process, where the driver runs.
  EXPECT_EQ(wdk::sim::UsbBus().size(), 1u);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Nobody asks for the mouse to be removed: the killed child's handle is closed, and the driver's
  // cleanup for that file has to unplug it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (MouseInTree() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(MouseInTree());
  EXPECT_THAT(wdk::sim::UsbBus(), ::testing::IsEmpty());
}

// The host's reader fetches on the handle while its message thread sends on the same one: each
// thread gets the answer to its own request, also from another process.
TEST_F(AcrossProcessesTest, ThreadsSharingAHandleEachGetTheirOwnAnswers) {
  // Both threads use one handle but expect opposite results: the fetch succeeds with no bytes and
  // the reserved code fails with ERROR_INVALID_FUNCTION. An answer delivered to the wrong thread
  // therefore shows up as a mismatch.
  const auto shareOneHandle = [] {
    HANDLE handle = OpenController();
    if (handle == win32::INVALID_HANDLE_VALUE || !ConnectHandle(handle, u"ZarnUsbSignalShared"))
      return false;
    constexpr int kRequests = 2000;
    // Counted by both threads, hence atomic.
    std::atomic<int> mixedUp{0};
    // An empty queue's fetch succeeds with nothing; the reserved code is refused.
    std::thread fetcher([&] {
      const std::vector<uint8_t> input = Bytes(usb::proto::GetFromKernelMessage());
      std::vector<uint8_t> output(32000);
      for (int i = 0; i < kRequests; ++i) {
        DWORD returned = 1;
        if (!win32::DeviceIoControl(handle, IOCTL_USBEMU_GET_FROM_KERNEL,
                                    const_cast<uint8_t*>(input.data()),
                                    static_cast<DWORD>(input.size()), output.data(),
                                    static_cast<DWORD>(output.size()), &returned, nullptr) ||
            returned != 0)
          ++mixedUp;
      }
    });
    uint8_t input[2] = {0x08, 0x00};
    uint8_t output[64];
    for (int i = 0; i < kRequests; ++i) {
      DWORD returned = 0;
      // Counts a success as well as a failure with another error. The last error is kept per
      // thread, so the fetching thread cannot disturb it.
      if (win32::DeviceIoControl(handle, IOCTL_USBEMU_RESERVED, input, sizeof input, output,
                                 sizeof output, &returned, nullptr) ||
          win32::GetLastError() != win32::ERROR_INVALID_FUNCTION)
        ++mixedUp;
    }
    // The fetching thread still uses the handle, so it has to end before the handle is closed.
    fetcher.join();
    win32::CloseHandle(handle);
    return mixedUp == 0;
  };
  // Runs in the driver's own process first and then in a child, since the two reach the driver by
  // different ways.
  EXPECT_TRUE(shareOneHandle());
  char result = 0;
  const pid_t child = StartChild(shareOneHandle, &result);
  ASSERT_GT(child, 0);
  EXPECT_EQ(result, 'c');
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The driver's process calls it on its own thread; removal still closes that handle's file at
// once, and the handle fails from then on.
TEST_F(AcrossProcessesTest, RemovalClosesThisProcesssHandleAndItFailsAfterwards) {
  HANDLE handle = OpenController();
  ASSERT_NE(handle, win32::INVALID_HANDLE_VALUE);
  ASSERT_TRUE(ConnectHandle(handle, u"ZarnUsbSignalOwn"));
  EXPECT_THAT(ChannelIds(), UnorderedElementsAre(1));
  // The handle is deliberately still open and connected when the device goes.
  host_->Remove();
  EXPECT_FALSE(ConnectHandle(handle, u"ZarnUsbSignalOwn"));
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_GEN_FAILURE);
  // The handle outlives its device: requests on it fail, but its owner still has to close it, and
  // that succeeds.
  EXPECT_TRUE(win32::CloseHandle(handle));
  // With the device gone there is no present interface left to find.
  EXPECT_EQ(OpenController(), win32::INVALID_HANDLE_VALUE);
}

TEST_F(AcrossProcessesTest, AnOrdinaryUserIsRefused) {
  const pid_t child = ::fork();
  // This child ends by itself with its verdict as exit code, so it does not use StartChild. It
  // leaves through _exit, which skips the exit handlers and static destructors copied from the
  // test process.
  if (child == 0) {
    win32::sim::Identity user;
    user.sid = "S-1-5-21-1000-2000-3000-1001";
    user.user = "alice";
    win32::sim::SetIdentity(user);
    HANDLE handle = OpenController();
    ::_exit(handle == win32::INVALID_HANDLE_VALUE &&
                    win32::GetLastError() == win32::ERROR_ACCESS_DENIED
                ? 0
                : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checking for a normal exit first keeps a child killed by a signal from counting as a pass.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(ChannelIds(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace zarn::usbdriver::testing
