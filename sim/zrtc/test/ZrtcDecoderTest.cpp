/*
 * Tests the receiving end of video at two levels. The first test joins two hosts in one process,
 * feeds encoded pictures from one to the other and inspects what a sink on the remote track gets,
 * with the track callback installing the sink and the frame callback updating counters that the
 * test waits on. The second calls the decoder functions directly with bad frames and wrong handles
 * and reads the reason for each refusal from the journal. Both end by waiting for the count of
 * live objects to reach zero, so each reference taken has to be released before that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "VpxTestDecoder.h"
#include "VpxTestEncoder.h"
#include "ZrtcHost.h"
#include "ZrtcVideoSender.h"

namespace {

using zrtctest::Event;
using zrtctest::Host;
using zrtctest::JournalHas;

// The receiving side's view of a remote video track: a sink on the track's source.
struct RemoteVideo {
  // Guards trackId and the setup of the sink, and pairs with framesChanged. The counters are
  // atomic because the test reads them without the lock.
  std::mutex mutex;
  ZRTC_VideoSinkOpaque* sink = nullptr;
  void* registration = nullptr;
  std::string trackId;
  std::atomic<int> frames{0};
  std::atomic<int> foreignBuffers{0};
  std::atomic<int> width{0};
  std::atomic<int> brightColumns{0};  // of the last frame: where the test picture's bar is
  Event arrived;
  std::condition_variable framesChanged;

  // The count is a total since the start, not a number of new frames. False means that the total
  // was still short when the time ran out.
  bool WaitFrames(int count, int ms) {
    std::unique_lock lock(mutex);
    return framesChanged.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return frames >= count; });
  }

  ~RemoteVideo() {
    // The registration goes before the sink because its callback holds a pointer to this object.
    ZRTC_Object_Release(registration);
    ZRTC_Object_Release(sink);
  }

  // On the signalling thread, from the connection's track callback.
  void OnTrack(ZRTC_RtpTransceiverOpaque* transceiver) {
    ZRTC_RtpReceiverOpaque* receiver = ZRTC_RtpTransceiver_GetReceiver(transceiver);
    ZRTC_MediaStreamTrackOpaque* track = ZRTC_RtpReceiver_GetTrack(receiver);
    EXPECT_TRUE(ZRTC_RtpReceiver_SetJitterBufferMinimumDelay(receiver, 0));
    ZRTC_VideoTrackOpaque* video = ZRTC_VideoTrack_From_MediaStreamTrack(track);
    ASSERT_NE(video, nullptr);
    ZRTC_VideoTrackSourceOpaque* source = ZRTC_VideoTrack_GetSource(video);
    std::lock_guard lock(mutex);
    // The id, the sink and the registration are all stored before arrived is set at the end, so a
    // test that has waited for arrived can read trackId without the lock.
    trackId = zrtc::sim::Take(ZRTC_MediaStreamTrack_GetId(track));
    sink = ZRTC_VideoSink_Create();
    registration = ZRTC_AddCallback_VideoSink_OnFrame(
        sink, this, [](void* context, const ZRTC_VideoFrameInfo* frame) {
          static_cast<RemoteVideo*>(context)->OnFrame(*frame);
        });
    // The frame callback is registered before the sink is attached to the source, so the first
    // frame delivered already has a receiver.
    EXPECT_TRUE(ZRTC_VideoTrackSource_AddSink(source, sink));
    // These four are references this method got for itself. The sink and its registration are kept
    // for the destructor.
    ZRTC_Object_Release(source);
    ZRTC_Object_Release(video);
    ZRTC_Object_Release(track);
    ZRTC_Object_Release(receiver);
    arrived.Set();
  }

  void OnFrame(const ZRTC_VideoFrameInfo& frame) {
    ZRTC_NativeVideoFrameBufferOpaque* native = ZRTC_NativeVideoFrameBuffer_FromVideoFrameBuffer(
        static_cast<ZRTC_VideoFrameBufferOpaque*>(frame.buffer));
    const zrtctest::I420Frame* picture = zrtctest::FrameOf(native);
    // A null picture means the buffer is not one of the test's own frames, so it did not come from
    // the plugin decoder. It is counted apart and still counts in frames.
    if (picture == nullptr) {
      ++foreignBuffers;
    } else {
      width = picture->width;
      int bright = 0;
      // One row is enough because the bar is a band of columns: the loop walks the first row of
      // the luma plane and counts the pixels above 200.
      for (int x = 0; x < picture->width; ++x) bright += picture->y()[x] > 200 ? 1 : 0;
      brightColumns = bright;
    }
    ZRTC_Object_Release(native);
    {
      // The count is atomic, yet it is raised under the mutex so that the change cannot fall
      // between a waiter's check and its sleep, which would lose the wake-up. The width and bright
      // count are stored first, so a waiter that sees the new total sees them too.
      std::lock_guard lock(mutex);
      ++frames;
    }
    framesChanged.notify_all();
  }
};

TEST(ZrtcDecoder, HostToHostVideoIsDecodedByThePluginAndReachesTheSink) {
  {
    zrtctest::VpxEncoderFactory encoders;
    zrtctest::VpxDecoderFactory decoders;
    // The sender gets only an encoder factory and the receiver only a decoder factory, so each
    // plugin is exercised on one side.
    Host sender(encoders.handle());
    Host receiver(nullptr, decoders.handle());
    RemoteVideo remote;
    // Registered before the offer is applied, since applying it is what brings the remote track.
    void* onTrack = ZRTC_AddCallback_PeerConnection_OnTrack(
        receiver.pc, &remote, [](void* context, ZRTC_RtpTransceiverOpaque* transceiver) {
          static_cast<RemoteVideo*>(context)->OnTrack(transceiver);
        });
    ASSERT_NE(onTrack, nullptr);
    zrtctest::VideoSender video(sender.factory);
    // The track has to be on the connection before Offer runs, or the offer would have no video in
    // it.
    ASSERT_TRUE(video.AddTo(sender.pc));

    const std::string answer = receiver.Answer(sender.Offer());
    ASSERT_NE(answer.find("VP8"), std::string::npos) << answer;
    ASSERT_TRUE(sender.SetAnswer(answer));
    ASSERT_TRUE(remote.arrived.Wait());
    EXPECT_EQ(remote.trackId, "screen");
    // Candidates are exchanged only after both sides have their remote description, which a
    // connection needs before it can use them.
    receiver.AddCandidates(sender.TakeCandidates());
    sender.AddCandidates(receiver.TakeCandidates());
    ASSERT_TRUE(receiver.connected.Wait());

    // Each side sees its one transceiver; the sender's carries the host's track.
    ZRTC_RtpTransceiverOpaque* transceivers[4] = {};
    ASSERT_EQ(ZRTC_PeerConnection_GetTransceivers(sender.pc, transceivers, 4), 1);
    ZRTC_RtpSenderOpaque* rtpSender = ZRTC_RtpTransceiver_GetSender(transceivers[0]);
    ZRTC_MediaStreamTrackOpaque* sent = ZRTC_RtpSender_GetTrack(rtpSender);
    EXPECT_STREQ(ZRTC_MediaStreamTrack_GetKind(sent), "video");
    EXPECT_EQ(zrtc::sim::Take(ZRTC_MediaStreamTrack_GetId(sent)), "screen");
    ZRTC_Object_Release(sent);
    ZRTC_Object_Release(rtpSender);
    ZRTC_Object_Release(transceivers[0]);
    // With room for 0 entries the call reports 0, although the receiver does have a transceiver.
    EXPECT_EQ(ZRTC_PeerConnection_GetTransceivers(receiver.pc, transceivers, 0), 0);

    // The wait for each decoded frame paces the feed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      video.DeliverNext();
      // Waits up to 33 ms for the total to reach ten, so the feed runs at about 30 pictures a
      // second and gives up after roughly 300 of them at the deadline.
      if (remote.WaitFrames(10, 33)) break;
    }
    EXPECT_GE(remote.frames, 10) << "decoded " << decoders.counters().decodedFrames << " of "
                                 << encoders.counters().encodedFrames;
    EXPECT_EQ(remote.foreignBuffers, 0);
    EXPECT_EQ(remote.width, 320);
    // The walking bar survives the trip: a band of bright columns, not a blank picture.
    EXPECT_GE(remote.brightColumns, 10);
    EXPECT_LE(remote.brightColumns, 40);
    EXPECT_EQ(decoders.counters().failedFrames, 0);
    EXPECT_TRUE(JournalHas("ZarnVideoDecoderFactory made a decoder for VP8"));
    ZRTC_Object_Release(onTrack);
  }
  // Checked outside the inner block, because the hosts, the factories and the remote video must
  // have been destroyed first.
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

}  // namespace

namespace {

// Goes through the refusals one by one. Each case differs from a usable call in one respect, and
// the journal text shows which check stopped it.
TEST(ZrtcDecoder, BadDecodedFramesAndHandlesAreRefusedWithAJournalLine) {
  ZRTC_ZarnVideoDecoderOpaque* decoder = ZRTC_ZarnVideoDecoder_Create();
  ZRTC_NativeVideoFrameBufferOpaque* empty = ZRTC_NativeVideoFrameBuffer_Create();  // 0x0
  ZRTC_VideoFrameBufferOpaque* emptyPlain = ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(empty);
  ZRTC_NativeVideoFrameBufferOpaque* sized =
      zrtctest::WrapFrame(zrtctest::MakeTestFrame(64, 48, 0));
  ZRTC_VideoFrameBufferOpaque* sizedPlain = ZRTC_NativeVideoFrameBuffer_ToVideoFrameBuffer(sized);
  ZRTC_VideoSinkOpaque* sink = ZRTC_VideoSink_Create();

  // Builds a zeroed frame record, so a case sets only the buffer and, if needed, the rotation.
  auto frameWith = [](void* buffer, int32_t rotation = 0) {
    ZRTC_VideoFrameInfo f{};
    f.buffer = buffer;
    f.rotation = rotation;
    return f;
  };
  // The sink is a live handle of the wrong kind, which the check has to tell from its recorded
  // kind, as the void pointer carries no type.
  const ZRTC_VideoFrameInfo noBuffer = frameWith(nullptr), zeroSize = frameWith(emptyPlain),
                            wrongKind = frameWith(sink), badRotation = frameWith(sizedPlain, 30),
                            good = frameWith(sizedPlain);
  struct Case {
    const char* name;
    const ZRTC_VideoFrameInfo* frame;
    const char* journal;
  };
  // The last frame is well formed and is still turned down, because this decoder was created
  // directly and no engine is using it.
  const Case cases[] = {
      {"no record", nullptr, "ZRTC_ZarnVideoDecoder_OnDecodedFrame refused: no frame"},
      {"no buffer", &noBuffer, "refused: no buffer of non-zero size"},
      {"zero size", &zeroSize, "refused: no buffer of non-zero size"},
      {"handle of another kind", &wrongKind, "handle is a VideoSink, not a VideoFrameBuffer"},
      {"bad rotation", &badRotation, "refused: rotation 30"},
      {"decoder not in use", &good, "dropped: the decoder is no longer in use"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a line left by an earlier one cannot satisfy the check.
    zrtc::sim::ClearJournal();
    EXPECT_FALSE(ZRTC_ZarnVideoDecoder_OnDecodedFrame(decoder, c.frame, -1)) << c.name;
    EXPECT_TRUE(JournalHas(c.journal)) << c.name << ": " << zrtc::sim::Journal();
  }
  // A sink is not a source, and a decoder factory is not an encoder factory.
  zrtc::sim::ClearJournal();
  EXPECT_FALSE(
      ZRTC_VideoTrackSource_AddSink(reinterpret_cast<ZRTC_VideoTrackSourceOpaque*>(sink), sink));
  ZRTC_ZarnVideoDecoderFactoryOpaque* decoders = ZRTC_ZarnVideoDecoderFactory_Create();
  EXPECT_EQ(ZRTC_PeerConnectionFactory_Create(
                nullptr, reinterpret_cast<ZRTC_ZarnVideoEncoderFactoryOpaque*>(decoders), nullptr,
                nullptr, nullptr),
            nullptr);
  EXPECT_TRUE(
      JournalHas("ZRTC_PeerConnectionFactory_Create refused: handle is a "
                 "ZarnVideoDecoderFactory, not a ZarnVideoEncoderFactory"));
  EXPECT_EQ(ZRTC_PeerConnection_GetTransceivers(nullptr, nullptr, 4), 0);

  // The built-in decoder formats fill only the room given.
  const int32_t count = ZRTC_ZarnVideoDecoderFactory_GetNumBuiltInSupportedVideoFormats();
  // At least two formats are needed for the next call, with room for one, to show that the list is
  // cut short.
  ASSERT_GE(count, 2);
  ZRTC_SdpVideoFormatOpaque* formats[2] = {};
  EXPECT_EQ(ZRTC_ZarnVideoDecoderFactory_GetBuiltInSupportedVideoFormats(1, formats), 1);
  EXPECT_EQ(formats[1], nullptr);
  ZRTC_Object_Release(formats[0]);

  // The plain and native forms of a buffer are separate references, so both are released.
  ZRTC_Object_Release(decoders);
  ZRTC_Object_Release(sink);
  ZRTC_Object_Release(sizedPlain);
  ZRTC_Object_Release(sized);
  ZRTC_Object_Release(emptyPlain);
  ZRTC_Object_Release(empty);
  ZRTC_Object_Release(decoder);
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

}  // namespace
