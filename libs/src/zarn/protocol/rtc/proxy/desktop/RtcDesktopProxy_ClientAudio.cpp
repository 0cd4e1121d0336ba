// The audio side of the desktop proxy client: the capture ring and its capture, the input ring
// with its puller, consumer and playback, and the messages that announce them.

#include "zarn/protocol/messages/DesktopProxyChannel.h"
#include "zarn/protocol/rtc/proxy/desktop/RtcDesktopProxy_Client.h"

namespace zarn {

namespace {

using SC = SignalConnections;

rtcproto::AudioFormat ToWire(uint32_t rate, uint32_t bits, uint32_t channels) {
  rtcproto::AudioFormat format;
  format.set_sample_rate(rate);
  format.set_bits_per_sample(bits);
  format.set_channels(channels);
  return format;
}

}  // namespace

// The first start builds the shared block, the ring and the capture; a stop only pauses the
// capture, so the next start reuses the same block and path.
void RtcDesktopProxy_Client::OnAudioCaptureStartStop(bool start) {
  if (!start) {
    if (audioCapture_) audioCapture_->Stop();
    return;
  }
  if (!audioCapture_) {
    if (!audioCaptureBlock_.CreateSealed(kAudioRingBlockSize)) {
      log_->Log(Logger::Error, "Could not alloc audio shm");
      return;
    }
    // A block too small for the ring is closed again, so it does not stay allocated with no
    // capture using it.
    if (!AudioRingBlockUsable(audioCaptureBlock_.Size())) {
      log_->Log(Logger::Error, "Could not attach audio shm");
      audioCaptureBlock_.Close();
      return;
    }
    // The ring lies in the block, which stays with the client: the handle owns nothing.
    auto ring = std::make_shared<AudioRingBuffer>(audioCaptureBlock_.Data());
    desktopproxy::AudioCaptureOptions options;
    // A start may be handled before any init message. The device options then keep their defaults
    // and the channel limit is the initial 8.
    if (config_) {
      options.preferredDevice = config_->GetRtcPreferredAudioCaptureDeviceName();
      options.changeSystemOutputDevice = config_->GetRtcChangeSystemOutputDevice();
    }
    options.maxChannels = maxAudioChannels_;
    audioCapture_ = parts_->CreateAudioCapture(log_, runner_, options);
    if (!audioCapture_) return;
    audioCapture_->SetControl(control_);
    audioCapture_->SetRingBuffer(std::move(ring));
    // Runs on the thread that emits the signal. The captured samples travel in the ring; the
    // report carries only their format and the block's path.
    connections_.Add(audioCapture_->AudioCaptured.connect(SC::SameThreadWithLifetimeCheck(
        connections_, [this](const PCMAudioFormat& format) { SendAudioCaptureReport(format); })));
  }
  audioCapture_->Start();
}

void RtcDesktopProxy_Client::SendAudioCaptureReport(const PCMAudioFormat& format) {
  if (!output_.load()) return;
  log_->Log(Logger::Trace, "Captured system audio");
  rtcproto::DesktopProxyClientMesg message;
  auto* capture = message.mutable_audio_capture();
  *capture->mutable_format() = ToWire(format.sampleRate, format.bitsPerSample, format.channels);
  capture->set_shm_path(audioCaptureBlock_.Path());
  Send(message);
}

void RtcDesktopProxy_Client::SendAudioInputInitMesg() {
  if (puller_) return;  // one input ring per client
  if (!audioInputBlock_.CreateSealed(kAudioRingBlockSize)) {
    log_->Log(Logger::Error, "Could not alloc audio input shm");
    return;
  }
  if (!AudioRingBlockUsable(audioInputBlock_.Size())) {
    log_->Log(Logger::Error, "Could not attach input ring buffer");
    audioInputBlock_.Close();
    return;
  }
  // The ring, the puller and the consumer are in place before the path is sent. puller_ is set
  // only once the block is usable, so after a failure it stays null and a later call can try
  // again.
  audioInputRing_ = AudioRingBuffer::OnBlock(audioInputBlock_);
  puller_ = std::make_shared<RDClientAudioStreamPuller>();
  ringConsumer_ = parts_->CreateAudioRingConsumer(log_);
  connections_.Add(puller_->pull.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const RDClientAudioStreamDescription& description, unsigned frames,
                           void* data) { OnAudioInputPulled(description, frames, data); })));
  rtcproto::DesktopProxyClientMesg message;
  message.mutable_audio_input()->set_shm_path(audioInputBlock_.Path());
  Send(message);
}

void RtcDesktopProxy_Client::OnAudioInputPulled(const RDClientAudioStreamDescription& description,
                                                unsigned frames, void* data) {
  // lastAudioInput_ starts empty and so differs from the first description, which is always
  // announced. If playback then keeps pulling 48000 Hz stereo, nothing more is sent until a value
  // changes. Testing output_ here too keeps a description from being recorded as announced when
  // there is no pipe.
  if (description != lastAudioInput_ && output_.load()) {
    lastAudioInput_ = description;
    log_->Log(Logger::Debug, "Audio input desc changed!");
    rtcproto::DesktopProxyClientMesg message;
    *message.mutable_audio_input()->mutable_format() =
        ToWire(description.sampleRate, description.bitsPerSample, description.channels);
    Send(message);
  }
  // Without a consumer or a ring, `data` is left as the caller passed it.
  if (ringConsumer_ && audioInputRing_)
    ringConsumer_->Read(description, static_cast<int32_t>(frames), data, audioInputRing_);
}

void RtcDesktopProxy_Client::OnServerAudioInput(const rtcproto::ServerAudioInputMesg& message) {
  // No puller means no input ring was set up, so there is nothing to play.
  if (!puller_) return;
  if (message.has_started()) {
    // Playback is created on the first start and kept. Later starts and stops only switch the
    // puller's active flag.
    if (!playback_) {
      const std::string device =
          config_ ? config_->GetRtcAudioInputDeviceName() : std::string("Zarn Desktop Microphone");
      playback_ = parts_->CreateAudioPlayback(log_, runner_, device);
      if (playback_) {
        playback_->SetAudioStreamPuller(puller_);
        playback_->SetChannelLimit(maxAudioChannels_);
      }
    }
    puller_->active.Set(true);
  }
  // Tested after the start, so a message carrying both leaves the puller inactive.
  if (message.has_stopped()) puller_->active.Set(false);
}

// The capture is destroyed here, while playback is only stopped; the destructor releases it once
// the slots are disconnected.
void RtcDesktopProxy_Client::StopAudio() {
  if (playback_) playback_->StopPlayback();
  if (audioCapture_) {
    audioCapture_->Stop();
    audioCapture_.reset();
  }
}

}  // namespace zarn
