#include "zarn/protocol/rtc/proxy/desktop/audio/DesktopAudioPlayback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "zarn/audio/testing/ScriptedAudioBackend.h"
#include "zarn/base/Event.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

const TimeVal kWait = TimeVal::FromSeconds(10);

// The desktop proxy client's runner, which also starts the capture and carries every frame,
// goes on while the audio library takes its time to find no output device; each return of
// the viewer's audio searches again, on the playback's thread.
TEST(DesktopAudioPlayback, ASlowDeviceSearchNeverHoldsTheClientsRunner) {
  Logger::Instance()->ApplyRegexRules({{std::regex("audio_rtaudio"), Logger::Debug}});
  test::ScopedLogCapture logs;
  auto client = ThreadRunnerStdThread::Create("dp-client", ThreadPriority::Normal);
  auto system = std::make_shared<test::ScriptedAudioSystem>();
  system->SetDevices({test::AudioDevice("Zarn Desktop Microphone", 2, 0, 48000)});
  // Every call into the library waits until the test lets it go, as one that waits for a sound
  // server that does not answer.
  Event searching;
  Event release;
  std::atomic<int> callsOnClient{0};
  system->onCall = [&] {
    if (client->IsCurrent()) ++callsOnClient;
    searching.Set();
    release.Wait(TimeVal::FromSeconds(60), false);
  };
  AudioDevicesPoller poller(client.get(), system->Factory());
  auto puller = std::make_shared<RDClientAudioStreamPuller>();
  std::unique_ptr<DesktopAudioPlayback> playback;

  // What the client does on the first "started": make, hand over, limit, then turn it on.
  client->RunSync([&] {
    playback = std::make_unique<DesktopAudioPlayback>(
        Logger::Instance()->CreateComponent("dp", {}), "Zarn Desktop Microphone",
        RDAudioPlaybackRtAudio::Seams{system->Factory(), &poller, [] { return true; }});
    playback->SetAudioStreamPuller(puller);
    playback->SetChannelLimit(2);
    puller->active.Set(true);
  });
  ASSERT_TRUE(searching.Wait(kWait, false));
  Event ran;
  client->RunAsync([&] { ran.Set(); });
  EXPECT_TRUE(ran.Wait(kWait, false)) << "the client's runner waited for the device search";
  // The audio stops and comes back while the search is held: the client hands it on at once,
  // and the playback searches once for each change it then finds on.
  client->RunSync([&] {
    puller->active.Set(false);
    puller->active.Set(true);
  });

  release.Set();
  client->RunSync([&] {
    playback->StopPlayback();
    playback.reset();
  });
  EXPECT_EQ(callsOnClient.load(), 0);
  std::vector<int32_t> levels;
  for (const auto& line : logs->Lines())
    if (line.message == "Could not get output device") levels.push_back(line.level);
  EXPECT_EQ(levels, (std::vector<int32_t>{Logger::Error, Logger::Debug, Logger::Debug}));
  Logger::Instance()->ApplyRegexRules({});
}

}  // namespace
}  // namespace zarn
