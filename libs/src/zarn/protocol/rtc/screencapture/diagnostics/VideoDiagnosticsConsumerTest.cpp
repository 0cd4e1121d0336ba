/*
 * Runs the consumer against a control, a consumer service and a session manager, with a scripted
 * viewer in place of the peer and a manual clock and runner in place of real time. Messages enter
 * through the control as they would in a session; the tests then look at the viewer's received
 * requests, the files on disk, the captured log and the manager's register and unregister signals.
 * Time and posted work move only when a test runs the runner, so the file contents can be compared
 * exactly.
 */
#include "zarn/protocol/rtc/screencapture/diagnostics/VideoDiagnosticsConsumer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win32/FilesSim.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/testing/BulkTransferViewer.h"

namespace zarn {
namespace {

using rtcproto::BulkTransferMesg;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of a published batch, in the form Publish turns into a message.
struct PeerFrame {
  const char* resource;  // null: the frame carries no resource
  const char* stage;
  uint32_t order;
  // The raw number for the message, not a PixelFormat, so that a test can send a value the enum
  // does not know, such as 99.
  uint32_t format;
  const char* colorspace;
};

// Every frame is 4x2 and each resource announces 8 bytes, whatever its format. The answers in the
// tests are therefore 8 characters long, and the budget sums count 8 per peer frame.
BulkTransferMesg Publish(const std::vector<PeerFrame>& frames) {
  BulkTransferMesg m;
  auto* batch = m.mutable_publisher()->mutable_publish()->mutable_diagnostic_frames();
  for (const PeerFrame& f : frames) {
    auto* frame = batch->add_frames();
    if (f.resource) {
      frame->mutable_resource()->set_resource_id(f.resource);
      frame->mutable_resource()->set_size(8);
    }
    frame->set_stage(f.stage);
    frame->set_width(4);
    frame->set_height(2);
    frame->set_pixel_format(f.format);
    frame->set_pipeline_order(f.order);
    frame->set_colorspace(f.colorspace);
  }
  return m;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class VideoDiagnosticsConsumerTest : public ::testing::Test {
 protected:
  // The temp path is set first, because the consumer makes its directory below it. The manager's
  // signals are recorded as "+id" and "-id" in one list, which lets a test check their order as
  // well as their number.
  VideoDiagnosticsConsumerTest() {
    win32::sim::SetTempPath(temp_.path());
    control_->SetRunner(&runner_);
    control_->SetControlStream(&viewer_);
    service_->SetControl(control_);
    consumer_.SetControl(control_);
    manager_.SessionRegistered.connect(
        [this](uint64_t id) { sessions_.push_back("+" + std::to_string(id)); });
    manager_.SessionUnregistered.connect(
        [this](uint64_t id) { sessions_.push_back("-" + std::to_string(id)); });
  }
  // The simulated path is not tied to the fixture's lifetime, so it is cleared here and does not
  // carry over into the next test.
  ~VideoDiagnosticsConsumerTest() override { win32::sim::SetTempPath(""); }

  // Delivers one chunk as the viewer would and waits until its effects are visible.
  void Answer(const std::string& id, uint64_t requestId, const std::string& data) {
    BulkTransferMesg m;
    auto* r = m.mutable_publisher()->mutable_chunk_response();
    r->set_resource_id(id);
    r->set_request_id(requestId);
    r->set_data(data);
    control_->OnBulkTransfer(m);
    // The writer works on its own runner. An empty synchronous task returns only after the work
    // queued before it, and the fixture's runner then handles what that work posted back; without
    // both steps a test could read the file too early.
    BulkTransferFileDataWriter::IoRunner().RunSync([] {});
    runner_.RunUntilIdle();
  }
  // Builds a 4x2 BGRA frame with a 16-byte stride, 32 bytes in all. Row y is filled with fill + y,
  // so a fill of 10 gives sixteen 0x0a bytes and then sixteen 0x0b bytes, and swapped or missing
  // rows would show in the dump.
  FrameTraceEntry Entry(const std::string& name, uint8_t fill) {
    auto storage = AllocatedMemoryBackedFrame::Create(PixelFormat::BGRA, {4, 2}, {16, 0});
    const ARGB8Access& p = *storage->GetARGB8Access();
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 16; ++x) p.data[y * p.stride + x] = static_cast<uint8_t>(fill + y);
    return {name, FrameTraceStage::Capture, BitmapBuffer(storage)};
  }

  test::ScopedLogCapture capture_;
  test::ScopedTempDir temp_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::BulkTransferViewer viewer_{false};
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "rtc");
  std::shared_ptr<BulkTransferConsumerService> service_ =
      std::make_shared<BulkTransferConsumerService>(log_);
  std::vector<std::string> sessions_;  // outlives the consumer, which unregisters when destroyed
  // Room for two 8-byte peer frames and one 32-byte own frame.
  BulkTransferSessionManager manager_{log_, 48};
  // Declared last and so destroyed first: its destructor still uses manager_, which it holds as a
  // plain pointer.
  VideoDiagnosticsConsumer consumer_{log_, service_, &manager_};
};

// The middle frame has no resource and must appear in neither the requests nor the manifest. The
// third has a stage full of characters unfit for a file name and an unknown format, which checks
// that the name is sanitized while the manifest's stage line is not.
TEST_F(VideoDiagnosticsConsumerTest, APeerBatchBecomesFilesAndAManifestOfTheFramesWithResources) {
  control_->OnBulkTransfer(Publish({{"r1", "encode", 3, 15, "BT709"},
                                    {nullptr, "skipped", 4, 11, ""},
                                    {"r2", "c.o:n/CONFIG", 12, 99, ""}}));
  const std::string dir = consumer_.OutputDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.rfind(temp_.path() + "/zarn-", 0), 0u);
  EXPECT_EQ(std::filesystem::status(dir).permissions(), std::filesystem::perms::owner_all);
  // The resources are fetched one after another: r2 is requested only after r1 is done, as the
  // next step shows.
  EXPECT_THAT(viewer_.Take(), ElementsAre("req r1 0"));
  EXPECT_TRUE(capture_->Contains("Wrote manifest with 2 entries to " + dir + "/manifest_host.txt"));
  EXPECT_EQ(ReadFile(dir + "/manifest_host.txt"),
            "file: 03_encode-nv12_4x2.raw\n  stage: encode\n  pipeline_order: 3\n"
            "  size: 4x2\n  pixel_format: NV12\n  colorspace: BT709\n\n"
            "file: 12_c_o_n__FIG-unknown_4x2.raw\n  stage: c.o:n/CONFIG\n  pipeline_order: 12\n"
            "  size: 4x2\n  pixel_format: Unknown\n\n");

  Answer("r1", 0, "abcdefgh");
  EXPECT_THAT(viewer_.Take(), ElementsAre("done r1", "req r2 0"));
  Answer("r2", 0, "ijklmnop");
  EXPECT_EQ(ReadFile(dir + "/03_encode-nv12_4x2.raw"), "abcdefgh");
  EXPECT_EQ(ReadFile(dir + "/12_c_o_n__FIG-unknown_4x2.raw"), "ijklmnop");
}

// The expected order is +first, -first, +second, since the old session leaves before the new one
// is registered.
TEST_F(VideoDiagnosticsConsumerTest, ASecondBatchUnregistersTheFirstAndEmptyBatchesAreRefused) {
  control_->OnBulkTransfer(Publish({{"a", "encode", 1, 14, ""}}));
  const uint64_t first = consumer_.RegisteredSessionId();
  ASSERT_NE(first, 0u);
  control_->OnBulkTransfer(Publish({{"b", "decode", 2, 14, ""}}));
  const uint64_t second = consumer_.RegisteredSessionId();
  EXPECT_THAT(sessions_, ElementsAre("+" + std::to_string(first), "-" + std::to_string(first),
                                     "+" + std::to_string(second)));

  // The service drops such a batch itself; the consumer refuses it too.
  consumer_.OnPublish(Publish({{nullptr, "none", 1, 14, ""}}).publisher().publish());
  EXPECT_TRUE(capture_->Contains("No valid resources in diagnostics batch"));
  // The refused batch must not disturb the running session, so the second id is still the
  // registered one.
  EXPECT_EQ(consumer_.RegisteredSessionId(), second);
}

TEST_F(VideoDiagnosticsConsumerTest, WithoutAnOutputDirectoryNothingIsWritten) {
  // A 300-character name exceeds the 255 that common file systems allow for one path component, so
  // neither the consumer nor the session can make a directory below it.
  win32::sim::SetTempPath("/" + std::string(300, 'x'));
  control_->OnBulkTransfer(Publish({{"a", "encode", 1, 14, ""}}));
  EXPECT_TRUE(consumer_.OutputDirectory().empty());
  EXPECT_TRUE(capture_->Contains("No output directory for session"));
  EXPECT_TRUE(capture_->Contains("Failed to start diagnostics session"));
  EXPECT_EQ(consumer_.RegisteredSessionId(), 0u);
  EXPECT_THAT(viewer_.Take(), IsEmpty());

  consumer_.WriteHostManifest("", "manifest_host.txt", {});
  EXPECT_TRUE(capture_->Contains("No output directory for manifest manifest_host.txt"));
  EXPECT_FALSE(capture_->Contains("Wrote manifest"));

  rtcproto::DiagnosticsMesg tracing;
  tracing.mutable_frame_tracing()->set_text("t");
  control_->OnDiagnostics(tracing);
  // OnDiagnostics gives up before it arms the sink, because frames collected without a directory
  // could not be saved.
  EXPECT_FALSE(consumer_.GetSink()->IsArmed());
  // Called directly to reach the check for an empty directory, which returns before the "Saving"
  // line is logged.
  consumer_.SaveClientFrames("t", {Entry("capture-0", 1)});
  EXPECT_FALSE(capture_->Contains("Saving"));
  // Registered, then unregistered again at once.
  EXPECT_EQ(sessions_.size(), 2u);
}

// Resource "a" is never answered, so "b" never starts and its 8 bytes are not counted. The sum
// goes from 8 to 40 with the first own frame, and the second would need 72 of the 48 allowed.
TEST_F(VideoDiagnosticsConsumerTest,
       OwnFramesAreWrittenOnceTracingWasAskedForWithinTheSharedLimit) {
  // The peer's first 8-byte frame has started: one own 32-byte frame still fits, a second not.
  control_->OnBulkTransfer(Publish({{"a", "encode", 1, 14, ""}, {"b", "decode", 2, 14, ""}}));
  rtcproto::DiagnosticsMesg tracing;
  tracing.mutable_frame_tracing()->set_text("trace-7");
  control_->OnDiagnostics(tracing);
  auto sink = consumer_.GetSink();
  ASSERT_TRUE(sink->IsArmed());
  EXPECT_TRUE(FrameTracer::HasSinks());
  FrameTraceEntry first = Entry("capture-0", 10);
  // Only a frame with a color space gets a colorspace line, which the manifest check below
  // expects.
  first.frame.SetColorSpace(colorspace::ColorSpaceInfo{});
  sink->OnFrame(first);
  sink->OnFrame(Entry("compositor_output-cpu-0", 20));
  // Passes the sink's 2 s collection time, upon which the collected entries reach
  // SaveClientFrames.
  runner_.AdvanceMs(2000);

  const std::string dir = consumer_.OutputDirectory();
  EXPECT_EQ(ReadFile(dir + "/00_client_capture-0-bgra_4x2.raw"),
            std::string(16, '\x0a') + std::string(16, '\x0b'));
  EXPECT_FALSE(std::filesystem::exists(dir + "/00_client_compositor_output-cpu-0-bgra_4x2.raw"));
  EXPECT_TRUE(capture_->Contains(
      "Client frame compositor_output-cpu-0 of 32 bytes exceeds the session's limit of 48 bytes"));
  // The count covers the collected entries before the budget check, so it is 2 although one file
  // is written.
  EXPECT_TRUE(capture_->Contains("Saving 2 client-side frames to " + dir));
  // The refused frame must be missing from the manifest too.
  EXPECT_EQ(ReadFile(dir + "/manifest_local.txt"),
            "file: 00_client_capture-0-bgra_4x2.raw\n  stage: client_capture-0\n"
            "  pipeline_order: 0\n  size: 4x2\n  pixel_format: 32BitBGRA\n  colorspace: " +
                colorspace::ColorSpaceInfoToString(colorspace::ColorSpaceInfo{}) + "\n\n");
  // Collection ended: the sink left the tracer and is disarmed.
  EXPECT_FALSE(sink->IsArmed());
  EXPECT_FALSE(FrameTracer::HasSinks());
}

}  // namespace
}  // namespace zarn
