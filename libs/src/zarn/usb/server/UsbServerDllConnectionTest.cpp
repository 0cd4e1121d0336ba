// The connection and the entry points over the real USB emulation driver, loaded in this process.

#include "zarn/usb/server/UsbServerDllConnection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "driver/usb/testing/DriverFixture.h"
#include "driver/usb/testing/UsbDefinitions.h"
#include "win32/Handles.h"
#include "win32/Sync.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/usb/server/UsbServerEntryPoints.h"

namespace zarn::usb::dll::server {
namespace {

using ::testing::Contains;
using usbdriver::testing::AddMouse;

// Has to equal the component name the connection logs under: it serves both as the regex that
// raises the log level and as the filter for captured lines.
constexpr char kComponent[] = "usb_server_dllconnection";

// Runs a connection against the driver fixture and collects what its callback delivers. The
// callback runs on the connection's message thread, so messages_ is guarded by mutex_, and
// received_ tells the test thread that something has arrived.
class UsbServerDllConnectionTest : public usbdriver::testing::DriverFixture {
 protected:
  UsbServerDllConnectionTest() {
    // The lines the tests look for are mostly logged at Debug level, so that level is switched on
    // for this component.
    Logger::Instance()->ApplyRegexRules({{std::regex(kComponent), Logger::Debug}});
  }
  void SetUp() override {
    DriverFixture::SetUp();
    // Manual-reset, so a message that arrives before the test starts waiting is not missed;
    // Received clears it.
    received_ = win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, nullptr);
    events_.push_back(received_);
    connection_.SetCallback([this](const std::string& bytes) {
      std::lock_guard lock(mutex_);
      messages_.push_back(bytes);
      win32::SetEvent(received_);
    });
  }
  void TearDown() override {
    // Ends the message thread before the driver goes away and before the members are destroyed.
    // mutex_ and messages_ are declared after connection_ and so destroyed first, while a running
    // callback would still use them.
    connection_.Shutdown();
    DriverFixture::TearDown();
  }
  // Waits up to 20 seconds for a message and removes the oldest from the queue. A timeout, an
  // empty queue and bytes that do not parse all give nullopt, so a test needs just one check.
  std::optional<proto::ServerToClientMessage> Received() {
    if (win32::WaitForSingleObject(received_, 20000) != win32::WAIT_OBJECT_0) return std::nullopt;
    std::lock_guard lock(mutex_);
    win32::ResetEvent(received_);
    proto::ServerToClientMessage message;
    if (messages_.empty() || !message.ParseFromString(messages_.front())) return std::nullopt;
    messages_.erase(messages_.begin());
    return message;
  }
  // Encodes the message as the viewer would send it and returns the connection's result, which is
  // 0 also when there is no server.
  int Forward(const google::protobuf::MessageLite& message) {
    const std::string bytes = message.SerializeAsString();
    return connection_.HandleClientToServerMessage(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   bytes.size());
  }

  test::ScopedLogCapture log_;
  UsbServerDllConnection connection_;
  win32::HANDLE received_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST_F(UsbServerDllConnectionTest, DeliversTheServersAnswersOnItsMessageThread) {
  ASSERT_TRUE(connection_.Startup());
  // The second call finds the connection started and creates nothing, but still logs its closing
  // line, which is why that line is counted twice below.
  EXPECT_TRUE(connection_.Startup());
  // A mouse needs only the hid flag, so the other two stay off.
  connection_.SetAllowedDeviceTypes(true, false, false);
  proto::ClientToServerMessage add;
  *add.mutable_adddevicemessage() = AddMouse(2).adddevicemessage();
  EXPECT_EQ(Forward(add), 0);
  auto answer = Received();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->adddeviceresponse().success());
  EXPECT_EQ(answer->adddeviceresponse().deviceid(), 2);

  const auto lines = log_->Messages(kComponent);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "UsbServerDllConnection::Startup - complete, started=true"),
            2);
  // Result 0 is the index of the server's event in the wait array, so the thread woke for a
  // message and not for the shutdown.
  EXPECT_THAT(lines, Contains("UsbServerDllConnection::MessageLoop - wait result=0"));
  EXPECT_THAT(lines, Contains(::testing::StartsWith(
                         "UsbServerDllConnection::MessageLoop - dispatching callback, bytes=")));
}

// Nothing is forwarded before the shutdown, so the thread is waiting idle and only the close event
// can end it.
TEST_F(UsbServerDllConnectionTest, ShutdownWakesTheWaitingThreadAndLeavesNoServerBehind) {
  ASSERT_TRUE(connection_.Startup());
  connection_.Shutdown();
  connection_.Shutdown();
  const auto lines = log_->Messages(kComponent);
  // Result 1 is the index of the close event.
  EXPECT_THAT(lines, Contains("UsbServerDllConnection::MessageLoop - wait result=1"));
  EXPECT_THAT(lines, Contains("UsbServerDllConnection::MessageLoop - exiting"));
  EXPECT_THAT(lines, Contains("UsbServerDllConnection::Shutdown - complete"));
  // The second Shutdown returns at the started_ check, so its line comes last and the server is
  // not stopped or freed twice.
  EXPECT_EQ(lines.back(), "UsbServerDllConnection::Shutdown - already stopped");
  EXPECT_FALSE(connection_.HasServer());
  proto::ClientToServerMessage add;
  *add.mutable_adddevicemessage() = AddMouse(2).adddevicemessage();
  // 0 here means ignored, not handled; the log line below tells the two apart.
  EXPECT_EQ(Forward(add), 0);
  EXPECT_TRUE(log_->Contains(
      "UsbServerDllConnection::HandleClientToServerMessage - ignoring, no context, bytes=" +
          std::to_string(add.ByteSizeLong()),
      kComponent));
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(messages_.empty());
}

TEST(UsbServerDllConnectionWithoutDriverTest, StartupFailsAndMessagesAreIgnored) {
  win32::sim::ScopedSimRoot root;
  test::ScopedLogCapture log;
  Logger::Instance()->ApplyRegexRules({{std::regex(kComponent), Logger::Debug}});
  UsbServerDllConnection connection;
  EXPECT_FALSE(connection.Startup());
  EXPECT_TRUE(
      log->Contains("UsbServerDllConnection::Startup - failed to create context", kComponent));
  EXPECT_TRUE(
      log->Contains("UsbServerDllConnection::Startup - complete, started=false", kComponent));
  const uint8_t byte = 0;
  EXPECT_EQ(connection.HandleClientToServerMessage(&byte, 1), 0);
  EXPECT_TRUE(log->Contains(
      "UsbServerDllConnection::HandleClientToServerMessage - ignoring, no context, bytes=1",
      kComponent));
  // The failed Startup set started_ back to false, so this takes the early return and never
  // touches the null event handles or the missing thread.
  connection.Shutdown();
  EXPECT_TRUE(log->Contains("UsbServerDllConnection::Shutdown - already stopped", kComponent));

  UsbServerInterface* server = nullptr;
  // Without a driver the entry point itself reports the failure with -1 and leaves the pointer
  // null, which are the two conditions Startup checks.
  EXPECT_EQ(UsbServerCreate(&server), -1);
  EXPECT_EQ(server, nullptr);
}

// Calls that need a server return -1 for a null one, while freeing a null message or destroying a
// null server counts as success with nothing to do.
TEST(UsbServerEntryPointsTest, ANullServerIsRefused) {
  UsbServerMessage* message = nullptr;
  EXPECT_EQ(UsbServerStop(nullptr), -1);
  EXPECT_EQ(UsbServerHandleClientToServerMessage(nullptr, nullptr, 0), -1);
  EXPECT_EQ(UsbServerGetNextServerToClientMessage(nullptr, &message), -1);
  EXPECT_EQ(UsbServerRegisterUsbEventHandle(nullptr, nullptr), -1);
  EXPECT_EQ(UsbServerSetAllowedDeviceTypes(nullptr, true, true, true), -1);
  EXPECT_EQ(UsbServerFreeMessage(nullptr), 0);
  EXPECT_EQ(UsbServerDestroy(nullptr), 0);
}

}  // namespace
}  // namespace zarn::usb::dll::server
