/*
 * Plays the viewer against the consumer service. Messages go in through the control, the requests
 * and Dones sent back are read with `viewer_.Take()`, and the service's signals are noted as
 * strings in `events_`. Chunks end up either in a real file writer or in a scripted one whose
 * reports the test emits itself. Writer reports are posted to the manual runner, so a test must
 * run it until idle before their effect shows.
 */
#include "zarn/protocol/rtc/session/BulkTransferConsumerService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/base/testing/ScopedTempDir.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/testing/BulkTransferViewer.h"

namespace zarn {
namespace {

using rtcproto::BulkTransferMesg;
using rtcproto::ControlPeer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;


// A writer the test answers for: it keeps what it was asked to store.
class ScriptedWriter : public BulkTransferDataWriter {
 public:
  ScriptedWriter() {
    // Only the size is noted and no report is emitted, so a chunk stays unstored until the test
    // emits `ChunkWritten` or `WriteFailed` itself.
    keep_ = WriteRequested.connect(
        [this](uint64_t id, uint64_t offset, std::shared_ptr<std::vector<uint8_t>> data) {
          requested.emplace_back(id, offset, data->size());
        });
  }
  std::vector<std::tuple<uint64_t, uint64_t, size_t>> requested;

 private:
  signals::connection keep_;
};


// Builds a successful response, with the error field unset; a test that wants a refusal sets the
// error on the result.
BulkTransferMesg Response(const std::string& id, uint64_t requestId, std::string data) {
  BulkTransferMesg m;
  auto* r = m.mutable_publisher()->mutable_chunk_response();
  r->set_resource_id(id);
  r->set_request_id(requestId);
  r->set_data(std::move(data));
  return m;
}

// Each byte depends on its absolute offset, so chunks made separately join into the same bytes as
// one call for the whole resource: `Pattern(131072, n)` continues `Pattern(0, 131072)`.
std::string Pattern(uint64_t offset, uint64_t length) {
  std::string s(length, '\0');
  for (uint64_t i = 0; i < length; ++i) s[i] = static_cast<char>((offset + i) * 13 + 1);
  return s;
}

class BulkTransferConsumerServiceTest : public ::testing::Test {
 protected:
  BulkTransferConsumerServiceTest() {
    control_->SetRunner(&runner_);
    control_->SetControlStream(&viewer_);
    service_.SetControl(control_);
    // `ResourceProgress` is left unconnected, so the expected event lists hold no progress
    // entries.
    service_.ResourcesPublished.connect([this](const auto&) { events_.push_back("published"); });
    service_.ResourceWithdrawn.connect([this](const std::string& id, const std::string& reason) {
      events_.push_back("withdrawn " + id + " " + reason);
    });
    service_.ResourceCompleted.connect([this](const std::string& id, uint64_t received) {
      events_.push_back("completed " + id + " " + std::to_string(received));
    });
    service_.ResourceFailed.connect([this](const std::string& id, const std::string& message) {
      events_.push_back("failed " + id + " " + message);
    });
  }
  // The service handles the message within this call; only writer reports wait for the runner.
  void Viewer(const BulkTransferMesg& m) { control_->OnBulkTransfer(m); }

  test::ScopedLogCapture capture_;
  test::ManualClock clock_;
  test::ManualRunner runner_{clock_};
  test::BulkTransferViewer viewer_;
  // Declared before the control and the service because both initialisers use it.
  std::shared_ptr<Logger::LogComponent> log_ = Logger::Instance()->CreateComponent("test", {});
  std::shared_ptr<RtcControl> control_ = std::make_shared<RtcControl>(log_, "rtc");
  BulkTransferConsumerService service_{log_};
  std::vector<std::string> events_;
};

TEST_F(BulkTransferConsumerServiceTest, FetchesIntoAFileRefillingAsChunksAreStored) {
  test::ScopedTempDir dir;
  // 300000 bytes make three chunks: two of 131072 and a last one of 37856.
  Viewer(test::BulkPublish({{"f", 300000}}));
  auto writer = BulkTransferFileDataWriter::Create(log_, dir.Join("f.raw"), 300000);
  service_.StartConsuming("f", writer, 2);
  // From here the service's own reference keeps the writer alive for the transfer.
  writer.reset();
  // A request reads as id, offset, length, request id. Depth 2 holds back the third chunk.
  EXPECT_THAT(viewer_.Take(), ElementsAre("req f 0 131072 0", "req f 131072 131072 1"));
  // The order matters: the I/O thread must finish the write and post its report before the manual
  // runner has anything to run.
  auto settle = [this] {
    BulkTransferFileDataWriter::IoRunner().RunSync([] {});
    runner_.RunUntilIdle();
  };
  Viewer(Response("f", 0, Pattern(0, 131072)));
  settle();
  // One stored chunk frees one slot, which goes to the remaining 300000 - 262144 = 37856 bytes.
  EXPECT_THAT(viewer_.Take(), ElementsAre("req f 262144 37856 2"));
  Viewer(Response("f", 1, Pattern(131072, 131072)));
  Viewer(Response("f", 2, Pattern(262144, 37856)));
  settle();
  EXPECT_THAT(viewer_.Take(), ElementsAre("done f"));
  EXPECT_THAT(events_, ElementsAre("published", "completed f 300000"));
  std::ifstream in(dir.Join("f.raw"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Pattern(0, 300000));
  // Still registered: a response now is for a transfer that is over.
  Viewer(Response("f", 2, Pattern(262144, 37856)));
  EXPECT_TRUE(capture_->Contains("ChunkResponse for unknown consumed resource 'f'"));
}

TEST_F(BulkTransferConsumerServiceTest, RequestsFollowSizeAndClampedDepth) {
  // The sizes are one byte over a chunk, less than a chunk, 20 chunks and 5 chunks, so either the
  // size or the depth sets the number of requests.
  Viewer(test::BulkPublish({{"a", 131073}, {"b", 10}, {"c", 20 * 131072}, {"d", 5 * 131072}}));
  service_.StartConsuming("a", std::make_shared<ScriptedWriter>(), 2);
  EXPECT_THAT(viewer_.Take(), ElementsAre("req a 0 131072 0", "req a 131072 1 1"));
  service_.StartConsuming("b", std::make_shared<ScriptedWriter>(), 2);
  EXPECT_THAT(viewer_.Take(), ElementsAre("req b 0 10 0"));
  service_.StartConsuming("c", std::make_shared<ScriptedWriter>(), 100);
  // Depth 100 is clamped to 16, which is below the 20 chunks available.
  EXPECT_EQ(viewer_.Take().size(), 16u);
  // The log line shows the depth as the caller gave it, before clamping.
  EXPECT_TRUE(capture_->Contains("StartConsuming resource 'c' size=2621440 pipeline=100"));
  service_.StartConsuming("d", std::make_shared<ScriptedWriter>(), 0);
  // Depth 0 is raised to 1, so the transfer still starts.
  EXPECT_THAT(viewer_.Take(), ElementsAre("req d 0 131072 0"));
  // 'd' is still in progress and 'x' was never published; neither call may send a request.
  service_.StartConsuming("d", std::make_shared<ScriptedWriter>(), 2);
  service_.StartConsuming("x", std::make_shared<ScriptedWriter>(), 2);
  EXPECT_THAT(viewer_.Take(), IsEmpty());
  EXPECT_TRUE(capture_->Contains("StartConsuming: resource 'd' is already being consumed"));
  EXPECT_TRUE(capture_->Contains("StartConsuming: unknown resource 'x'"));
}

TEST_F(BulkTransferConsumerServiceTest, BatchRules) {
  // 2^32 bytes is the largest size accepted.
  Viewer(test::BulkPublish({{"max", uint64_t{1} << 32}}));
  EXPECT_EQ(service_.PublishedCount(), 1u);
  // One bad size, zero or one byte over the limit, rejects the whole batch, so "good" is not
  // registered either.
  for (uint64_t bad : {uint64_t{0}, (uint64_t{1} << 32) + 1}) {
    Viewer(test::BulkPublish({{"good", 5}, {"bad", bad}}));
    EXPECT_EQ(service_.PublishedCount(), 1u);
  }
  Viewer(test::BulkPublish({{"max", 5}}));
  EXPECT_TRUE(capture_->Contains("Rejecting batch: duplicate resource 'max'"));
  // Cleared so that the next check sees only what the empty batch logs, which is nothing.
  capture_->Clear();
  Viewer(test::BulkPublish({}));
  EXPECT_THAT(capture_->Messages("bt_con"), IsEmpty());
  EXPECT_THAT(events_, ElementsAre("published"));

  std::vector<std::pair<std::string, uint64_t>> many;
  // With "max" still registered, 126 more make 127, leaving room for exactly one.
  for (int i = 0; i < 126; ++i) many.emplace_back("r" + std::to_string(i), 1);
  Viewer(test::BulkPublish(many));
  ASSERT_EQ(service_.PublishedCount(), 127u);
  Viewer(test::BulkPublish({{"last", 1}}));
  EXPECT_EQ(service_.PublishedCount(), 128u);
  Viewer(test::BulkPublish({{"over", 1}}));
  EXPECT_EQ(service_.PublishedCount(), 128u);
  EXPECT_TRUE(capture_->Contains("Rejecting batch: would exceed pending publish cap"));
}

TEST_F(BulkTransferConsumerServiceTest, ResponsesThatEndOrMissATransfer) {
  Viewer(test::BulkPublish({{"a", 262144}, {"b", 262144}}));
  auto writer = std::make_shared<ScriptedWriter>();
  service_.StartConsuming("a", writer, 2);
  service_.StartConsuming("b", std::make_shared<ScriptedWriter>(), 2);
  viewer_.Take();

  // An accepted response uses up its request id, so the repeat is logged and dropped: the writer
  // sees one chunk and the transfer goes on.
  Viewer(Response("a", 0, Pattern(0, 131072)));
  Viewer(Response("a", 0, Pattern(0, 131072)));
  EXPECT_TRUE(capture_->Contains("ChunkResponse with unknown requestId 0 for resource 'a'"));
  EXPECT_EQ(writer->requested.size(), 1u);

  BulkTransferMesg refusal = Response("a", 1, "");
  // An error that is set counts as a refusal even when its text is empty, hence the event "failed
  // a " with nothing after the space.
  refusal.mutable_publisher()->mutable_chunk_response()->set_error("");
  Viewer(refusal);
  // Five bytes answer a request for 131072; a length mismatch fails the transfer.
  Viewer(Response("b", 0, "short"));
  EXPECT_THAT(viewer_.Take(), ElementsAre("done a", "done b"));
  EXPECT_THAT(events_, ElementsAre("published", "failed a ",
                                   "failed b ChunkResponse data size does not match request"));
  // A late report of the dropped writer does nothing.
  writer->ChunkWritten(0);
  writer->WriteFailed(0, "Write failed");
  runner_.RunUntilIdle();
  EXPECT_THAT(viewer_.Take(), IsEmpty());
  EXPECT_EQ(events_.size(), 3u);
}

TEST_F(BulkTransferConsumerServiceTest, WithdrawReleaseAndClosingDropState) {
  Viewer(test::BulkPublish({{"a", 131072}, {"b", 131072}}));
  auto writer = std::make_shared<ScriptedWriter>();
  service_.StartConsuming("a", writer, 1);
  viewer_.Take();
  // Released while running: Done now, and the transfer still ends with its own Done.
  service_.ReleaseResource("a");
  // Only the registration of 'b' is left.
  EXPECT_EQ(service_.PublishedCount(), 1u);
  Viewer(Response("a", 0, Pattern(0, 131072)));
  // The writer's contract puts `ChunkWritten` before `WriteCompleted`; both are posted, so nothing
  // happens until the runner runs.
  writer->ChunkWritten(0);
  writer->WriteCompleted();
  runner_.RunUntilIdle();
  EXPECT_THAT(viewer_.Take(), ElementsAre("done a", "done a"));

  // Withdrawing an id that was never published still emits `ResourceWithdrawn`, but sends the
  // viewer nothing.
  BulkTransferMesg withdraw = MakeBulkWithdrawMesg("never", "gone");
  Viewer(withdraw);
  EXPECT_THAT(viewer_.Take(), IsEmpty());

  service_.StartConsuming("b", std::make_shared<ScriptedWriter>(), 1);
  viewer_.Take();
  // Closing drops registrations and transfers without a Done or a failure event, so the late
  // response for 'b' finds no transfer.
  control_->OnSessionClosing();
  EXPECT_EQ(service_.PublishedCount(), 0u);
  Viewer(Response("b", 0, Pattern(0, 131072)));
  EXPECT_TRUE(capture_->Contains("ChunkResponse for unknown consumed resource 'b'"));
  EXPECT_THAT(viewer_.Take(), IsEmpty());
  EXPECT_THAT(events_, ElementsAre("published", "completed a 131072", "withdrawn never gone"));
}

}  // namespace
}  // namespace zarn
