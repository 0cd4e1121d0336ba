/*
 * Changes a video sender's codec and a connection's configuration, and checks what the engine
 * accepts. In the two codec tests a VideoSender feeds pictures to its track, the test encoders
 * compress them and the viewer counts what it decodes, so a result is awaited by feeding until it
 * appears. The transceiver is added by the beforeAnswer hook, in the course of Answer. Each test
 * keeps its host in an inner block, so that everything in it is gone before the wait for zero live
 * objects.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VpxTestEncoder.h"
#include "ZrtcHost.h"
#include "ZrtcVideoSender.h"

namespace {

using zrtctest::Host;
using zrtctest::JournalHas;

// Records what the engine asks a host selector; answers nothing.
struct Selector {
  // Has to be declared ahead of `registrations`, whose initialiser uses it: members are
  // initialised in declaration order. The same order has the mutex and the list ready before a
  // callback is registered.
  ZRTC_ZarnVideoEncoderSelectorOpaque* handle = ZRTC_ZarnVideoEncoderSelector_Create();
  std::mutex mutex;
  std::vector<std::string> current;
  int bitrateQuestions = 0;
  // The callbacks get `this` as their context, so the object must stay where it is while they are
  // registered; the mutex member already rules out copying and moving it.
  std::vector<void*> registrations{
      ZRTC_AddCallback_ZarnVideoEncoderSelector_OnCurrentEncoder(
          handle, this,
          [](void* c, ZRTC_SdpVideoFormatOpaque* format) {
            auto* s = static_cast<Selector*>(c);
            std::lock_guard lock(s->mutex);
            s->current.push_back(zrtc::sim::Take(ZRTC_SdpVideoFormat_GetName(format)));
          }),
      ZRTC_AddCallback_ZarnVideoEncoderSelector_OnAvailableBitrate(
          handle, this, [](void* c, int64_t, ZRTC_SdpVideoFormatOpaque**) {
            auto* s = static_cast<Selector*>(c);
            std::lock_guard lock(s->mutex);
            ++s->bitrateQuestions;
          })};
  // The registrations go before the handle they were made on, and both go while the mutex and the
  // list still exist, since members are destroyed after this body.
  ~Selector() {
    for (void* r : registrations) ZRTC_Object_Release(r);
    ZRTC_Object_Release(handle);
  }
  // Returns a copy made under the lock, because a callback may add to the list meanwhile. The
  // result is empty until the first callback.
  std::string Current() {
    std::lock_guard lock(mutex);
    return current.empty() ? std::string() : current.back();
  }
};

// Copies a negotiated codec entry into the chosen codec, as the system does.
void Choose(ZRTC_RtpParameters* p, int entry) {
  // The entry has four bytes at offset 32 that the chosen codec lacks, so the copy takes two
  // steps: bytes 0 to 31 keep their place, and those from 36 on move down to 32. The second length
  // comes from the chosen record, so an entry must be at least four bytes larger than it. `entry`
  // is not checked and must be a valid index.
  std::memcpy(&p->chosenCodec, &p->codecs[entry], 32);
  std::memcpy(reinterpret_cast<char*>(&p->chosenCodec) + 32,
              reinterpret_cast<const char*>(&p->codecs[entry]) + 36,
              sizeof(ZRTC_RtpChosenCodec) - 32);
  p->hasChosenCodec = 1;
}

// Returns the index of the first entry whose name matches exactly, case included, or -1 when there
// is none.
int FindCodec(const ZRTC_RtpParameters& p, const std::string& name) {
  for (int i = 0; i < int32_t{p.codecCount}; ++i) {
    if (name == p.codecs[i].name) return i;
  }
  return -1;
}

// Takes over `error` and releases it, so a result may be passed in once only. The text is read
// before the release, and `text` keeps its old value when the call succeeded.
bool Failed(ZRTC_ErrorRefOpaque* error, std::string* text = nullptr) {
  const bool failed = ZRTC_IsError(error);
  if (text != nullptr && failed) *text = zrtc::sim::Take(ZRTC_Error_ToString(error));
  ZRTC_Object_Release(error);
  return failed;
}

TEST(ZrtcRtp, ChosenVideoCodecSwitchesTheEncoderAndTheViewerKeepsDecoding) {
  {
    zrtctest::VpxEncoderFactory encoders;
    Host host(encoders.handle());
    zrtctest::VideoSender video(host.factory);
    zrtc::sim::Viewer viewer({.channels = "rtc", .receiveVideo = true});
    bool added = false;
    host.beforeAnswer = [&] { added = video.AddTo(host.pc); };
    const std::string answer = host.Answer(viewer.CreateOffer());
    ASSERT_TRUE(added);
    ASSERT_TRUE(viewer.SetAnswer(answer));
    zrtctest::PassCandidates(host, viewer);
    ASSERT_TRUE(host.connected.Wait());

    // Delivers a picture, tests `done` and repeats for up to ten seconds. The viewer never reaches
    // 1 << 30 frames, so that wait always runs its full 33 ms, which gives about 30 pictures a
    // second.
    auto feedUntil = [&](auto done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < deadline) {
        video.DeliverNext();
        if (done()) return true;
        viewer.WaitFrames(1 << 30, 33);  // paces the feed
      }
      return false;
    };
    ASSERT_TRUE(feedUntil([&] { return viewer.WaitFrames(5, 0); }));

    ZRTC_RtpSenderOpaque* sender = ZRTC_RtpTransceiver_GetSender(video.transceiver);
    Selector selector;
    ASSERT_TRUE(ZRTC_RtpSender_SetZarnVideoEncoderSelector(sender, selector.handle));
    // Seeing VP8 here first is what makes the later wait for VP9 proof of a switch.
    ASSERT_TRUE(feedUntil([&] { return selector.Current() == "VP8"; }));

    auto p = std::make_unique<ZRTC_RtpParameters>();
    *p = ZRTC_RtpSender_GetParameters(sender);
    EXPECT_NE(p->transactionId[0], '\0');
    EXPECT_NE(p->mid[0], '\0');
    ASSERT_EQ(int32_t{p->encodingCount}, 1);  // packed: read by value
    EXPECT_EQ(p->encodings[0].active, 1);
    const int vp9 = FindCodec(*p, "VP9");
    ASSERT_GE(vp9, 0);
    EXPECT_GE(FindCodec(*p, "VP8"), 0);
    EXPECT_EQ(int32_t{p->codecs[vp9].kind}, 1);
    EXPECT_EQ(int32_t{p->codecs[vp9].clockRate.value}, 90000);

    // A codec nobody negotiated is refused; the parameters are spent either way.
    std::string error;
    // The copy keeps the transaction id and differs in the codec alone, so the refusal must be
    // about the codec. The name is changed in the entry first, because Choose copies it from
    // there.
    auto unknown = std::make_unique<ZRTC_RtpParameters>(*p);
    std::strcpy(unknown->codecs[vp9].name, "H265");
    Choose(unknown.get(), vp9);
    EXPECT_TRUE(Failed(ZRTC_RtpSender_SetParameters(sender, unknown.get()), &error));
    EXPECT_NE(error.find("no negotiated codec H265"), std::string::npos) << error;

    // `p` carries the same transaction id as the refused copy and still has to be accepted here.
    Choose(p.get(), vp9);
    EXPECT_FALSE(Failed(ZRTC_RtpSender_SetParameters(sender, p.get()), &error)) << error;
    // Stale: the engine wants fresh parameters for every change.
    EXPECT_TRUE(Failed(ZRTC_RtpSender_SetParameters(sender, p.get())));

    // Counted after the change was accepted, so ten further VP9 frames are needed, however many
    // there were before.
    const int before = encoders.counters().framesOf[1];
    ASSERT_TRUE(feedUntil([&] { return encoders.counters().framesOf[1] >= before + 10; }))
        << zrtc::sim::Journal().substr(0, 2000);
    EXPECT_GE(encoders.counters().inits[1], 1);
    EXPECT_TRUE(JournalHas("zrtc codec switch done: VP9"));
    EXPECT_TRUE(feedUntil([&] { return selector.Current() == "VP9"; }));
    // The viewer goes on decoding what the VP9 encoder makes: ten more than it has now.
    int decoded = 0;
    while (viewer.WaitFrames(decoded + 1, 0)) ++decoded;
    // WaitFrames takes a total, not a number of new frames, so the loop above finds the present
    // total by asking for one more without waiting. If 42 are decoded it stops at 42, and the
    // target here is 52.
    ASSERT_TRUE(feedUntil([&] { return viewer.WaitFrames(decoded + 10, 0); }));

    EXPECT_FALSE(Failed(ZRTC_RtpSender_SetDegredationPreference(sender, 3)));
    zrtc::sim::ClearJournal();
    EXPECT_TRUE(Failed(ZRTC_RtpSender_SetDegredationPreference(sender, 7)));
    EXPECT_TRUE(JournalHas("ZRTC_RtpSender_SetDegredationPreference refused: preference 7"));
    *p = ZRTC_RtpSender_GetParameters(sender);
    // The refused 7 must not have replaced the 3 accepted before it.
    EXPECT_EQ(p->degradationPreference.present, 1);
    EXPECT_EQ(int32_t{p->degradationPreference.value}, 3);
    // Released inside the block, as a reference still held would keep the live object count above
    // zero.
    ZRTC_Object_Release(sender);
    viewer.Close();
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

TEST(ZrtcRtp, TheViewersPreferredCodecIsTheOneEncoded) {
  {
    zrtctest::VpxEncoderFactory encoders;
    Host host(encoders.handle());
    zrtctest::VideoSender video(host.factory);
    zrtc::sim::Viewer viewer({.receiveVideo = true, .videoCodec = "VP9"});
    host.beforeAnswer = [&] { video.AddTo(host.pc); };
    ASSERT_TRUE(viewer.SetAnswer(host.Answer(viewer.CreateOffer())));
    zrtctest::PassCandidates(host, viewer);
    ASSERT_TRUE(host.connected.Wait());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait in the condition both paces the feed and ends it: a picture is delivered only while
    // fewer than five have been decoded.
    while (std::chrono::steady_clock::now() < deadline && !viewer.WaitFrames(5, 33)) {
      video.DeliverNext();
    }
    EXPECT_TRUE(viewer.WaitFrames(5, 0));
    EXPECT_GE(encoders.counters().framesOf[1], 5);  // VP9
    // No frame may have gone to the other codec, so the sender must start with VP9 and not switch
    // to it later.
    EXPECT_EQ(encoders.counters().framesOf[0], 0);
    viewer.Close();
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

TEST(ZrtcRtp, SetConfigurationAppliesServersAndRefusesWhatTheEngineCannotChange) {
  {
    Host host;
    ZRTC_RTCConfiguration config;
    ZRTC_PeerConnectionFactory_RTCConfiguration_Init(&config);
    config.iceServers[0] = {"turn:127.0.0.1:3478", "user", "s3cr3t-pass", nullptr};
    zrtc::sim::ClearJournal();
    EXPECT_FALSE(Failed(ZRTC_PeerConnection_SetConfiguration(host.pc, &config)));
    // The journal shows the server with its password masked, and the next check makes sure the
    // password itself was not written elsewhere in it.
    EXPECT_TRUE(JournalHas("turn:127.0.0.1:3478|user|***"));
    EXPECT_FALSE(JournalHas("s3cr3t-pass"));

    config.iceTransportPolicy = 3;  // host only, set again on the allocator
    EXPECT_FALSE(Failed(ZRTC_PeerConnection_SetConfiguration(host.pc, &config)));

    // The refused records start as copies of the accepted `config`, so the one field changed is
    // the reason for the refusal.
    ZRTC_RTCConfiguration other = config;
    other.bundlePolicy = 0;  // the engine keeps its bundle policy for the connection's life
    EXPECT_TRUE(Failed(ZRTC_PeerConnection_SetConfiguration(host.pc, &other)));

    other = config;
    // The record states its own size, set by the init function, and a size that does not fit is
    // refused.
    other.size = 100;
    zrtc::sim::ClearJournal();
    EXPECT_TRUE(Failed(ZRTC_PeerConnection_SetConfiguration(host.pc, &other)));
    EXPECT_TRUE(JournalHas("ZRTC_PeerConnection_SetConfiguration refused: configuration size 100"));
    other = config;
    other.iceTransportPolicy = 9;
    EXPECT_TRUE(Failed(ZRTC_PeerConnection_SetConfiguration(host.pc, &other)));

    // The same `config` was accepted above, so this failure can come only from the injected one.
    zrtc::sim::FailNext("ZRTC_PeerConnection_SetConfiguration");
    EXPECT_TRUE(Failed(ZRTC_PeerConnection_SetConfiguration(host.pc, &config)));
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

}  // namespace
