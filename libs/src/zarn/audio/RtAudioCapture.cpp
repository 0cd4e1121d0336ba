/*
 * Records system audio in runs, each with its own CaptureContext. StartWithDeviceID makes the
 * context, wires its signals to the owner's runner and posts OpenStream to the control runner;
 * from then on the library's thread calls OnCapturedBuffer, which fills the ring and fires
 * AudioCaptured. Stop raises the context's flag, cuts the signals and posts the teardown behind
 * any opening still queued. Members of the capture object are touched on the owner's side only,
 * and the other threads work on the context alone.
 */
#include "zarn/audio/RtAudioCapture.h"

#include <algorithm>
#include <optional>
#include <string>

#include "zarn/base/Event.h"
#include "zarn/base/ThreadRunnerStdThread.h"

namespace zarn {

// The state one run shares between the owner, the control runner and the stream thread. Posted
// tasks hold it by shared pointer, but the stream callback gets a bare pointer, so the context has
// to outlive its stream.
struct RtAudioCapture::CaptureContext {
  CaptureContext(LogComponentPtr l, std::unique_ptr<AudioBackend> a,
                 std::shared_ptr<AudioRingBuffer> r)
      : logger(std::move(l)), audio(std::move(a)), ring(std::move(r)) {}
  // The library instance goes first: it closes the stream and ends its thread, which uses the
  // rest.
  ~CaptureContext() { audio.reset(); }

  LogComponentPtr logger;
  std::unique_ptr<AudioBackend> audio;
  // Empty when the capture had no ring yet: such a context writes and announces nothing.
  std::shared_ptr<AudioRingBuffer> ring;
  PCMAudioFormat format;  // set before the stream starts, then only read
  // Set by Stop on the owner's side and read on the stream thread, hence atomic. It is not lowered
  // again: the next start gets a new context.
  std::atomic<bool> stopRequested{false};
  signals::signal<void(const PCMAudioFormat&)> AudioCaptured;
  signals::signal<void(uint32_t)> StreamStarted;
  signals::signal<void()> StreamError;
};

namespace {

using Context = RtAudioCapture::CaptureContext;

// Runs on the stream thread. Returning 0 keeps the stream going, while 2 tells RtAudio to abort it
// at once.
int OnCapturedBuffer(void*, void* input, uint32_t frames, double, uint32_t status, void* user) {
  auto* context = static_cast<Context*>(user);
  if (context->stopRequested.load(std::memory_order_acquire)) return 2;
  // An overflow means input was lost before this buffer; the buffer itself is still good and goes
  // on to the ring.
  if (status != 0 && context->logger->IsEnabled(Logger::Error))
    context->logger->Log(Logger::Error, "Overflow detected");
  if (!context->ring || !input) return 0;
  const PCMAudioFormat& format = context->format;
  // Frames count one sample per channel: 16 bits, 2 channels and 240 frames give 2 * 2 * 240 = 960
  // bytes.
  const uint32_t bytes = (format.bitsPerSample / 8) * format.channels * frames;
  context->ring->Write(static_cast<const unsigned char*>(input), bytes);
  // Announced after the write, so that a listener finds the data already in the ring.
  context->AudioCaptured(format);
  return 0;
}

void ListDevices(Context& context) {
  AudioBackend& audio = *context.audio;
  for (const uint32_t id : audio.DeviceIds()) {
    const auto info = audio.GetDeviceInfo(id);
    if (!info) continue;
    context.logger->Log(
        Logger::Info, "Device {}: {}", id,
        fmt::format("Name:{}, ID:{}, PreferredSampleRate:{}, InputChannels:{}, "
                    "OutputChannels:{}, DefaultOutput:{}, DefaultInput:{}, DuplexChannels:{}",
                    info->name, info->id, info->preferredSampleRate, info->inputChannels,
                    info->outputChannels, info->isDefaultOutput, info->isDefaultInput,
                    info->duplexChannels));
  }
  context.logger->Log(Logger::Info, "Default device: {}", audio.DefaultOutputDevice());
}

// The source that carries what the named output plays, when the system lists one.
std::optional<uint32_t> MonitorOf(AudioBackend& audio, const std::string& output) {
  const std::string name = "Monitor of " + output;
  for (const uint32_t id : audio.DeviceIds()) {
    const auto info = audio.GetDeviceInfo(id);
    // The name must match exactly, and a source without inputs is passed over because it could not
    // be recorded from.
    if (info && info->inputChannels != 0 && info->name == name) return id;
  }
  return std::nullopt;
}

// Runs on the control runner. Each refusal logs its reason and returns before StreamStarted fires,
// so the owner's capturing_ stays false and a later Stop finds no running stream.
void OpenStream(const std::shared_ptr<Context>& context, std::optional<uint32_t> requested,
                uint32_t maxChannels, bool useDefaultInput) {
  AudioBackend& audio = *context->audio;
  const LogComponentPtr& logger = context->logger;
  // The listing queries every device, so it is skipped when nobody would see it.
  if (logger->IsEnabled(Logger::Info)) ListDevices(*context);
  if (audio.DeviceIds().empty()) {
    logger->Log(Logger::Debug, "No audio devices available");
    return;
  }
  // A requested device wins even when the default input was asked for; the flag then only switches
  // off the output checks below.
  uint32_t id = requested         ? *requested
                : useDefaultInput ? audio.DefaultInputDevice()
                                  : audio.DefaultOutputDevice();
  auto info = audio.GetDeviceInfo(id);
  if (!info) {
    logger->Log(Logger::Error, "Could not open stream: no device {}", id);
    return;
  }
  // An input alone (a microphone) plays nothing; a device with no channels at all is refused by
  // the channel count below.
  if (!useDefaultInput && info->outputChannels == 0 && info->inputChannels != 0) {
    logger->Log(Logger::Error, "Could not open stream: device {} plays nothing", id);
    return;
  }
  if (!useDefaultInput && info->outputChannels != 0) {
    // What an output plays is heard through its monitor source where the system lists one
    // (PulseAudio). Without one, the output itself is opened as an input, which the library
    // makes a loopback of what it plays; but a device with inputs of its own would give its
    // microphone.
    if (const auto monitor = MonitorOf(audio, info->name)) {
      // From here on the monitor stands for the output: its rate and channels are used, and its id
      // is what StreamStarted reports.
      id = *monitor;
      info = audio.GetDeviceInfo(id);
      if (!info) {
        logger->Log(Logger::Error, "Could not open stream: no device {}", id);
        return;
      }
    } else if (info->inputChannels != 0) {
      logger->Log(Logger::Error,
                  "Could not open stream: device {} has inputs of its own and no monitor of "
                  "what it plays",
                  id);
      return;
    }
  }
  logger->Log(Logger::Info, "Starting capture for device: {} {}", info->name, id);
  PCMAudioFormat format;
  format.bitsPerSample = 16;
  // A current rate of 0 counts as unknown. A device running at 32000 that prefers 44100 is opened
  // at 32000.
  format.sampleRate =
      info->currentSampleRate != 0 ? info->currentSampleRate : info->preferredSampleRate;
  // An output opened as a loopback has no inputs of its own, so its output count is used instead.
  const uint32_t deviceChannels =
      info->inputChannels != 0 ? info->inputChannels : info->outputChannels;
  if (deviceChannels == 0) {
    logger->Log(Logger::Error, "Capture channels is 0, exiting");
    return;
  }
  format.channels = std::min(maxChannels, deviceChannels);
  // Must be set before StartStream, since the callback reads it without a lock.
  context->format = format;

  const AudioStreamParameters input{id, format.channels, 0};
  AudioStreamOptions options;
  options.flags = AudioStreamOptions::kScheduleRealtime;
  // Whole division: 48000 gives 240 frames and 44100 gives 220. The library may change the value
  // through the pointer, and the log line below shows the result.
  uint32_t frames = format.sampleRate / 200;  // 5 ms
  Context* raw = context.get();
  // No output is opened. The error handler holds the bare pointer because a shared one, kept by
  // the backend the context owns, would keep the context alive through itself.
  if (const int32_t error = audio.OpenStream(
          nullptr, &input, AudioSampleFormat::Int16, format.sampleRate, &frames, &OnCapturedBuffer,
          raw, options, [raw](int32_t type, const std::string& text) {
            raw->logger->Log(Logger::Error, "RtAudioError: {}:{}", type, text);
            raw->StreamError();
          })) {
    logger->Log(Logger::Error, "Could not open stream: {}", error);
    return;
  }
  if (const int32_t error = audio.StartStream()) {
    logger->Log(Logger::Error, "Could not start stream: {}", error);
    return;
  }
  logger->Log(Logger::Info, "Started capture: {} id:{} {}hz, {} channels, frames:{}", info->name,
              id, format.sampleRate, format.channels, frames);
  context->StreamStarted(id);
}

}  // namespace

RtAudioCapture::RtAudioCapture(const LogComponentPtr& logger, bool useDefaultInput)
    : RtAudioCapture(logger, useDefaultInput, &CreateRtAudioBackend, AudioControlRunner()) {}

RtAudioCapture::RtAudioCapture(const LogComponentPtr& logger, bool useDefaultInput,
                               AudioBackendFactory backends, ThreadRunner* controlRunner)
    : logger_(logger->CreateChild("audio_cap_rtaudio")),
      useDefaultInput_(useDefaultInput),
      backends_(std::move(backends)),
      controlRunner_(controlRunner),
      connections_(nullptr, "rtac") {}

RtAudioCapture::~RtAudioCapture() { Stop(); }

ThreadRunner* RtAudioCapture::AudioControlRunner() {
  // Never destroyed: a context's delayed destruction may still be queued when the process ends.
  static ThreadRunner* const runner =
      ThreadRunnerStdThread::Create("rtaudio_control", ThreadPriority::Normal).release();
  return runner;
}

void RtAudioCapture::SetThreadRunner(ThreadRunner* runner) {
  runner_ = runner;
  connections_.SetRunner(runner);
}

void RtAudioCapture::Start() { StartWithDeviceID(deviceId_); }

// Stopping first queues the old run's teardown ahead of the new opening on the control runner.
void RtAudioCapture::StartWithDeviceID(std::optional<uint32_t> id) {
  Stop();
  auto context = std::make_shared<CaptureContext>(logger_, backends_(), ring_);
  context_ = context;
  using Async = SignalConnections;
  // The context's signals fire on the control or stream thread. These wrappers carry them to the
  // owner's runner, which is why capturing_ can be a plain bool.
  connections_.Add(context->StreamStarted.connect(
      Async::AsyncWithLifetimeCheck(connections_, [this](uint32_t device) {
        capturing_ = true;
        CaptureStarted(device);
      })));
  connections_.Add(context->StreamError.connect(
      Async::AsyncWithLifetimeCheck(connections_, [this]() { capturing_ = false; })));
  connections_.Add(context->AudioCaptured.connect(Async::AsyncWithLifetimeCheck(
      connections_, [this](const PCMAudioFormat& format) { AudioCaptured(format); })));
  // The task copies the settings and does not hold `this`, so later setter calls do not reach it
  // and the capture may be destroyed before it runs.
  controlRunner_->RunAsync(
      [context, id, maxChannels = maxChannels_, useDefaultInput = useDefaultInput_] {
        OpenStream(context, id, maxChannels, useDefaultInput);
      },
      TimeVal());
}

void RtAudioCapture::Stop() {
  if (!context_) return;
  logger_->Log(Logger::Info, "Stopping capture");
  // Cleared here because the signals are about to be cut and nothing else would do it.
  capturing_ = false;
  // Raised directly, not through the control runner, so that writing ends even while a driver call
  // keeps that runner busy.
  context_->stopRequested.store(true, std::memory_order_release);
  // Without this, an opening still queued could report its start and set capturing_ after the
  // stop.
  connections_.DisconnectAll(true);
  controlRunner_->RunAsync(
      [context = std::move(context_), control = controlRunner_]() mutable {
        // Any opening posted earlier has run by now; if it failed there is nothing to stop.
        if (context->audio->IsStreamRunning()) context->audio->StopStream();
        // The context lives two seconds more, so a late callback still finds the flag instead of
        // freed memory.
        control->RunAsync([context = std::move(context)]() mutable { context.reset(); },
                          TimeVal(2, 0));
      },
      TimeVal());
  context_.reset();
}

std::shared_ptr<AudioRingBuffer> RtAudioCapture::GetRingBuffer() { return ring_; }

void RtAudioCapture::SetRingBuffer(std::shared_ptr<AudioRingBuffer> ring) {
  ring_ = std::move(ring);
}

void RtAudioCapture::SetMaxChannels(uint32_t channels) { maxChannels_ = channels; }

void RtAudioCapture::SetDeviceID(uint32_t id) { deviceId_ = id; }

void RtAudioCapture::ClearDeviceID() { deviceId_.reset(); }

bool RtAudioCapture::IsCapturing() { return capturing_; }

bool RtAudioCapture::DrainAudioControlThread(const TimeVal& timeout) {
  return DrainRunner(AudioControlRunner(), timeout);
}

bool RtAudioCapture::DrainRunner(ThreadRunner* runner, const TimeVal& timeout) {
  // Shared with the task, because after a timeout the task is still queued and sets the event
  // later. The marker has no delay, so it does not wait for tasks whose delay is still running,
  // such as a context's destruction.
  auto done = std::make_shared<Event>();
  runner->RunAsync([done] { done->Set(); }, TimeVal());
  return done->Wait(timeout, false);
}

}  // namespace zarn
