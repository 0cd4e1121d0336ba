// End to end, the host's sound: the installer has run (the virtual speaker is served by a driver
// host of its own and is the default render endpoint), the service runs as the machine's account
// on a PulseAudio server of the test's own, and a program on the host plays a tone to the default
// endpoint. An outside cloud viewer that asks for the desktop's audio records the audio track it
// receives, and hears the tone at its frequency without gaps.

#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/HostChild.h"
#include "testing/RoadBase.h"
#include "testing/RoadCloud.h"
#include "testing/RoadHost.h"
#include "viewer/ExternalPeer.h"
#include "wdk/AudioEngine.h"
#include "wdk/testing/TonePlayer.h"
#include "win32/SimCore.h"
#include "win32/internal/AudioEngine.h"
#include "win32/testing/XvfbDesktop.h"
#include "zarn/audio/testing/PulseAudioServer.h"
#include "zarn/base/testing/ProcessorStalls.h"

namespace {

namespace fs = std::filesystem;
using namespace zarn::host_test;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

// A 16-bit WAV file as the viewer writes it: its rate and its first channel.
struct Recording {
  uint32_t rate = 0;
  std::vector<double> left;
};

std::optional<Recording> ReadWav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  const auto u16 = [&](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) |
                                 static_cast<uint8_t>(bytes[at + 1]) << 8);
  };
  const auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  Recording recording;
  uint16_t channels = 0, bits = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = u32(at + 4);
    const size_t body = at + 8;
    if (bytes.compare(at, 4, "fmt ") == 0 && size >= 16 && body + 16 <= bytes.size()) {
      channels = u16(body + 2);
      recording.rate = u32(body + 4);
      bits = u16(body + 14);
    } else if (bytes.compare(at, 4, "data") == 0) {
      if (channels == 0 || bits != 16) return std::nullopt;
      const size_t end = std::min<size_t>(bytes.size(), body + size);
      for (size_t s = body; s + 2u * channels <= end; s += 2u * channels)
        recording.left.push_back(static_cast<int16_t>(u16(s)));
      return recording;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// A stretch of silence in the sound: where it starts and how long it lasts, in ms from the
// sound's start.
struct Gap {
  size_t atMs = 0;
  size_t ms = 0;
};

// The gaps over 20 ms in `samples`.
std::vector<Gap> GapsOf(const std::vector<double>& samples, uint32_t rate, double quiet) {
  std::vector<Gap> gaps;
  for (size_t at = 0, run = 0; at <= samples.size(); ++at) {
    if (at < samples.size() && std::abs(samples[at]) < quiet) {
      ++run;
      continue;
    }
    if (run > rate / 50) gaps.push_back({(at - run) * 1000 / rate, run * 1000 / rate});
    run = 0;
  }
  return gaps;
}

// The longest stop of a processor that can have made a gap at `gap` (when the driver played the
// sound that is missing): one that began shortly before it or in the packets after it. A stop of
// the path's threads leaves a gap about as long as the stop, a little after the stop's start as
// the viewer's timeline places it.
std::chrono::milliseconds StopAround(const std::vector<zarn::test::ProcessorStalls::Stall>& stalls,
                                     Clock::time_point gap) {
  std::chrono::milliseconds longest{0};
  for (const auto& stall : stalls)
    if (stall.start >= gap - std::chrono::milliseconds(100) &&
        stall.start <= gap + std::chrono::milliseconds(150))
      longest =
          std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(stall.length));
  return longest;
}

class RoadSpeakerTest : public RoadBase {
 protected:
  void SetUp() override {
    ZARN_SKIP_WITHOUT_PULSEAUDIO();
    if (!cloud::viewer::ExternalPeer::Installed())
      GTEST_SKIP() << "python3-aiortc is not installed";
    if (!Network()) GTEST_SKIP() << "no veth pair could be made in this namespace";
    // The host's processes find the server as every client does, through the environment the
    // test's server sets, which they inherit.
    fs::create_directories(fs::path(dir_.path()) / "pulse");
    pulse_.emplace((fs::path(dir_.path()) / "pulse").string(), std::vector<std::string>{});
    ASSERT_TRUE(pulse_->Up()) << "the test's PulseAudio did not come up; see "
                              << pulse_->LogPath();
  }
  void TearDown() override { win32::detail::SetAudioEngine(nullptr); }

  std::optional<zarn::test::PulseAudioServer> pulse_;
};

// A tone of 1 kHz played to the default endpoint for 31 s reaches the viewer's recording of the
// desktop audio track: from the moment it is first heard (the idle speaker's sink may render up
// to 2 s ahead, and the road adds its own delay), 30 s of it at 1 kHz to the hertz, with no gap
// over 20 ms.
//
// Save where the machine itself stopped a processor: the driver's buffer holds 20 ms of sound,
// and a virtual machine on a busy host has its processors stopped for up to a tenth of a second
// (a thread in the highest real-time class then wakes that late), which no priority on the path
// can help. Such a gap is allowed where a stop was seen around it, and printed; every gap must
// still be shorter than a quarter of a second.
//
// Disabled: beside busy processes a gap with no stop still comes now and then. With the audio
// engine's second packet written at the start, 19 of 20 runs passed at load 10-23; the other, at
// load 16-20, had one gap of 103 ms with no stop around it. Run it with
// --gtest_also_run_disabled_tests while finding that.
TEST_F(RoadSpeakerTest, DISABLED_AToneOnTheDefaultEndpointReachesTheViewersDesktopAudio) {
  ZARN_START_XVFB(xvfb, kWidth, kHeight);
  host_.SetDisplay(xvfb->Display());
  std::string why;
  ASSERT_TRUE(host_.StartCloud(why)) << why;
  EXPECT_EQ(host_.Tool({"--postinstall", "install"}), 0);
  ASSERT_TRUE(Poll(
      [&] {
        return !ProcessesOfSimRoot(root_.path(), "root\\ZarnDesktopVirtualSpeaker").empty();
      },
      std::chrono::seconds(60)))
      << "no driver host serves the virtual speaker\n" << host_.AllLogs();
  ASSERT_TRUE(host_.StartService(
      {"ZARN_SIM_IDENTITY=" + win32::sim::EncodeIdentity(win32::sim::LocalSystem(0))}, why))
      << why;
  EXPECT_EQ(host_.Tool({"--serverconfig", "RtcAnonymousConnectionPolicy=1"}), 0);
  ASSERT_FALSE(AuthoriseDeviceForTheAccount().empty()) << host_.AllLogs();

  const fs::path wav = fs::path(dir_.path()) / "desktop-audio.wav";
  Child viewer(ZARN_SIM_VIEWER_PROGRAM,
               {"cloud", "--server", kRoadCloudAddress, "--email", kRoadAccount, "--conn",
                "road-speaker", "--auth", "anonymous", "--until", "desktop", "--audio-out",
                wav.string(), "--stay-ms", "60000", "--timeout-ms", "120000"},
               Environment({}));
  ASSERT_TRUE(viewer.started());
  ASSERT_TRUE(viewer.ReadUntil("\"step\":\"desktop\"", std::chrono::minutes(3)))
      << viewer.output() << "\n" << host_.AllLogs();

  // The track's audio (quiet so far) has been recording for a second before the tone starts:
  // the track comes some time after the desktop's video, and the tone must not begin before it.
  ASSERT_TRUE(Poll(
      [&] {
        const std::optional<Recording> started = ReadWav(wav);
        return started && started->rate > 0 && started->left.size() >= started->rate;
      },
      std::chrono::seconds(60)))
      << "the viewer recorded no desktop audio\n" << viewer.output() << "\n" << host_.AllLogs();
  // The program on the host: its own process's audio engine, on the host's sim root.
  wdk::sim::StartAudioEngine();
  // The client kept its buffer full for at least the 30 s analysed (the endpoint's mix format
  // is 48 kHz).
  const auto playing = Clock::now();
  Clock::time_point started = playing;
  zarn::test::ProcessorStalls stalls(std::chrono::milliseconds(15));
  const uint64_t played = wdk::testing::PlayTone(1000, std::chrono::seconds(31), &started);
  const std::vector<zarn::test::ProcessorStalls::Stall> stopped = stalls.Stop();
  EXPECT_GE(played, 30u * 48000) << "the player stopped after "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - playing)
                                        .count()
                                 << " ms";
  // The rest of the road's delay reaches the file before the viewer leaves.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  kill(viewer.pid(), SIGTERM);
  viewer.Wait();

  const std::optional<Recording> recording = ReadWav(wav);
  ASSERT_TRUE(recording) << "the viewer recorded no desktop audio\n"
                         << viewer.output() << "\n" << host_.AllLogs();
  ASSERT_GT(recording->rate, 0u);
  const std::vector<double>& samples = recording->left;
  constexpr double kQuiet = 200;
  size_t first = 0;
  while (first < samples.size() && std::abs(samples[first]) < kQuiet) ++first;
  const size_t span = 30u * recording->rate;
  ASSERT_GE(samples.size() - std::min(first, samples.size()), span)
      << "less than 30 s of tone recorded: " << samples.size() << " samples at "
      << recording->rate << " Hz, the tone from sample " << first << "\n"
      << host_.AllLogs();
  const std::vector<double> tone(samples.begin() + first, samples.begin() + first + span);
  EXPECT_NEAR(zarn::test::StrongestFrequency(tone, recording->rate, 990, 1010), 1000, 1);
  std::string report = std::to_string(stopped.size()) + " processor stops over 15 ms" +
                       (stalls.Watching() ? "" : " (not watched: no real-time class here)") + ";";
  for (const Gap& gap : GapsOf(tone, recording->rate, kQuiet)) {
    const auto stop = StopAround(stopped, started + std::chrono::milliseconds(gap.atMs));
    const bool explained = stop.count() * 3 >= static_cast<long long>(gap.ms);
    report +=
        " gap at " + std::to_string(gap.atMs) + " ms for " + std::to_string(gap.ms) + " ms" +
        (explained ? " (a processor stopped for " + std::to_string(stop.count()) + " ms)" : "") +
        ";";
    EXPECT_TRUE(explained) << "a gap of " << gap.ms << " ms at " << gap.atMs
                           << " ms of the tone, with no stop of a processor to explain it";
    EXPECT_LT(gap.ms, 250u) << "a gap of " << gap.ms << " ms at " << gap.atMs << " ms of the tone";
  }
  std::cout << "[ speaker ] " << report << std::endl;
  if (HasFailure()) std::cout << host_.AllLogs();
  EXPECT_EQ(host_.SanitizerReports(), "");
}

}  // namespace
