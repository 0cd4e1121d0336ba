/*
 * Presents captured desktop audio as a WebRTC track. DeliverCapturedAudio works out the size of a
 * 10 ms chunk from the given format, reads whole chunks from the ring into one reused buffer and
 * calls each registered sink under the sink mutex. The source and most of the track's other
 * methods are fixed answers that log a trace line, there to satisfy the interfaces.
 */
#include "zarn/protocol/rtc/proxy/desktop/server/RtcAudioTrack.h"

#include <algorithm>

#include "rtc/RefCountedObject.h"
#include "zarn/base/TimeVal.h"

namespace zarn {

namespace {

std::string FormatText(const PCMAudioFormat& format) {
  return fmt::format("Format: ch:{},hz:{},bps:{}", format.channels, format.sampleRate,
                     format.bitsPerSample);
}

}  // namespace

// ---- RtcAudioSource ----

RtcAudioSource::RtcAudioSource(const LogComponentPtr& logger)
    : logger_(logger->CreateChild("audio_cw")) {}

RtcAudioSource::~RtcAudioSource() {
  logger_->Log(Logger::Trace, "zarn::RtcAudioSource::~RtcAudioSource");
}

webrtc::MediaSourceInterface::SourceState RtcAudioSource::state() const {
  logger_->Log(Logger::Trace, "zarn::RtcAudioSource::state");
  return kEnded;
}

void RtcAudioSource::SetVolume(double) {
  logger_->Log(Logger::Trace, "zarn::RtcAudioSource::SetVolume");
}

void RtcAudioSource::RegisterAudioObserver(AudioObserver*) {
  logger_->Log(Logger::Trace, "zarn::RtcAudioSource::RegisterAudioObserver");
}

void RtcAudioSource::UnregisterAudioObserver(AudioObserver*) {
  logger_->Log(Logger::Trace, "zarn::RtcAudioSource::UnregisterAudioObserver");
}

void RtcAudioSource::RegisterObserver(webrtc::ObserverInterface*) {
  logger_->Log(Logger::Trace, "zarn::RtcAudioSource::RegisterObserver");
}

void RtcAudioSource::UnregisterObserver(webrtc::ObserverInterface*) {
  logger_->Log(Logger::Trace, "zarn::RtcAudioSource::UnregisterObserver");
}

// ---- RtcAudioTrack ----

rtc::scoped_refptr<RtcAudioTrack> RtcAudioTrack::Create(const LogComponentPtr& logger,
                                                        const std::string& id) {
  // RefCountedObject supplies the reference counting that the interface leaves abstract; the
  // protected constructor keeps callers on this path.
  return new rtc::RefCountedObject<RtcAudioTrack>(logger, id);
}

// The source's logger is made from logger_, which works because logger_ is declared, and so
// initialized, before source_.
RtcAudioTrack::RtcAudioTrack(const LogComponentPtr& logger, std::string id)
    : logger_(logger->CreateChild("audio_ctw")),
      id_(std::move(id)),
      source_(new rtc::RefCountedObject<RtcAudioSource>(logger_)) {}

RtcAudioTrack::~RtcAudioTrack() { Trace("zarn::RtcAudioTrack::~RtcAudioTrack"); }

void RtcAudioTrack::Trace(const char* text) const { logger_->Log(Logger::Trace, text); }

void RtcAudioTrack::DeliverCapturedAudio(const PCMAudioFormat& format, AudioRingBuffer& ring) {
  const TimeVal chunkDuration(0, 10000);
  const uint64_t ms = chunkDuration.ToMilliseconds();
  // At 48000 Hz this is 10 * 48000 / 1000 = 480 frames, or 1920 bytes with 16 bits and 2 channels.
  // A rate that does not divide evenly is rounded down: 11025 Hz gives 110 frames.
  const uint64_t frames = ms * format.sampleRate / 1000;
  const uint64_t chunkBytes = frames * (format.bitsPerSample / 8) * format.channels;
  // The level is tested first so that the format text is not built for each delivery when tracing
  // is off.
  if (logger_->IsEnabled(Logger::Trace))
    logger_->Log(Logger::Trace, "Delivering audio samples of size: {},{}", ring.Available(),
                 FormatText(format));
  // The format is the other process's word: an empty chunk would never advance the ring and a
  // large one would not fit the delivery buffer.
  if (chunkBytes == 0 || chunkBytes > kDeliveryBufferSize) {
    // A repeat of the format refused last stays silent; a different bad format is logged again.
    if (refusedFormat_ != format) {
      refusedFormat_ = format;
      logger_->Log(Logger::Error, "Refusing audio in a format with {} bytes per chunk: {}",
                   chunkBytes, FormatText(format));
    }
    return;
  }
  // An accepted format clears the memory, so a bad one that returns later is reported anew.
  refusedFormat_.reset();
  // The check above bounds the chunk at 32768 bytes, so the narrowing loses nothing.
  const auto bytes = static_cast<uint32_t>(chunkBytes);
  const int bits = static_cast<int>(format.bitsPerSample);
  const int rate = static_cast<int>(format.sampleRate);
  const int channels = static_cast<int>(format.channels);
  // Only the chunks present when the call began: a writer that keeps ahead would otherwise hold
  // this thread, which also carries the video frames, for as long as it writes.
  for (uint32_t chunks = ring.Available() / bytes; chunks > 0; --chunks) {
    // The count was taken before the loop and the ring is shared with its writer, so each chunk is
    // checked again before it is read.
    if (bytes > ring.Available()) return;
    // Read copies from the read position and consumes by the ring's rule, which keeps the
    // newest ring-full when the writer has lapped us.
    ring.Read(delivery_.data(), bytes);
    // Taken per chunk, so sinks can be added or removed between chunks. A sink must not call
    // AddSink or RemoveSink from OnData, as the mutex is not recursive, and must copy any samples
    // it wants to keep, as the next chunk overwrites the buffer.
    std::lock_guard lock(sinkMutex_);
    for (auto* sink : sinks_)
      sink->OnData(delivery_.data(), bits, rate, channels, static_cast<int>(frames));
  }
}

std::string RtcAudioTrack::kind() const {
  Trace("zarn::RtcAudioTrack::kind");
  return "audio";
}

std::string RtcAudioTrack::id() const {
  Trace("zarn::RtcAudioTrack::id");
  return id_;
}

bool RtcAudioTrack::enabled() const {
  Trace("zarn::RtcAudioTrack::enabled");
  return true;
}

webrtc::MediaStreamTrackInterface::TrackState RtcAudioTrack::state() const {
  Trace("zarn::RtcAudioTrack::state");
  return kLive;
}

// The request is not stored: enabled() stays true, and the result merely echoes the argument.
bool RtcAudioTrack::set_enabled(bool enable) {
  Trace("zarn::RtcAudioTrack::set_enabled");
  return enable;
}

// Accepted but ignored; state() goes on answering kLive.
bool RtcAudioTrack::set_state(TrackState) {
  Trace("zarn::RtcAudioTrack::set_state");
  return true;
}

// The pointer is borrowed: the track holds the reference, so a caller that needs the source for
// longer must take its own.
webrtc::AudioSourceInterface* RtcAudioTrack::GetSource() const { return source_.get(); }

void RtcAudioTrack::AddSink(webrtc::AudioTrackSinkInterface* sink) {
  Trace("zarn::RtcAudioTrack::AddSink");
  std::lock_guard lock(sinkMutex_);
  // Duplicates are not filtered, so a sink added twice gets each chunk twice. The list does not
  // own its sinks; each must be removed before it is destroyed.
  sinks_.push_back(sink);
}

void RtcAudioTrack::RemoveSink(webrtc::AudioTrackSinkInterface* sink) {
  Trace("zarn::RtcAudioTrack::RemoveSink");
  std::lock_guard lock(sinkMutex_);
  // Removes every entry equal to the sink, and does nothing for an unknown one. Since delivery
  // holds the same mutex, the sink is not being called once this returns.
  sinks_.remove(sink);
}

// False tells the caller that there is no level; the output argument is left unwritten.
bool RtcAudioTrack::GetSignalLevel(int*) {
  Trace("zarn::RtcAudioTrack::GetSignalLevel");
  return false;
}

rtc::scoped_refptr<webrtc::AudioProcessorInterface> RtcAudioTrack::GetAudioProcessor() {
  return nullptr;
}

// There is no renderer to offer, as the audio leaves through the sinks alone.
webrtc::AudioRendererInterface* RtcAudioTrack::GetRenderer() {
  Trace("zarn::RtcAudioTrack::GetRenderer");
  return nullptr;
}

void RtcAudioTrack::RegisterObserver(webrtc::ObserverInterface*) {
  Trace("zarn::RtcAudioTrack::RegisterObserver");
}

void RtcAudioTrack::UnregisterObserver(webrtc::ObserverInterface*) {
  Trace("zarn::RtcAudioTrack::UnregisterObserver");
}

}  // namespace zarn
