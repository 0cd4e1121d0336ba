/*
 * Checks the capture proxy against a server object driven by a fake clock and a local server that
 * does nothing. The tests raise the server's own frame signals, mostly with blocks allocated in
 * this process, and the fixture records what leaves through the proxy's two frame signals, its
 * capture switch and the log. They cover the format answers, starting and stopping, reuse and
 * replacement of the cached block, refused records and blocks, and remote-bitmap placeholders.
 */
#include "zarn/protocol/rtc/proxy/desktop/server/VideoCaptureProxy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "rtc/ThreadSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/graphics/remote/RemoteBitmapClient.h"
#include "zarn/ipc/LocalEndpoint.h"
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Client.h"
#include "zarn/protocol/rtc/frames/SharedMemoryVideoFrameBuffer.h"

namespace zarn {
namespace {

// Milliseconds returned to the simulated rtc clock. Tests move it by hand, which makes the elapsed
// times exact.
int64_t gMillis = 5000;
int64_t FakeMillis() { return gMillis; }

// Lets the server be built without opening an endpoint, so the frames come only from signals the
// tests raise.
class NullLocalServer : public LocalServer {
 public:
  void Listen(LocalEndpoint*) override {}
  void StartListening(bool) override {}
  void StopListening() override {}
};

// Both frame slots draw from the one counter order_, so the numbers they record show which signal
// was raised first. The slots run inside the raising call, which is why a test can look at seen_
// straight after announcing a frame.
class VideoCaptureProxyTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  VideoCaptureProxyTest() {
    rtc::sim::SetClock(&FakeMillis);
    server_ = std::make_unique<RtcDesktopProxy_Server>(
        log_, &runner_, RtcDesktopProxy_Server::DesktopProxyClientOptions{},
        std::make_shared<test::InMemoryConnectConfig>(),
        [](const LogComponentPtr&, ThreadRunner*) { return std::make_unique<NullLocalServer>(); });
    auto capturer = server_->CreateVideoCapturer();
    // Ownership moves over to the concrete type, because the tests need BlockAttachCount and the
    // capture switch signal.
    proxy_.reset(static_cast<RtcDesktopProxy_Server::VideoCaptureProxy*>(capturer.release()));
    proxy_->SignalVideoFrame.connect(this, &VideoCaptureProxyTest::OnOldStackFrame);
    proxy_->SignalCaptureStartStop.connect(this, &VideoCaptureProxyTest::OnSwitch);
    frames_.Add(proxy_->frameCaptured.connect(
        [this](const cricket::VideoFrame* frame, long long captureTime) {
          Seen seen;
          seen.captureTime = captureTime;
          seen.elapsed = frame->GetElapsedTime();
          seen.width = frame->GetWidth();
          auto* bitmap = static_cast<BitmapBuffer*>(frame->GetNativeHandle());
          seen.storage = bitmap->GetStorage();
          // Reads the last row of the last plane, as an encoder would: a page of the block
          // beyond its file's end would kill the process here.
          if (auto shared = FindSharedMemoryStorage(seen.storage)) {
            const FramePlanes& planes = shared->Planes();
            // Chroma has half the rows and columns, rounded up: a frame of height 32 has 16 chroma
            // rows, so the last one starts 15 strides into the plane.
            const int rows = (frame->GetHeight() + 1) / 2;
            const uint8_t* last = planes.data[2] + size_t(rows - 1) * planes.stride[2];
            seen.lastByte = *std::max_element(last, last + (frame->GetWidth() + 1) / 2);
          }
          seen.order = order_++;
          seen_.push_back(seen);
        }));
  }
  // The proxy goes before the server, since it holds a raw pointer to the server and is connected
  // to its signals. The fake clock is taken away once both are gone.
  ~VideoCaptureProxyTest() override {
    frames_.DisconnectAll(false);
    proxy_.reset();
    server_.reset();
    rtc::sim::SetClock(nullptr);
  }

  void OnOldStackFrame(cricket::VideoCapturer*, const cricket::VideoFrame*) {
    oldStack_.push_back(order_++);
  }
  void OnSwitch(bool start) { switches_.push_back(start); }

  // A block of the desktop proxy's: an I420 frame with a test pattern.
  std::unique_ptr<SharedMemoryVideoFrameBuffer> Block(uint32_t width, uint32_t height) {
    auto frame = std::make_unique<SharedMemoryVideoFrameBuffer>(log_);
    EXPECT_TRUE(frame->AllocateI420(width, height, 64));
    return frame;
  }

  // An explicit path replaces the block's own while the layout stays valid, so a refused frame can
  // be put down to the attach alone.
  void Announce(const SharedMemoryVideoFrameBuffer& frame, int64_t captureTime,
                const std::string& path = {}) {
    rtcproto::ClientCapturedSharedMemoryFrameClientMesg message;
    message.set_layout(frame.GetLayoutRecord());
    message.set_shm_path(path.empty() ? frame.Block()->Path() : path);
    message.set_capture_time(captureTime);
    server_->sharedMemoryFrame(message);
  }

  struct Seen {
    long long captureTime = 0;
    int64_t elapsed = 0;
    int width = 0;
    std::shared_ptr<BitmapStorageInterface> storage;
    int order = 0;
    uint8_t lastByte = 0;
  };

  // Must be declared before runner_, which is constructed from it.
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::ScopedLogCapture logs_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::unique_ptr<RtcDesktopProxy_Server> server_;
  std::unique_ptr<RtcDesktopProxy_Server::VideoCaptureProxy> proxy_;
  SignalConnections frames_;
  std::vector<Seen> seen_;
  std::vector<int> oldStack_;
  std::vector<bool> switches_;
  int order_ = 0;
};

// The size passes through unchanged, even when empty or odd, while the requested interval 1 and
// format 0 are replaced by the proxy's own.
TEST_F(VideoCaptureProxyTest, AnswersI420AtThirtyFramesForAnySize) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{0, 0}, {1920, 1080}, {3, 7}}) {
    cricket::VideoFormat best;
    ASSERT_TRUE(proxy_->GetBestCaptureFormat(cricket::VideoFormat(w, h, 1, 0), &best));
    EXPECT_EQ(best, cricket::VideoFormat(w, h, 33333333, cricket::FOURCC_I420));
  }
  // The 7 already in the list shows that the format is appended and earlier entries are kept.
  std::vector<uint32_t> fourccs{7};
  EXPECT_TRUE(proxy_->GetPreferredFourccs(&fourccs));
  EXPECT_EQ(fourccs, (std::vector<uint32_t>{7, cricket::FOURCC_I420}));
  EXPECT_TRUE(proxy_->IsRunning());
  EXPECT_TRUE(proxy_->IsScreencast());
}

TEST_F(VideoCaptureProxyTest, StartStopAndPauseSwitchCaptureInTheDesktopProxy) {
  EXPECT_EQ(proxy_->Start(cricket::VideoFormat()), cricket::CS_RUNNING);
  proxy_->Pause(true);
  EXPECT_EQ(proxy_->capture_state(), cricket::CS_STOPPED);
  proxy_->Pause(false);
  EXPECT_EQ(proxy_->capture_state(), cricket::CS_RUNNING);
  proxy_->Stop();
  // One switch for each of the four calls: Pause(true) goes through Stop and Pause(false) through
  // Start.
  EXPECT_EQ(switches_, (std::vector<bool>{true, false, true, false}));
  // Still true after Stop, as IsRunning does not follow the capture state.
  EXPECT_TRUE(proxy_->IsRunning());
}

TEST_F(VideoCaptureProxyTest, FramesOfOneBlockAttachItOnceAndAreReadInPlace) {
  auto first = Block(64, 32);
  gMillis = 10000;
  proxy_->Start(cricket::VideoFormat());
  gMillis = 10040;
  Announce(*first, 111);
  Announce(*first, 112);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(proxy_->BlockAttachCount(), 1);
  EXPECT_EQ(seen_[0].captureTime, 111);
  EXPECT_EQ(seen_[0].elapsed, 40 * 1000000LL);  // from Start
  EXPECT_EQ(seen_[0].width, 64);
  // Both signals, the older stack's first.
  EXPECT_EQ(oldStack_, (std::vector<int>{0, 2}));
  // Each frame takes two numbers, 0 and 1 for the first and 2 and 3 for the second, with the even
  // one going to SignalVideoFrame.
  EXPECT_EQ(seen_[0].order, 1);
  // The frame's planes are the block's own bytes.
  auto shared = FindSharedMemoryStorage(seen_[0].storage);
  // The proxy maps the block separately from the buffer that created it, so the check below
  // compares offsets from each mapping's start instead of addresses.
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->Planes().data[0] - static_cast<uint8_t*>(shared->Block()->Data()),
            first->Planes().data[0] - static_cast<uint8_t*>(first->Block()->Data()));

  // A new block replaces the cache; one that cannot be attached drops only its frame.
  auto second = Block(32, 16);
  Announce(*second, 113);
  EXPECT_EQ(proxy_->BlockAttachCount(), 2);
  Announce(*second, 114, "/etc/passwd");
  EXPECT_TRUE(logs_->Contains("Could not attach to frame shared mem: /etc/passwd"));
  Announce(*second, 115);
  EXPECT_EQ(proxy_->BlockAttachCount(), 2);  // the cache stayed
  // Frames 111, 112, 113 and 115 arrived; 114 was the one dropped.
  ASSERT_EQ(seen_.size(), 4u);
  EXPECT_EQ(seen_[3].captureTime, 115);
}

// The small block attaches without trouble, so it is the check of the 1920 x 1080 record against
// it that refuses the frame, with exactly one log line. The same block with its own record is then
// accepted, which shows that a refusal does not spoil the cached mapping.
TEST_F(VideoCaptureProxyTest, ARecordThatDoesNotFitItsBlockIsDropped) {
  auto block = Block(64, 32);
  auto bigger = Block(1920, 1080);
  rtcproto::ClientCapturedSharedMemoryFrameClientMesg message;
  message.set_layout(bigger->GetLayoutRecord());  // planes far beyond the small block
  message.set_shm_path(block->Block()->Path());
  server_->sharedMemoryFrame(message);
  EXPECT_TRUE(seen_.empty());
  const auto messages = logs_->Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Could not attach to i420 frame - dropping frame"),
            1);
  Announce(*block, 1);
  EXPECT_EQ(seen_.size(), 1u);
}

// A desktop proxy that announces a block of the temporary folder, whose length it could change
// under the mapping, has its frame refused; its sealed blocks go on being read.
TEST_F(VideoCaptureProxyTest, AFrameInABlockWhoseLengthIsNotSealedIsRefused) {
  auto block = Block(64, 32);
  // Created with the same size as the sealed block, so the record would fit and the refusal comes
  // from the attach, not from the layout check.
  SharedMem file;
  ASSERT_TRUE(file.Create(block->Block()->Size()));
  rtcproto::ClientCapturedSharedMemoryFrameClientMesg message;
  message.set_layout(block->GetLayoutRecord());
  message.set_shm_path(file.Path());
  server_->sharedMemoryFrame(message);
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(logs_->Contains("Could not attach to frame shared mem: " + file.Path()));
  Announce(*block, 1);
  EXPECT_EQ(seen_.size(), 1u);
}

// The width is checked against the size given to the placeholder, as no block is involved. The id
// 42 has to survive the proxy's copy of the BitmapBuffer, since it is what ties the frame to its
// remote bitmap.
TEST_F(VideoCaptureProxyTest, RemoteBitmapFramesCarryThePlaceholder) {
  // Through the server's own signal, as the frame message would raise it.
  BitmapBuffer placeholder(std::make_shared<RemoteBitmapClient::RemoteBitmapStorage>(
      42, PixelFormat::Unknown, Size{1280, 720}));
  server_->remoteBitmapFrame(placeholder, 77);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].captureTime, 77);
  EXPECT_EQ(seen_[0].width, 1280);
  ASSERT_EQ(seen_[0].storage->GetStorageType(), kRemoteBitmapStorageType);
  EXPECT_EQ(static_cast<RemoteBitmapClient::RemoteBitmapStorage*>(seen_[0].storage.get())->Id(),
            42);
}

}  // namespace
}  // namespace zarn
