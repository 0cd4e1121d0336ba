#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zarn/audio/AudioBackend.h"

namespace zarn::test {

// A device record for scripted lists (its id is set by the list).
inline AudioDeviceInfo AudioDevice(std::string name, uint32_t in, uint32_t out, uint32_t preferred,
                                   uint32_t current = 0, bool defaultOutput = false) {
  AudioDeviceInfo info;
  info.name = std::move(name);
  info.inputChannels = in;
  info.outputChannels = out;
  info.preferredSampleRate = preferred;
  info.currentSampleRate = current;
  info.isDefaultOutput = defaultOutput;
  return info;
}

// A scripted audio library for tests: the devices it lists, the errors its calls return, and a
// record of every instance made and the stream it opened. Buffers and error reports are delivered
// on threads of the test's own, as the library does on its stream thread.
class ScriptedAudioSystem : public std::enable_shared_from_this<ScriptedAudioSystem> {
 public:
  struct Stream {
    bool opened = false;
    bool running = false;
    bool destroyed = false;
    std::optional<AudioStreamParameters> output;
    std::optional<AudioStreamParameters> input;
    AudioSampleFormat format{};
    uint32_t sampleRate = 0;
    uint32_t requestedFrames = 0;
    uint32_t grantedFrames = 0;
    AudioStreamOptions options;
    AudioStreamCallback callback = nullptr;
    void* user = nullptr;
    AudioErrorHandler onError;
    int lastResult = 0;  // what the last delivered callback returned
  };

  // Device ids are the indexes of this list; each device's id field is set to its index.
  void SetDevices(std::vector<AudioDeviceInfo> devices);
  uint32_t defaultOutput = 0;
  uint32_t defaultInput = 0;
  int32_t openError = 0;
  int32_t startError = 0;
  uint32_t grantFrames = 0;  // when not 0, the buffer size the library grants instead
  // Runs at the start of every call into an instance, on the caller's thread (a stall, a check).
  std::function<void()> onCall;

  AudioBackendFactory Factory();
  size_t InstanceCount();
  // A copy of the record of instance `i`.
  Stream StreamOf(size_t i);

  // Delivers one input buffer of `frames` frames to instance `i`'s callback on a new thread and
  // waits for it; returns the callback's result. The samples are `fill` repeated.
  int Deliver(size_t i, uint32_t frames, uint32_t status = 0, uint8_t fill = 0);
  // Delivers the given samples (interleaved 16-bit) the same way.
  int DeliverSamples(size_t i, const std::vector<int16_t>& samples, uint32_t status = 0);
  // Asks instance `i`'s output callback for `frames` frames on a new thread, as the library's
  // stream thread does, and waits; the buffer starts out filled with `stale` bytes. Returns the
  // callback's result (-1 when the stream is not running) and the samples in `samples`.
  int Pull(size_t i, uint32_t frames, std::vector<int16_t>* samples = nullptr,
           uint8_t stale = 0x5A);
  // Reports an error to instance `i`'s handler from a new thread, and waits.
  void ReportError(size_t i, int32_t type, const std::string& text);

 private:
  class Backend;
  friend class Backend;
  std::mutex mutex_;
  std::vector<AudioDeviceInfo> devices_;          // guarded by mutex_
  std::vector<std::shared_ptr<Stream>> streams_;  // guarded by mutex_
};

}  // namespace zarn::test
