/*
 * Tests how audio gets from raw samples to the network. The first tests push chunks and handles of
 * right and wrong shapes into the API and read the verdict from both the return value and the
 * journal, which they clear beforehand so that an older line can't match. A further test sends a
 * tone over a live connection to a simulated viewer and polls the sender's statistics until
 * packets show up. Handles are reference counted, so each test releases its own and ends by
 * expecting no live objects.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZrtcHost.h"

namespace {

using zrtctest::Host;
using zrtctest::JournalHas;

// A chunk fits when its frames equal a hundredth of the rate: 48000 Hz needs 480, so 960 frames
// are refused as 20 ms. Samples are channels times frames: 8 x 480 = 3,840 pass, while 8 x 1,920 =
// 15,360 exceed 7,680.
TEST(ZrtcAudio, OnlyTenMillisecondChunksOfASupportedShapeAreSent) {
  ZRTC_PeerConnectionFactoryOpaque* factory =
      ZRTC_PeerConnectionFactory_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
  ZRTC_AudioSourceOpaque* source = ZRTC_AudioSource_Create();
  ASSERT_NE(source, nullptr);
  ZRTC_AudioTrackOpaque* track =
      ZRTC_PeerConnectionFactory_CreateAudioTrack(factory, source, "audio0");
  ASSERT_NE(track, nullptr);
  // Holds more than the largest case asks for, 15,360 samples, even at 32 bits each.
  std::vector<int32_t> samples(48000);

  struct Case {
    const char* name;
    int bits, rate;
    uint64_t channels, frames;
    bool sent;
    // A part of the expected journal line, not the whole of it.
    const char* journal;
  };
  // Some rows single out one rule. Nine channels of 160 frames make just 1,440 samples, so it is
  // the channel count that is refused. A rate of 0 with 0 frames would satisfy the hundredth rule,
  // yet must still be refused.
  const Case cases[] = {
      {"10 ms stereo", 16, 48000, 2, 480, true,
       "ZRTC_AudioSource_SendData bits=16 rate=48000 channels=2 frames=480"},
      {"10 ms 32-bit", 32, 48000, 2, 480, true, "ZRTC_AudioSource_SendData bits=32"},
      {"8 channels", 16, 48000, 8, 480, true, "channels=8 frames=480 time=7"},
      {"over 7,680 samples", 16, 192000, 8, 1920, false, "(too many channels or samples)"},
      {"20 ms", 16, 48000, 2, 960, false, "frames=960 (not a 10 ms chunk)"},
      {"9 channels", 16, 16000, 9, 160, false,
       "channels=9 frames=160 (too many channels or samples)"},
      {"8-bit", 8, 48000, 1, 480, false, "(bits must be 16 or 32)"},
      {"no rate", 16, 0, 1, 0, false, "(not a 10 ms chunk)"},
  };
  for (const Case& c : cases) {
    zrtc::sim::ClearJournal();
    // The closing 7 is the time that the "8 channels" row looks for in the journal.
    ZRTC_AudioData data{samples.data(), c.bits, c.rate, c.channels, c.frames, 7};
    EXPECT_EQ(ZRTC_AudioSource_SendData(source, &data), c.sent) << c.name;
    EXPECT_TRUE(JournalHas(c.journal)) << c.name << "\n" << zrtc::sim::Journal();
  }

  zrtc::sim::ClearJournal();
  // The shape is a valid one, which leaves the null sample pointer as the sole reason to refuse.
  ZRTC_AudioData noSamples{nullptr, 16, 48000, 2, 480, 0};
  EXPECT_FALSE(ZRTC_AudioSource_SendData(source, &noSamples));
  EXPECT_TRUE(JournalHas("ZRTC_AudioSource_SendData refused: no samples"));

  ZRTC_Object_Release(track);
  ZRTC_Object_Release(source);
  ZRTC_Object_Release(factory);
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0));
}

TEST(ZrtcAudio, TracksShareTheirSourceAndHandlesOfOtherKindsAreRefused) {
  ZRTC_PeerConnectionFactoryOpaque* factory =
      ZRTC_PeerConnectionFactory_Create(nullptr, nullptr, nullptr, nullptr, nullptr);
  ZRTC_AudioSourceOpaque* source = ZRTC_AudioSource_Create();
  ZRTC_AudioTrackOpaque* first = ZRTC_PeerConnectionFactory_CreateAudioTrack(factory, source, "a1");
  ZRTC_AudioTrackOpaque* second =
      ZRTC_PeerConnectionFactory_CreateAudioTrack(factory, source, "a2");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Two tracks were made from the one source, and neither made a copy of it.
  EXPECT_EQ(zrtc::sim::LiveObjects(zrtc::sim::Kind::AudioSource), 1);

  // One object behind both handle types.
  ZRTC_MediaStreamTrackOpaque* media = ZRTC_AudioTrack_To_MediaStreamTrack(first);
  // The conversion returns the same address but hands out a reference of its own, which is why the
  // release loop below lists both media and first.
  ASSERT_EQ(static_cast<void*>(media), static_cast<void*>(first));
  EXPECT_STREQ(ZRTC_MediaStreamTrack_GetKind(media), "audio");
  EXPECT_EQ(zrtc::sim::Take(ZRTC_MediaStreamTrack_GetId(media)), "a1");
  EXPECT_EQ(ZRTC_VideoTrack_From_MediaStreamTrack(media), nullptr);

  zrtc::sim::ClearJournal();
  // A track where a source belongs, a source where a track belongs, a video track.
  EXPECT_EQ(ZRTC_PeerConnectionFactory_CreateAudioTrack(
                factory, reinterpret_cast<ZRTC_AudioSourceOpaque*>(first), "x"),
            nullptr);
  EXPECT_TRUE(
      JournalHas("ZRTC_PeerConnectionFactory_CreateAudioTrack refused: handle is a "
                 "MediaStreamTrack, not a AudioSource"))
      << zrtc::sim::Journal();
  EXPECT_EQ(ZRTC_AudioTrack_To_MediaStreamTrack(reinterpret_cast<ZRTC_AudioTrackOpaque*>(source)),
            nullptr);
  // Both arguments are bad here. The journal line expected next is about the handle, so the handle
  // has to be checked ahead of the data.
  EXPECT_FALSE(
      ZRTC_AudioSource_SendData(reinterpret_cast<ZRTC_AudioSourceOpaque*>(first), nullptr));
  EXPECT_TRUE(JournalHas("ZRTC_AudioSource_SendData refused: handle is a MediaStreamTrack"));
  EXPECT_EQ(ZRTC_PeerConnectionFactory_CreateAudioTrack(factory, source, nullptr), nullptr);
  EXPECT_TRUE(JournalHas("ZRTC_PeerConnectionFactory_CreateAudioTrack refused: no label"));
  ZRTC_VideoTrackSourceOpaque* videoSource = ZRTC_VideoTrackSource_Create();
  ZRTC_VideoTrackOpaque* video =
      ZRTC_PeerConnectionFactory_CreateVideoTrack(factory, videoSource, "v");
  // An audio track's handle reports itself as a MediaStreamTrack, so the kind of handle alone
  // can't tell audio from video. The refusal has wording of its own for this.
  EXPECT_EQ(ZRTC_AudioTrack_To_MediaStreamTrack(reinterpret_cast<ZRTC_AudioTrackOpaque*>(video)),
            nullptr);
  EXPECT_TRUE(JournalHas("ZRTC_AudioTrack_To_MediaStreamTrack refused: a video track"));

  for (void* h :
       std::initializer_list<void*>{video, videoSource, media, first, second, source, factory}) {
    ZRTC_Object_Release(h);
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0));
}

// packetsSent of the outbound audio entry of a statistics report; -1 without one.
long OutboundAudioPackets(const std::string& json) {
  // Finds each outbound entry by its type marker and widens it to the braces around it. This
  // relies on entries being flat: a nested object would cut the text short. Video entries and
  // those without a packet count are passed over.
  for (size_t at = json.find("\"type\":\"outbound-rtp\""); at != std::string::npos;
       at = json.find("\"type\":\"outbound-rtp\"", at + 1)) {
    const size_t begin = json.rfind('{', at);
    const size_t end = json.find('}', at);
    const std::string entry = json.substr(begin, end - begin);
    const size_t packets = entry.find("\"packetsSent\":");
    if (entry.find("\"kind\":\"audio\"") == std::string::npos || packets == std::string::npos) {
      continue;
    }
    // 14 is the length of the quoted key with its colon, so the text starts at the digits;
    // "packetsSent":25, gives 25 because stol stops at the comma.
    return std::stol(entry.substr(packets + 14));
  }
  return -1;
}

// The host sends a tone through its source on a live connection: the sender's statistics count
// the packets, which the engine only sends for audio it was given.
TEST(ZrtcAudio, SentChunksLeaveAsRtpPackets) {
  {
    ZRTC_AudioDecoderFactoryOpaque* decoders = ZRTC_ZarnAudioDecoderFactory_Create();
    ASSERT_NE(decoders, nullptr);
    Host host(nullptr, nullptr, nullptr, decoders);
    ZRTC_Object_Release(decoders);  // the factory keeps what it needs
    ASSERT_NE(host.factory, nullptr);
    ZRTC_AudioSourceOpaque* source = ZRTC_AudioSource_Create();
    ZRTC_AudioTrackOpaque* track =
        ZRTC_PeerConnectionFactory_CreateAudioTrack(host.factory, source, "sound");
    // The hook captures the track by reference, so the track has to live until Answer has run. It
    // gives back the references it took itself and leaves the track's own to the end of the test.
    host.beforeAnswer = [&] {
      ZRTC_MediaStreamTrackOpaque* media = ZRTC_AudioTrack_To_MediaStreamTrack(track);
      ZRTC_RtpTransceiverInit init{};
      init.direction = 1;
      ZRTC_ErrorRefOpaque* error = nullptr;
      ZRTC_RtpTransceiverOpaque* t =
          ZRTC_PeerConnection_AddTransceiver(host.pc, media, &init, &error);
      EXPECT_NE(t, nullptr) << zrtc::sim::Take(ZRTC_Error_ToString(error));
      ZRTC_Object_Release(t);
      ZRTC_Object_Release(error);
      ZRTC_Object_Release(media);
    };
    zrtc::sim::Viewer viewer({.channels = "rtc", .receiveAudio = true});
    ASSERT_TRUE(viewer.SetAnswer(host.Answer(viewer.CreateOffer())));
    zrtctest::PassCandidates(host, viewer);
    ASSERT_TRUE(host.connected.Wait());

    ZRTC_BandwidthEstimationSettings settings{};
    settings.allowProbeWithoutMedia = 1;
    zrtc::sim::ClearJournal();
    ZRTC_PeerConnection_ReconfigureBandwidthEstimation(host.pc, &settings);
    EXPECT_TRUE(
        JournalHas("ZRTC_PeerConnection_ReconfigureBandwidthEstimation allowProbeWithoutMedia=1"));
    // The record is compared as eight raw bytes: the flag in the first, zeros after it. The
    // explicit length is needed because a C string would end at the first zero.
    EXPECT_EQ(zrtc::sim::LastRecord("ZRTC_PeerConnection_ReconfigureBandwidthEstimation"),
              std::string("\x01\0\0\0\0\0\0\0", 8));
    ZRTC_PeerConnection_ReconfigureBandwidthEstimation(host.pc, nullptr);
    EXPECT_TRUE(
        JournalHas("ZRTC_PeerConnection_ReconfigureBandwidthEstimation refused: no record"));

    // Shared between the test and the statistics callback, which may run on another thread. The
    // mutex guards count and json, and count tells a new report from an old one.
    struct Stats {
      std::mutex mutex;
      std::condition_variable arrived;
      int count = 0;
      std::string json;
    } stats;
    void* statsRegistration = ZRTC_AddCallback_PeerConnection_OnStats(
        host.pc, &stats, [](void* context, ZRTC_PeerConnectionStatsOpaque* report) {
          auto* s = static_cast<Stats*>(context);
          std::string json = zrtc::sim::Take(ZRTC_PeerConnectionStats_ToJSON(report));
          {
            // The JSON is fetched before the lock is taken, so the lock covers just the hand-over.
            std::lock_guard lock(s->mutex);
            s->json = std::move(json);
            ++s->count;
          }
          s->arrived.notify_all();
        });
    std::vector<int16_t> chunk(480 * 2);
    bool sent = false;
    // Each round sends ten chunks, 100 ms of sound, and then asks for statistics. The loop ends at
    // the first report with a packet in it, or after 50 rounds, which is 5 seconds of tone.
    for (int round = 0; round < 50 && !sent; ++round) {
      for (int i = 0; i < 10; ++i) {
        for (size_t f = 0; f < 480; ++f) {
          // The sample index runs on across chunks and rounds, so the 440 Hz wave has no jumps.
          // Round 1, chunk 2, frame 0 is sample 4800 + 960 = 5760, or 0.12 s.
          const auto v = static_cast<int16_t>(
              8000 *
              std::sin(2 * M_PI * 440 * static_cast<double>(round * 4800 + i * 480 + f) / 48000));
          // Samples are interleaved, left then right, and both channels carry the same value.
          chunk[2 * f] = chunk[2 * f + 1] = v;
        }
        ZRTC_AudioData data{chunk.data(), 16, 48000, 2, 480, 0};
        ASSERT_TRUE(ZRTC_AudioSource_SendData(source, &data));
      }
      std::unique_lock lock(stats.mutex);
      // Noted before the request, so that the wait below is met by a report that arrives later and
      // not by the previous one.
      const int before = stats.count;
      lock.unlock();  // the answer may come on the signalling thread before the request returns
      ZRTC_PeerConnection_RequestStats(host.pc);
      lock.lock();
      ASSERT_TRUE(stats.arrived.wait_for(lock, std::chrono::seconds(5),
                                         [&] { return stats.count > before; }));
      // A report without an audio entry yields -1, which counts as not sent yet and leads to
      // another round.
      sent = OutboundAudioPackets(stats.json) > 0;
    }
    EXPECT_TRUE(sent) << stats.json;
    // The callback points at stats, which is destroyed before the host is, so the registration
    // must be gone first.
    ZRTC_Object_Release(statsRegistration);
    ZRTC_Object_Release(track);
    ZRTC_Object_Release(source);
  }
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

TEST(ZrtcAudio, AFactoryTakesOnlyAnAudioDecoderFactoryWhereOneBelongs) {
  ZRTC_AudioSourceOpaque* source = ZRTC_AudioSource_Create();
  zrtc::sim::ClearJournal();
  // An audio source stands in the decoder factory's place. The whole creation has to fail, not go
  // ahead without decoders.
  EXPECT_EQ(ZRTC_PeerConnectionFactory_Create(
                nullptr, nullptr, nullptr,
                reinterpret_cast<ZRTC_AudioDecoderFactoryOpaque*>(source), nullptr),
            nullptr);
  EXPECT_TRUE(JournalHas("ZRTC_PeerConnectionFactory_Create refused: handle is a AudioSource"))
      << zrtc::sim::Journal();
  ZRTC_Object_Release(source);
  // Makes the creation that follows fail, which must give null and leave no object behind.
  zrtc::sim::FailNext("ZRTC_ZarnAudioDecoderFactory_Create");
  EXPECT_EQ(ZRTC_ZarnAudioDecoderFactory_Create(), nullptr);
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0));
}

}  // namespace
