/*
 * Drives the audio playback, the device poller and the COM safety check against a scripted audio
 * library and a hand-moved clock, so that timeouts of seconds run instantly and to the exact
 * millisecond. In the playback tests a puller goes to the playback, its `active` flag starts and
 * stops the stream, and the scripted system plays the device by asking for buffers. Results are
 * read from the recorded stream instances and from the captured log. Work posted to a runner waits
 * until the test runs that runner or advances its time, so most steps are a change followed by
 * `Run` or an advance, and then the checks.
 */
#include "zarn/audio/RDAudioPlaybackRtAudio.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "win32/ComSim.h"
#include "win32/SimCore.h"
#include "zarn/audio/testing/ScriptedAudioBackend.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

using test::AudioDevice;

// The watchdog's line. It contains "Trying to restart audio stream", which the tests also look for
// alone, so that shorter search matches a watchdog restart as well as a timed retry.
constexpr char kStall[] =
    "Did not get audio pull callback in sometime - threshold crossed. Trying to restart audio "
    "stream.";

// A playback on a scripted library and a poller of its own, with the owner's and the poller's
// runners on the manual clock.
class RDAudioPlaybackTest : public ::testing::Test {
 protected:
  // Debug is let through for this component because the streak test counts Debug lines. A device's
  // id is its position in the list, so default output 1 is the Speakers.
  RDAudioPlaybackTest() {
    Logger::Instance()->ApplyRegexRules({{std::regex("audio_rtaudio"), Logger::Debug}});
    system_->SetDevices(
        {AudioDevice("Microphone", 2, 0, 48000), AudioDevice("Speakers", 0, 2, 48000)});
    system_->defaultOutput = 1;
  }
  ~RDAudioPlaybackTest() override {
    // Destroyed here, not with the members, so that whatever the playback logs on its way out
    // still falls under the rules set in the constructor.
    playback_.reset();
    Logger::Instance()->ApplyRegexRules({});
  }

  // `safe` is the answer of the injected stack check, which stands in for the real COM probe. The
  // playback has no puller yet, so a test can still set a channel limit first.
  void Make(const std::string& device, bool safe = true) {
    playback_ = std::make_unique<RDAudioPlaybackRtAudio>(
        Logger::Instance()->CreateComponent("test", {}), &owner_, device,
        RDAudioPlaybackRtAudio::Seams{system_->Factory(), &poller_, [safe] { return safe; }});
  }
  // The playback of `device` with the puller handed over and made active.
  void Play(const std::string& device) {
    Make(device);
    playback_->SetAudioStreamPuller(puller_);
    puller_->active.Set(true);
    Run();
  }
  void Run() {
    // The sum evaluates both calls on every pass, where `||` would skip the poller's runner
    // whenever the owner had work. The loop is needed because work on one runner can post to the
    // other; it ends on a pass in which neither ran anything.
    while (owner_.RunUntilIdle() + pollRunner_.RunUntilIdle() > 0) {
    }
  }
  // The instances whose stream was opened, in order.
  std::vector<size_t> Opened() {
    std::vector<size_t> opened;
    for (size_t i = 0; i < system_->InstanceCount(); ++i) {
      const auto s = system_->StreamOf(i);
      // A destroyed instance no longer counts as opened, but its callback shows that it once was.
      // Instances created only to list devices have neither and are left out.
      if (s.opened || (s.destroyed && s.callback)) opened.push_back(i);
    }
    return opened;
  }
  // Moves the clock on in 100 ms steps, the device asking for a buffer at each.
  void AdvanceWithPulls(uint64_t ms) {
    // The pull follows the advance, so the call ends with a fresh callback and a later wait is
    // measured from there. Time moves in whole steps: 250 would advance 300 ms. Only the instance
    // opened last is asked.
    for (uint64_t t = 0; t < ms; t += 100) {
      owner_.AdvanceMs(100);
      const auto opened = Opened();
      if (!opened.empty()) system_->Pull(opened.back(), 240);
    }
  }
  bool Logged(const std::string& text) { return logs_->Contains(text, "audio_rtaudio"); }

  // Declaration order matters: the runners are built on the clock, the poller on its runner and on
  // the system's factory, and the playback, which points at the owner's runner and the poller,
  // comes last so that it is destroyed before them.
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  test::ManualRunner owner_{clock_};
  test::ManualRunner pollRunner_{clock_};
  std::shared_ptr<test::ScriptedAudioSystem> system_ =
      std::make_shared<test::ScriptedAudioSystem>();
  // Bound to the system that exists at construction. A test that replaces `system_` later changes
  // what new playbacks use, not what this poller lists.
  AudioDevicesPoller poller_{&pollRunner_, system_->Factory()};
  std::shared_ptr<RDClientAudioStreamPuller> puller_ =
      std::make_shared<RDClientAudioStreamPuller>();
  std::unique_ptr<RDAudioPlaybackRtAudio> playback_;
};

// The name may match any part of a device's name, and devices without output channels are passed
// over: "Zarn" skips "Mic Zarn" and takes "Zarn Speakers".
TEST_F(RDAudioPlaybackTest, OpensTheNamedOutputWithItsRateAndLimitedChannels) {
  struct Case {
    std::string name;
    std::vector<AudioDeviceInfo> devices;
    uint32_t limit;
    // What the stream must be opened with. Channels are the smaller of the device's outputs and
    // the limit: 10 outputs under a limit of 8 give 8. Frames are 5 ms at the chosen rate, rounded
    // down: 44100 / 200 = 220.5 gives 220, and 32000 / 200 gives 160.
    uint32_t id, rate, channels, frames;
  };
  const std::vector<Case> cases = {
      {"Zarn",
       {AudioDevice("Mic Zarn", 2, 0, 48000), AudioDevice("Zarn Speakers", 0, 6, 48000)},
       8,
       1,
       48000,
       6,
       240},
      {"Zarn", {AudioDevice("Zarn Surround", 0, 10, 48000)}, 8, 0, 48000, 8, 240},
      {"Zarn", {AudioDevice("Zarn Surround", 0, 10, 48000)}, 2, 0, 48000, 2, 240},
      {"Old", {AudioDevice("Old", 0, 2, 44100)}, 8, 0, 44100, 2, 220},
      {"Now", {AudioDevice("Now", 0, 2, 44100, 32000)}, 8, 0, 32000, 2, 160},
      // Byte-exact and case-sensitive: "zarn" is not "Zarn".
      {"Zarn",
       {AudioDevice("zarn out", 0, 2, 48000), AudioDevice("Zarn out", 0, 4, 48000)},
       8,
       1,
       48000,
       4,
       240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.devices.back().name);
    // A new system for each case restarts the instance count, so exactly one opened stream can be
    // demanded. The log is not cleared, but the expected "Started playback" line differs in every
    // case.
    system_ = std::make_shared<test::ScriptedAudioSystem>();
    system_->SetDevices(c.devices);
    Make(c.name);
    playback_->SetChannelLimit(c.limit);
    playback_->SetAudioStreamPuller(puller_);
    puller_->active.Set(true);
    Run();
    const auto opened = Opened();
    ASSERT_EQ(opened.size(), 1u);
    const auto stream = system_->StreamOf(opened[0]);
    EXPECT_TRUE(stream.running);
    EXPECT_FALSE(stream.input);
    ASSERT_TRUE(stream.output);
    EXPECT_EQ(stream.output->deviceId, c.id);
    EXPECT_EQ(stream.output->channels, c.channels);
    EXPECT_EQ(stream.output->firstChannel, 0u);
    EXPECT_EQ(stream.format, AudioSampleFormat::Int16);
    EXPECT_EQ(stream.sampleRate, c.rate);
    EXPECT_EQ(stream.requestedFrames, c.frames);
    EXPECT_EQ(stream.options.flags, 8u);
    EXPECT_TRUE(Logged(fmt::format("Started playback: {} id:{} {}hz, {} channels, frames:{}",
                                   c.devices[c.id].name, c.id, c.rate, c.channels, c.frames)));
    // The handler is asked in the stream's format.
    RDClientAudioStreamDescription asked;
    puller_->pull.connect(
        [&](const RDClientAudioStreamDescription& d, unsigned, void*) { asked = d; });
    EXPECT_EQ(system_->Pull(opened[0], c.frames), 0);
    EXPECT_EQ(asked, (RDClientAudioStreamDescription{1, c.rate, 16, c.channels}));
    // The handler refers to `asked`, which ends with this iteration, while the puller lives on
    // into the next one.
    puller_->pull.disconnect_all();
    playback_.reset();
    // The next case must begin inactive, so that its `Set(true)` is a real change.
    puller_->active.Set(false);
  }
}

TEST_F(RDAudioPlaybackTest, ANameMatchingOnlyAnInputLeavesThePlaybackIdle) {
  system_->SetDevices(
      {AudioDevice("Zarn Desktop Microphone", 2, 0, 48000), AudioDevice("Speakers", 0, 2, 48000)});
  Play("Zarn Desktop Microphone");
  EXPECT_TRUE(Logged("Could not get output device"));
  EXPECT_TRUE(Opened().empty());
  // No retry and no watchdog.
  owner_.AdvanceMs(10000);
  // Ten seconds is well past both the 3 s retry of a failed open and the 1 s watchdog, so either
  // would have shown by now.
  EXPECT_TRUE(Opened().empty());
  EXPECT_FALSE(Logged("Trying to restart audio stream"));
}

// The viewer's audio comes and goes for the whole session (the older stack turns it off after
// every short silence); each start searches for the device again.
TEST_F(RDAudioPlaybackTest, AMissingOutputDeviceIsOneErrorPerStreakOfFailedSearches) {
  // The levels of the failures logged since the last check: an error, then only DEBUG lines.
  auto expectOneStreak = [this] {
    std::vector<int32_t> levels;
    for (const auto& line : logs_->Lines())
      if (line.message == "Could not get output device") levels.push_back(line.level);
    logs_->Clear();
    // At least two, so that a Debug line must follow the error. A failed ASSERT leaves only this
    // lambda; the test itself goes on.
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ(levels[0], Logger::Error);
    EXPECT_EQ(std::count(levels.begin(), levels.end(), Logger::Debug),
              static_cast<ptrdiff_t>(levels.size() - 1));
  };
  const std::vector<AudioDeviceInfo> without = {
      AudioDevice("Zarn Desktop Microphone", 2, 0, 48000)};
  system_->SetDevices(without);
  Play("Zarn Desktop Microphone");
  for (int i = 0; i < 3; ++i) {
    puller_->active.Set(false);
    Run();
    puller_->active.Set(true);
    Run();
  }
  expectOneStreak();
  EXPECT_TRUE(Opened().empty());

  // The device appears: the next start plays on it and ends the streak.
  system_->SetDevices({AudioDevice("Zarn Desktop Microphone", 2, 0, 48000),
                       AudioDevice("Zarn Desktop Microphone Out", 0, 2, 48000)});
  puller_->active.Set(false);
  Run();
  puller_->active.Set(true);
  Run();
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_TRUE(Logged("Started playback: Zarn Desktop Microphone Out id:1 48000hz"));

  // It goes again: the watchdog's reopen finds nothing, the first failure of a new streak.
  logs_->Clear();
  system_->SetDevices(without);
  owner_.AdvanceMs(1000);
  EXPECT_TRUE(Logged(kStall));
  // Turning it off and on forces one more failed search after the watchdog's, which supplies the
  // Debug line that the helper requires.
  puller_->active.Set(false);
  Run();
  puller_->active.Set(true);
  Run();
  expectOneStreak();
}

TEST_F(RDAudioPlaybackTest, TheDeviceBufferIsSilenceWhereTheHandlerWritesNothing) {
  Play("Speakers");
  std::vector<int16_t> samples;
  // The buffer goes in filled with 0x5A, so zeros afterwards were written during the pull. 240
  // frames of 2 channels make 480 samples.
  ASSERT_EQ(system_->Pull(Opened().at(0), 240, &samples, 0x5A), 0);
  ASSERT_EQ(samples.size(), 480u);
  EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), 480);

  // A handler that writes part of the buffer leaves zeros after it.
  puller_->pull.connect([](const RDClientAudioStreamDescription&, unsigned, void* data) {
    static_cast<int16_t*>(data)[0] = 1234;
  });
  ASSERT_EQ(system_->Pull(Opened().at(0), 240, &samples, 0x5A), 0);
  EXPECT_EQ(samples[0], 1234);
  EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), 479);
}

TEST_F(RDAudioPlaybackTest, InactiveStopsAfterFiveSecondsUnlessActiveComesBack) {
  Play("Speakers");
  const size_t stream = Opened().at(0);
  ASSERT_TRUE(system_->StreamOf(stream).running);

  // Back within 5 s: the stream keeps running.
  puller_->active.Set(false);
  AdvanceWithPulls(4900);
  puller_->active.Set(true);
  // Runs far beyond the moment the first 5 s would have ended, so a pending stop that survived the
  // return to active would show here.
  AdvanceWithPulls(6000);
  EXPECT_TRUE(system_->StreamOf(stream).running);
  EXPECT_FALSE(Logged("Stopping stream"));
  EXPECT_FALSE(Logged(kStall));

  // 5 s without: stopped, still open, and the watchdog stays quiet.
  puller_->active.Set(false);
  AdvanceWithPulls(4900);
  EXPECT_TRUE(system_->StreamOf(stream).running);
  // 4900 + 100 ms lands exactly on the 5 s limit. The last pull was only 100 ms ago, so the
  // watchdog's 1 s cannot be what stopped the stream.
  owner_.AdvanceMs(100);
  EXPECT_FALSE(system_->StreamOf(stream).running);
  EXPECT_TRUE(system_->StreamOf(stream).opened);
  EXPECT_TRUE(Logged("Stopping stream"));
  owner_.AdvanceMs(5000);
  EXPECT_FALSE(Logged(kStall));

  // Active again: the same stream starts.
  puller_->active.Set(true);
  Run();
  EXPECT_TRUE(system_->StreamOf(stream).running);
  EXPECT_EQ(Opened().size(), 1u);
}

TEST_F(RDAudioPlaybackTest, TheWatchdogReopensAStreamThatStoppedCallingBack) {
  Play("Speakers");
  AdvanceWithPulls(3000);
  EXPECT_FALSE(Logged(kStall));
  ASSERT_EQ(Opened().size(), 1u);

  // One second without a callback.
  owner_.AdvanceMs(1000);
  EXPECT_TRUE(Logged(kStall));
  const auto opened = Opened();
  // A reopen uses a new library instance and destroys the old one, hence two entries.
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(system_->StreamOf(opened[0]).destroyed);
  EXPECT_TRUE(system_->StreamOf(opened[1]).running);
}

TEST_F(RDAudioPlaybackTest, AFailedOpenIsRetriedThreeSecondsLater) {
  system_->openError = 8;
  Play("Speakers");
  EXPECT_TRUE(Logged("Audio error when opening stream up: 8"));
  EXPECT_TRUE(Opened().empty());
  owner_.AdvanceMs(2999);
  EXPECT_FALSE(Logged("Trying to restart audio stream"));
  // Cleared 1 ms before the retry is due, so the second attempt can succeed.
  system_->openError = 0;
  owner_.AdvanceMs(1);
  EXPECT_TRUE(Logged("Trying to restart audio stream"));
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_TRUE(system_->StreamOf(Opened()[0]).running);

  // A report from the library is logged and retried the same way; a started stream is left to
  // the watchdog.
  logs_->Clear();
  system_->ReportError(Opened()[0], 5, "device gone");
  EXPECT_TRUE(Logged("RtAudioError: 5:device gone"));
  // The pulls keep the watchdog quiet, so the restart line can only come from the 3 s retry. The
  // retry finds the stream running and opens nothing, which is why the count stays at 1.
  AdvanceWithPulls(3000);
  EXPECT_TRUE(Logged("Trying to restart audio stream"));
  EXPECT_EQ(Opened().size(), 1u);
}

TEST_F(RDAudioPlaybackTest, WithoutANameABurstOfDeviceChangesReopensOnceOnTheNewDefault) {
  Play("");
  ASSERT_EQ(Opened().size(), 1u);
  EXPECT_EQ(system_->StreamOf(Opened()[0]).output->deviceId, 1u);
  // The first poll reports the list; the stream then moves once 250 ms later.
  Run();
  AdvanceWithPulls(300);
  ASSERT_EQ(Opened().size(), 2u);
  EXPECT_TRUE(Logged("Devices changed"));

  // Id 1 was the Speakers and is now the Headset, as ids follow the list.
  system_->SetDevices({AudioDevice("Speakers", 0, 2, 48000), AudioDevice("Headset", 0, 2, 48000)});
  system_->defaultOutput = 1;
  // Left empty on purpose of the check: the reopen goes by the system's current default output,
  // not by the list carried in the signal.
  const std::vector<AudioDeviceInfo> list;
  poller_.DevicesChanged(list);
  owner_.AdvanceMs(10);
  poller_.DevicesChanged(list);
  owner_.AdvanceMs(230);
  poller_.DevicesChanged(list);
  EXPECT_EQ(Opened().size(), 2u);
  // The signals came at 0, 10 and 240 ms, and the stream moves at 250 ms. The wait therefore
  // counts from the first signal and later ones do not extend it; restarted by the last, it would
  // end at 490 ms.
  owner_.AdvanceMs(10);
  auto opened = Opened();
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(system_->StreamOf(opened[1]).destroyed);
  EXPECT_TRUE(system_->StreamOf(opened[2]).running);
  EXPECT_EQ(system_->StreamOf(opened[2]).output->deviceId, 1u);
  // Long enough to show that the second and third signals lead to no reopen of their own.
  AdvanceWithPulls(1000);
  EXPECT_EQ(Opened().size(), 3u);

  // A stream that is open but stopped is only closed.
  playback_->StopPlayback();
  poller_.DevicesChanged(list);
  owner_.AdvanceMs(250);
  opened = Opened();
  EXPECT_EQ(opened.size(), 3u);
  EXPECT_TRUE(system_->StreamOf(opened[2]).destroyed);
}

TEST_F(RDAudioPlaybackTest, AnEmptyPullerClosesTheStream) {
  Play("Speakers");
  ASSERT_EQ(Opened().size(), 1u);
  playback_->SetAudioStreamPuller(nullptr);
  // Checked without running anything in between: the stream is gone by the time
  // `SetAudioStreamPuller` returns.
  EXPECT_TRUE(system_->StreamOf(Opened()[0]).destroyed);
  // The old puller reaches nothing any more.
  puller_->active.Set(false);
  puller_->active.Set(true);
  owner_.AdvanceMs(10000);
  EXPECT_EQ(Opened().size(), 1u);
}

TEST_F(RDAudioPlaybackTest, AnUnsafeAudioStackNeverPlays) {
  Make("Speakers", false);
  puller_->active.Set(true);
  // Handed over when already active, the reverse of `Play`, so the playback would have reason to
  // start at once.
  playback_->SetAudioStreamPuller(puller_);
  Run();
  EXPECT_TRUE(Logged("Not safe to use RT Audio - aborting"));
  // Not even a device search took place: no library instance was created.
  EXPECT_EQ(system_->InstanceCount(), 0u);
}

TEST(RtAudioPlaybackCheck, TheResamplerMustBeCreatableUnderCom) {
  win32::sim::ScopedSimRoot root;
  test::ScopedLogCapture logs;
  auto log = Logger::Instance()->CreateComponent("audio_rtaudio", {});
  EXPECT_TRUE(CheckRtAudioPlaybackSafe(*log));
  // Zero means each successful COM initialization was paired with an uninitialization, and zero
  // live objects means the probe released what it created.
  EXPECT_EQ(win32::sim::ComBalance(), 0);
  EXPECT_EQ(win32::sim::LiveObjects(), 0);

  win32::sim::FailNext("CoCreateInstance", 0x80040154);
  EXPECT_FALSE(CheckRtAudioPlaybackSafe(*log));
  EXPECT_TRUE(logs->Contains("Not safe to use RtAudio: 80040154"));
  // Initialization succeeded before the creation failed, so the failing path has to undo it too.
  EXPECT_EQ(win32::sim::ComBalance(), 0);

  win32::sim::FailNext("CoInitializeEx", 0x80004005);
  EXPECT_FALSE(CheckRtAudioPlaybackSafe(*log));
  EXPECT_TRUE(logs->Contains("Could not coinitailize: 80004005 - not safe to use"));
  // Here initialization itself failed, and an uninitialization without it would take the balance
  // below zero.
  EXPECT_EQ(win32::sim::ComBalance(), 0);
}

TEST(AudioDevicesPollerTest, EmitsTheFirstListAndThenOnlyChanges) {
  test::ManualClock clock;
  test::ManualRunner runner(clock);
  auto system = std::make_shared<test::ScriptedAudioSystem>();
  system->SetDevices({AudioDevice("Speakers", 0, 2, 48000)});
  AudioDevicesPoller poller(&runner, system->Factory());
  std::vector<std::vector<AudioDeviceInfo>> lists;
  poller.DevicesChanged.connect(
      [&](const std::vector<AudioDeviceInfo>& list) { lists.push_back(list); });
  EXPECT_FALSE(poller.Devices());
  poller.StartPoller();
  // A second start is harmless to listeners: one list arrives, not two.
  poller.StartPoller();
  runner.RunUntilIdle();
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].name, "Speakers");
  ASSERT_TRUE(poller.Devices());
  EXPECT_EQ(*poller.Devices(), lists[0]);

  // Two poll periods of 2 s with the same devices emit nothing.
  runner.AdvanceMs(4000);
  EXPECT_EQ(lists.size(), 1u);

  // Any field counts: a default flag, a rate, a device more.
  AudioDeviceInfo speakers = AudioDevice("Speakers", 0, 2, 48000);
  speakers.isDefaultOutput = true;
  system->SetDevices({speakers});
  runner.AdvanceMs(2000);
  EXPECT_EQ(lists.size(), 2u);
  speakers.sampleRates = {44100, 48000};
  system->SetDevices({speakers});
  runner.AdvanceMs(2000);
  EXPECT_EQ(lists.size(), 3u);
  system->SetDevices({speakers, AudioDevice("Headset", 0, 2, 48000)});
  // One millisecond short of the next poll, which pins the period at 2000 ms.
  runner.AdvanceMs(1999);
  EXPECT_EQ(lists.size(), 3u);
  runner.AdvanceMs(1);
  ASSERT_EQ(lists.size(), 4u);
  EXPECT_EQ(lists[3].size(), 2u);
  EXPECT_EQ(lists[3][1].id, 1u);
}

}  // namespace
}  // namespace zarn
