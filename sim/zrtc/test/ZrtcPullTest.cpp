/*
 * Plays a viewer's 440 Hz tone to a host and reads it back as 16-bit samples by calling Pull on
 * the audio device module. One module serves the whole test: first connected to a host, then on
 * its own for the refused arguments and the scripted samples. It is created before the host and
 * released after it, and the live object count must then drop to zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "ZrtcHost.h"

namespace {

using zrtctest::Host;
using zrtctest::JournalHas;

// Walks one channel of interleaved samples by starting at its index and stepping by the channel
// count: with 6 channels, channel 1 reads samples 1, 7, 13 and so on. The magnitude is taken as an
// int, so -32768 gives 32768. An empty vector gives 0.
int Peak(const std::vector<int16_t>& samples, int channels, int channel) {
  int peak = 0;
  for (size_t i = channel; i < samples.size(); i += channels) {
    peak = std::max(peak, std::abs(int{samples[i]}));
  }
  return peak;
}

TEST(ZrtcPull, TheViewersToneIsPulledFromTheModuleWhileItPlaysOut) {
  ZRTC_AudioDeviceModuleOpaque* adm = ZRTC_ZarnAudioDeviceModule_Create();
  ASSERT_NE(adm, nullptr);
  {
    Host host(nullptr, nullptr, adm);
    ASSERT_NE(host.factory, nullptr);
    zrtc::sim::Viewer viewer(
        {.channels = "rtc", .toneHz = 440, .multiopusChannels = 6, .videoCodec = ""});
    const std::string offer = viewer.CreateOffer();
    ASSERT_NE(offer.find("a=rtpmap:118 multiopus/48000/6"), std::string::npos) << offer;
    ASSERT_NE(offer.find("channel_mapping=0,4,1,2,3,5;coupled_streams=2"), std::string::npos);
    const std::string answer = host.Answer(offer);
    ASSERT_NE(answer.find("m=audio"), std::string::npos) << answer;
    ASSERT_TRUE(viewer.SetAnswer(answer));
    zrtctest::PassCandidates(host, viewer);
    ASSERT_TRUE(host.connected.Wait());

    // Room for 10 ms at 48 kHz in six channels: 480 frames of 6 samples, 2880 in all.
    std::vector<int16_t> chunk(480 * 6);
    zrtc::sim::ClearJournal();
    ZRTC_PeerConnection_SetAudioPlayout(host.pc, false);
    // The arguments are well formed, so the false result comes from playout being off.
    EXPECT_FALSE(ZRTC_AudioDeviceModule_Pull(adm, 16, 48000, 2, 480, chunk.data()));
    ZRTC_PeerConnection_SetAudioPlayout(host.pc, true);
    EXPECT_TRUE(JournalHas("ZRTC_PeerConnection_SetAudioPlayout 1"));

    // Pulled at the playout pace until the tone comes through.
    zrtctest::Event pace;
    int peak = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (peak < 2000 && std::chrono::steady_clock::now() < deadline) {
      // Pull has to succeed on each round, even while the tone has not arrived and the samples are
      // still quiet; the level is judged after the loop.
      ASSERT_TRUE(ZRTC_AudioDeviceModule_Pull(adm, 16, 48000, 6, 480, chunk.data()));
      peak = std::max(Peak(chunk, 6, 0), Peak(chunk, 6, 1));
      pace.Wait(10);
    }
    EXPECT_GE(peak, 2000);
    // `chunk` still holds the last pull. The tone belongs in the first two channels, so the other
    // four must be exactly silent.
    for (int channel = 2; channel < 6; ++channel) {
      EXPECT_EQ(Peak(chunk, 6, channel), 0) << "channel " << channel;
    }
    viewer.Close();
  }

  struct Case {
    const char* name;
    int bits, rate, channels, frames;
    bool withBuffer;
  };
  // Each row spoils one argument. For example, 10 ms at 48000 Hz is 480 frames, so 441 is refused.
  const Case refused[] = {
      {"24-bit", 24, 48000, 2, 480, true},
      {"not 10 ms", 16, 48000, 2, 441, true},
      {"9 channels", 16, 48000, 9, 480, true},
      {"no room", 16, 48000, 2, 480, false},
  };
  // Sized for nine channels, so the row asking for nine is not short of room.
  std::vector<int16_t> chunk(480 * 9);
  for (const Case& c : refused) {
    zrtc::sim::ClearJournal();
    EXPECT_FALSE(ZRTC_AudioDeviceModule_Pull(adm, c.bits, c.rate, c.channels, c.frames,
                                             c.withBuffer ? chunk.data() : nullptr))
        << c.name;
    EXPECT_TRUE(JournalHas("ZRTC_AudioDeviceModule_Pull refused:")) << c.name;
  }

  // A scripted ramp, then failures, then the module as it is.
  ASSERT_TRUE(ZRTC_Sim_ScriptPull(adm, true, 2));
  // The ramp runs on across pulls: the first writes 0 to 159, the second starts at 160, and the
  // third fails because two were scripted.
  EXPECT_TRUE(ZRTC_AudioDeviceModule_Pull(adm, 16, 16000, 1, 160, chunk.data()));
  EXPECT_EQ(chunk[0], 0);
  EXPECT_EQ(chunk[159], 159);
  EXPECT_TRUE(ZRTC_AudioDeviceModule_Pull(adm, 16, 16000, 1, 160, chunk.data()));
  EXPECT_EQ(chunk[0], 160);
  EXPECT_FALSE(ZRTC_AudioDeviceModule_Pull(adm, 16, 16000, 1, 160, chunk.data()));
  ASSERT_TRUE(ZRTC_Sim_ScriptPull(adm, false, -1));
  EXPECT_FALSE(ZRTC_AudioDeviceModule_Pull(adm, 16, 16000, 1, 160, chunk.data()));  // no playout

  ZRTC_Object_Release(adm);
  EXPECT_TRUE(zrtc::sim::WaitLiveObjects(zrtc::sim::Kind::All, 0))
      << zrtc::sim::LiveObjects(zrtc::sim::Kind::All);
}

}  // namespace
