/*
 * Drives the capture against a scripted audio system, with no real device or stream thread. Start
 * and Stop only queue work; Run then carries it through the control runner and the owner's runner,
 * and Deliver plays the part of the library handing over a buffer. Each Start makes one more
 * scripted stream, and StreamOf takes its number, counted from 0. Time moves only through
 * AdvanceMs, which is how the delayed destruction of a context is observed.
 */
#include "zarn/audio/RtAudioCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <vector>

#include "zarn/audio/testing/ScriptedAudioBackend.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"

namespace zarn {
namespace {

using test::AudioDevice;

// A capture on a scripted library, with the owner's runner and the control runner both on the
// manual clock, and a ring of its own.
class RtAudioCaptureTest : public ::testing::Test {
 protected:
  RtAudioCaptureTest() {
    // Down to Debug, because the message about having no devices is logged at that level.
    Logger::Instance()->ApplyRegexRules({{std::regex("audio_cap_rtaudio"), Logger::Debug}});
    // A device's id is its place in the list: the microphone is 0 and the speakers are 1.
    system_->SetDevices(
        {AudioDevice("Microphone", 2, 0, 48000), AudioDevice("Speakers", 0, 2, 48000)});
    system_->defaultOutput = 1;
    capture_ = std::make_unique<RtAudioCapture>(Logger::Instance()->CreateComponent("test", {}),
                                                false, system_->Factory(), &control_);
    capture_->SetThreadRunner(&owner_);
    capture_->SetRingBuffer(ring_);
    capture_->CaptureStarted.connect([this](uint32_t id) { startedIds_.push_back(id); });
    capture_->AudioCaptured.connect(
        [this](const PCMAudioFormat& format) { formats_.push_back(format); });
  }
  ~RtAudioCaptureTest() override {
    // Destroying the capture queues its teardown on control_. Moving 3000 ms passes the two-second
    // delay, so the contexts are gone before the ring memory and the runners they use.
    capture_.reset();
    control_.AdvanceMs(3000);
    Logger::Instance()->ApplyRegexRules({});
  }

  // Control tasks post signals to the owner's runner, so both are run in turn until a round finds
  // neither with work. The clock stands still, so delayed tasks stay queued.
  void Run() {
    while (control_.RunUntilIdle() + owner_.RunUntilIdle() > 0) {
    }
  }
  bool Logged(const std::string& text) { return logs_->Contains(text, "audio_cap_rtaudio"); }

  test::ScopedLogCapture logs_;
  // Declared ahead of the two runners, which refer to it, and so destroyed after them.
  test::ManualClock clock_;
  test::ManualRunner owner_{clock_};
  test::ManualRunner control_{clock_};
  std::shared_ptr<test::ScriptedAudioSystem> system_ =
      std::make_shared<test::ScriptedAudioSystem>();
  // The memory ring_ works on; declared first so that it outlives the fixture's own hold on the
  // ring.
  std::unique_ptr<AudioRingBuffer::Layout> block_ = std::make_unique<AudioRingBuffer::Layout>();
  std::shared_ptr<AudioRingBuffer> ring_ = std::make_shared<AudioRingBuffer>(block_.get());
  std::unique_ptr<RtAudioCapture> capture_;
  std::vector<uint32_t> startedIds_;
  std::vector<PCMAudioFormat> formats_;
};

TEST_F(RtAudioCaptureTest, CapturesWhatTheDefaultOutputPlays) {
  capture_->Start();
  // Start has only posted the opening so far.
  EXPECT_FALSE(capture_->IsCapturing());
  Run();
  ASSERT_EQ(startedIds_, std::vector<uint32_t>{1});
  EXPECT_TRUE(capture_->IsCapturing());
  const auto stream = system_->StreamOf(0);
  // No output side is opened: the speakers themselves are the input, as no monitor is listed.
  EXPECT_FALSE(stream.output);
  ASSERT_TRUE(stream.input);
  EXPECT_EQ(stream.input->deviceId, 1u);
  EXPECT_EQ(stream.input->channels, 2u);
  EXPECT_EQ(stream.input->firstChannel, 0u);
  EXPECT_EQ(stream.format, AudioSampleFormat::Int16);
  EXPECT_EQ(stream.sampleRate, 48000u);
  // 48000 / 200.
  EXPECT_EQ(stream.requestedFrames, 240u);
  // The value of kScheduleRealtime, the one flag the capture sets.
  EXPECT_EQ(stream.options.flags, 8u);
  EXPECT_EQ(stream.options.numberOfBuffers, 0u);
  EXPECT_EQ(stream.options.name, "");
  EXPECT_EQ(stream.options.priority, 0);
  EXPECT_TRUE(
      Logged("Device 1: Name:Speakers, ID:1, PreferredSampleRate:48000, InputChannels:0, "
             "OutputChannels:2, DefaultOutput:false, DefaultInput:false, "
             "DuplexChannels:0"));
  EXPECT_TRUE(Logged("Default device: 1"));
  EXPECT_TRUE(Logged("Starting capture for device: Speakers 1"));
  EXPECT_TRUE(Logged("Started capture: Speakers id:1 48000hz, 2 channels, frames:240"));

  // Each buffer goes into the ring and is announced once on the owner's runner; a buffer with an
  // overflow status is kept all the same.
  EXPECT_EQ(system_->Deliver(0, 240, 0, 0x11), 0);
  EXPECT_EQ(system_->Deliver(0, 240, 1, 0x22), 0);
  // Each buffer is 240 frames * 2 channels * 2 bytes = 960 bytes, so two make 1920. Positions 959
  // and 960 are the last byte of the first and the first byte of the second.
  EXPECT_EQ(ring_->WriteCounter(), 1920u);
  EXPECT_EQ(block_->data[959], 0x11);
  EXPECT_EQ(block_->data[960], 0x22);
  EXPECT_TRUE(Logged("Overflow detected"));
  // The announcements are still waiting on the owner's runner.
  EXPECT_TRUE(formats_.empty());
  Run();
  EXPECT_EQ(formats_, (std::vector<PCMAudioFormat>(2, PCMAudioFormat{48000, 16, 2})));

  // Stopped: the next buffer aborts the stream without touching the ring.
  capture_->Stop();
  EXPECT_FALSE(capture_->IsCapturing());
  EXPECT_TRUE(Logged("Stopping capture"));
  // No runner has run since Stop: the flag alone is enough to turn the buffer away.
  EXPECT_EQ(system_->Deliver(0, 240), 2);
  EXPECT_EQ(ring_->WriteCounter(), 1920u);
}

// One capture goes through all the rows, each Start ending the run before it, so row i uses stream
// i.
TEST_F(RtAudioCaptureTest, ChannelsAndRateFollowTheDeviceAndTheLimit) {
  struct Case {
    AudioDeviceInfo device;
    uint32_t maxChannels;  // 0: the default
    // The buffer size the scripted library gives back; 0 leaves the requested one.
    uint32_t grant;
    uint32_t rate, channels, frames;
    std::string line;
  };
  const std::vector<Case> cases = {
      {AudioDevice("Surround", 0, 12, 48000), 0, 0, 48000, 8, 240,
       "Started capture: Surround id:0 48000hz, 8 channels, frames:240"},
      {AudioDevice("Surround", 0, 12, 48000), 2, 0, 48000, 2, 240,
       "Started capture: Surround id:0 48000hz, 2 channels, frames:240"},
      {AudioDevice("Old", 0, 2, 44100), 0, 0, 44100, 2, 220,
       "Started capture: Old id:0 44100hz, 2 channels, frames:220"},
      {AudioDevice("Current", 0, 2, 44100, 32000), 0, 0, 32000, 2, 160,
       "Started capture: Current id:0 32000hz, 2 channels, frames:160"},
      // The granted buffer is the one logged.
      {AudioDevice("Line", 0, 6, 48000), 0, 256, 48000, 6, 240,
       "Started capture: Line id:0 48000hz, 6 channels, frames:256"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.line);
    system_->SetDevices({c.device});
    system_->defaultOutput = 0;
    system_->grantFrames = c.grant;
    // Set in each row, since the limit of 2 would otherwise carry over; 8 is the class's own
    // default.
    capture_->SetMaxChannels(c.maxChannels ? c.maxChannels : 8);
    capture_->Start();
    Run();
    const auto stream = system_->StreamOf(i);
    EXPECT_EQ(stream.sampleRate, c.rate);
    ASSERT_TRUE(stream.input);
    EXPECT_EQ(stream.input->channels, c.channels);
    EXPECT_EQ(stream.requestedFrames, c.frames);
    EXPECT_TRUE(Logged(c.line));
    // The counter runs on through the rows, so only the difference is checked. For 8 channels, 100
    // frames are 100 * 2 * 8 = 1600 bytes.
    const uint32_t before = ring_->WriteCounter();
    system_->Deliver(i, 100);
    EXPECT_EQ(ring_->WriteCounter() - before, 100 * 2 * c.channels);
  }
}

TEST_F(RtAudioCaptureTest, AChosenDeviceTakesThePlaceOfTheDefaultUntilCleared) {
  system_->SetDevices({AudioDevice("Microphone", 2, 0, 48000), AudioDevice("Speakers", 0, 2, 48000),
                       AudioDevice("Headphones", 0, 2, 44100)});
  capture_->SetDeviceID(2);
  capture_->Start();
  Run();
  EXPECT_TRUE(Logged("Started capture: Headphones id:2 44100hz, 2 channels, frames:220"));
  capture_->ClearDeviceID();
  capture_->Start();
  Run();
  // The first run used the chosen headphones; the second, with the choice cleared, went back to
  // the default speakers.
  EXPECT_EQ(startedIds_, (std::vector<uint32_t>{2, 1}));
}

// PulseAudio lists each output beside its monitor source, and only the monitor can be opened for
// capture: the chosen output, or the default one, is captured through its monitor.
TEST_F(RtAudioCaptureTest, AnOutputWithAMonitorIsCapturedThroughIt) {
  system_->SetDevices(
      {AudioDevice("Monitor of Headphones", 2, 0, 48000), AudioDevice("Headphones", 0, 2, 48000),
       AudioDevice("Monitor of Speakers", 6, 0, 44100), AudioDevice("Speakers", 0, 6, 44100),
       AudioDevice("Microphone", 1, 0, 48000)});
  // The default is Speakers, so its monitor at 2 is opened, at the monitor's own rate and channel
  // count.
  system_->defaultOutput = 3;
  capture_->Start();
  Run();
  EXPECT_TRUE(Logged("Starting capture for device: Monitor of Speakers 2"));
  EXPECT_TRUE(Logged("Started capture: Monitor of Speakers id:2 44100hz, 6 channels, frames:220"));
  ASSERT_TRUE(system_->StreamOf(0).input);
  EXPECT_EQ(system_->StreamOf(0).input->deviceId, 2u);

  // Headphones is chosen by its output id, and the stream is opened on id 0, its monitor.
  capture_->SetDeviceID(1);
  capture_->Start();
  Run();
  ASSERT_TRUE(system_->StreamOf(1).input);
  EXPECT_EQ(system_->StreamOf(1).input->deviceId, 0u);
  EXPECT_EQ(system_->StreamOf(1).input->channels, 2u);
  // Listeners are told the monitor's id, not that of the output they asked for.
  EXPECT_EQ(startedIds_, (std::vector<uint32_t>{2, 0}));
}

// Only what a device plays is captured: a device without outputs, or a duplex one whose
// opening as an input would record its microphone, is refused; a duplex device with a monitor
// is captured through the monitor.
TEST_F(RtAudioCaptureTest, OnlyWhatADevicePlaysIsCaptured) {
  // The shared channel count is filled in for a plausible device; the capture logs it but decides
  // by the input and output counts.
  auto duplex = [](std::string name, uint32_t in, uint32_t out, bool defaultOutput) {
    auto info = AudioDevice(std::move(name), in, out, 48000, 0, defaultOutput);
    info.duplexChannels = std::min(in, out);
    return info;
  };
  struct Case {
    std::vector<AudioDeviceInfo> devices;
    uint32_t defaultOutput;
    std::optional<uint32_t> chosen;
    std::optional<uint32_t> captured;  // the device opened, none when refused
    std::string line;
  };
  // The rows cover a chosen microphone, a chosen headset without a monitor, the same headset as
  // the default, and a headset whose monitor is listed. The log is kept across rows, so every
  // expected line has to be different; the two headset refusals differ in the device number.
  const std::vector<Case> cases = {
      {{AudioDevice("Microphone", 2, 0, 48000), AudioDevice("Speakers", 0, 2, 48000)},
       1,
       0,
       std::nullopt,
       "Could not open stream: device 0 plays nothing"},
      {{AudioDevice("Speakers", 0, 2, 48000), duplex("Headset", 1, 2, false)},
       0,
       1,
       std::nullopt,
       "Could not open stream: device 1 has inputs of its own and no monitor of what it plays"},
      {{duplex("Headset", 1, 2, true)},
       0,
       std::nullopt,
       std::nullopt,
       "Could not open stream: device 0 has inputs of its own and no monitor of what it plays"},
      {{duplex("Headset", 1, 2, true), AudioDevice("Monitor of Headset", 2, 0, 48000)},
       0,
       std::nullopt,
       1,
       "Started capture: Monitor of Headset id:1 48000hz, 2 channels"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.line);
    startedIds_.clear();
    system_->SetDevices(c.devices);
    system_->defaultOutput = c.defaultOutput;
    // A chosen device stays set across starts, so a row without one has to clear it.
    if (c.chosen)
      capture_->SetDeviceID(*c.chosen);
    else
      capture_->ClearDeviceID();
    capture_->Start();
    Run();
    EXPECT_TRUE(Logged(c.line));
    // A refused start still uses up a stream number, because the backend is made before the device
    // is looked at.
    const auto stream = system_->StreamOf(i);
    if (c.captured) {
      ASSERT_TRUE(stream.input);
      EXPECT_EQ(stream.input->deviceId, *c.captured);
      EXPECT_EQ(startedIds_, std::vector<uint32_t>{*c.captured});
    } else {
      EXPECT_FALSE(stream.opened);
      EXPECT_FALSE(capture_->IsCapturing());
      EXPECT_TRUE(startedIds_.empty());
    }
  }
}

TEST_F(RtAudioCaptureTest, FailuresLeaveTheCaptureStopped) {
  struct Case {
    std::function<void(test::ScriptedAudioSystem&)> script;
    std::string line;
  };
  // The failures follow the order of the opening: no devices, no channels, a refused open, a
  // refused start. The device without any channels gets past the check for a lone input, because
  // its input count is 0 too, and is stopped by the channel count.
  const std::vector<Case> cases = {
      {[](auto& s) { s.SetDevices({}); }, "No audio devices available"},
      {[](auto& s) { s.SetDevices({AudioDevice("Mute", 0, 0, 48000)}), s.defaultOutput = 0; },
       "Capture channels is 0, exiting"},
      {[](auto& s) { s.openError = 9; }, "Could not open stream: 9"},
      {[](auto& s) { s.startError = 8; }, "Could not start stream: 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // A new system and capture for each row keep one scripted error out of the next. The new
    // capture has no ring, which does not matter as no buffer is delivered.
    system_ = std::make_shared<test::ScriptedAudioSystem>();
    // Put in place before the script runs, so that a row may replace the list.
    system_->SetDevices({AudioDevice("Speakers", 0, 2, 48000)});
    c.script(*system_);
    capture_ = std::make_unique<RtAudioCapture>(Logger::Instance()->CreateComponent("test", {}),
                                                false, system_->Factory(), &control_);
    capture_->SetThreadRunner(&owner_);
    capture_->CaptureStarted.connect([this](uint32_t id) { startedIds_.push_back(id); });
    capture_->Start();
    Run();
    EXPECT_TRUE(Logged(c.line));
    EXPECT_FALSE(capture_->IsCapturing());
    EXPECT_TRUE(startedIds_.empty());
    EXPECT_FALSE(system_->StreamOf(0).running);
  }
}

TEST_F(RtAudioCaptureTest, AnErrorReportMakesTheCaptureNotCapturing) {
  capture_->Start();
  Run();
  ASSERT_TRUE(capture_->IsCapturing());
  system_->ReportError(0, 1, "device lost");
  // The message is logged during the report itself, while the change of state has to wait for the
  // owner's runner.
  EXPECT_TRUE(Logged("RtAudioError: 1:device lost"));
  Run();
  EXPECT_FALSE(capture_->IsCapturing());
}

// A write past the write counter's maximum lands whole in consecutive ring positions.
TEST_F(RtAudioCaptureTest, TheWriteCounterWraps) {
  // 396 bytes below 2^32. Equal counters leave the ring empty, so the whole write fits.
  block_->readCounter = block_->writeCounter = 4294966900u;
  capture_->Start();
  Run();
  ASSERT_EQ(system_->Deliver(0, 240, 0, 0x5a), 0);
  // 960 bytes written, less the 396 up to the wrap, leave 564.
  EXPECT_EQ(ring_->WriteCounter(), 564u);
  // 524288 divides 2^32, so positions stay consecutive over the wrap: 523892 to 524287, then 0 to
  // 563.
  for (uint32_t k = 0; k < 960; ++k) ASSERT_EQ(block_->data[(4294966900u + k) % 524288], 0x5a);
}

TEST_F(RtAudioCaptureTest, StartStopsTheRunningCaptureAndItsContextDiesLater) {
  capture_->Stop();  // nothing started: nothing to do, nothing logged
  EXPECT_FALSE(Logged("Stopping capture"));
  capture_->Start();
  Run();
  ASSERT_TRUE(system_->StreamOf(0).running);
  // No Stop in between: the second start has to end the first run itself.
  capture_->Start();
  Run();
  EXPECT_FALSE(system_->StreamOf(0).running);
  // Stopped but still alive, as Run does not move the clock.
  EXPECT_FALSE(system_->StreamOf(0).destroyed);
  EXPECT_TRUE(system_->StreamOf(1).running);
  EXPECT_EQ(startedIds_, (std::vector<uint32_t>{1, 1}));
  // Buffers the first stream still delivers are neither written nor announced.
  EXPECT_EQ(system_->Deliver(1, 240), 0);
  // One millisecond short of the two-second delay; the next step completes it.
  control_.AdvanceMs(1999);
  EXPECT_FALSE(system_->StreamOf(0).destroyed);
  control_.AdvanceMs(1);
  EXPECT_TRUE(system_->StreamOf(0).destroyed);
  EXPECT_FALSE(system_->StreamOf(1).destroyed);
  // Clears only what has arrived. The buffer delivered above is still waiting on the owner's
  // runner, and Run brings its one announcement.
  formats_.clear();
  Run();
  EXPECT_EQ(formats_.size(), 1u);
}

// Before the desktop proxy hands over the ring there is nowhere to write: the buffers are
// dropped and not announced.
TEST_F(RtAudioCaptureTest, ACaptureWithoutARingWritesNothing) {
  capture_->SetRingBuffer(nullptr);
  capture_->Start();
  Run();
  // The callback still returns 0, so the stream goes on without a ring.
  EXPECT_EQ(system_->Deliver(0, 240), 0);
  Run();
  EXPECT_TRUE(formats_.empty());
  EXPECT_EQ(ring_->WriteCounter(), 0u);
  // The ring applies from the next start.
  capture_->SetRingBuffer(ring_);
  EXPECT_EQ(capture_->GetRingBuffer(), ring_);
  capture_->Start();
  Run();
  EXPECT_EQ(system_->Deliver(1, 240), 0);
  // Only the second run's buffer counts, 240 * 2 * 2 bytes.
  EXPECT_EQ(ring_->WriteCounter(), 960u);
}

TEST_F(RtAudioCaptureTest, DrainingWaitsForTheControlRunner) {
  // This waits on the real process-wide runner, not on the fixture's control_.
  EXPECT_TRUE(RtAudioCapture::DrainAudioControlThread(TimeVal(2, 0)));
  // A control runner that does not run (a driver call that hangs) makes the drain give up.
  EXPECT_FALSE(RtAudioCapture::DrainRunner(&control_, TimeVal(0, 1000)));
}

}  // namespace
}  // namespace zarn
