/*
 * Runs a real RtcDesktopProxy_Client on the role's parts and checks which watermark windows Qt
 * ends up with. The fixture queues one framed init in a QuietPipe, then starts the client on
 * `runner_`; the client gets the pipe through PipeEndpoint and PipeClient, and the init once it
 * starts reading. Windows are looked at on the test's own thread, which has to pump Qt events
 * before it counts them, while the client is made and reset on the runner.
 */
#include "zarn/protocol/rtc/proxy/desktop/watermark/DesktopWatermark.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <cstdlib>
#include <mutex>

#include "win32/SessionsSim.h"
#include "win32/SimCore.h"
#include "zarn/base/Base64.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/GrowableMemoryStream.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/qt/ThreadRunnerQt.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/display/DisplayWatermarkManagerQt.h"
#include "zarn/display/ScreenGeometry.h"
#include "zarn/protocol/rtc/proxy/desktop/RtcDesktopProxy_Client.h"

namespace zarn {
namespace {

using Policy = connect::ConnectDeviceConfig_WatermarkConfig;

// The RTC session proxy's end: keeps what arrives before the client reads, ignores writes.
class QuietPipe : public LocalPipe {
 public:
  // Setting `reading_` and taking the early bytes under one lock loses nothing: an earlier Deliver
  // has landed in `early_`, a later one goes straight through. The bytes are handed on after the
  // lock is released, so a receiver that calls back into the pipe does not deadlock.
  void StartReading() override {
    std::string early;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reading_ = true;
      early.swap(early_);
    }
    if (!early.empty()) DataReceived(early.data(), early.size());
  }
  void Write(const void*, size_t) override {}
  void Close() override { Closed(); }
  // Several early messages are appended in order and later arrive as one chunk. The return keeps
  // buffered bytes from being delivered a second time, and the inner scope frees the lock before
  // the receiver runs.
  void Deliver(const std::string& bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!reading_) {
        early_ += bytes;
        return;
      }
    }
    DataReceived(bytes.data(), bytes.size());
  }

 private:
  std::mutex mutex_;
  bool reading_ = false;
  std::string early_;
};

class PipeClient : public LocalClient {
 public:
  explicit PipeClient(std::shared_ptr<QuietPipe> pipe) : pipe_(std::move(pipe)) {}
  // Reports the connection at once and ignores the endpoint passed in, because the pipe was chosen
  // at construction.
  void Connect(LocalEndpoint*) override { Connected(pipe_); }

 private:
  std::shared_ptr<QuietPipe> pipe_;
};

class PipeEndpoint : public LocalEndpoint {
 public:
  explicit PipeEndpoint(std::shared_ptr<QuietPipe> pipe) : pipe_(std::move(pipe)) {}
  std::unique_ptr<LocalClient> CreateClient(LogComponentPtr, ThreadRunner*) override {
    return std::make_unique<PipeClient>(pipe_);
  }
  std::unique_ptr<LocalServer> CreateServer(LogComponentPtr, ThreadRunner*) override {
    return nullptr;
  }

 private:
  std::shared_ptr<QuietPipe> pipe_;
};

std::string Framed(const google::protobuf::MessageLite& message) {
  GrowableMemoryStream stream;
  WriteDelimitedMessage(stream, message);
  return std::string(reinterpret_cast<const char*>(stream.Data()), stream.Length());
}

// Handling one event can post another, hence the repeated rounds. Outside a running event loop
// processEvents does not carry out deleteLater, so those deletions are sent explicitly; otherwise
// a window already given up would still be counted.
void RunMainTasks() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int CountWatermarkWindows() {
  RunMainTasks();
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (qobject_cast<DisplayWatermarkQt*>(widget)) ++count;
  return count;
}

// Remembers the watermark it made, so that the test can look at its overlays.
class RecordingParts : public RoleDesktopParts {
 public:
  std::unique_ptr<desktopproxy::DisplayWatermark> CreateWatermark(
      const LogComponentPtr& log) override {
    auto watermark = RoleDesktopParts::CreateWatermark(log);
    // The cast holds because the base factory makes a DesktopWatermark. The client owns the
    // object, so this pointer is valid only while the client keeps its watermark.
    made = static_cast<DesktopWatermark*>(watermark.get());
    return watermark;
  }
  DesktopWatermark* made = nullptr;
};

class DesktopWatermarkTest : public ::testing::Test {
 protected:
  void SetUp() override { win32::sim::JoinOnlySession(1, "User"); }
  void TearDown() override {
    // A test that has already reset its client skips this step; the window count is checked either
    // way, so leftover windows fail the test that made them.
    if (client_) runner_->RunSync([this] { client_.reset(); });
    EXPECT_EQ(CountWatermarkWindows(), 0);
  }

  // Starts a desktop proxy client on the role's parts and gives it a video init whose settings
  // hold `watermarkConfig` (none when empty).
  void StartWithInit(const std::string& watermarkConfig) {
    auto pipe = std::make_shared<QuietPipe>();
    rtcproto::DesktopProxyServerMesg message;
    auto* init = message.mutable_init();
    init->set_video(true);
    test::InMemoryConnectConfig config;
    ConfigEntry name = keys::ComputerName();
    name.stringValue = "desk-7";
    config.Store(name);
    ConfigEntry tokens = keys::ServerAuthTokensEncoded();
    tokens.stringValue =
        "[{\"email\":\"\",\"token\":\"eyJhbGciOiJub25lIn0.eyJzdWIiOiJkZXYtMSJ9.c2ln\"}]";
    config.Store(tokens);
    if (!watermarkConfig.empty()) {
      ConfigEntry entry = keys::WatermarkConfig();
      entry.stringValue = watermarkConfig;
      config.Store(entry);
    }
    init->set_config(*SerializeConfigForProxy(config));
    // Delivered before the client exists, so the init waits in the pipe and the outcome does not
    // depend on timing.
    pipe->Deliver(Framed(message));
    runner_->RunSync([&] {
      client_ = std::make_unique<RtcDesktopProxy_Client>(log_, parts_, runner_.get());
      client_->SetEndpointFactoryForTesting(
          [pipe](const std::string&) { return std::make_unique<PipeEndpoint>(pipe); });
      client_->Start("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    });
    // Each empty task returns once the work queued before it is done; four rounds also cover tasks
    // that post further tasks. The main thread's turn comes after that, for what the runner has
    // posted to it.
    for (int i = 0; i < 4; ++i) runner_->RunSync([] {});
    RunMainTasks();
  }

  size_t ParseErrors() {
    size_t count = 0;
    for (const auto& line : capture_->Lines())
      if (line.message.find("Could not parse wmc") != std::string::npos) ++count;
    return count;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture capture_;
  ScopedScreenGeometriesForTesting screens_{{QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)}};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("dproxy", {});
  std::unique_ptr<ThreadRunnerStdThread> runner_ =
      ThreadRunnerStdThread::Create("dp-test", ThreadPriority::Normal);
  std::shared_ptr<RecordingParts> parts_ = std::make_shared<RecordingParts>();
  // Declared last and so destroyed first, before the runner it was given as a bare pointer.
  std::unique_ptr<RtcDesktopProxy_Client> client_;
};

TEST_F(DesktopWatermarkTest, AReadablePolicyShowsItsWindowsOnEveryScreen) {
  Policy policy;
  policy.set_enabled(true);
  policy.set_text("{zarnhostname} {computerid}");
  policy.mutable_static_strategy()->set_top_left(true);
  const std::string body = policy.SerializeAsString();
  // The setting holds the message behind its length. A single length byte works only below 128,
  // where a varint needs no second byte; this policy, with 27 characters of text and two flags,
  // stays under that.
  const std::string framed = std::string(1, static_cast<char>(body.size())) + body;
  StartWithInit(Base64Encode(reinterpret_cast<const uint8_t*>(framed.data()), framed.size()));

  ASSERT_NE(parts_->made, nullptr);
  const RtcDisplayWatermark& watermark = parts_->made->Watermark();
  ASSERT_TRUE(watermark.HasManager());
  const auto& windows =
      static_cast<DisplayWatermarkManagerQt&>(*watermark.GetManager()).Windows();
  // One window for each of the two screens that `screens_` pretends to have.
  ASSERT_EQ(windows.size(), 2u);
  // Both placeholders are filled in: {zarnhostname} became desk-7, the computer name stored by
  // StartWithInit, and {computerid} became dev-1, with the space between them kept.
  EXPECT_EQ(windows[0]->Label()->text(), "desk-7 dev-1");
  EXPECT_EQ(CountWatermarkWindows(), 2);
  EXPECT_EQ(ParseErrors(), 0u);

  runner_->RunSync([this] { client_.reset(); });
  EXPECT_EQ(CountWatermarkWindows(), 0);
}

// The default empty setting shows nothing and is no fault; an unreadable one is reported once.
TEST_F(DesktopWatermarkTest, AnUnreadablePolicyIsReportedOnceAndShowsNothing) {
  const struct {
    std::string text;
    size_t errors;
  } cases[] = {{std::string(), 0u}, {std::string("not base64 !!"), 1u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Drops the lines of the previous case, so that the count below belongs to this one.
    capture_->Clear();
    StartWithInit(c.text);
    EXPECT_EQ(ParseErrors(), c.errors);
    EXPECT_EQ(CountWatermarkWindows(), 0);
    runner_->RunSync([this] { client_.reset(); });
  }
}

}  // namespace
}  // namespace zarn
