#include "zarn/protocol/rtc/proxy/desktop/audio/RtcAudioCapture.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "win32/LoaderSim.h"
#include "win32/SimCore.h"
#include "zarn/audio/testing/ScriptedAudioBackend.h"
#include "zarn/base/testing/CapturingLogSink.h"
#include "zarn/base/testing/ManualClock.h"
#include "zarn/base/testing/ManualRunner.h"
#include "zarn/protocol/messages/DesktopMessages.h"
#include "zarn/protocol/rtc/session/RtcControl.h"
#include "zarn/protocol/rtc/session/testing/SessionTestSupport.h"

namespace zarn {
namespace {

using test::AudioDevice;

constexpr char kMissing[] =
    "Audio capture can not start because mfplat.dll is missing - install Windows Media Feature "
    "pack to enable audio capture";
constexpr char kFreeze[] = "Audio freeze detected. Restarting audio capture.";

// The extension over the real capture on a scripted library, a devices poller of its own and a
// real control hub whose viewer stream records what is sent; every runner on the manual clock.
class RtcAudioCaptureTest : public ::testing::Test {
 protected:
  RtcAudioCaptureTest() {
    Logger::Instance()->ApplyRegexRules({{std::regex("audiocap|audio_cap"), Logger::Debug}});
    system_->SetDevices({AudioDevice("Microphone: USB Mic", 2, 0, 48000),
                         AudioDevice("Speakers: Realtek Audio ", 0, 2, 48000, 0, true)});
    system_->defaultOutput = 1;
    hub_->SetRunner(&owner_);
    hub_->SetControlStream(&stream_);
    Make();
  }
  ~RtcAudioCaptureTest() override {
    capture_.reset();
    audioControl_.AdvanceMs(3000);
    Logger::Instance()->ApplyRegexRules({});
  }

  void Make() {
    auto log = Logger::Instance()->CreateComponent("test", {});
    RtcAudioCaptureImpl::Seams seams{
        std::make_unique<RtAudioCapture>(log, false, system_->Factory(), &audioControl_), &poller_,
        probe_.get()};
    capture_ = std::make_unique<RtcAudioCapture>(
        std::make_unique<RtcAudioCaptureImpl>(log, &owner_, 8, std::move(seams)));
    capture_->AudioCaptured.connect(
        [this](const PCMAudioFormat& format) { formats_.push_back(format); });
  }
  void Run() {
    while (owner_.RunUntilIdle() + pollRunner_.RunUntilIdle() + audioControl_.RunUntilIdle() > 0) {
    }
  }
  void Advance(uint64_t ms) {
    for (uint64_t i = 0; i < ms; ++i) {
      owner_.AdvanceMs(1);
      Run();
    }
  }
  // What the viewer was sent about audio capture, in order.
  std::vector<rtcproto::AudioCaptureServerMesg> Sent() {
    std::string bytes;
    for (const std::string& w : stream_.writes) bytes += w;
    std::vector<rtcproto::AudioCaptureServerMesg> sent;
    for (const auto& peer : test::ParseFrames(bytes))
      if (peer.desktop_server().has_audio_capture())
        sent.push_back(peer.desktop_server().audio_capture());
    return sent;
  }
  // The instances that opened a stream, and the device each captured.
  std::vector<uint32_t> OpenedDevices() {
    std::vector<uint32_t> devices;
    for (size_t i = 0; i < system_->InstanceCount(); ++i) {
      const auto s = system_->StreamOf(i);
      if (s.callback && s.input) devices.push_back(s.input->deviceId);
    }
    return devices;
  }
  // The instances that tried to open a stream.
  size_t Attempts() {
    size_t n = 0;
    for (size_t i = 0; i < system_->InstanceCount(); ++i)
      n += system_->StreamOf(i).requestedFrames != 0 ? 1 : 0;
    return n;
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& m : logs_->Messages()) n += m == text ? 1 : 0;
    return n;
  }
  static rtcproto::SetAudioCaptureDevice Request(const std::string& id) {
    rtcproto::SetAudioCaptureDevice request;
    request.set_stream_id("desktopaudio");
    request.set_device_id(id);
    return request;
  }

  win32::sim::ScopedSimRoot root_;
  test::ScopedLogCapture logs_;
  test::ManualClock clock_;
  test::ManualRunner owner_{clock_};
  test::ManualRunner pollRunner_{clock_};
  test::ManualRunner audioControl_{clock_};
  std::shared_ptr<test::ScriptedAudioSystem> system_ =
      std::make_shared<test::ScriptedAudioSystem>();
  AudioDevicesPoller poller_{&pollRunner_, system_->Factory()};
  std::unique_ptr<MediaPlatformProbe> probe_ = std::make_unique<MediaPlatformProbe>();
  std::shared_ptr<RtcControl> hub_ =
      std::make_shared<RtcControl>(Logger::Instance()->CreateComponent("test", {}), "rtc");
  test::WriteRecorder stream_;
  std::unique_ptr<AudioRingBuffer::Layout> block_ = std::make_unique<AudioRingBuffer::Layout>();
  std::shared_ptr<AudioRingBuffer> ring_ = std::make_shared<AudioRingBuffer>(block_.get());
  std::unique_ptr<RtcAudioCapture> capture_;
  std::vector<PCMAudioFormat> formats_;
};

TEST_F(RtcAudioCaptureTest, WithoutTheMediaPlatformNothingStartsAndItIsSaidOnce) {
  for (const bool wholeModule : {true, false}) {
    SCOPED_TRACE(wholeModule);
    logs_->Clear();
    if (wholeModule) {
      win32::sim::HideModule("mfplat.dll");
    } else {
      win32::sim::Reset();
      win32::sim::HideExport("mfplat.dll", "MFStartup");
    }
    capture_.reset();
    probe_ = std::make_unique<MediaPlatformProbe>();
    Make();
    capture_->Start();
    capture_->Start();
    Run();
    Advance(1500);
    EXPECT_EQ(Count(kMissing), 1);
    EXPECT_EQ(system_->InstanceCount(), 0u);
  }
}

TEST_F(RtcAudioCaptureTest, CapturedAudioIsPassedOnAndAFreezeAboveTwoSecondsRestarts) {
  capture_->SetRingBuffer(ring_);
  capture_->Start();
  Run();
  ASSERT_EQ(OpenedDevices(), std::vector<uint32_t>{1});
  ASSERT_EQ(system_->Deliver(0, 240), 0);
  Run();
  EXPECT_EQ(formats_, std::vector<PCMAudioFormat>{PCMAudioFormat({48000, 16, 2})});
  EXPECT_EQ(ring_->WriteCounter(), 960u);

  // The last buffer came at the start: checks at 1 s and exactly 2 s leave it alone.
  Advance(2000);
  EXPECT_EQ(Count(kFreeze), 0);
  EXPECT_EQ(OpenedDevices().size(), 1u);

  // A buffer at 2.5 s; the check at 5 s finds 2.5 s of silence.
  Advance(500);
  ASSERT_EQ(system_->Deliver(0, 240), 0);
  Run();
  Advance(2000);
  EXPECT_EQ(Count(kFreeze), 0);
  Advance(500);
  EXPECT_EQ(Count(kFreeze), 1);
  EXPECT_EQ(OpenedDevices().size(), 2u);
}

TEST_F(RtcAudioCaptureTest, AFailedCaptureIsRetriedOnlyWhileAnOutputIsListed) {
  system_->openError = 8;
  capture_->Start();
  Run();
  EXPECT_EQ(Attempts(), 1u);
  // No list yet: waits.
  Advance(3000);
  EXPECT_EQ(Attempts(), 1u);

  // Only a microphone: still waits.
  system_->SetDevices({AudioDevice("Microphone", 2, 0, 48000)});
  poller_.StartPoller();
  Run();
  Advance(3000);
  EXPECT_EQ(Attempts(), 1u);

  // An output appears: one try a second until the capture runs.
  system_->SetDevices(
      {AudioDevice("Microphone", 2, 0, 48000), AudioDevice("Speakers", 0, 2, 48000)});
  system_->defaultOutput = 1;
  Advance(3000);
  EXPECT_GE(Attempts(), 2u);
  EXPECT_TRUE(OpenedDevices().empty());
  system_->openError = 0;
  Advance(1000);
  EXPECT_EQ(OpenedDevices(), std::vector<uint32_t>{1});
  const size_t attempts = Attempts();
  Advance(1500);
  EXPECT_EQ(Attempts(), attempts);
}

TEST_F(RtcAudioCaptureTest, TheViewerIsToldTheDevicesWithChannelsAndTheTrackSource) {
  system_->SetDevices({AudioDevice("Speakers: Realtek Audio ", 0, 2, 48000, 0, true),
                       AudioDevice("Dead", 0, 0, 44100)});
  system_->defaultOutput = 0;
  capture_->SetControl(hub_);
  Run();
  EXPECT_TRUE(Sent().empty());  // the list goes out 50 ms after the poll
  Advance(50);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].has_devices_changed());
  ASSERT_EQ(sent[0].devices_changed().devices_size(), 1);
  const auto& info = sent[0].devices_changed().devices(0);
  EXPECT_EQ(info.device_id(), "0");
  EXPECT_EQ(info.name(), "Realtek Audio");
  EXPECT_EQ(info.channels(), 2);
  EXPECT_EQ(info.sample_rate(), 48000);
  EXPECT_TRUE(info.is_default());

  // Every start tells which device feeds the track.
  capture_->SetRingBuffer(ring_);
  capture_->Start();
  Run();
  sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[1].has_track_source_changed());
  EXPECT_EQ(sent[1].track_source_changed().stream_id(), "desktopaudio");
  EXPECT_EQ(sent[1].track_source_changed().device_id(), "0");

  // A new list restarts a wanted capture, which so follows the default device.
  system_->SetDevices(
      {AudioDevice("Speakers", 0, 2, 48000), AudioDevice("Headset", 0, 2, 48000, 0, true)});
  system_->defaultOutput = 1;
  Advance(2050);
  EXPECT_EQ(OpenedDevices(), (std::vector<uint32_t>{0, 1}));
  sent = Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2].devices_changed().devices_size(), 2);
  EXPECT_EQ(sent[3].track_source_changed().device_id(), "1");
}

TEST_F(RtcAudioCaptureTest, DisplayNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Speakers: Realtek Audio ", "Realtek Audio"},
      {"a:b: c", "b: c"},
      {"Mic:", ""},
      {"Headphones", "Headphones"},
      {"", ""},
      {":\t x \n", "x"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(AudioDeviceDisplayName(name), shown) << name;
}

TEST_F(RtcAudioCaptureTest, ABurstOfListsSendsTheFirstOnce) {
  capture_->SetControl(hub_);
  Advance(100);
  const size_t before = Sent().size();
  poller_.DevicesChanged(std::vector<AudioDeviceInfo>{AudioDevice("First", 0, 2, 48000)});
  owner_.AdvanceMs(10);
  poller_.DevicesChanged(std::vector<AudioDeviceInfo>{AudioDevice("Second", 0, 2, 48000)});
  owner_.AdvanceMs(39);
  EXPECT_EQ(Sent().size(), before);
  owner_.AdvanceMs(1);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), before + 1);
  ASSERT_EQ(sent.back().devices_changed().devices_size(), 1);
  EXPECT_EQ(sent.back().devices_changed().devices(0).name(), "First");
  owner_.AdvanceMs(100);
  EXPECT_EQ(Sent().size(), before + 1);
}

TEST_F(RtcAudioCaptureTest, TheViewerPicksOnlyAmongTheOutputsItWasOffered) {
  std::vector<AudioDeviceInfo> devices;
  for (int i = 0; i < 131; ++i)
    devices.push_back(AudioDevice("Mic " + std::to_string(i), 2, 0, 48000));
  devices.push_back(AudioDevice("Speakers", 0, 2, 48000));
  system_->SetDevices(devices);
  system_->defaultOutput = 131;
  capture_->SetRingBuffer(ring_);
  capture_->SetControl(hub_);
  Run();
  Advance(50);
  ASSERT_EQ(Sent().size(), 1u);

  // A microphone, a device never listed, a request without an id: nothing changes.
  for (const char* id : {"5", "999", "abc"}) hub_->OnSetAudioCaptureDevice(Request(id));
  rtcproto::SetAudioCaptureDevice empty;
  empty.set_stream_id("desktopaudio");
  hub_->OnSetAudioCaptureDevice(empty);
  Run();
  EXPECT_TRUE(logs_->Contains("Audio capture device not allowed: 5"));
  EXPECT_TRUE(logs_->Contains("Audio capture device not allowed: 999"));
  EXPECT_TRUE(logs_->Contains("Audio capture device not allowed: abc"));
  EXPECT_TRUE(OpenedDevices().empty());

  // A listed output, while audio is stopped: the capture starts on it.
  hub_->OnSetAudioCaptureDevice(Request("131"));
  Run();
  EXPECT_TRUE(logs_->Contains("Setting audio capture device to: 131"));
  EXPECT_EQ(OpenedDevices(), std::vector<uint32_t>{131});
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].track_source_changed().stream_id(), "desktopaudio");
  EXPECT_EQ(sent[1].track_source_changed().device_id(), "131");
  // It holds for later starts.
  capture_->Start();
  Run();
  EXPECT_EQ(OpenedDevices(), (std::vector<uint32_t>{131, 131}));
}

// The viewer picks among outputs by index, and an index names another device once the list
// changes: the choice follows its device to its new index, and goes back to the default output
// when the device is gone. A duplex device offered as an output is never heard through its
// microphone.
TEST_F(RtcAudioCaptureTest, TheChoiceFollowsItsDeviceThroughNewLists) {
  auto headset = AudioDevice("Headset: USB", 1, 2, 48000);
  headset.duplexChannels = 1;
  const auto speakers = AudioDevice("Speakers: Realtek Audio ", 0, 2, 48000, 0, true);
  const auto headphones = AudioDevice("Headphones: Jack", 0, 2, 48000);
  const auto microphone = AudioDevice("Microphone: USB Mic", 2, 0, 48000);
  system_->SetDevices({speakers, headphones, microphone, headset});
  system_->defaultOutput = 0;
  capture_->SetRingBuffer(ring_);
  capture_->SetControl(hub_);
  Run();
  Advance(50);
  ASSERT_EQ(Sent().size(), 1u);

  hub_->OnSetAudioCaptureDevice(Request("3"));
  Run();
  EXPECT_TRUE(logs_->Contains(
      "Could not open stream: device 3 has inputs of its own and no monitor of what it plays"));
  EXPECT_TRUE(OpenedDevices().empty());

  hub_->OnSetAudioCaptureDevice(Request("1"));
  Run();
  EXPECT_EQ(OpenedDevices(), std::vector<uint32_t>{1});

  // Every capture opened after the list changed (by the list's restart, or by a freeze restart
  // before the list arrived, which finds the microphone at the old index and refuses it).
  const auto openedSince = [this](size_t from) {
    const auto opened = OpenedDevices();
    return std::vector<uint32_t>(opened.begin() + static_cast<std::ptrdiff_t>(from), opened.end());
  };

  // Index 1 is now the microphone; the headphones moved to 2.
  size_t before = OpenedDevices().size();
  system_->SetDevices({speakers, microphone, headphones});
  Advance(2050);
  EXPECT_TRUE(logs_->Contains("Audio capture device 1 is now 2"));
  auto opened = openedSince(before);
  EXPECT_FALSE(opened.empty());
  EXPECT_EQ(opened, std::vector<uint32_t>(opened.size(), 2));
  EXPECT_EQ(Sent().back().track_source_changed().device_id(), "2");

  // The headphones are gone: the default output again, also for later starts.
  before = OpenedDevices().size();
  system_->SetDevices({speakers, microphone});
  Advance(2050);
  EXPECT_TRUE(logs_->Contains("Audio capture device 2 is gone, capturing the default output"));
  capture_->Start();
  Run();
  opened = openedSince(before);
  EXPECT_GE(opened.size(), 2u);
  EXPECT_EQ(opened, std::vector<uint32_t>(opened.size(), 0));
}

TEST_F(RtcAudioCaptureTest, AKeptRequestIsAppliedOnceTheDevicesAreKnown) {
  // The viewer's request reached the hub before the capture was attached.
  hub_->GetAccessMask().Set(
      DesktopClientKindAccess(rtcproto::DesktopClientMesg::kSetAudioCaptureDeviceFieldNumber),
      false);
  rtcproto::ControlPeer peer;
  *peer.mutable_desktop_client()->mutable_set_audio_capture_device() = Request("1");
  hub_->HandlePeerMessage(peer);
  ASSERT_TRUE(hub_->GetKeptState().has_set_audio_capture_device());
  // The first list comes with the first poll; the request waits for it.
  capture_->SetControl(hub_);
  EXPECT_TRUE(OpenedDevices().empty());
  Run();
  EXPECT_TRUE(OpenedDevices().empty());
  Advance(50);
  EXPECT_TRUE(logs_->Contains("Setting audio capture device to: 1"));
  EXPECT_EQ(OpenedDevices(), std::vector<uint32_t>{1});

  // A state applied later is applied again.
  hub_->OnControlStateApplied();
  Run();
  EXPECT_EQ(OpenedDevices(), (std::vector<uint32_t>{1, 1}));
}

TEST_F(RtcAudioCaptureTest, AnEmptyControlCutsTheOldOne) {
  capture_->SetControl(hub_);
  Advance(50);
  const size_t before = Sent().size();
  capture_->SetControl(nullptr);
  poller_.DevicesChanged(std::vector<AudioDeviceInfo>{AudioDevice("New", 0, 2, 48000)});
  hub_->OnSetAudioCaptureDevice(Request("1"));
  Advance(100);
  EXPECT_EQ(Sent().size(), before);
  EXPECT_TRUE(OpenedDevices().empty());
  EXPECT_FALSE(logs_->Contains("Setting audio capture device to: 1"));
}

}  // namespace
}  // namespace zarn
