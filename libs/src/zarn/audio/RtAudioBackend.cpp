#include <rtaudio/rtaudio_c.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "win32/Loader.h"
#include "zarn/audio/AudioBackend.h"

namespace zarn {
namespace {

// The library keeps PulseAudio's device list in state of its own shared by every instance in the
// process (the list and the main loop it runs to fill it). Two calls at once, as the capture, the
// playback and the devices poller make on threads of their own, corrupt that list or leave one
// caller waiting forever in the main loop. Every call into the library from our threads takes
// its turn; the stream threads' callbacks never call in, so a stop or close that waits for them
// cannot deadlock. Recursive, for an error report that comes back here on the same thread.
std::recursive_timed_mutex gLibraryMutex;

// RtAudio's C functions, taken from the system directory by the first user and kept for the
// process: the library brings the sound servers' client libraries, which only a process that
// plays or captures audio needs. The C functions catch the library's exceptions themselves, so
// none crosses into our code or out of a thread.
struct RtAudioLibrary {
  decltype(&::rtaudio_create) create = nullptr;
  decltype(&::rtaudio_destroy) destroy = nullptr;
  decltype(&::rtaudio_error_type) errorType = nullptr;
  decltype(&::rtaudio_device_count) deviceCount = nullptr;
  decltype(&::rtaudio_get_device_info) deviceInfo = nullptr;
  decltype(&::rtaudio_get_default_output_device) defaultOutput = nullptr;
  decltype(&::rtaudio_get_default_input_device) defaultInput = nullptr;
  decltype(&::rtaudio_open_stream) openStream = nullptr;
  decltype(&::rtaudio_close_stream) closeStream = nullptr;
  decltype(&::rtaudio_start_stream) startStream = nullptr;
  decltype(&::rtaudio_stop_stream) stopStream = nullptr;
  decltype(&::rtaudio_is_stream_open) isStreamOpen = nullptr;
  decltype(&::rtaudio_is_stream_running) isStreamRunning = nullptr;
  decltype(&::rtaudio_show_warnings) showWarnings = nullptr;

  static const RtAudioLibrary* Get() {
    static const RtAudioLibrary* const library = Load();
    return library;
  }

 private:
  template <class F>
  static bool Take(F& function, win32::HMODULE module, const char* name) {
    function = reinterpret_cast<F>(win32::GetProcAddress(module, name));
    return function != nullptr;
  }

  static const RtAudioLibrary* Load() {
    const win32::HMODULE module =
        win32::LoadLibraryExW(u"rtaudio.dll", nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return nullptr;
    // The library's device list is a static of its own, destroyed as the process exits while
    // threads of ours (the devices poller's, never stopped) may still be listing. Registered after
    // the library was loaded, this runs before that destructor and keeps every later call out.
    // A call can be stuck in the sound server's client library for good (a stream closed while
    // its server went away): the exit then waits 2 s at most and goes on without the turn.
    std::atexit([] { (void)gLibraryMutex.try_lock_for(std::chrono::seconds(2)); });
    static RtAudioLibrary l;
    const bool complete = Take(l.create, module, "rtaudio_create") &&
                          Take(l.destroy, module, "rtaudio_destroy") &&
                          Take(l.errorType, module, "rtaudio_error_type") &&
                          Take(l.deviceCount, module, "rtaudio_device_count") &&
                          Take(l.deviceInfo, module, "rtaudio_get_device_info") &&
                          Take(l.defaultOutput, module, "rtaudio_get_default_output_device") &&
                          Take(l.defaultInput, module, "rtaudio_get_default_input_device") &&
                          Take(l.openStream, module, "rtaudio_open_stream") &&
                          Take(l.closeStream, module, "rtaudio_close_stream") &&
                          Take(l.startStream, module, "rtaudio_start_stream") &&
                          Take(l.stopStream, module, "rtaudio_stop_stream") &&
                          Take(l.isStreamOpen, module, "rtaudio_is_stream_open") &&
                          Take(l.isStreamRunning, module, "rtaudio_is_stream_running") &&
                          Take(l.showWarnings, module, "rtaudio_show_warnings");
    return complete ? &l : nullptr;
  }
};

class RtAudioBackend;

// The library's error callback carries no user data, so a report goes to the instance that last
// called into the library or ran a stream callback on the reporting thread; a report from a
// thread that never did goes to the instance whose stream opened last.
thread_local RtAudioBackend* tCurrent = nullptr;
std::mutex gLastOpenedMutex;
RtAudioBackend* gLastOpened = nullptr;  // guarded by gLastOpenedMutex

class RtAudioBackend : public AudioBackend {
 public:
  RtAudioBackend() : library_(RtAudioLibrary::Get()) {
    if (!library_) return;
    std::lock_guard turn(gLibraryMutex);
    audio_ = library_->create(RTAUDIO_API_UNSPECIFIED);
    // Warnings come through the error callback once a stream is open; before that the library
    // would print them.
    if (audio_) library_->showWarnings(audio_, 0);
  }

  ~RtAudioBackend() override {
    if (!audio_) return;
    Enter enter(this);
    std::unique_lock turn(gLibraryMutex);
    library_->destroy(audio_);  // closes the stream and joins its thread
    // The 5.x C layer (this soname) deletes the library object but not the handle it made with
    // plain new around it; without this every instance, one per device poll, would be lost.
    ::operator delete(static_cast<void*>(audio_));
    turn.unlock();
    std::lock_guard lock(gLastOpenedMutex);
    if (gLastOpened == this) gLastOpened = nullptr;
  }

  std::vector<uint32_t> DeviceIds() override {
    std::vector<uint32_t> ids;
    if (!audio_) return ids;
    Enter enter(this);
    std::lock_guard turn(gLibraryMutex);
    const int count = library_->deviceCount(audio_);
    for (int i = 0; i < count; ++i) ids.push_back(static_cast<uint32_t>(i));
    return ids;
  }

  std::optional<AudioDeviceInfo> GetDeviceInfo(uint32_t id) override {
    if (!audio_) return std::nullopt;
    Enter enter(this);
    std::unique_lock turn(gLibraryMutex);
    const rtaudio_device_info_t raw = library_->deviceInfo(audio_, static_cast<int>(id));
    if (library_->errorType(audio_) != RTAUDIO_NO_ERROR) return std::nullopt;
    turn.unlock();
    AudioDeviceInfo info;
    info.id = id;
    info.name.assign(raw.name, strnlen(raw.name, sizeof(raw.name)));
    info.preferredSampleRate = raw.preferred_sample_rate;
    info.inputChannels = raw.input_channels;
    info.outputChannels = raw.output_channels;
    info.duplexChannels = raw.duplex_channels;
    info.isDefaultOutput = raw.is_default_output != 0;
    info.isDefaultInput = raw.is_default_input != 0;
    info.nativeFormats = static_cast<uint32_t>(raw.native_formats);
    for (const int rate : raw.sample_rates)
      if (rate > 0) info.sampleRates.push_back(static_cast<uint32_t>(rate));
    return info;
  }

  uint32_t DefaultOutputDevice() override {
    if (!audio_) return 0;
    Enter enter(this);
    std::lock_guard turn(gLibraryMutex);
    return library_->defaultOutput(audio_);
  }

  uint32_t DefaultInputDevice() override {
    if (!audio_) return 0;
    Enter enter(this);
    std::lock_guard turn(gLibraryMutex);
    return library_->defaultInput(audio_);
  }

  int32_t OpenStream(const AudioStreamParameters* output, const AudioStreamParameters* input,
                     AudioSampleFormat format, uint32_t sampleRate, uint32_t* bufferFrames,
                     AudioStreamCallback callback, void* user, const AudioStreamOptions& options,
                     AudioErrorHandler onError) override {
    if (!audio_) return RTAUDIO_ERROR_NO_DEVICES_FOUND;
    Enter enter(this);
    {
      std::lock_guard lock(handlerMutex_);
      onError_ = std::move(onError);
    }
    callback_ = callback;
    user_ = user;
    rtaudio_stream_parameters_t out{}, in{};
    if (output) out = {output->deviceId, output->channels, output->firstChannel};
    if (input) in = {input->deviceId, input->channels, input->firstChannel};
    rtaudio_stream_options_t opts{};
    opts.flags = options.flags;
    opts.num_buffers = options.numberOfBuffers;
    opts.priority = options.priority;
    const size_t nameLength = std::min(options.name.size(), sizeof(opts.name) - 1);
    std::memcpy(opts.name, options.name.data(), nameLength);
    {
      std::lock_guard lock(gLastOpenedMutex);
      gLastOpened = this;
    }
    std::lock_guard turn(gLibraryMutex);
    if (library_->openStream(audio_, output ? &out : nullptr, input ? &in : nullptr,
                             static_cast<rtaudio_format_t>(format), sampleRate, bufferFrames,
                             &OnBuffer, this, &opts, &OnLibraryError) != 0)
      return ErrorCode();
    return 0;
  }

  int32_t StartStream() override {
    if (!audio_) return RTAUDIO_ERROR_INVALID_USE;
    Enter enter(this);
    std::lock_guard turn(gLibraryMutex);
    return library_->startStream(audio_) == 0 ? 0 : ErrorCode();
  }

  int32_t StopStream() override {
    if (!audio_) return RTAUDIO_ERROR_INVALID_USE;
    Enter enter(this);
    std::lock_guard turn(gLibraryMutex);
    return library_->stopStream(audio_) == 0 ? 0 : ErrorCode();
  }

  bool IsStreamRunning() override {
    if (!audio_) return false;
    Enter enter(this);
    std::lock_guard turn(gLibraryMutex);
    return library_->isStreamRunning(audio_) != 0;
  }

  void CloseStream() override {
    if (!audio_) return;
    Enter enter(this);
    std::lock_guard turn(gLibraryMutex);
    if (library_->isStreamOpen(audio_)) library_->closeStream(audio_);
  }

 private:
  // Marks the calling thread as this instance's while it is in the library.
  struct Enter {
    explicit Enter(RtAudioBackend* backend) : previous(tCurrent) { tCurrent = backend; }
    ~Enter() { tCurrent = previous; }
    RtAudioBackend* previous;
  };

  int32_t ErrorCode() const {
    const rtaudio_error_t type = library_->errorType(audio_);
    return type == RTAUDIO_NO_ERROR ? RTAUDIO_ERROR_UNSPECIFIED : type;
  }

  static int OnBuffer(void* output, void* input, unsigned int frames, double time,
                      rtaudio_stream_status_t status, void* user) {
    auto* self = static_cast<RtAudioBackend*>(user);
    tCurrent = self;  // the stream thread belongs to this instance for its whole life
    return self->callback_(output, input, frames, time, status, self->user_);
  }

  static void OnLibraryError(rtaudio_error_t type, const char* text) {
    RtAudioBackend* target = tCurrent;
    std::unique_lock lastLock(gLastOpenedMutex);
    if (!target) target = gLastOpened;
    if (!target) return;
    // Held until the handler returns, so the instance cannot be destroyed meanwhile when it was
    // found through the last-opened pointer.
    std::lock_guard lock(target->handlerMutex_);
    if (tCurrent) lastLock.unlock();
    if (target->onError_) target->onError_(type, text ? text : "");
  }

  const RtAudioLibrary* library_;
  rtaudio_t audio_ = nullptr;
  AudioStreamCallback callback_ = nullptr;
  void* user_ = nullptr;
  std::mutex handlerMutex_;
  AudioErrorHandler onError_;  // guarded by handlerMutex_
};

}  // namespace

std::unique_ptr<AudioBackend> CreateRtAudioBackend() { return std::make_unique<RtAudioBackend>(); }

}  // namespace zarn
