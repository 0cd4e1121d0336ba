/*
 * Drives EncoderRouter and its proxies with scripted encoders and checks which calls reach them
 * and in what order. The fixture's creation function ends in a shared world object that holds a
 * script per encoder id, a call log and the living encoders. A test sets scripts, calls the proxy
 * as the library would, then takes the log and compares it whole, so a call too many fails as
 * surely as a missing one. Scripts are looked up at the moment of a call, so changing one also
 * changes an encoder already running. The last test drops the exact log and runs the same parts
 * from several threads.
 */
#include "zarn/protocol/rtc/encoder/EncoderRouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

using Ids = std::vector<std::string>;

// What one encoder id does, set by the test; the encoders write every call they get to a
// common log ("A:InitEncode", "A:Encode key", ...).
struct Script {
  // When false, World::Create returns null for the id, which is how a test makes a candidate
  // unavailable.
  bool creatable = true;
  ZRTC_Video_ErrorCode initResult = 0;
  // Anything but 0 also keeps the encoder from emitting a frame.
  ZRTC_Video_ErrorCode encodeResult = 0;
};

class World;

// Holds no behaviour of its own: results come from the world's script for its id. It registers
// itself in the world while it lives, so the world must outlive it.
class ScriptedEncoder : public RtcVideoEncoderInterface {
 public:
  ScriptedEncoder(World& world, std::string id);
  ~ScriptedEncoder() override;
  void SetControl(std::shared_ptr<RtcControl>) override { Note("SetControl"); }
  ZRTC_Video_ErrorCode Encode(const RtcEncodeInfo& info) override;
  ZRTC_Video_ErrorCode InitEncode(const ZRTC_VideoEncoderInitInfo& info) override {
    // The width goes into the log so that a test can tell which init record arrived, such as 640
    // from the first initialisation and 800 from a later one.
    Note(fmt::format("InitEncode {}", static_cast<int32_t>(info.width)));
    return script().initResult;
  }
  // The name differs from the id on purpose: tests expect "A" or "B" from the proxy, so passing
  // this answer through would fail them. The call is not logged.
  RtcVideoEncoderInfo GetEncoderInfo() override { return {"own name", false}; }
  void Release() override { Note("Release"); }
  void SetRates(const ZRTC_RateControlParameters& rates) override {
    Note(fmt::format("SetRates {}", static_cast<uint64_t>(rates.bitrateBps)));
  }
  void OnPacketLossRateUpdate(float loss) override { Note(fmt::format("Loss {}", loss)); }
  void OnRttUpdate(int64_t rtt) override { Note(fmt::format("Rtt {}", rtt)); }
  void OnLossNotification(const ZRTC_PacketLossNotification&) override { Note("LossNotification"); }
  void SetRunner(ThreadRunner*) override { Note("SetRunner"); }
  void SetMaxFPS(double fps) override { Note(fmt::format("SetMaxFPS {}", fps)); }

  const std::string id;

 private:
  void Note(const std::string& call);
  // Returns a copy, so the world's mutex is free again before the result is acted on.
  Script script();
  World& world_;
};

// The encoders' scripts and the call log, shared with the stress test's threads.
class World {
 public:
  // The inner block ends the lock before the encoder is built, because the constructor locks the
  // same non-recursive mutex; holding it across make_unique would deadlock.
  std::unique_ptr<RtcVideoEncoderInterface> Create(const std::string& id) {
    {
      std::lock_guard lock(mutex);
      // An id without a script gets a default one here: creatable, and succeeding in everything.
      if (!scripts[id].creatable) {
        if (logging) calls.push_back(id + ":not created");
        return nullptr;
      }
    }
    return std::make_unique<ScriptedEncoder>(*this, id);
  }
  // Empties the log as it returns it, so a comparison covers just the calls since the previous
  // take.
  Ids TakeCalls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  // Guards the scripts, the log and the list of living encoders. Encoder methods take it
  // themselves, so do not call them while holding it.
  std::mutex mutex;
  std::map<std::string, Script> scripts;
  Ids calls;
  bool logging = true;
  // Not owned: the encoder's constructor adds the pointer and its destructor removes it.
  std::vector<ScriptedEncoder*> alive;  // newest last
};

ScriptedEncoder::ScriptedEncoder(World& world, std::string encoderId)
    : id(std::move(encoderId)), world_(world) {
  // Note locks the mutex itself, so it has to come before the lock below; the destructor keeps the
  // same order.
  Note("created");
  std::lock_guard lock(world_.mutex);
  world_.alive.push_back(this);
}

// Needs the world's mutex before it can finish, so a thread that holds the mutex and found the
// encoder in the alive list can use it until it lets go.
ScriptedEncoder::~ScriptedEncoder() {
  Note("destroyed");
  std::lock_guard lock(world_.mutex);
  std::erase(world_.alive, this);
}

ZRTC_Video_ErrorCode ScriptedEncoder::Encode(const RtcEncodeInfo& info) {
  Note(info.keyFrameRequested ? "Encode key" : "Encode");
  const ZRTC_Video_ErrorCode result = script().encodeResult;
  // On success the frame is emitted synchronously, before Encode returns and with no lock held.
  // Its key flag copies the request, so a test sees in the emitted frame whether the proxy asked
  // for a key frame.
  if (result == 0) {
    RtcEncodedFrame frame;
    frame.encodeInfo = info;
    frame.keyFrame = info.keyFrameRequested;
    OnEncodedFrame(frame);
  }
  return result;
}

void ScriptedEncoder::Note(const std::string& call) {
  std::lock_guard lock(world_.mutex);
  if (world_.logging) world_.calls.push_back(id + ":" + call);
}

Script ScriptedEncoder::script() {
  std::lock_guard lock(world_.mutex);
  return world_.scripts[id];
}

// The tests expect an encoder of kind 2 to be reported as hardware accelerated and one of kind 1
// not to be.
RtcVideoEncoderDescription Description(const std::string& id, VideoCodec codec, int kind = 1) {
  return {codec, kind, id, "", {PixelFormat::I420}};
}

class EncoderRouterTest : public ::testing::Test {
 protected:
  // A router over encoders "A", "B" and "C" of VP8 (B hardware) and "X" of H.264.
  void MakeRouter(std::vector<RtcVideoEncoderDescription> descriptions = {
                      Description("A", VideoCodec::VP8), Description("B", VideoCodec::VP8, 2),
                      Description("C", VideoCodec::VP8), Description("X", VideoCodec::H264)}) {
    router_ = std::make_unique<EncoderRouter>(
        log_, std::move(descriptions), [this](const std::string& id) { return world_.Create(id); });
  }

  // A VP8 proxy with the given candidates first, that counts the frames and drops it emits.
  std::unique_ptr<EncoderRouterProxy> MakeProxy(const Ids& preferred) {
    // Must come before CreateProxy, since a proxy takes its candidates when it is made. An empty
    // list leaves the description order.
    router_->SetPreferredEncoders(preferred);
    auto proxy = router_->CreateProxy(VideoCodec::VP8);
    connections_.push_back(proxy->OnEncodedFrame.connect(
        [this](const RtcVideoEncoderInterface::RtcEncodedFrame& frame) {
          encoded_.push_back(frame.keyFrame);
        }));
    connections_.push_back(proxy->OnFrameDropped.connect(
        [this](ZRTC_DropReason reason) { drops_.push_back(reason); }));
    return proxy;
  }

  static ZRTC_VideoEncoderInitInfo Init(int32_t width = 640) {
    ZRTC_VideoEncoderInitInfo init{};
    init.width = width;
    init.height = 360;
    init.codec = 1;
    return init;
  }
  static ZRTC_RateControlParameters Rates(uint64_t bps) {
    ZRTC_RateControlParameters rates{};
    rates.bitrateBps = bps;
    return rates;
  }
  // Never asks for a key frame, so an "Encode key" in the log can only come from the proxy.
  static RtcVideoEncoderInterface::RtcEncodeInfo Frame() {
    RtcVideoEncoderInterface::RtcEncodeInfo info;
    info.keyFrameRequested = false;
    return info;
  }
  // Replaces the whole script: fields not named return to their defaults. After {.creatable =
  // false}, a plain {} makes the id creatable and successful again.
  void SetScript(const std::string& id, Script script) {
    std::lock_guard lock(world_.mutex);
    world_.scripts[id] = script;
  }
  // The newest live encoder of `id`.
  ScriptedEncoder* Live(const std::string& id) {
    // The pointer is not owned and holds only until the proxy drops that encoder; null means that
    // none with the id is alive.
    std::lock_guard lock(world_.mutex);
    for (auto it = world_.alive.rbegin(); it != world_.alive.rend(); ++it) {
      if ((*it)->id == id) return *it;
    }
    return nullptr;
  }

  // Declared first, so it is constructed before the log component and destroyed after the other
  // members.
  test::ScopedLogCapture capture_;
  LogComponentPtr log_ = Logger::Instance()->CreateComponent("router", {});
  // Declared before the router, whose creation function reaches into it, so it is destroyed after
  // the router.
  World world_;
  std::unique_ptr<EncoderRouter> router_;
  std::vector<signals::connection> connections_;
  std::vector<bool> encoded_;  // key frame flags
  std::vector<ZRTC_DropReason> drops_;
};

TEST_F(EncoderRouterTest, CandidatesPutPreferredIdsOfTheCodecFirstThenCollectionOrder) {
  MakeRouter(
      {Description("nv.2", VideoCodec::H265, 2), Description("nv.1", VideoCodec::H264, 2),
       Description("nv.3", VideoCodec::AV1, 2), Description("amd.enc.1", VideoCodec::H264, 2),
       Description("zarn.vpx.vp8", VideoCodec::VP8), Description("zarn.aom.av1", VideoCodec::AV1),
       // A repeated id: the later description holds.
       Description("dup", VideoCodec::H264), Description("dup", VideoCodec::H265)});
  struct Case {
    Ids preferred;
    VideoCodec codec;
    Ids expected;
  };
  const Ids bare = {"nv.2", "zarn.vpx.vp8"};
  // Mixes codecs, an unknown id and repeats. For H.264 just "amd.enc.1" survives and moves ahead
  // of "nv.1", which stands earlier in the collection; for AV1 "zarn.aom.av1" passes "nv.3" in the
  // same way.
  const Ids odd = {"zarn.aom.av1", "bogus", "amd.enc.1", "nv.2", "amd.enc.1", "", "zarn.aom.av1"};
  const Case cases[] = {
      {bare, VideoCodec::H264, {"nv.1", "amd.enc.1"}},
      {bare, VideoCodec::VP8, {"zarn.vpx.vp8"}},
      {bare, VideoCodec::AV1, {"nv.3", "zarn.aom.av1"}},
      {bare, VideoCodec::H265, {"nv.2", "dup"}},
      {bare, VideoCodec::VP9, {}},
      // Unknown ids and other codecs' ids are skipped, a repeated one counts once.
      {odd, VideoCodec::H264, {"amd.enc.1", "nv.1"}},
      {odd, VideoCodec::AV1, {"zarn.aom.av1", "nv.3"}},
      {odd, VideoCodec::H265, {"nv.2", "dup"}},
      {{}, VideoCodec::AV1, {"nv.3", "zarn.aom.av1"}},
  };
  for (const Case& c : cases) {
    // One router serves all the cases, so this also shows that a new order replaces the previous
    // one instead of adding to it.
    router_->SetPreferredEncoders(c.preferred);
    EXPECT_EQ(router_->CandidatesForCodec(c.codec), c.expected)
        << static_cast<int>(c.codec) << " after " << fmt::format("{}", fmt::join(c.preferred, ","));
  }
}

TEST_F(EncoderRouterTest, EncoderInfoNamesTheCurrentOrFirstCandidate) {
  MakeRouter();
  auto proxy = MakeProxy({"B"});
  // Before anything is created: the first candidate, with its hardware flag.
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "B");
  EXPECT_TRUE(proxy->GetEncoderInfo().isHardwareAccelerated);
  // Asking for the info must not create an encoder; the answer comes from the candidate list
  // alone.
  EXPECT_TRUE(world_.TakeCalls().empty());
  // The candidates are B, A, C, so with B unavailable the initialisation ends at A and the
  // reported name and hardware flag follow it.
  SetScript("B", {.creatable = false});
  ASSERT_EQ(proxy->InitEncode(Init()), 0);
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "A");
  EXPECT_FALSE(proxy->GetEncoderInfo().isHardwareAccelerated);

  // With no candidates there is nothing to create, so both calls return ZRTC_UNINITIALIZED instead
  // of a stored encoder error.
  auto h265 = router_->CreateProxy(VideoCodec::H265);  // no encoder of the codec
  EXPECT_EQ(h265->GetEncoderInfo().implementationName, "");
  EXPECT_FALSE(h265->GetEncoderInfo().isHardwareAccelerated);
  EXPECT_EQ(h265->InitEncode(Init()), ZRTC_UNINITIALIZED);
  EXPECT_EQ(h265->Encode(Frame()), ZRTC_UNINITIALIZED);
}

TEST_F(EncoderRouterTest, FailedEncodeHandsOverToTheNextCandidateWithAKeyFrame) {
  MakeRouter();
  auto proxy = MakeProxy({"A", "B"});
  SetScript("C", {.creatable = false});
  // A null control or runner is still a setting that was made: both are forwarded, as the log
  // below shows. In tests that never set them neither call appears.
  proxy->SetControl(nullptr);
  proxy->SetRunner(nullptr);
  ASSERT_EQ(proxy->InitEncode(Init()), 0);
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(world_.TakeCalls(),
            (Ids{"A:created", "A:SetControl", "A:SetRunner", "A:InitEncode 640", "A:Encode"}));

  SetScript("A", {.encodeResult = ZRTC_ERROR});
  // The failed frame is not encoded again by B. It is reported as dropped with reason 1, and
  // ZRTC_NO_OUTPUT tells the caller that encoding goes on.
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_NO_OUTPUT);
  EXPECT_EQ(drops_, std::vector<ZRTC_DropReason>{1});
  // After a failed Encode the old encoder is released and destroyed before the next is created,
  // the reverse of the order in a preference switch.
  EXPECT_EQ(world_.TakeCalls(), (Ids{"A:Encode", "A:Release", "A:destroyed", "B:created",
                                     "B:SetControl", "B:SetRunner", "B:InitEncode 640"}));
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "B");
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  // B has no earlier frame to refer to, so its first one is forced to be a key frame; the request
  // is used up by that frame.
  EXPECT_EQ(world_.TakeCalls(), (Ids{"B:Encode key", "B:Encode"}));
  EXPECT_EQ(encoded_, (std::vector<bool>{false, true, false}));

  // B fails too: A is not tried again, C cannot be made, the failure stays.
  SetScript("A", {});
  SetScript("B", {.encodeResult = ZRTC_ENCODER_FAILURE});
  // The first call reaches B and uses up the candidates; the second returns the kept code without
  // touching an encoder, which is why the log holds a single "B:Encode".
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_ENCODER_FAILURE);
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_ENCODER_FAILURE);
  EXPECT_EQ(world_.TakeCalls(), (Ids{"B:Encode", "B:Release", "B:destroyed", "C:not created"}));
  // Still the one drop from A's failure: when no replacement takes over, the error is returned and
  // no drop is emitted.
  EXPECT_EQ(drops_.size(), 1u);

  // A new initialisation starts over with the first candidate.
  EXPECT_EQ(proxy->InitEncode(Init(800)), 0);
  // After an explicit initialisation the proxy forces no key frame, so the log shows a plain
  // "A:Encode".
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(world_.TakeCalls(),
            (Ids{"A:created", "A:SetControl", "A:SetRunner", "A:InitEncode 800", "A:Encode"}));
}

TEST_F(EncoderRouterTest, LoneFailingEncoderKeepsItsErrorUntilInitEncodeOrRelease) {
  MakeRouter({Description("A", VideoCodec::VP8)});
  auto proxy = MakeProxy({});
  SetScript("A", {.encodeResult = ZRTC_ERROR});
  ASSERT_EQ(proxy->InitEncode(Init()), 0);
  // Only the first of the three frames reaches A. It is then dropped, and the other two get the
  // remembered ZRTC_ERROR.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(proxy->Encode(Frame()), ZRTC_ERROR) << i;
  EXPECT_EQ(world_.TakeCalls(),
            (Ids{"A:created", "A:InitEncode 640", "A:Encode", "A:Release", "A:destroyed"}));
  EXPECT_TRUE(drops_.empty());

  SetScript("A", {});
  ASSERT_EQ(proxy->InitEncode(Init()), 0);
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  // After Release the encoder is made again on demand, without an init record to replay.
  SetScript("A", {.encodeResult = ZRTC_ERROR});
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_ERROR);
  // Clears the remembered error as well as the init record; without the first effect the next
  // Encode would return ZRTC_ERROR again.
  proxy->Release();
  SetScript("A", {});
  world_.TakeCalls();
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(world_.TakeCalls(), (Ids{"A:created", "A:Encode"}));
}

TEST_F(EncoderRouterTest, InitEncodeFallsThroughCandidatesAndReturnsTheLastResult) {
  MakeRouter();
  auto proxy = MakeProxy({"A", "B", "C"});
  SetScript("A", {.initResult = ZRTC_ERR_PARAMETER});
  SetScript("B", {.creatable = false});
  EXPECT_EQ(proxy->InitEncode(Init()), 0);
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "C");
  // A is released even though its initialisation failed, and only then is the next candidate
  // tried. B leaves no more than its failed creation.
  EXPECT_EQ(world_.TakeCalls(), (Ids{"A:created", "A:InitEncode 640", "A:Release", "A:destroyed",
                                     "B:not created", "C:created", "C:InitEncode 640"}));

  // C fails now and A still does: the last result comes back, also for frames.
  SetScript("C", {.initResult = ZRTC_ERROR});
  // C is current and so is asked first, giving ZRTC_ERROR; B cannot be made; A comes last and its
  // ZRTC_ERR_PARAMETER is what the caller gets.
  EXPECT_EQ(proxy->InitEncode(Init()), ZRTC_ERR_PARAMETER);
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_ERR_PARAMETER);
  // Nothing can even be made: 4.
  for (const char* id : {"A", "B", "C"}) SetScript(id, {.creatable = false});
  // With no encoder made there is no result to pass on, and the code kept from the earlier failure
  // does not come back either.
  EXPECT_EQ(proxy->InitEncode(Init()), ZRTC_UNINITIALIZED);
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_UNINITIALIZED);
}

TEST_F(EncoderRouterTest, SettingsReachTheEncoderAfterItsInitAndBeforeTheNextFrame) {
  MakeRouter();
  auto proxy = MakeProxy({"A", "B"});
  proxy->SetRates(Rates(1000));
  proxy->SetMaxFPS(30);
  proxy->OnRttUpdate(40);
  ASSERT_EQ(proxy->InitEncode(Init()), 0);
  // The order is fixed and does not follow the order of the setters: the frame-rate limit comes
  // before InitEncode, the rates and the round trip after it.
  EXPECT_EQ(world_.TakeCalls(), (Ids{"A:created", "A:SetMaxFPS 30", "A:InitEncode 640",
                                     "A:SetRates 1000", "A:Rtt 40"}));
  // While it runs: stored only, then given before the next frame, each once.
  proxy->SetRates(Rates(2000));
  proxy->OnPacketLossRateUpdate(0.5f);
  proxy->OnLossNotification(ZRTC_PacketLossNotification{});
  proxy->SetMaxFPS(15);
  // The setters may run on any thread while the encoding thread owns the encoder, so they must not
  // reach it directly.
  EXPECT_TRUE(world_.TakeCalls().empty());
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(world_.TakeCalls(), (Ids{"A:SetMaxFPS 15", "A:SetRates 2000", "A:Loss 0.5",
                                     "A:LossNotification", "A:Encode", "A:Encode"}));
  // A replacement gets the latest of everything, in the fixed order.
  SetScript("A", {.encodeResult = ZRTC_ERROR});
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_NO_OUTPUT);
  // The round trip of 40 was given to A long ago and was no longer pending; B gets it because the
  // latest values are replayed into a new encoder.
  EXPECT_EQ(world_.TakeCalls(), (Ids{"A:Encode", "A:Release", "A:destroyed", "B:created",
                                     "B:SetMaxFPS 15", "B:InitEncode 640", "B:SetRates 2000",
                                     "B:Loss 0.5", "B:Rtt 40", "B:LossNotification"}));
  // A replacement that cannot initialise is logged and passed over.
  ASSERT_EQ(proxy->InitEncode(Init()), 0);  // B stays, A may be tried again
  SetScript("A", {.initResult = ZRTC_ERROR});
  SetScript("B", {.encodeResult = ZRTC_ERROR});
  // B fails, A is created but cannot initialise, and C takes over. The caller sees one lost frame
  // however many candidates were passed over.
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_NO_OUTPUT);
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "C");
  // The number in the message is the result of A's InitEncode, here ZRTC_ERROR.
  EXPECT_TRUE(capture_->Contains("Could not reinitialize encoder A: 11"));
  // Release forgets the rates and the rest, but keeps the frame-rate limit.
  proxy->Release();
  SetScript("C", {.encodeResult = ZRTC_ERROR});
  SetScript("A", {});
  world_.TakeCalls();
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_NO_OUTPUT);
  // There is no "C:created": the proxy's Release kept the object and gave it the limit again
  // before the frame. A, which had failed earlier, is tried again because Release also forgets
  // failures. It gets no InitEncode, since the init record is gone.
  EXPECT_EQ(world_.TakeCalls(), (Ids{"C:SetMaxFPS 15", "C:Encode", "C:Release", "C:destroyed",
                                     "A:created", "A:SetMaxFPS 15"}));
}

TEST_F(EncoderRouterTest, PreferenceChangeSwitchesAtTheNextCallOrKeepsTheCurrentEncoder) {
  MakeRouter();
  auto proxy = MakeProxy({"A"});
  ASSERT_EQ(proxy->InitEncode(Init()), 0);
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  // The current encoder stays first: nothing switches.
  router_->SetPreferredEncoders({"A", "B"});
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  world_.TakeCalls();
  router_->SetPreferredEncoders({"B"});
  // The new order is only stored so far; the switch belongs to the encoding thread's next call.
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "A");
  EXPECT_TRUE(world_.TakeCalls().empty());
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  // Here B is created and initialised before A is released, so that a failed switch still leaves a
  // working encoder. The frame itself goes to B, hence no drop.
  EXPECT_EQ(world_.TakeCalls(),
            (Ids{"B:created", "B:InitEncode 640", "A:Release", "A:destroyed", "B:Encode key"}));
  EXPECT_TRUE(drops_.empty());
  // The preferred one cannot be made: the current one stays, and is asked once only.
  SetScript("C", {.creatable = false});
  SetScript("A", {.creatable = false});
  router_->SetPreferredEncoders({"C"});
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  // The order is now C, A, B. C and A cannot be made, so the search ends at B, which is already
  // running: it is not initialised again and is asked for no key frame. The second frame repeats
  // no attempt.
  EXPECT_EQ(world_.TakeCalls(), (Ids{"C:not created", "A:not created", "B:Encode", "B:Encode"}));
  // A proxy made later starts with the preference.
  auto later = router_->CreateProxy(VideoCodec::VP8);
  // The name comes from the list before any creation is tried, so it is C even though C cannot be
  // made at this point.
  EXPECT_EQ(later->GetEncoderInfo().implementationName, "C");
  SetScript("C", {});
  EXPECT_EQ(later->InitEncode(Init()), 0);
  EXPECT_EQ(world_.TakeCalls(), (Ids{"C:created", "C:InitEncode 640"}));
}

TEST_F(EncoderRouterTest, EncoderErrorsReplaceOnlyTheEncoderThatIsCurrent) {
  MakeRouter();
  auto proxy = MakeProxy({"A", "B"});
  SetScript("C", {.creatable = false});
  ASSERT_EQ(proxy->InitEncode(Init()), 0);
  // The error arrives by signal, outside any Encode. The drop is emitted at once, while the
  // replacement waits for the next frame.
  Live("A")->OnEncoderError(ZRTC_ERROR);
  EXPECT_EQ(drops_, std::vector<ZRTC_DropReason>{1});
  world_.TakeCalls();
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(world_.TakeCalls(),
            (Ids{"B:created", "B:InitEncode 640", "A:Release", "A:destroyed", "B:Encode key"}));
  router_->SetPreferredEncoders({"A", "B"});
  // This is the same order the proxy started with, yet setting it again clears A's failure and
  // lets it return.
  EXPECT_EQ(proxy->Encode(Frame()), 0);  // back to A
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "A");

  // The only encoder reports an error: dropped, and its code returned until InitEncode.
  router_->SetPreferredEncoders({"A"});
  SetScript("B", {.creatable = false});
  Live("A")->OnEncoderError(ZRTC_ENCODER_FAILURE);
  // Unlike a failed preference switch, an encoder that reported an error is not kept when nothing
  // can replace it.
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_ENCODER_FAILURE);
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_ENCODER_FAILURE);
  EXPECT_EQ(Live("A"), nullptr);
  EXPECT_EQ(proxy->InitEncode(Init()), 0);
  EXPECT_EQ(proxy->Encode(Frame()), 0);
}

// A reports an error while it is released, after B has taken over from it.
class ErrorOnRelease : public ScriptedEncoder {
 public:
  using ScriptedEncoder::ScriptedEncoder;
  // Runs in the middle of the switch, when B is already in place. A proxy that did not tell the
  // two encoders apart would take this as an error of B.
  void Release() override { OnEncoderError(ZRTC_ERROR); }
};

TEST_F(EncoderRouterTest, ErrorOfAReplacedEncoderChangesNothing) {
  std::vector<std::string> made;
  // Built by hand because World::Create makes only plain scripted encoders; the list of created
  // ids stands in for the call log.
  router_ = std::make_unique<EncoderRouter>(
      log_,
      std::vector<RtcVideoEncoderDescription>{Description("A", VideoCodec::VP8),
                                              Description("B", VideoCodec::VP8)},
      [&](const std::string& id) -> std::unique_ptr<RtcVideoEncoderInterface> {
        made.push_back(id);
        if (id == "A") return std::make_unique<ErrorOnRelease>(world_, id);
        return world_.Create(id);
      });
  auto proxy = MakeProxy({"A"});
  ASSERT_EQ(proxy->InitEncode(Init()), 0);
  router_->SetPreferredEncoders({"B"});
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  // An error wrongly stored during the switch would take effect at this second frame, as a third
  // creation.
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "B");
  EXPECT_EQ(made, (Ids{"A", "B"}));
  EXPECT_TRUE(drops_.empty());
}

TEST_F(EncoderRouterTest, ProxyOutlivingItsRouterKeepsItsEncoderAndCreatesNone) {
  MakeRouter();
  auto proxy = MakeProxy({"A", "B"});
  std::vector<std::string> events;
  // The signal lives in the state shared with the proxy, so the connection still works after the
  // router is gone.
  auto onEvent = router_->proxyEvents.connect([&](const char* e) { events.emplace_back(e); });
  ASSERT_EQ(proxy->InitEncode(Init()), 0);
  router_.reset();
  world_.TakeCalls();
  proxy->SetRates(Rates(5000));
  EXPECT_EQ(proxy->Encode(Frame()), 0);
  EXPECT_EQ(proxy->GetEncoderInfo().implementationName, "A");
  EXPECT_EQ(world_.TakeCalls(), (Ids{"A:SetRates 5000", "A:Encode"}));
  // Its encoder fails: no other can be made any more.
  SetScript("A", {.encodeResult = ZRTC_ERROR});
  // B is still a candidate but cannot be created, so the plain error comes back instead of
  // ZRTC_NO_OUTPUT.
  EXPECT_EQ(proxy->Encode(Frame()), ZRTC_ERROR);
  EXPECT_EQ(proxy->InitEncode(Init()), ZRTC_UNINITIALIZED);
  // There is not even a "B:not created": without the router, the creation function is no longer
  // called.
  EXPECT_EQ(world_.TakeCalls(), (Ids{"A:Encode", "A:Release", "A:destroyed"}));
  proxy.reset();
  EXPECT_EQ(events, (Ids{"unregister", "disconnect"}));
}

// Settings from four threads, preference changes and errors from the encoders' side while the
// encoding thread runs 10,000 frames through replacements; then the router goes first, and the
// proxy while errors still fire. Meant for the sanitizers.
TEST_F(EncoderRouterTest, SettingsPreferencesAndErrorsFromOtherThreadsWhileEncoding) {
  MakeRouter();
  // Set before any thread starts; the log would otherwise grow without use through 10,000 frames.
  world_.logging = false;
  router_->SetPreferredEncoders({"A", "B", "C"});
  auto proxy = router_->CreateProxy(VideoCodec::VP8);
  // Atomic because an error signal emits its drop on the thread that reports it, not on the
  // encoding thread.
  std::atomic<int> drops{0}, encoded{0};
  connections_.push_back(proxy->OnFrameDropped.connect([&](ZRTC_DropReason) { ++drops; }));
  connections_.push_back(proxy->OnEncodedFrame.connect(
      [&](const RtcVideoEncoderInterface::RtcEncodedFrame&) { ++encoded; }));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t n = 0; !stop.load(); ++n) {
        // The offset t keeps the threads on different setters: at n = 0 thread 0 sets rates while
        // thread 3 sends a loss notification.
        switch ((n + t) % 7) {
          case 0:
            proxy->SetRates(Rates(n));
            break;
          case 1:
            proxy->OnPacketLossRateUpdate(0.1f);
            break;
          case 2:
            proxy->OnRttUpdate(static_cast<int64_t>(n));
            break;
          case 3:
            proxy->OnLossNotification(ZRTC_PacketLossNotification{});
            break;
          case 4:
            proxy->SetMaxFPS(static_cast<double>(n % 60));
            break;
          case 5:
            proxy->SetControl(nullptr);
            break;
          default:
            (void)proxy->GetEncoderInfo();
            break;
        }
      }
    });
  }
  std::mutex routerMutex;  // the router goes while the preference thread runs
  threads.emplace_back([&] {
    // X is an H.264 encoder, so for this VP8 proxy the last order amounts to A first.
    const Ids orders[] = {{"A", "B", "C"}, {"C", "A"}, {"B"}, {"X", "A"}};
    for (size_t n = 0; !stop.load(); ++n) {
      std::lock_guard lock(routerMutex);
      if (router_) router_->SetPreferredEncoders(orders[n % 4]);
    }
  });
  // Separate from the other flag because this thread must keep reporting after the others have
  // been joined, until the proxy is gone.
  std::atomic<bool> errorsStop{false};
  std::thread errors([&] {
    while (!errorsStop.load()) {
      std::lock_guard lock(world_.mutex);  // keeps the encoder alive while it reports
      // The proxy's handler runs here with the world's mutex held. It must not call into the
      // encoder, which would lock that mutex again, and the proxy must not call an encoder while
      // holding a lock the handler needs.
      if (!world_.alive.empty()) world_.alive.back()->OnEncoderError(ZRTC_ERROR);
    }
  });

  int failures = 0;
  for (int frame = 0; frame < 10000; ++frame) {
    // Stops before frame 9000 because the router goes there, and a later initialisation could find
    // no encoder to create.
    if (frame % 500 == 0 && frame < 9000) {
      EXPECT_EQ(proxy->InitEncode(Init()), 0) << frame;
    }
    {
      std::lock_guard lock(world_.mutex);
      // B fails at frames 0, 97, 194 and so on, if it is the current encoder then; the other
      // replacements come from reported errors and preference changes.
      world_.scripts["B"].encodeResult = frame % 97 == 0 ? ZRTC_ERROR : 0;
    }
    const ZRTC_Video_ErrorCode r = proxy->Encode(Frame());
    // ZRTC_NO_OUTPUT is the normal result of a handover and is not counted as a failure.
    if (r != 0 && r != ZRTC_NO_OUTPUT) ++failures;
    if (frame == 9000) {
      std::lock_guard lock(routerMutex);
      router_.reset();
    }
  }
  stop.store(true);
  // These threads call the proxy directly and have to end before it is destroyed. The error thread
  // reaches it only through living encoders, so it may run on.
  for (auto& thread : threads) thread.join();
  proxy.reset();  // while errors still fire
  errorsStop.store(true);
  errors.join();
  EXPECT_GT(encoded.load(), 0);
  EXPECT_GT(drops.load(), 0);
  // How the threads interleave is not fixed, so the bounds are loose. Once the router is gone a
  // single reported error can make the remaining frames fail; the check asks only that not every
  // frame did.
  EXPECT_LT(failures, 10000);
}

}  // namespace
}  // namespace zarn
