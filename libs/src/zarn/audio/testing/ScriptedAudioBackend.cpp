/*
 * Simulates an audio library whose devices and errors a test scripts and whose stream callbacks
 * the test drives. Factory() makes backends that each share a Stream record with the system's
 * list, so a record can be inspected after its backend is gone. OpenStream stores the callback and
 * StartStream marks the stream running; Deliver, DeliverSamples and Pull return -1 before that.
 * The mutex guards the records and the device list, and it is released before onCall, a stream
 * callback or an error handler runs.
 */
#include "zarn/audio/testing/ScriptedAudioBackend.h"

#include <cstring>
#include <thread>

namespace zarn::test {

class ScriptedAudioSystem::Backend : public AudioBackend {
 public:
  Backend(std::shared_ptr<ScriptedAudioSystem> system, std::shared_ptr<Stream> stream)
      : system_(std::move(system)), stream_(std::move(stream)) {}
  // The record is marked rather than removed, so the instance indexes a test holds keep their
  // meaning.
  ~Backend() override {
    std::lock_guard lock(system_->mutex_);
    stream_->running = false;
    stream_->destroyed = true;
  }

  std::vector<uint32_t> DeviceIds() override {
    Call();
    std::lock_guard lock(system_->mutex_);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < system_->devices_.size(); ++i) ids.push_back(i);
    return ids;
  }
  std::optional<AudioDeviceInfo> GetDeviceInfo(uint32_t id) override {
    Call();
    std::lock_guard lock(system_->mutex_);
    if (id >= system_->devices_.size()) return std::nullopt;
    return system_->devices_[id];
  }
  uint32_t DefaultOutputDevice() override {
    Call();
    return system_->defaultOutput;
  }
  uint32_t DefaultInputDevice() override {
    Call();
    return system_->defaultInput;
  }
  int32_t OpenStream(const AudioStreamParameters* output, const AudioStreamParameters* input,
                     AudioSampleFormat format, uint32_t sampleRate, uint32_t* bufferFrames,
                     AudioStreamCallback callback, void* user, const AudioStreamOptions& options,
                     AudioErrorHandler onError) override {
    Call();
    std::lock_guard lock(system_->mutex_);
    Stream& s = *stream_;
    // The request is recorded before the scripted error is returned, so a test can inspect a
    // failed open as well. The callback and `opened` are set only on success.
    if (output) s.output = *output;
    if (input) s.input = *input;
    s.format = format;
    s.sampleRate = sampleRate;
    s.requestedFrames = *bufferFrames;
    s.options = options;
    s.onError = std::move(onError);
    if (system_->openError) return system_->openError;
    // With 480 frames requested and grantFrames at 512, the record holds 480 and 512, and the
    // caller reads 512 back through the pointer.
    if (system_->grantFrames) *bufferFrames = system_->grantFrames;
    s.grantedFrames = *bufferFrames;
    s.callback = callback;
    s.user = user;
    s.opened = true;
    return 0;
  }
  int32_t StartStream() override {
    Call();
    std::lock_guard lock(system_->mutex_);
    if (system_->startError) return system_->startError;
    // A start without a successful open also returns 0 but leaves the stream not running.
    stream_->running = stream_->opened;
    return 0;
  }
  int32_t StopStream() override {
    Call();
    std::lock_guard lock(system_->mutex_);
    stream_->running = false;
    return 0;
  }
  bool IsStreamRunning() override {
    Call();
    std::lock_guard lock(system_->mutex_);
    return stream_->running;
  }
  void CloseStream() override {
    Call();
    std::lock_guard lock(system_->mutex_);
    stream_->running = false;
    stream_->opened = false;
  }

 private:
  // Callers run this before they lock the mutex, which is not recursive, so the hook may itself
  // use the system's locking methods.
  void Call() {
    if (system_->onCall) system_->onCall();
  }

  std::shared_ptr<ScriptedAudioSystem> system_;
  std::shared_ptr<Stream> stream_;
};

void ScriptedAudioSystem::SetDevices(std::vector<AudioDeviceInfo> devices) {
  for (uint32_t i = 0; i < devices.size(); ++i) devices[i].id = i;
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

AudioBackendFactory ScriptedAudioSystem::Factory() {
  // Capturing a shared pointer keeps the system alive as long as the factory exists. The system
  // must already be owned by a shared_ptr for shared_from_this to work.
  return [self = shared_from_this()]() -> std::unique_ptr<AudioBackend> {
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(self->mutex_);
    self->streams_.push_back(stream);
    return std::make_unique<Backend>(self, stream);
  };
}

size_t ScriptedAudioSystem::InstanceCount() {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

ScriptedAudioSystem::Stream ScriptedAudioSystem::StreamOf(size_t i) {
  std::lock_guard lock(mutex_);
  // An index past the last instance throws std::out_of_range.
  return *streams_.at(i);
}

int ScriptedAudioSystem::Deliver(size_t i, uint32_t frames, uint32_t status, uint8_t fill) {
  const Stream s = StreamOf(i);
  const uint32_t channels = s.input ? s.input->channels : 0;
  std::vector<int16_t> samples(size_t{frames} * channels);
  // The fill works on bytes, not samples: a fill of 1 makes each 16-bit sample 0x0101, or 257.
  std::fill(reinterpret_cast<uint8_t*>(samples.data()),
            reinterpret_cast<uint8_t*>(samples.data() + samples.size()), fill);
  return DeliverSamples(i, samples, status);
}

int ScriptedAudioSystem::DeliverSamples(size_t i, const std::vector<int16_t>& samples,
                                        uint32_t status) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    stream = streams_.at(i);
    if (!stream->running || !stream->callback) return -1;
  }
  const uint32_t channels = stream->input ? stream->input->channels : 1;
  // Samples are interleaved, so 960 values on 2 channels make 480 frames. The lower bound of 1
  // avoids dividing by zero channels.
  const auto frames = static_cast<uint32_t>(samples.size() / std::max<uint32_t>(channels, 1));
  int result = 0;
  // The lock is not held here, because the callback may call back into its backend, whose methods
  // take it. The join makes `result` readable afterwards.
  std::thread([&] {
    result = stream->callback(nullptr, const_cast<int16_t*>(samples.data()), frames, 0, status,
                              stream->user);
  }).join();
  std::lock_guard lock(mutex_);
  stream->lastResult = result;
  // The library stops a stream whose callback asks it to.
  if (result != 0) stream->running = false;
  return result;
}

int ScriptedAudioSystem::Pull(size_t i, uint32_t frames, std::vector<int16_t>* samples,
                              uint8_t stale) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mutex_);
    stream = streams_.at(i);
    if (!stream->running || !stream->callback) return -1;
  }
  const uint32_t channels = stream->output ? stream->output->channels : 1;
  std::vector<int16_t> buffer(size_t{frames} * channels);
  // The known pattern exposes samples the callback left unwritten: with the default byte they read
  // 0x5A5A, or 23130.
  std::memset(buffer.data(), stale, buffer.size() * sizeof(int16_t));
  int result = 0;
  std::thread([&] {
    result = stream->callback(buffer.data(), nullptr, frames, 0, 0, stream->user);
  }).join();
  if (samples) *samples = std::move(buffer);
  std::lock_guard lock(mutex_);
  stream->lastResult = result;
  if (result != 0) stream->running = false;
  return result;
}

void ScriptedAudioSystem::ReportError(size_t i, int32_t type, const std::string& text) {
  // The handler is a copy taken under the lock, so it can run unlocked and even close its own
  // stream.
  AudioErrorHandler handler = StreamOf(i).onError;
  if (!handler) return;
  std::thread([&] { handler(type, text); }).join();
}

}  // namespace zarn::test
