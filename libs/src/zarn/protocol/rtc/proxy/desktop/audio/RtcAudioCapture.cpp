/*
 * Keeps a host's sound capture running and lets the remote viewer choose which output is captured.
 * Buffer signals from the inner capture stamp lastAudio_ and are passed outwards, while a
 * one-second check compares that stamp with the clock and restarts or retries through Start.
 * Device lists go to the viewer and become the set against which its requests are checked, so a
 * request is held until a list has been sent. wanted_ ties the paths together: Start sets it, Stop
 * clears it, and both the check and the list handler leave an unwanted capture alone.
 */
#include "zarn/protocol/rtc/proxy/desktop/audio/RtcAudioCapture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "zarn/base/ProcessHelpers.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

namespace {

using SC = SignalConnections;

constexpr TimeVal kCheckInterval(1, 0);
// The limit is exclusive and tested once a second: with the last buffer at 2.5 s, the check at 4 s
// sees 1.5 s and passes, and the one at 5 s sees 2.5 s and restarts.
constexpr uint64_t kFreezeUs = 2000000;
constexpr TimeVal kDeviceListDelay(0, 50000);

// The request's id read as the C library reads a decimal integer: leading white space, an
// optional sign, then digits up to the first other character; 0 when none follows.
uint32_t ParseDeviceId(const std::string& text) {
  // A negative number wraps in the cast, "-1" giving 4294967295; the result serves only as a key
  // to look up among the offered outputs.
  return static_cast<uint32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

MediaPlatformProbe& MediaPlatformProbe::Process() {
  static MediaPlatformProbe probe;
  return probe;
}

bool MediaPlatformProbe::Present() {
  // Concurrent first callers wait here until the lookup is done, so present_ can be read
  // afterwards without a lock.
  std::call_once(
      once_, [this] { present_ = LoadSystemLibraryProc("MFStartup", u"mfplat.dll") != nullptr; });
  return present_;
}

std::string AudioDeviceDisplayName(const std::string& name) {
  // Only the first colon splits, so "a:b: c" gives "b: c", and "Mic:" gives an empty name.
  const size_t colon = name.find(':');
  if (colon == std::string::npos) return name;
  // Taking the character as unsigned matters for names with non-ASCII bytes: isspace is undefined
  // for negative values other than EOF.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = name.begin() + static_cast<std::ptrdiff_t>(colon) + 1;
  auto end = name.end();
  while (begin != end && space(*begin)) ++begin;
  while (end != begin && space(*(end - 1))) --end;
  return std::string(begin, end);
}

RtcAudioCaptureImpl::RtcAudioCaptureImpl(const LogComponentPtr& logger, ThreadRunner* runner,
                                         const std::string&, bool, const std::string&,
                                         uint32_t maxChannels)
    : RtcAudioCaptureImpl(logger, runner, maxChannels,
                          Seams{std::make_unique<RtAudioCapture>(logger, false),
                                &AudioDevicesPoller::Instance(), &MediaPlatformProbe::Process()}) {}

RtcAudioCaptureImpl::RtcAudioCaptureImpl(const LogComponentPtr& logger, ThreadRunner* runner,
                                         uint32_t maxChannels, Seams seams)
    : logger_(logger->CreateChild("audiocap")),
      runner_(runner),
      capture_(std::move(seams.capture)),
      poller_(seams.poller),
      mediaPlatform_(seams.mediaPlatform),
      captureConnections_(runner) {
  capture_->SetThreadRunner(runner);
  capture_->SetMaxChannels(maxChannels);
  captureConnections_.Add(capture_->CaptureStarted.connect(SC::SameThreadWithLifetimeCheck(
      captureConnections_, [this](uint32_t id) { SendAudioTrackSource(id); })));
  captureConnections_.Add(capture_->AudioCaptured.connect(
      SC::SameThreadWithLifetimeCheck(captureConnections_, [this](const PCMAudioFormat& format) {
        // Stamped before the signal goes out, so the time is that of the buffer's arrival and not
        // of the listeners' finishing.
        lastAudio_ = TimeVal::Now();
        AudioCaptured(format);
      })));
  // Only configured here; the timer first runs once Start gets past the platform check.
  checkPoller_.Configure(runner, kCheckInterval, [this] { CheckCapture(); });
}

RtcAudioCaptureImpl::~RtcAudioCaptureImpl() {
  // The slots and the timer callback hold a bare this, so they are cut off before the capture and
  // the other members go.
  controlConnections_.DisconnectAll(false);
  captureConnections_.DisconnectAll(false);
  checkPoller_.Stop();
  capture_.reset();
}

void RtcAudioCaptureImpl::SetRingBuffer(std::shared_ptr<AudioRingBuffer> ring) {
  ring_ = ring;
  capture_->SetRingBuffer(std::move(ring));
}

void RtcAudioCaptureImpl::Start() {
  if (!mediaPlatform_->Present()) {
    if (mediaPlatform_->FirstMissingReport())
      logger_->Log(Logger::Error,
                   "Audio capture can not start because mfplat.dll is missing - install Windows "
                   "Media Feature pack to enable audio capture");
    return;
  }
  wanted_ = true;
  // Gives the new capture a full two seconds to deliver. With the old stamp, a restart after a
  // freeze would look frozen again at the next check.
  lastAudio_ = TimeVal::Now();
  capture_->Start();
  if (!checkPoller_.IsRunning()) checkPoller_.StartWithInitialDelay(kCheckInterval);
}

void RtcAudioCaptureImpl::Stop() {
  wanted_ = false;
  capture_->Stop();
  checkPoller_.Stop();
}

void RtcAudioCaptureImpl::CheckCapture() {
  if (!wanted_) return;
  if (capture_->IsCapturing()) {
    const uint64_t now = TimeVal::Now().TotalMicroseconds();
    const uint64_t last = lastAudio_.TotalMicroseconds();
    // A clock that stepped back counts as no silence; the unsigned subtraction would otherwise
    // wrap to a huge value and force a restart.
    const uint64_t elapsed = now > last ? now - last : 0;
    if (elapsed > kFreezeUs) {
      logger_->Log(Logger::Error, "Audio freeze detected. Restarting audio capture.");
      Stop();
      Start();
    }
    return;
  }
  // Wanted but not capturing means the start failed or the capture ended. With no list yet, or no
  // output in it, this waits for the next tick, giving at most one retry a second.
  const auto devices = poller_->Devices();
  if (!devices) return;
  if (std::any_of(devices->begin(), devices->end(),
                  [](const AudioDeviceInfo& d) { return d.outputChannels > 0; }))
    Start();
}

void RtcAudioCaptureImpl::SetControl(std::shared_ptr<RtcControl> control) {
  control_ = std::move(control);
  // Cuts the previous control's slots even when the new control is null, which is how a control is
  // detached.
  controlConnections_.DisconnectAll(false);
  if (!control_) return;
  controlConnections_.SetRunner(control_->GetRunner());
  // The first list of a burst is the one sent: lists at 0 and 10 ms produce one message, at 50 ms,
  // carrying the list from 0 ms.
  controlConnections_.Add(poller_->DevicesChanged.connect(SC::AsyncDebouncedWithLifetimeCheck(
      controlConnections_,
      [this](const std::vector<AudioDeviceInfo>& devices) { SendAudioDevices(devices); },
      kDeviceListDelay)));
  poller_->StartPoller();
  // A list the poller already holds is sent without the delay, which also fills offeredOutputs_
  // before the kept request is applied below.
  if (const auto devices = poller_->Devices()) SendAudioDevices(*devices);
  controlConnections_.Add(control_->OnSetAudioCaptureDevice.connect(SC::SameThreadWithLifetimeCheck(
      controlConnections_, [this](const rtcproto::SetAudioCaptureDevice& request) {
        ApplyAudioCaptureDevice(request);
      })));
  controlConnections_.Add(control_->OnControlStateApplied.connect(
      SC::SameThreadWithLifetimeCheck(controlConnections_, [this] {
        if (control_) ApplyAudioCaptureDevice(control_->GetKeptState().set_audio_capture_device());
      })));
  // Picks up a request that reached the control before this object was attached. If none was kept,
  // the message has no device id and is ignored.
  ApplyAudioCaptureDevice(control_->GetKeptState().set_audio_capture_device());
}

void RtcAudioCaptureImpl::SendAudioDevices(const std::vector<AudioDeviceInfo>& devices) {
  rtcproto::AudioCaptureServerMesg message;
  auto* changed = message.mutable_devices_changed();
  std::map<uint32_t, std::string> outputs;
  for (const AudioDeviceInfo& device : devices) {
    if (device.inputChannels == 0 && device.outputChannels == 0) continue;
    auto* info = changed->add_devices();
    info->set_device_id(fmt::format("{}", device.id));
    info->set_name(AudioDeviceDisplayName(device.name));
    info->set_channels(static_cast<int32_t>(std::max(device.inputChannels, device.outputChannels)));
    info->set_sample_rate(static_cast<int32_t>(
        device.currentSampleRate != 0 ? device.currentSampleRate : device.preferredSampleRate));
    info->set_is_default(device.isDefaultOutput);
    // Keeps the full name, not the trimmed one shown to the viewer, because RecheckChosenDevice
    // compares full names.
    if (device.outputChannels > 0) outputs.emplace(device.id, device.name);
  }
  SendToViewer(message);
  offeredOutputs_ = std::move(outputs);
  // Must follow the swap of offeredOutputs_, which it searches, and precede the restart, so that
  // the capture reopens with the corrected id.
  RecheckChosenDevice();
  if (wanted_) {
    capture_->Stop();
    capture_->Start();
  }
  if (heldRequest_) {
    const rtcproto::SetAudioCaptureDevice request = std::move(*heldRequest_);
    // A moved-from optional still holds a value, so without the reset the old request would be
    // applied again with the next list.
    heldRequest_.reset();
    ApplyAudioCaptureDevice(request);
  }
}

void RtcAudioCaptureImpl::SendAudioTrackSource(uint32_t deviceId) {
  rtcproto::AudioCaptureServerMesg message;
  auto* changed = message.mutable_track_source_changed();
  changed->set_stream_id(trackId_);
  changed->set_device_id(fmt::format("{}", deviceId));
  SendToViewer(message);
}

void RtcAudioCaptureImpl::SendToViewer(const rtcproto::AudioCaptureServerMesg& message) {
  if (!control_) return;
  rtcproto::ControlPeer peer;
  *peer.mutable_desktop_server()->mutable_audio_capture() = message;
  control_->SendPeerMessage(peer, true);
}

void RtcAudioCaptureImpl::ApplyAudioCaptureDevice(const rtcproto::SetAudioCaptureDevice& request) {
  if (!request.has_device_id()) return;
  if (!offeredOutputs_) {
    // A later request replaces the held one, so only the last is applied.
    heldRequest_ = request;
    return;
  }
  const uint32_t id = ParseDeviceId(request.device_id());
  const auto offered = offeredOutputs_->find(id);
  if (offered == offeredOutputs_->end()) {
    logger_->Log(Logger::Info, "Audio capture device not allowed: {}", request.device_id());
    return;
  }
  logger_->Log(Logger::Info, "Setting audio capture device to: {}", request.device_id());
  chosen_ = ChosenDevice{id, offered->second};
  // Set before the restart so that the new start uses it. Start also runs if audio was stopped, so
  // a valid pick begins capturing.
  capture_->SetDeviceID(id);
  Stop();
  Start();
}

void RtcAudioCaptureImpl::RecheckChosenDevice() {
  if (!chosen_) return;
  const auto kept = offeredOutputs_->find(chosen_->id);
  // Both must match: the same id with another name is a different device that moved into that
  // index.
  if (kept != offeredOutputs_->end() && kept->second == chosen_->name) return;
  // With "Headphones" picked at 1 and now listed at 2, the id becomes 2. If several outputs share
  // the name, the lowest id wins, as the map is ordered by id.
  for (const auto& [id, name] : *offeredOutputs_) {
    if (name != chosen_->name) continue;
    logger_->Log(Logger::Info, "Audio capture device {} is now {}", chosen_->id, id);
    chosen_->id = id;
    capture_->SetDeviceID(id);
    return;
  }
  logger_->Log(Logger::Info, "Audio capture device {} is gone, capturing the default output",
               chosen_->id);
  chosen_.reset();
  capture_->ClearDeviceID();
}

RtcAudioCapture::RtcAudioCapture(const LogComponentPtr& logger, ThreadRunner* runner,
                                 const std::string& a, bool b, const std::string& c,
                                 uint32_t maxChannels)
    : RtcAudioCapture(std::make_unique<RtcAudioCaptureImpl>(logger, runner, a, b, c, maxChannels)) {
}

RtcAudioCapture::RtcAudioCapture(std::unique_ptr<RtcAudioCaptureImpl> impl)
    : impl_(std::move(impl)) {
  connections_.Add(impl_->AudioCaptured.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const PCMAudioFormat& format) { AudioCaptured(format); })));
}

RtcAudioCapture::~RtcAudioCapture() {
  // The forwarding slot uses this object's own signal, so it is disconnected before the
  // implementation is destroyed.
  connections_.DisconnectAll(false);
  impl_.reset();
}

}  // namespace zarn
