/*
 * Opens an output stream at a rate the device reports and lets the stream's callback fetch the
 * buffers from the puller. Playback begins in StartPlayback, reached when the puller turns active,
 * when a delayed retry follows an error, or through RestartPlayback after a device change or a
 * stall. Control runs on the owner's runner, while the callback runs on the library's thread and
 * reads puller_ and description_ without a lock, so those two may change only while no stream is
 * running. lastPullMs_ is atomic because both sides write it.
 */
#include "zarn/audio/RDAudioPlaybackRtAudio.h"

#include <algorithm>
#include <cstring>

#include "win32/Audio.h"
#include "win32/Com.h"
#include "zarn/base/ThreadRunnerStdThread.h"

namespace zarn {

namespace {

constexpr uint64_t kStallMs = 1000;
constexpr TimeVal kWatchdogInterval(1, 0);
constexpr TimeVal kRestartDelay(3, 0);
constexpr TimeVal kDeviceChangeDelay(0, 250000);

// HRESULT is signed: unconverted, a failure such as -2147221164 would not print in its familiar
// hex form, 80040154.
uint32_t Code(win32::HRESULT hr) { return static_cast<uint32_t>(hr); }

}  // namespace

bool CheckRtAudioPlaybackSafe(Logger::LogComponent& log) {
  const win32::HRESULT init = win32::CoInitialize(nullptr);
  // Only negative codes are failures; S_FALSE (1) means COM was already initialised on this thread
  // and still needs its CoUninitialize. A failed call must not be balanced, hence the early
  // return.
  if (init < 0) {
    log.Log(Logger::Error, "Could not coinitailize: {0:x} - not safe to use", Code(init));
    return false;
  }
  bool safe = false;
  void* object = nullptr;
  const win32::HRESULT created =
      win32::CoCreateInstance(win32::CLSID_CResamplerMediaObject, nullptr,
                              win32::CLSCTX_INPROC_SERVER, win32::IUnknown::kIid, &object);
  if (created >= 0 && object) {
    safe = true;
    // The object has to be released before CoUninitialize, which may unload the library that holds
    // its code.
    static_cast<win32::IUnknown*>(object)->Release();
  } else {
    log.Log(Logger::Error, "Not safe to use RtAudio: {0:x}", Code(created));
  }
  win32::CoUninitialize();
  return safe;
}

bool SafeToUseRtAudioPlayback() {
  // The static is initialised once even when several threads arrive together: the others wait for
  // the result. A negative answer also stays for the life of the process.
  static const bool safe = [] {
    static const LogComponentPtr log = Logger::Instance()->CreateComponent("audio_rtaudio", {});
    // COM is initialised on a thread of the check's own, so that the caller's apartment is
    // never touched.
    auto runner = ThreadRunnerStdThread::Create("com.tevlo.rtaudio.playback.checkingthread",
                                                ThreadPriority::Normal);
    bool result = false;
    runner->RunSync([&] { result = CheckRtAudioPlaybackSafe(*log); });
    runner->Quit();
    return result;
  }();
  return safe;
}

RDAudioPlaybackRtAudio::RDAudioPlaybackRtAudio(const LogComponentPtr& logger, ThreadRunner* runner,
                                               std::string deviceName)
    : RDAudioPlaybackRtAudio(logger, runner, std::move(deviceName),
                             Seams{&CreateRtAudioBackend, &AudioDevicesPoller::Instance(),
                                   &SafeToUseRtAudioPlayback}) {}

RDAudioPlaybackRtAudio::RDAudioPlaybackRtAudio(const LogComponentPtr& logger, ThreadRunner* runner,
                                               std::string deviceName, Seams seams)
    : logger_(logger->CreateChild("audio_rtaudio")),
      runner_(runner),
      deviceName_(std::move(deviceName)),
      delayedStop_(runner),
      tracked_(runner),
      seams_(std::move(seams)),
      pullerConnections_(runner, "rtap"),
      ownConnections_(runner, "rtau") {
  watchdog_.Configure(runner, kWatchdogInterval, [this] { CheckPullStall(); });
  // Errors can be raised on the library's threads, so the handler is queued to the runner. After a
  // failed open stream_ is still empty, and this StartPlayback searches and opens afresh.
  ownConnections_.Add(error_.connect(SignalConnections::AsyncDebouncedWithLifetimeCheck(
      ownConnections_,
      [this] {
        logger_->Log(Logger::Info, "Trying to restart audio stream");
        StartPlayback();
      },
      kRestartDelay)));
}

RDAudioPlaybackRtAudio::~RDAudioPlaybackRtAudio() {
  StopPlayback();
  // The library's error handler holds a plain pointer to error_, which is declared after stream_
  // and would be destroyed before it. That is why the stream is closed in this body and not left
  // to the member destructors.
  error_.disconnect_all();
  ownConnections_.DisconnectAll(false);
  pullerConnections_.DisconnectAll(false);
  tracked_.Cancel();
  watchdog_.Stop();
  delayedStop_.Cancel();
  // Closing the stream ends its thread before the puller it pulls from goes.
  stream_.reset();
}

int64_t RDAudioPlaybackRtAudio::NowMs() {
  return static_cast<int64_t>(TimeVal::Now().ToMilliseconds());
}

void RDAudioPlaybackRtAudio::SetAudioStreamPuller(
    std::shared_ptr<RDClientAudioStreamPuller> puller) {
  if (!seams_.safeToUse()) {
    logger_->Log(Logger::Error, "Not safe to use RT Audio - aborting");
    return;
  }
  // The callback uses puller_ on the stream thread, so the old stream must be stopped and closed
  // before the pointer is replaced.
  StopPlayback();
  stream_.reset();
  tracked_.Cancel();
  pullerConnections_.DisconnectAll(false);
  puller_ = std::move(puller);
  if (!puller_) return;
  pullerConnections_.Add(puller_->active.Changed.connect(SignalConnections::AsyncWithLifetimeCheck(
      pullerConnections_, [this](bool) { OnAudioAvailableChanged(); })));
  if (deviceName_.empty()) StartOutputDeviceChangePoller();
  // A puller that is already active sends no change, so the flag is read once here, after
  // connecting, so that a change in between is not missed.
  if (puller_->active.Get()) StartPlayback();
}

void RDAudioPlaybackRtAudio::StartOutputDeviceChangePoller() {
  // One connection however often a puller is handed over: each would restart the stream.
  if (followingDevices_) return;
  followingDevices_ = true;
  AudioDevicesPoller& poller = *seams_.poller;
  // Kept in ownConnections_ because pullerConnections_ is emptied at each change of puller.
  ownConnections_.Add(
      poller.DevicesChanged.connect(SignalConnections::AsyncDebouncedWithLifetimeCheck(
          ownConnections_,
          [this](const std::vector<AudioDeviceInfo>&) {
            logger_->Log(Logger::Info, "Devices changed");
            RestartPlayback();
          },
          kDeviceChangeDelay)));
  poller.StartPoller();
}

// Reads the flag again because it may have changed since the call was queued. If it turns false
// and then true 3 s later, the pending stop is cancelled and the stream plays on without a gap.
void RDAudioPlaybackRtAudio::OnAudioAvailableChanged() {
  if (!puller_) return;
  if (puller_->active.Get()) {
    delayedStop_.Cancel();
    StartPlayback();
  } else {
    delayedStop_.RunAsync([this] { StopPlayback(); }, stopDelay_);
  }
}

int32_t RDAudioPlaybackRtAudio::FindOutputDevice() {
  const std::unique_ptr<AudioBackend> audio = seams_.backends();
  if (deviceName_.empty()) return static_cast<int32_t>(audio->DefaultOutputDevice());
  for (const uint32_t id : audio->DeviceIds()) {
    const auto info = audio->GetDeviceInfo(id);
    if (info && info->outputChannels > 0 && info->name.find(deviceName_) != std::string::npos)
      return static_cast<int32_t>(id);
  }
  return -1;
}

void RDAudioPlaybackRtAudio::StartPlayback() {
  if (!stream_) {
    const int32_t id = FindOutputDevice();
    // A negative id leaves both audio and info empty, so a failed search and a device without info
    // take the same branch below.
    std::unique_ptr<AudioBackend> audio = id < 0 ? nullptr : seams_.backends();
    std::optional<AudioDeviceInfo> info;
    if (audio) info = audio->GetDeviceInfo(static_cast<uint32_t>(id));
    if (!info) {
      // Every start of the viewer's audio searches again: on a host without an output device
      // one streak of failures is one error, not one per search for the session's life.
      logger_->Log(outputDeviceMissing_ ? Logger::Debug : Logger::Error,
                   "Could not get output device");
      outputDeviceMissing_ = true;
      return;
    }
    outputDeviceMissing_ = false;
    const uint32_t rate =
        info->currentSampleRate != 0 ? info->currentSampleRate : info->preferredSampleRate;
    // The callback reads description_, so it is set before the stream opens; its 16 bits must
    // match the Int16 format passed to OpenStream. A stereo device under the default limit of 8
    // gets 2 channels.
    description_ =
        RDClientAudioStreamDescription{1, rate, 16, std::min(channelLimit_, info->outputChannels)};
    const AudioStreamParameters output{static_cast<uint32_t>(id), description_.channels, 0};
    AudioStreamOptions options;
    options.flags = AudioStreamOptions::kScheduleRealtime;
    // 48,000 Hz gives 240 frames; 44,100 Hz gives 220, just under 5 ms. The library may adjust the
    // value through the pointer, and the log line shows the result.
    uint32_t frames = rate / 200;  // 5 ms
    // The library may report errors on its own threads until the stream is destroyed, which the
    // destructor does after it has cut the error signal off.
    const int32_t error = audio->OpenStream(
        &output, nullptr, AudioSampleFormat::Int16, rate, &frames, &PlaybackCallback, this, options,
        [logger = logger_, signal = &error_](int32_t type, const std::string& text) {
          logger->Log(Logger::Error, "RtAudioError: {}:{}", type, text);
          (*signal)();
        });
    if (error != 0) {
      logger_->Log(Logger::Error, "Audio error when opening stream up: {}", error);
      error_();
      return;
    }
    logger_->Log(Logger::Info, "Started playback: {} id:{} {}hz, {} channels, frames:{}",
                 info->name, id, rate, description_.channels, frames);
    // Stored only after a successful open, so a non-null stream_ means an open stream.
    stream_ = std::move(audio);
  }
  if (!started_) {
    // Stays true even if the start fails: no pulls arrive then, and CheckPullStall reopens the
    // stream.
    started_ = true;
    stream_->StartStream();  // a failure comes through the error handler
  }
  lastPullMs_.exchange(NowMs());
  watchdog_.StartWithInitialDelay(kWatchdogInterval);
}

int RDAudioPlaybackRtAudio::PlaybackCallback(void* output, void*, uint32_t frames, double, uint32_t,
                                             void* user) {
  auto* self = static_cast<RDAudioPlaybackRtAudio*>(user);
  if (!self->puller_ || !output) return 0;
  // Stamped before the pull, so the watchdog measures whether the device calls back, not whether
  // the puller delivers sound.
  self->lastPullMs_.exchange(NowMs());
  // A handler that writes less, or nothing, must not leave the device buffer's old contents to
  // be played.
  std::memset(output, 0, size_t{frames} * BytesPerFrame(self->description_));
  self->puller_->pull(self->description_, frames, output);
  return 0;
}

// Either way the stop has finished on return, which the destructor relies on.
void RDAudioPlaybackRtAudio::StopPlayback() {
  if (runner_->IsCurrent()) {
    StopOnRunner();
  } else {
    runner_->RunSync([this] { StopOnRunner(); });
  }
}

void RDAudioPlaybackRtAudio::StopOnRunner() {
  if (stream_ && stream_->IsStreamRunning()) {
    logger_->Log(Logger::Debug, "Stopping stream");
    stream_->StopStream();
  }
  started_ = false;
  watchdog_.Stop();
}

void RDAudioPlaybackRtAudio::CheckPullStall() {
  if (!started_) return;
  const uint64_t since = static_cast<uint64_t>(NowMs()) - static_cast<uint64_t>(lastPullMs_.load());
  if (since < kStallMs) return;
  logger_->Log(Logger::Error,
               "Did not get audio pull callback in sometime - threshold crossed. Trying to "
               "restart audio stream.");
  RestartPlayback();
}

void RDAudioPlaybackRtAudio::RestartPlayback() {
  // Read first, because StopOnRunner clears the flag. A stream that was open but stopped is only
  // closed, and the next StartPlayback looks for the device again.
  const bool wasStarted = started_;
  StopOnRunner();
  stream_.reset();
  if (wasStarted) StartPlayback();
}

}  // namespace zarn
