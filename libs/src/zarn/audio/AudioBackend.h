#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

// The few calls the capture and the playback make into the system's audio library, so that
// neither depends on the library itself and tests can script the devices and the stream thread.
// One object stands for one library instance with at most one stream. Nothing here throws: the
// library's errors come back as codes, or through the error handler for errors on its threads.
struct AudioDeviceInfo {
  uint32_t id = 0;
  std::string name;
  uint32_t preferredSampleRate = 0;
  uint32_t currentSampleRate = 0;  // 0 where the library does not know it
  uint32_t inputChannels = 0;
  uint32_t outputChannels = 0;
  uint32_t duplexChannels = 0;
  bool isDefaultOutput = false;
  bool isDefaultInput = false;
  std::vector<uint32_t> sampleRates;  // the supported ones, in the library's order
  uint32_t nativeFormats = 0;         // AudioSampleFormat bits
  friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

struct AudioStreamParameters {
  uint32_t deviceId = 0;
  uint32_t channels = 0;
  uint32_t firstChannel = 0;
};

struct AudioStreamOptions {
  static constexpr uint32_t kScheduleRealtime = 8;
  uint32_t flags = 0;
  uint32_t numberOfBuffers = 0;
  std::string name;
  int32_t priority = 0;
};

// The library's sample formats; the system uses 16-bit signed integers, interleaved.
enum class AudioSampleFormat : uint32_t { Int16 = 0x2, Int32 = 0x8, Float32 = 0x10 };

// Called on the stream thread for every buffer: output and input interleaved samples (either
// null when the stream has no such direction), the frame count and the library's status (non-zero
// for an overflow or underflow). Returns 0 to go on, 1 to drain and stop, 2 to abort.
using AudioStreamCallback = int (*)(void* output, void* input, uint32_t frames, double streamTime,
                                    uint32_t status, void* user);
// The library's error reports (its error type and text), on whichever thread it reports them.
using AudioErrorHandler = std::function<void(int32_t type, const std::string& text)>;

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // Device ids, each the device's index in the library's list.
  virtual std::vector<uint32_t> DeviceIds() = 0;
  virtual std::optional<AudioDeviceInfo> GetDeviceInfo(uint32_t id) = 0;
  virtual uint32_t DefaultOutputDevice() = 0;
  virtual uint32_t DefaultInputDevice() = 0;

  // 0, or the library's error code. `bufferFrames` is the requested size in and the granted one
  // out. The error handler applies from now until the object is destroyed.
  virtual int32_t OpenStream(const AudioStreamParameters* output,
                             const AudioStreamParameters* input, AudioSampleFormat format,
                             uint32_t sampleRate, uint32_t* bufferFrames,
                             AudioStreamCallback callback, void* user,
                             const AudioStreamOptions& options, AudioErrorHandler onError) = 0;
  virtual int32_t StartStream() = 0;
  virtual int32_t StopStream() = 0;
  virtual bool IsStreamRunning() = 0;
  // Also done by the destructor.
  virtual void CloseStream() = 0;
};

using AudioBackendFactory = std::function<std::unique_ptr<AudioBackend>()>;

// The system's audio library (RtAudio, loaded at first use). Never null: where the library cannot
// be loaded, the object lists no devices and fails every open.
std::unique_ptr<AudioBackend> CreateRtAudioBackend();

}  // namespace zarn
