#pragma once

// The USB emulation driver loaded in this test process, its controller started, with helpers
// that talk to it as the host's channel does. Every test ends with the driver's device removed
// and nothing left behind: pool of its tag, requests, kernel handles, lock misuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/usb/Driver.h"
#include "wdk/WdkSim.h"
#include "win32/Handles.h"
#include "win32/SimCore.h"
#include "win32/Sync.h"
#include "zarn/usb/zarn.usb.pb.h"

namespace zarn::usbdriver::testing {

inline std::vector<uint8_t> Bytes(const google::protobuf::MessageLite& message) {
  const std::string s = message.SerializeAsString();
  return {s.begin(), s.end()};
}

// The connect request's input: the name in a zero-filled 520-byte buffer.
inline std::vector<uint8_t> ConnectInput(std::u16string_view name) {
  std::vector<uint8_t> input(520, 0);
  std::memcpy(input.data(), name.data(), std::min(name.size() * 2, input.size()));
  return input;
}

class DriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::sim::SetIdentity(win32::sim::LocalSystem());
    host_.emplace(&DriverEntry, "root\\ZarnUsbUde");
    ASSERT_EQ(host_->EntryStatus(), STATUS_SUCCESS);
    ASSERT_EQ(host_->AddDevice(), STATUS_SUCCESS);
    ASSERT_EQ(host_->Start(), STATUS_SUCCESS);
  }

  void TearDown() override {
    for (WDFFILEOBJECT file : files_) host_->CloseFile(file);
    for (HANDLE event : events_) win32::CloseHandle(event);
    EXPECT_THAT(host_->UncompletedRequests(), ::testing::IsEmpty());
    host_->Remove();
    EXPECT_THAT(host_->DoubleCompletions(), ::testing::IsEmpty());
    EXPECT_THAT(host_->LockOrderViolations(), ::testing::IsEmpty());
    host_.reset();
    EXPECT_THAT(wdk::sim::PoolLeaks(kPoolTag), ::testing::IsEmpty());
    EXPECT_THAT(wdk::sim::OpenKernelHandles(), ::testing::IsEmpty());
  }

  UDECX_USBCONTROLLER_CONTEXT& Context() { return *GetControllerContext(host_->Device()); }

  // The id of the oldest connected handle's message queue.
  USHORT FirstChannelId() {
    UsbUserModeChannel* channel = Context().channel;
    WdfSpinLockAcquire(channel->lock);
    const USHORT id = static_cast<UsbUserModeMessageQueue*>(
                          static_cast<RefHolder*>(channel->queues.head->value)->object)
                          ->channelId;
    WdfSpinLockRelease(channel->lock);
    return id;
  }

  WDFFILEOBJECT Open() {
    WDFFILEOBJECT file = host_->OpenFile();
    if (file) files_.push_back(file);
    return file;
  }
  void Close(WDFFILEOBJECT file) {
    std::erase(files_, file);
    host_->CloseFile(file);
  }

  // The peer's manual-reset event "Global\<name>".
  HANDLE PeerEvent(std::u16string_view name) {
    const std::u16string global = u"Global\\" + std::u16string(name);
    HANDLE event = win32::CreateEventW(nullptr, TRUE, FALSE, global.c_str());
    events_.push_back(event);
    return event;
  }
  static bool Signalled(HANDLE event) {
    return win32::WaitForSingleObject(event, 0) == win32::WAIT_OBJECT_0;
  }

  wdk::sim::IoctlResult Connect(WDFFILEOBJECT file, std::u16string_view name = u"ZarnUsbSignalT",
                                size_t outCapacity = 8) {
    return host_->Ioctl(file, IOCTL_USBEMU_CONNECT, ConnectInput(name), outCapacity);
  }

  // A fetch with the peer's 32000-byte buffer; the decoded response, when there was one.
  struct Fetched {
    wdk::sim::IoctlResult result;
    std::optional<usb::proto::GetFromKernelResponse> response;
  };
  Fetched Fetch(WDFFILEOBJECT file, int32_t id, size_t outCapacity = 32000) {
    usb::proto::GetFromKernelMessage message;
    message.set_messageid(id);
    Fetched fetched{host_->Ioctl(file, IOCTL_USBEMU_GET_FROM_KERNEL, Bytes(message), outCapacity),
                    std::nullopt};
    if (!fetched.result.output.empty()) {
      usb::proto::GetFromKernelResponse response;
      if (response.ParseFromArray(fetched.result.output.data(),
                                  static_cast<int>(fetched.result.output.size())))
        fetched.response = response;
    }
    return fetched;
  }

  // A transfer of the channel for user mode; the test's own reference is released at once.
  // Its end (a failure status) is recorded in `ended`.
  bool Send(USHORT channelId, size_t dataSize, LONG transferId = 1, ULONG deviceId = 7,
            UsbTransferKind kind = UsbTransferKind::kBulk) {
    std::vector<uint8_t> data(dataSize);
    for (size_t i = 0; i < dataSize; ++i) data[i] = static_cast<uint8_t>(i * 7 + transferId);
    const UsbSetupValues setup{0x80, 6, 0x0100, 0, 18};
    UsbTransfer* transfer = UsbTransferCreate(
        channelId, deviceId, transferId, 0x02, kind, &setup, data.data(), data.size(),
        [](UsbTransfer* t, NTSTATUS status, void* context) {
          static_cast<DriverFixture*>(context)->ended.emplace_back(t->transferId, status);
        },
        this);
    if (!transfer) return false;
    const bool sent = SendTransferToUserMode(Context().channel, transfer);
    UsbTransferRelease(transfer);
    return sent;
  }

  std::optional<wdk::sim::DriverHost> host_;
  std::vector<WDFFILEOBJECT> files_;
  std::vector<HANDLE> events_;
  std::vector<std::pair<LONG, NTSTATUS>> ended;

 private:
  win32::sim::ScopedSimRoot root_;
};

}  // namespace zarn::usbdriver::testing
