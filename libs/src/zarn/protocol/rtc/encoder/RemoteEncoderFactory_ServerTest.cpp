/*
 * Drives the server with client messages and checks three outcomes: the messages it sends back,
 * the lines it logs and the calls its encoders receive. Handle runs each message on the owner
 * thread, from which the server passes work to an encoder's own thread. There a fake encoder notes
 * the call in a shared Recorder, may be held inside Encode, and emits a frame that travels back
 * through the owner into sent_. Three threads therefore meet in one test, so the checks wait on
 * counts with a time limit instead of sleeping. Close the recorder before sending a frame that is
 * meant to stay in flight.
 */
#include "zarn/protocol/rtc/encoder/RemoteEncoderFactory_Server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "win32/SimCore.h"
#include "win32/SystemInfoSim.h"
#include "zarn/base/ThreadRunnerStdThread.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/graphics/BitmapStorage.h"
#include "zarn/platform/win/core/CPUInfo.h"
#include "zarn/protocol/rtc/session/video/Vp8ScreenSettings.h"

namespace zarn {
namespace {

using Encoded = RtcVideoEncoderInterface::RtcEncodedFrame;

// What the fake encoders saw, shared with the test; encoders may outlive the test's server.
struct Recorder {
  std::mutex mutex;
  // Signalled in both directions: a raised count wakes the waiting test, and a reopened gate wakes
  // an encoder held in Encode.
  std::condition_variable changed;
  int encodes = 0;
  int inits = 0;
  std::vector<ZRTC_EncodeInfo> infos;
  std::vector<float> lossRates;
  std::vector<int64_t> rtts;
  int destroyed = 0;
  bool open = true;                       // Encode returns at once while set
  ZRTC_Video_ErrorCode encodeResult = 0;  // what Encode answers
  int32_t qp = -1;

  // The change is made under the mutex that waiters hold while testing their condition, so a
  // wake-up cannot slip in between their test and their sleep. The lock is dropped before
  // notifying, so that a woken thread can take it at once.
  void Note(const std::function<void()>& change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

// An encoder that emits one encoded frame per Encode, on its own thread, and blocks in Encode
// while the recorder is closed.
class GatedEncoder : public RtcVideoEncoderInterface {
 public:
  explicit GatedEncoder(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  // Tests wait for this count to learn that an encoder is gone, and with it the calls queued ahead
  // of its destruction.
  ~GatedEncoder() override {
    recorder_->Note([&] { ++recorder_->destroyed; });
  }
  void SetControl(std::shared_ptr<RtcControl>) override {}
  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) override {
    ZRTC_Video_ErrorCode result = 0;
    int32_t qp = 0;
    {
      // The count and the record are noted before the wait, so a test can see a frame that is
      // still held here. Waiting releases the mutex, which lets the test read the recorder and
      // reopen it. The answer and qp are read after the wait, so values set while the gate is
      // closed apply to the held frame.
      std::unique_lock lock(recorder_->mutex);
      ++recorder_->encodes;
      recorder_->infos.push_back(info.info);
      recorder_->changed.notify_all();
      recorder_->changed.wait(lock, [&] { return recorder_->open; });
      result = recorder_->encodeResult;
      qp = recorder_->qp;
    }
    // A nonzero answer emits no frame, so the server learns of the outcome from the return value
    // alone.
    if (result != 0) return result;
    Encoded frame;
    // The record goes back as it was received, which lets a test tell by its stamp which frame a
    // result belongs to.
    frame.encodeInfo = info;
    frame.keyFrame = info.keyFrameRequested;
    frame.qp = qp;
    frame.codecSpecificInfo = Vp8CodecSpecificInfo(false);
    frame.data = zrtc::DataBuffer::Create(4);
    std::memcpy(frame.data.data(), "bits", 4);
    frame.data.SetSize(4);
    // Emitted after the recorder's lock is released, so handlers of the signal don't run with it
    // held.
    OnEncodedFrame(frame);
    return 0;
  }
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo&) override {
    recorder_->Note([&] { ++recorder_->inits; });
    return 0;
  }
  RtcVideoEncoderInfo GetEncoderInfo() override { return {"fake", false}; }
  void Release() override {}
  void SetRates(const ZRTC_RateControlParameters&) override {}
  void OnPacketLossRateUpdate(float rate) override {
    recorder_->Note([&] { recorder_->lossRates.push_back(rate); });
  }
  void OnRttUpdate(int64_t rtt) override {
    recorder_->Note([&] { recorder_->rtts.push_back(rtt); });
  }
  void OnLossNotification(const ZRTC_PacketLossNotification&) override {}

 private:
  std::shared_ptr<Recorder> recorder_;
};

class FakeCollection : public RtcVideoEncoderCollection {
 public:
  explicit FakeCollection(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) override {
    // An id other than this one gives null, which is how a test brings about a failed creation,
    // for example with "nv.1".
    if (id != "fake.vp8") return nullptr;
    return std::make_unique<GatedEncoder>(recorder_);
  }
  std::vector<RtcVideoEncoderDescription> GetEncoders() override { return {}; }

 private:
  std::shared_ptr<Recorder> recorder_;
};

// Gives the raw bytes of a record, cut or padded with zeros to the given size. With 159, an encode
// record loses its tail and no longer has the size the server accepts; without a size, the bytes
// are the whole record.
template <typename Record>
std::string Bytes(const Record& record, size_t size = sizeof(Record)) {
  std::string bytes(reinterpret_cast<const char*>(&record), sizeof record);
  bytes.resize(size, '\0');
  return bytes;
}

class RemoteEncoderServerTest : public ::testing::Test {
 protected:
  RemoteEncoderServerTest() {
    // The server is made, set up and connected in one task on the owner, since its operations
    // belong to that thread. RunSync returns once the task has ended, so a test body starts with a
    // server that is ready and already listened to.
    owner_->RunSync([this] {
      server_ = std::make_unique<RemoteEncoderFactory_Server>(log_, owner_.get(), bitmaps_);
      server_->SetCollections({std::make_shared<FakeCollection>(recorder_)});
      connection_ =
          server_->SendServerMesg.connect([this](const rtcproto::RemoteEncoderServerMesg& m) {
            // This runs on the owner thread while the test thread reads sent_, so both take
            // mutex_.
            std::lock_guard lock(mutex_);
            sent_.push_back(m);
            changed_.notify_all();
          });
    });
  }
  // The server has to go before the members are destroyed: sent_, changed_ and mutex_ are declared
  // after server_, so they would be gone first while its handler could still use them.
  ~RemoteEncoderServerTest() override { DestroyServer(); }

  // A second call finds the pointer empty and does nothing, so a test may destroy the server early
  // and leave the destructor to call this again.
  void DestroyServer() {
    owner_->RunSync([this] { server_.reset(); });
  }

  // On return the server has handled the message, so its refusals and log lines can be checked at
  // once. Work passed to an encoder's thread may still be running.
  void Handle(const rtcproto::RemoteEncoderClientMesg& message) {
    owner_->RunSync([&] { server_->HandleClientMessage(message); });
  }

  void CreateEncoder(int32_t encid, const std::string& id = "fake.vp8") {
    rtcproto::RemoteEncoderClientMesg message;
    message.mutable_create_encoder()->set_encid(encid);
    message.mutable_create_encoder()->set_encoder_id(id);
    Handle(message);
  }

  // The record is filled with 0xAB so that bytes the server clears stand out from bytes it copies.
  // The stamp is written afterwards, or the fill would overwrite it.
  ZRTC_EncodeInfo Info(int64_t stamp) {
    ZRTC_EncodeInfo info;
    std::memset(&info, 0xAB, sizeof info);
    info.frame.ntpTimeMs = stamp;
    return info;
  }

  rtcproto::RemoteEncoderClientMesg EncodeMessage(int32_t encid, int64_t bitmapId,
                                                  const std::string& record) {
    rtcproto::RemoteEncoderClientMesg message;
    auto* encode = message.mutable_encode_frame();
    encode->set_encid(encid);
    encode->set_bitmap_id(bitmapId);
    encode->set_key_frame(true);
    encode->set_encode_info(record);
    return message;
  }

  // Returns the id under which the bitmap server holds the new frame; an encode message names its
  // frame by this id.
  int64_t AddFrame() {
    return bitmaps_->AddBitmap(
        BitmapBuffer(AllocatedMemoryBackedFrame::Create(PixelFormat::I420, {64, 48}, {})));
  }

  // Waits (bounded) until `count` messages were sent.
  std::vector<rtcproto::RemoteEncoderServerMesg> WaitForSent(size_t count) {
    std::unique_lock lock(mutex_);
    // A timeout isn't reported: the caller gets whatever has arrived and must check the size
    // itself. A count of 0 returns at once with the messages sent so far.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return sent_.size() >= count; });
    return sent_;
  }
  // Counts entries into Encode, not frames finished, so it also returns for a frame held at the
  // closed gate.
  void WaitForEncodes(int count) {
    std::unique_lock lock(recorder_->mutex);
    recorder_->changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return recorder_->encodes >= count; });
  }
  // Read on the owner thread, where the count is kept, and therefore after the tasks already
  // queued there.
  int64_t QueueOf(int32_t encid) {
    int64_t count = 0;
    owner_->RunSync([&] { count = server_->FramesInQueue(encid); });
    return count;
  }
  // Everything posted to the owner so far has run.
  void Settle() {
    owner_->RunSync([] {});
  }

  // A logger of its own, with every level on: the server's trace lines are checked.
  std::shared_ptr<Logger> logger_ = [] {
    auto logger = Logger::Create();
    logger->ApplyRegexRules({{std::regex(".*"), Logger::Trace}});
    return logger;
  }();
  // Declared between logger_, which it needs, and log_, so the capture is in place before a
  // component exists to write to it.
  test::ScopedLogCapture logs_{logger_};
  LogComponentPtr log_ = logger_->CreateComponent("test", {});
  std::unique_ptr<ThreadRunnerStdThread> owner_ =
      ThreadRunnerStdThread::Create("owner", ThreadPriority::Normal);
  std::shared_ptr<RemoteBitmapServer> bitmaps_ = std::make_shared<RemoteBitmapServer>(log_);
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::unique_ptr<RemoteEncoderFactory_Server> server_;
  signals::connection connection_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<rtcproto::RemoteEncoderServerMesg> sent_;
};

// Each connection's desktop proxy is a new process: its first encoder must find the load the host
// carried since the factory started, not the count of every core for want of a measurement.
TEST(RemoteEncoderServerCores, TheFirstEncoderOfABusyHostFindsItsCoresBusy) {
  win32::sim::ScopedSimRoot root;
  win32::sim::SetProcessors(win32::sim::Processors{.coresPerPackage = 8});
  CPUInfo::ResetForTesting();
  test::ManualClock clock;
  // All counters start at zero before the server is made, which gives its construction a known
  // starting point to measure the load from.
  win32::sim::SetSystemTimes(win32::sim::SystemTimes{});
  {
    auto logger = Logger::Create();
    auto runner = ThreadRunnerStdThread::Create("owner", ThreadPriority::Normal);
    // No bitmap server is needed, as this test sends no frame.
    RemoteEncoderFactory_Server server(logger->CreateComponent("test", {}), runner.get(),
                                       nullptr);
    // 200 ms on 8 cores, none of it idle (100 ns units, half kernel, half user).
    const uint64_t busy = 200 * 8 * 10'000;
    // 200 ms is 2,000,000 units per core, so 8 cores give 16,000,000, split into 8,000,000 kernel
    // and 8,000,000 user. Idle time stays 0, so no core counts as free.
    win32::sim::SetSystemTimes(win32::sim::SystemTimes{0, busy / 2, busy / 2});
    // The clock moves by the same 200 ms that the counters cover, so that the two agree on a full
    // load.
    clock.AdvanceMs(200);
    EXPECT_EQ(zarn::Vp8EncoderThreads(1920, 1080, CPUInfo::GetCoreCount(),
                                      CPUInfo::GetIdleCoreCount(), 16),
              1);
  }
  // The simulated times are withdrawn and CPUInfo is reset, so that later tests don't start from
  // this busy host.
  win32::sim::SetSystemTimes(std::nullopt);
  CPUInfo::ResetForTesting();
}

TEST_F(RemoteEncoderServerTest, TwoFramesInFlightAndTheThirdIsDropped) {
  CreateEncoder(0);
  // Closed before the first frame is sent; otherwise a quick encode could lower the count and the
  // third frame would be accepted.
  recorder_->Note([&] { recorder_->open = false; });
  const int64_t frame = AddFrame();
  // The stamps are 100, 101 and 102. The first two raise the count to 2, and the third meets a
  // full queue, which is why the log line below names 102.
  for (int i = 0; i < 3; ++i) Handle(EncodeMessage(0, frame, Bytes(Info(100 + i))));
  // The first is inside Encode, the second waits on the encoder's thread, the third came back.
  auto sent = WaitForSent(1);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_on_frame_dropped());
  EXPECT_EQ(sent[0].on_frame_dropped().encid(), 0);
  EXPECT_EQ(sent[0].on_frame_dropped().reason(), 1);
  EXPECT_EQ(QueueOf(0), 2);
  EXPECT_TRUE(logs_->Contains("Dropping frame - queue too large: encid: 0 framestamp:102"));

  recorder_->Note([&] { recorder_->open = true; });
  sent = WaitForSent(3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(recorder_->encodes, 2);
  // The count is read in a later owner task than the one that sent the last result, so that task
  // has finished its work on the count.
  EXPECT_EQ(QueueOf(0), 0);
  // Entry 0 is the drop, so entry 1 carries stamp 100 and entry 2 stamp 101, which is 99 + i.
  for (int i = 1; i < 3; ++i) {
    ASSERT_TRUE(sent[i].has_on_encoded_frame());
    const auto& encoded = sent[i].on_encoded_frame();
    EXPECT_EQ(encoded.encid(), 0);
    EXPECT_EQ(encoded.data(), "bits");
    EXPECT_TRUE(encoded.key_frame());
    EXPECT_EQ(encoded.qp(), 4294967295.0);  // -1 as an unsigned 32-bit number
    EXPECT_EQ(encoded.codec_specific_info().size(), sizeof(ZRTC_CodecSepecificInfo));
    // The encoder number is given once, on the outer message; the echoed request carries the
    // record without it.
    EXPECT_FALSE(encoded.encode_frame().has_encid());
    const auto echo = RecordFromBytes<ZRTC_EncodeInfo>(encoded.encode_frame().encode_info());
    ASSERT_TRUE(echo);
    EXPECT_EQ(FrameStampOf(*echo), 99 + i);
  }
}

TEST_F(RemoteEncoderServerTest, NoAddressOfTheOtherProcessReachesTheEncoderOrGoesBack) {
  CreateEncoder(3);
  Handle(EncodeMessage(3, AddFrame(), Bytes(Info(7))));
  auto sent = WaitForSent(1);
  // A frame that has come back was recorded by Encode beforehand, so the list is read here without
  // the lock.
  ASSERT_EQ(recorder_->infos.size(), 1u);
  const auto* seen = reinterpret_cast<const uint8_t*>(&recorder_->infos[0]);
  // These are the edges of the cleared ranges, 124 to 131 and 148 to 159. Bytes 123 and 132 must
  // keep the 0xAB fill, which shows that the clearing doesn't spill over the first range.
  for (size_t at : {124u, 131u, 148u, 155u, 156u, 159u}) EXPECT_EQ(seen[at], 0) << at;
  EXPECT_EQ(seen[123], 0xAB);
  EXPECT_EQ(seen[132], 0xAB);
  ASSERT_EQ(sent.size(), 1u);
  const std::string& echo = sent[0].on_encoded_frame().encode_frame().encode_info();
  EXPECT_EQ(echo.substr(124, 8), std::string(8, '\0'));
  EXPECT_EQ(echo.substr(148, 12), std::string(12, '\0'));
}

TEST_F(RemoteEncoderServerTest, RecordsOfTheWrongSizeAreRefusedWithTheirLine) {
  CreateEncoder(0);
  const int64_t frame = AddFrame();
  struct Case {
    rtcproto::RemoteEncoderClientMesg message;
    const char* line;
  };
  std::vector<Case> cases;
  for (size_t size : {40u, 42u}) {
    Case c{{}, "Bad video encoder init info size"};
    c.message.mutable_init_encoder()->set_encid(0);
    c.message.mutable_init_encoder()->set_init_info(Bytes(ZRTC_VideoEncoderInitInfo{}, size));
    cases.push_back(c);
  }
  cases.push_back({EncodeMessage(0, frame, Bytes(Info(1), 159)), "Bad encode info size"});
  {
    Case c{{}, "Bad rate control params size"};
    c.message.mutable_on_set_rates()->set_encid(0);
    c.message.mutable_on_set_rates()->set_rate_control(Bytes(ZRTC_RateControlParameters{}, 33));
    cases.push_back(c);
  }
  {
    Case c{{}, "Bad packet loss notification size"};
    c.message.mutable_on_loss_notification()->set_encid(0);
    c.message.mutable_on_loss_notification()->set_loss_notification(
        Bytes(ZRTC_PacketLossNotification{}, 7));
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    // Cleared for each case, so that a line left by an earlier case can't satisfy the check.
    logs_->Clear();
    Handle(c.message);
    EXPECT_TRUE(logs_->Contains(c.line)) << c.line;
  }
  Settle();
  EXPECT_EQ(recorder_->inits, 0);
  EXPECT_EQ(recorder_->encodes, 0);
  // A refused encode request must not be counted, or it would take one of the two places with no
  // result to free it.
  EXPECT_EQ(QueueOf(0), 0);
  EXPECT_TRUE(WaitForSent(0).empty());
}

TEST_F(RemoteEncoderServerTest, UnknownEncodersMissingFramesAndFailedCreations) {
  // A creation no collection can serve, and a frame for it: the client hears of an error, so
  // that its router moves on.
  CreateEncoder(5, "nv.1");
  EXPECT_TRUE(logs_->Contains("Failed to create encoder: nv.1"));
  // The failed creation left no worker under 5, so this frame gets an error of its own: the first
  // two messages are both error 4 for encoder 5.
  Handle(EncodeMessage(5, AddFrame(), Bytes(Info(1))));
  EXPECT_TRUE(logs_->Contains("Encoder not found: 5"));
  // A frame the bitmap server no longer holds is reported as dropped; the count is unchanged.
  CreateEncoder(6);
  Handle(EncodeMessage(6, 999, Bytes(Info(2))));
  EXPECT_TRUE(logs_->Contains("Bitmap not found: 999"));
  // 0 rather than -1: the encoder exists, and the missing frame was dropped without being counted.
  EXPECT_EQ(QueueOf(6), 0);
  // A second creation of a live number leaves the first encoder.
  CreateEncoder(6);
  EXPECT_TRUE(logs_->Contains("Encoder already exists: 6"));

  const auto sent = WaitForSent(3);
  // Two errors and one drop; the refused second creation is only logged and adds no message.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].on_encoder_error().encid(), 5);
  EXPECT_EQ(sent[0].on_encoder_error().error_code(), 4);
  EXPECT_EQ(sent[1].on_encoder_error().encid(), 5);
  EXPECT_EQ(sent[1].on_encoder_error().error_code(), 4);
  EXPECT_EQ(sent[2].on_frame_dropped().encid(), 6);
  EXPECT_EQ(sent[2].on_frame_dropped().reason(), 1);
  EXPECT_EQ(recorder_->encodes, 0);
}

TEST_F(RemoteEncoderServerTest, EncodeFailuresComeBackAsErrors) {
  CreateEncoder(0);
  recorder_->Note([&] { recorder_->encodeResult = 3; });  // no output now: nothing to send
  Handle(EncodeMessage(0, AddFrame(), Bytes(Info(1))));
  WaitForEncodes(1);
  // Encode raises its count and reads its answer under one hold of the mutex while the gate is
  // open. Once the count is seen, the first frame has its 3, and this change reaches only the
  // second.
  recorder_->Note([&] { recorder_->encodeResult = 11; });
  Handle(EncodeMessage(0, AddFrame(), Bytes(Info(2))));
  const auto sent = WaitForSent(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].on_encoder_error().encid(), 0);
  EXPECT_EQ(sent[0].on_encoder_error().error_code(), 11);
  EXPECT_TRUE(logs_->Contains("Encoder error: 11"));
  // The frame that gave no output still counts: only the failed one was ended.
  EXPECT_EQ(QueueOf(0), 1);
}

TEST_F(RemoteEncoderServerTest, FeedbackIsConvertedBackForTheEncoder) {
  CreateEncoder(0);
  rtcproto::RemoteEncoderClientMesg message;
  message.mutable_on_packet_loss_rate_update()->set_encid(0);
  // A float widened to double and narrowed again keeps its value, so the check below can ask for
  // exact equality with 0.1f.
  message.mutable_on_packet_loss_rate_update()->set_packet_loss_rate(static_cast<double>(0.1f));
  message.mutable_on_rtt_update()->set_encid(0);
  // The cast gives -2147483648, and the encoder must receive that same negative number widened to
  // 64 bits, not 2147483648.
  message.mutable_on_rtt_update()->set_rtt(static_cast<int32_t>(0x80000000u));  // 2^31, cut
  message.mutable_init_encoder()->set_encid(0);
  message.mutable_init_encoder()->set_init_info(Bytes(ZRTC_VideoEncoderInitInfo{}));
  Handle(message);
  // Destroying the encoder runs after every call queued before it on the encoder's thread.
  rtcproto::RemoteEncoderClientMesg destroy;
  destroy.mutable_destroy_encoder()->set_encid(0);
  Handle(destroy);
  std::unique_lock lock(recorder_->mutex);
  recorder_->changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return recorder_->destroyed == 1; });
  EXPECT_EQ(recorder_->inits, 1);
  EXPECT_EQ(recorder_->lossRates, std::vector<float>{0.1f});
  EXPECT_EQ(recorder_->rtts, std::vector<int64_t>{-2147483648LL});
}

TEST_F(RemoteEncoderServerTest, DestroyedWhileFramesAreInFlight) {
  CreateEncoder(0);
  CreateEncoder(1);
  recorder_->Note([&] { recorder_->open = false; });
  Handle(EncodeMessage(0, AddFrame(), Bytes(Info(1))));
  Handle(EncodeMessage(1, AddFrame(), Bytes(Info(2))));
  // Both encoders must be inside Encode before the server goes; a frame still queued would not
  // test a result that arrives late.
  WaitForEncodes(2);
  // The gate is still closed here, so this call could not return if destroying the server waited
  // for its encoders.
  DestroyServer();
  EXPECT_TRUE(logs_->Contains("DestroyEncoder: encid:0"));
  EXPECT_TRUE(logs_->Contains("DestroyEncoder: encid:1"));
  // Both held calls now go on and emit their frames, with the server already gone.
  recorder_->Note([&] { recorder_->open = true; });
  {
    std::unique_lock lock(recorder_->mutex);
    recorder_->changed.wait_for(lock, std::chrono::seconds(20),
                                [&] { return recorder_->destroyed == 2; });
    EXPECT_EQ(recorder_->destroyed, 2);
  }
  // Late results found no server.
  Settle();
  EXPECT_TRUE(WaitForSent(0).empty());
}

}  // namespace
}  // namespace zarn
