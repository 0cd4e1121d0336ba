/*
 * Checks the announce, take and release cycle between a RemoteBitmapServer and a
 * RemoteBitmapClient. The fixture wires the server's announcements straight into the client and
 * only records the client's releases, so a test decides when the server hears of them. Work posted
 * to the client's runner waits for RunUntilIdle, which separates releases sent directly from those
 * sent by a dying placeholder. The last test uses a real runner thread instead. Logged runs of
 * drops and refusals are compared as whole message lists.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/graphics/remote/RemoteBitmapClient.h"
#include "zarn/graphics/remote/RemoteBitmapServer.h"

namespace zarn {
namespace {

using graphics::remote::RemoteBitmapClientMesg;
using graphics::remote::RemoteBitmapServerMesg;

BitmapBuffer HeapFrame(Size size) {
  return BitmapBuffer(AllocatedMemoryBackedFrame::Create(PixelFormat::I420, size, {}));
}

// The two ends joined as the desktop-proxy pipe joins them: announcements go straight to the
// client, releases are collected (and applied to the server when the test says so).
class RemoteBitmapTest : public ::testing::Test {
 protected:
  // The slot looks up client_ at each call, so a test that has reset client_ must not add another
  // frame to server_.
  RemoteBitmapTest() {
    connections_.push_back(server_.outgoingMessage.connect(
        [this](const RemoteBitmapServerMesg& m) { client_->OnIncomingMessage(m); }));
    Connect();
  }
  void Connect() {
    connections_.push_back(client_->outgoingMessage.connect(
        [this](const RemoteBitmapClientMesg& m) { released_.push_back(m.release_bitmap().id()); }));
  }
  // Leaves released_ as it is, so a second call sends the same ids again.
  void ApplyReleases() {
    for (int64_t id : released_) {
      RemoteBitmapClientMesg m;
      m.mutable_release_bitmap()->set_id(id);
      server_.OnIncomingMessage(m);
    }
  }
  // A count of 0 leaves the colour space field unset, which the client accepts as a frame without
  // one; any other count sets that many bytes.
  static RemoteBitmapServerMesg Announcement(int64_t id, size_t colorSpaceBytes) {
    RemoteBitmapServerMesg m;
    auto* created = m.mutable_bitmap_created();
    created->set_id(id);
    created->set_width(640);
    created->set_height(480);
    created->set_pixel_format(14);
    if (colorSpaceBytes) created->set_colorspace(std::string(colorSpaceBytes, '\1'));
    return m;
  }

  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("test", {});
  std::vector<int64_t> released_;  // outlives the client, which releases as it goes
  RemoteBitmapServer server_{log_};
  std::unique_ptr<RemoteBitmapClient> client_ =
      std::make_unique<RemoteBitmapClient>(log_, &runner_);
  std::vector<signals::connection> connections_;
};

TEST_F(RemoteBitmapTest, FramesAreAnnouncedByIdAndTakenAsPlaceholders) {
  // The visible rectangle is smaller than the storage and starts at x = 100, so the test can tell
  // the announced size (1280x720) from the storage's (1920x720).
  BitmapBuffer frame(AllocatedMemoryBackedFrame::Create(PixelFormat::NV12, {1920, 720}, {}),
                     Rect{100, 0, 1280, 720});
  frame.SetScale(2.0f);
  colorspace::ColorSpaceInfo info;
  info.primaries = 9;
  info.hasHDR = true;
  info.maxContentLightLevel = 1000;
  frame.SetColorSpace(info);
  EXPECT_EQ(server_.AddBitmap(frame), 0);
  EXPECT_EQ(client_->PendingCount(), 1u);  // announced before AddBitmap returned
  EXPECT_EQ(server_.AddBitmap(HeapFrame({64, 48})), 1);

  auto taken = client_->TakeBitmap(0);
  ASSERT_TRUE(taken);
  // The announcement carries neither the offset nor the scale, so the placeholder's frame starts
  // at {0, 0} with scale 1 although the server's frame has x = 100 and scale 2.
  EXPECT_EQ(taken->GetVisibleRect(), (Rect{0, 0, 1280, 720}));
  EXPECT_EQ(taken->GetScale(), 1.0f);
  EXPECT_EQ(taken->GetPixelFormat(), PixelFormat::NV12);
  EXPECT_EQ(taken->GetColorSpace(), info);
  const auto& storage = taken->GetStorage();
  EXPECT_EQ(storage->GetStorageType(), kRemoteBitmapStorageType);
  EXPECT_FALSE(storage->HasPlaneAccess());
  EXPECT_EQ(storage->CopyToCPUStorage(), storage);
  EXPECT_EQ(storage->GetBackingStorage(), storage);
  // The server still holds the frame as it was handed in.
  const auto kept = server_.GetBitmap(0);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->GetVisibleRect(), (Rect{100, 0, 1280, 720}));
  EXPECT_EQ(kept->GetScale(), 2.0f);
  EXPECT_FALSE(server_.GetBitmap(2));

  auto second = client_->TakeBitmap(1);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->GetColorSpace());  // announced without one
  EXPECT_FALSE(client_->TakeBitmap(1));
  EXPECT_EQ(client_->PendingCount(), 0u);

  // A new server counts from 0 again.
  RemoteBitmapServer fresh(log_);
  // No listener is connected to this server; the frame is kept and numbered all the same.
  EXPECT_EQ(fresh.AddBitmap(frame), 0);
}

TEST_F(RemoteBitmapTest, TakingFindsTheIdAmongOthersPending) {
  client_->OnIncomingMessage(Announcement(4, 0));
  client_->OnIncomingMessage(Announcement(5, 0));
  auto five = client_->TakeBitmap(5);
  ASSERT_TRUE(five);
  // The cast holds because TakeBitmap builds its frames over RemoteBitmapStorage objects and
  // nothing else.
  EXPECT_EQ(static_cast<RemoteBitmapClient::RemoteBitmapStorage*>(five->GetStorage().get())->Id(),
            5);
  EXPECT_EQ(client_->PendingCount(), 1u);
  EXPECT_TRUE(client_->TakeBitmap(4));
}

TEST_F(RemoteBitmapTest, ReleasesDropTheServersCopyOnce) {
  for (int i = 0; i < 3; ++i) server_.AddBitmap(HeapFrame({16, 16}));
  // The returned frame is discarded, so the placeholder's last holder goes at the end of each
  // statement.
  for (int i = 0; i < 3; ++i) client_->TakeBitmap(i);  // dropped at once
  EXPECT_TRUE(released_.empty());                      // posted to the client's runner
  runner_.RunUntilIdle();
  EXPECT_EQ(released_, (std::vector<int64_t>{0, 1, 2}));
  // The releases have only been recorded so far, so the server still keeps its frames.
  EXPECT_TRUE(server_.GetBitmap(1));
  ApplyReleases();
  ApplyReleases();  // twice, and for ids never announced: nothing more happens
  RemoteBitmapClientMesg unknown;
  unknown.mutable_release_bitmap()->set_id(77);
  server_.OnIncomingMessage(unknown);
  server_.OnIncomingMessage(RemoteBitmapClientMesg());
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(server_.GetBitmap(i));
  // Released ids are not handed out again: the counter goes on from 3 although the table is empty.
  EXPECT_EQ(server_.AddBitmap(HeapFrame({16, 16})), 3);
}

TEST_F(RemoteBitmapTest, RefusedAnnouncementsAreReleasedAtOnceAndLoggedOncePerRun) {
  RemoteBitmapServerMesg negative = Announcement(3, 0);
  negative.mutable_bitmap_created()->set_width(-1);
  RemoteBitmapServerMesg huge = Announcement(5, 0);
  huge.mutable_bitmap_created()->set_height(BitmapStorageFactory::kMaxSide + 1);
  // Two colour spaces of the wrong length, 72 and 74 bytes, then a width of -1: three refusals for
  // two different reasons that still count as one run.
  const RemoteBitmapServerMesg refused[] = {Announcement(1, 72), Announcement(2, 74), negative};
  for (const auto& message : refused) client_->OnIncomingMessage(message);
  // Already here without running the runner, since refusals call SendRelease directly.
  EXPECT_EQ(released_, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(client_->PendingCount(), 0u);
  EXPECT_FALSE(client_->TakeBitmap(1));
  // The run is logged at its first refusal; its length follows once an announcement is taken.
  EXPECT_EQ(capture_->Messages("remotebitmap_client"),
            std::vector<std::string>{"Bad color space size"});
  runner_.RunUntilIdle();
  // The two placeholders made before their colour space was refused died with no slot connected,
  // so running the runner adds no second release for ids 1 and 2.
  EXPECT_EQ(released_.size(), 3u);

  // With 73 bytes the colour space unpacks, so the announcement is accepted and ends the run of
  // three, which logs its length.
  client_->OnIncomingMessage(Announcement(9, 73));
  EXPECT_EQ(client_->PendingCount(), 1u);
  // A run of one: its only refusal is logged, and the accepted id 10 then ends it without a length
  // line, because End gives 0 for a single event.
  client_->OnIncomingMessage(huge);
  client_->OnIncomingMessage(Announcement(10, 0));
  client_->OnIncomingMessage(negative);
  client_->OnIncomingMessage(negative);
  client_.reset();  // a run still open is logged as the client goes
  EXPECT_EQ(capture_->Messages("remotebitmap_client"),
            (std::vector<std::string>{
                "Bad color space size", "Refused 3 remote bitmap announcements in a row",
                "Bad remote bitmap size 640x32769", "Bad remote bitmap size -1x480",
                "Refused 2 remote bitmap announcements in a row"}));
}

TEST_F(RemoteBitmapTest, AGoneClientReleasesWhatWasPendingAndNothingElse) {
  server_.AddBitmap(HeapFrame({16, 16}));
  server_.AddBitmap(HeapFrame({16, 16}));
  // Splits the two ids: 1 is held by the test while 0 stays pending in the client.
  auto taken = client_->TakeBitmap(1);
  client_.reset();
  // Sent straight from the destructor, so no RunUntilIdle is needed to see it.
  EXPECT_EQ(released_, (std::vector<int64_t>{0}));
  taken.reset();  // the client is gone: no release, no crash
  runner_.RunUntilIdle();
  EXPECT_EQ(released_, (std::vector<int64_t>{0}));
}

TEST_F(RemoteBitmapTest, TheTableKeepsTheNewest120FramesAndLogsARunOfDropsOnce) {
  // Watches the storage without holding it; the block below ends the test's own hold, so only the
  // server's table keeps it alive.
  std::weak_ptr<BitmapStorageInterface> first;
  {
    BitmapBuffer frame = HeapFrame({16, 16});
    first = frame.GetStorage();
    server_.AddBitmap(frame);
  }
  // Ids 1 to 119 join id 0: exactly 120 frames, which is full but drops nothing.
  for (int i = 1; i < 120; ++i) server_.AddBitmap(HeapFrame({16, 16}));
  EXPECT_TRUE(server_.GetBitmap(0));
  EXPECT_FALSE(capture_->Contains("Too many remote bitmaps"));
  server_.AddBitmap(HeapFrame({16, 16}));
  EXPECT_FALSE(server_.GetBitmap(0));
  // The client's pending placeholder for id 0 does not keep the real storage alive, and the server
  // destroys the dropped frame before AddBitmap returns.
  EXPECT_TRUE(first.expired());
  EXPECT_TRUE(server_.GetBitmap(1));
  EXPECT_TRUE(server_.GetBitmap(120));
  // Ids 121 to 124 push out 1 to 4. With id 0 before them that makes a run of five drops, of which
  // only the first has been logged.
  for (int i = 0; i < 4; ++i) server_.AddBitmap(HeapFrame({16, 16}));
  EXPECT_FALSE(server_.GetBitmap(4));
  EXPECT_EQ(capture_->Messages("remotebitmap_server"),
            std::vector<std::string>{"Too many remote bitmaps, dropping bitmap 0"});

  // A release makes room: the next frame drops nothing and ends the run.
  RemoteBitmapClientMesg release;
  release.mutable_release_bitmap()->set_id(100);
  server_.OnIncomingMessage(release);
  // The release left 119 frames, so id 125 brings the table back to 120 without a drop, and the
  // run's length, 5, is logged.
  server_.AddBitmap(HeapFrame({16, 16}));
  EXPECT_TRUE(server_.GetBitmap(5));
  server_.AddBitmap(HeapFrame({16, 16}));  // a run of one drop says it once
  // Id 100 is already gone, so this changes nothing; it is the release of 101 that makes room. The
  // next frame then ends a run of one drop, which logs no length.
  server_.OnIncomingMessage(release);
  release.mutable_release_bitmap()->set_id(101);
  server_.OnIncomingMessage(release);
  server_.AddBitmap(HeapFrame({16, 16}));
  EXPECT_EQ(capture_->Messages("remotebitmap_server"),
            (std::vector<std::string>{"Too many remote bitmaps, dropping bitmap 0",
                                      "Too many remote bitmaps, dropped 5 bitmaps in a row",
                                      "Too many remote bitmaps, dropping bitmap 5"}));
}

// The client on its own runner thread, the frame dropped on an encoder's thread.
// A desktop proxy that announces frames and never sends their frame messages holds at most
// 256 placeholders here: each older one is let go and released.
TEST_F(RemoteBitmapTest, AtMost256PlaceholdersWaitForTheirFrame) {
  // 300 announcements, ids 0 to 299: the first 44 are pushed out from the front and ids 44 to 299
  // remain.
  constexpr int64_t kAnnounced = RemoteBitmapClient::kMaxPending + 44;
  for (int64_t id = 0; id < kAnnounced; ++id) client_->OnIncomingMessage(Announcement(id, 0));
  EXPECT_EQ(client_->PendingCount(), 256u);
  // Placeholders pushed out release through their `destroyed` signal, which posts to the runner,
  // so nothing is recorded before this.
  runner_.RunUntilIdle();
  std::vector<int64_t> oldest(44);
  std::iota(oldest.begin(), oldest.end(), 0);
  EXPECT_EQ(released_, oldest);
  EXPECT_FALSE(client_->TakeBitmap(43));
  EXPECT_TRUE(client_->TakeBitmap(44));
  EXPECT_TRUE(client_->TakeBitmap(kAnnounced - 1));
}

// Lets the last hold on a placeholder go on a foreign thread and checks that the release is still
// emitted on the runner, once.
TEST(RemoteBitmapThreadsTest, TheReleaseComesFromTheClientsRunner) {
  auto runner = ThreadRunnerStdThread::Create("rbc_test", ThreadPriority::Normal);
  LogComponentPtr log = Logger::Instance()->CreateComponent("test", {});
  std::unique_ptr<RemoteBitmapClient> client;
  std::promise<bool> releasedOnRunner;
  std::atomic<int> releases{0};
  std::optional<BitmapBuffer> taken;
  // The client may be used on its runner only, so it is created, fed and asked for the frame
  // there; `taken` lives outside so that the placeholder outlasts the call.
  runner->RunSync([&] {
    client = std::make_unique<RemoteBitmapClient>(log, runner.get());
    client->outgoingMessage.connect([&](const RemoteBitmapClientMesg& m) {
      // A promise can be set only once, and a second set_value would throw; the counter prevents
      // that and lets the end of the test check for exactly one release.
      if (releases++ == 0)
        releasedOnRunner.set_value(runner->IsCurrent() && m.release_bitmap().id() == 1);
    });
    RemoteBitmapServerMesg m;
    m.mutable_bitmap_created()->set_id(1);
    m.mutable_bitmap_created()->set_width(8);
    m.mutable_bitmap_created()->set_height(8);
    client->OnIncomingMessage(m);
    taken = client->TakeBitmap(1);
    EXPECT_EQ(client->PendingCount(), 0u);
  });
  ASSERT_TRUE(taken);
  // Assigning an empty buffer inside the thread drops the frame there, rather than when the
  // thread's callable is destroyed.
  std::thread encoder([frame = std::move(*taken)]() mutable { frame = BitmapBuffer(); });
  taken.reset();
  encoder.join();
  auto result = releasedOnRunner.get_future();
  // Waits for the runner to emit the release. Only after that may the client go, because a release
  // still queued is not sent once its client is gone.
  EXPECT_TRUE(result.get());
  // The client is destroyed on its own runner too; nothing is pending, so this adds no release to
  // the count.
  runner->RunSync([&] { client.reset(); });
  EXPECT_EQ(releases.load(), 1);
}

}  // namespace
}  // namespace zarn
