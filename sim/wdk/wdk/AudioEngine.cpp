/*
 * Implements a shared-mode render client on top of a driver's pin. Frames go from the client's
 * staging buffer into a ring in ReleaseBuffer, and from the ring, a packet at a time, into one
 * half of the pin's two-packet buffer. A thread that lives from Start to Stop does the second step
 * whenever the driver signals the pin's event, then signals the client's event to ask for more.
 * Initialize must succeed before Start, and an event-driven client must also have set its event by
 * then. One mutex guards the state that the client's calls and the thread share.
 */
#include "wdk/AudioEngine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wdk/Ks.h"
#include "wdk/KsPin.h"
#include "win32/Audio.h"
#include "win32/Com.h"
#include "win32/Errors.h"
#include "win32/Processes.h"
#include "win32/Sync.h"
#include "win32/internal/AudioEngine.h"
#include "win32/internal/ComClasses.h"
#include "win32/internal/Text.h"

namespace wdk::sim {
namespace {

using win32::AUDCLNT_SHAREMODE;
using win32::HRESULT;
using win32::REFERENCE_TIME;
using win32::S_OK;
using win32::UINT;

// A client may ask for up to this much buffer: more is refused rather than allocated.
constexpr REFERENCE_TIME kMaxBufferDuration = 20'000'000;  // 2 s

// "{0.0.0.00000000}.{<instance>#<filter>}" -> "\\?\<instance, # for \>#{audio}\<filter>".
std::string FilterPathOf(const std::string& endpointId) {
  // An id that passes both checks is longer than the prefix, which ends in an opening brace, so
  // the length computed below cannot wrap below zero.
  static constexpr std::string_view kPrefix = "{0.0.0.00000000}.{";
  if (!endpointId.starts_with(kPrefix) || !endpointId.ends_with("}")) return {};
  const std::string inner =
      endpointId.substr(kPrefix.size(), endpointId.size() - kPrefix.size() - 1);
  // The last '#' separates the two parts, so the instance may contain others but the filter's name
  // may not.
  const size_t hash = inner.rfind('#');
  if (hash == std::string::npos || hash == 0 || hash + 1 == inner.size()) return {};
  std::string device = inner.substr(0, hash);
  std::replace(device.begin(), device.end(), '\\', '#');
  return "\\\\?\\" + device + "#" + win32::detail::GuidText(KSCATEGORY_AUDIO) + "\\" +
         inner.substr(hash + 1);
}

// The client's format as a pin's data format; empty when it is malformed.
std::vector<uint8_t> DataFormatOf(const win32::WAVEFORMATEX& wave) {
  // An extensible format must declare room for its extra fields, because the copy below reads them
  // past the end of `wave`; a plain one must declare none.
  const bool extensible = wave.wFormatTag == win32::WAVE_FORMAT_EXTENSIBLE;
  if (extensible ? wave.cbSize < sizeof(win32::WAVEFORMATEXTENSIBLE) - sizeof wave
                 : wave.cbSize != 0)
    return {};
  // The derived fields must agree with the basic ones: 2 channels of 32 bits make 8 bytes a frame,
  // and at 48000 Hz 384000 bytes a second. Bits are rounded up to whole bytes. Zero is refused in
  // the fields that later sizes are computed from.
  if (wave.nChannels == 0 || wave.nBlockAlign == 0 || wave.nSamplesPerSec == 0 ||
      wave.nBlockAlign != wave.nChannels * ((wave.wBitsPerSample + 7) / 8) ||
      wave.nAvgBytesPerSec != wave.nSamplesPerSec * wave.nBlockAlign)
    return {};
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize =
      extensible ? KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE : KSDATAFORMAT_WAVEFORMATEX_SIZE;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  if (extensible) {
    std::memcpy(&f.WaveFormatExt, &wave, sizeof f.WaveFormatExt);
    // The client may have declared more extra bytes than were copied, so the size is set to what
    // is really there.
    f.WaveFormatExt.Format.cbSize = sizeof f.WaveFormatExt - sizeof wave;
    f.DataFormat.SubFormat = f.WaveFormatExt.SubFormat;
  } else {
    f.WaveFormatExt.Format = wave;
    // Wave subtypes differ from the PCM one only in Data1, which holds the format tag; tag 3, for
    // instance, gives the float subtype.
    f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    f.DataFormat.SubFormat.Data1 = wave.wFormatTag;  // the tag's subtype
  }
  // FormatSize cuts off the extensible tail for a plain format, so the pin sees only the fields
  // that were set.
  std::vector<uint8_t> bytes(f.DataFormat.FormatSize);
  std::memcpy(bytes.data(), &f, bytes.size());
  return bytes;
}

// Turns the pin's Win32 errors into the results an audio client expects. The two that mean the
// device is gone share one result; codes not listed become a general creation failure.
HRESULT FromPinError(DWORD error) {
  switch (error) {
    case win32::ERROR_SUCCESS:
      return S_OK;
    case win32::ERROR_NO_MATCH:
      return win32::AUDCLNT_E_UNSUPPORTED_FORMAT;
    case win32::ERROR_NO_SYSTEM_RESOURCES:
      return win32::AUDCLNT_E_DEVICE_IN_USE;
    case win32::ERROR_FILE_NOT_FOUND:
    case win32::ERROR_GEN_FAILURE:
      return win32::AUDCLNT_E_DEVICE_INVALIDATED;
    default:
      return win32::AUDCLNT_E_ENDPOINT_CREATE_FAILED;
  }
}

// One object serves as both the client and its render service, so both interfaces share one
// lifetime. Methods ending in Locked expect the caller to hold mutex_. Once invalidated_ is set
// nothing clears it: the client has to be replaced by a new one.
class AudioClient final : public win32::ComObject<win32::IAudioClient, win32::IAudioRenderClient> {
 public:
  explicit AudioClient(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  // The thread goes first because it uses the pin and its event; the event is unregistered while
  // the pin still exists, and its handle is closed last.
  ~AudioClient() override {
    StopThread();
    if (pin_ && !eventName_.empty()) pin_->UnregisterNotificationEvent(eventName_);
    pin_.reset();
    if (pinEvent_) win32::CloseHandle(pinEvent_);
  }

  HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                     REFERENCE_TIME, const win32::WAVEFORMATEX* format, const GUID*) override {
    std::lock_guard lock(mutex_);
    // pin_ is set only at the end of a successful call, so after a failure Initialize may be tried
    // again.
    if (pin_) return win32::AUDCLNT_E_ALREADY_INITIALIZED;
    if (!format) return win32::E_POINTER;
    if (shareMode == win32::AUDCLNT_SHAREMODE_EXCLUSIVE)
      return win32::AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
    if (shareMode != win32::AUDCLNT_SHAREMODE_SHARED ||
        (streamFlags & ~win32::AUDCLNT_STREAMFLAGS_EVENTCALLBACK))
      return win32::E_INVALIDARG;
    if (bufferDuration < 0 || bufferDuration > kMaxBufferDuration)
      return win32::AUDCLNT_E_BUFFER_SIZE_ERROR;
    const std::vector<uint8_t> dataFormat = DataFormatOf(*format);
    if (dataFormat.empty()) return win32::AUDCLNT_E_UNSUPPORTED_FORMAT;
    const std::string path = FilterPathOf(endpoint_);
    if (path.empty()) return win32::AUDCLNT_E_DEVICE_INVALIDATED;

    DWORD error = 0;
    auto pin = KsPin::Create(path, 0, dataFormat, &error);
    if (!pin) return FromPinError(error);
    // At 48000 Hz a 10 ms packet is 480 frames, or 3840 bytes at 8 bytes a frame. The division
    // truncates, so a rate below 100 Hz gives no frames and is refused.
    frameBytes_ = format->nBlockAlign;
    packetFrames_ =
        static_cast<UINT>(uint64_t{format->nSamplesPerSec} * kEnginePeriod.count() / 1000);
    if (packetFrames_ == 0) return win32::AUDCLNT_E_UNSUPPORTED_FORMAT;
    const ULONG packetBytes = packetFrames_ * frameBytes_;
    ULONG size = 0;
    if (HRESULT hr = FromPinError(pin->AllocateBuffer(2 * packetBytes, 2, &size)); hr != S_OK)
      return hr;
    // WritePacketLocked finds a packet's place from its size alone, so a buffer of any other
    // length would put packets where the driver does not play them.
    if (size != 2 * packetBytes) return win32::AUDCLNT_E_ENDPOINT_CREATE_FAILED;
    // Together with the process id, the counter gives each stream its own event name, even with
    // several clients in one process.
    static std::atomic<unsigned> streams{0};
    eventName_ = u"Global\\ZarnAudioEngine" +
                 win32::detail::ToUtf16(std::to_string(win32::GetCurrentProcessId()) + "." +
                                        std::to_string(++streams));
    if (pinEvent_) win32::CloseHandle(pinEvent_);  // an earlier Initialize's, which failed
    pinEvent_ = win32::CreateEventW(nullptr, win32::FALSE, win32::FALSE, eventName_.c_str());
    if (!pinEvent_) return win32::E_OUTOFMEMORY;
    if (HRESULT hr = FromPinError(pin->RegisterNotificationEvent(eventName_)); hr != S_OK) {
      eventName_.clear();
      return hr;
    }
    // Durations are in 100 ns units: 2'000'000 at 48000 Hz is 9600 frames. A shorter request, even
    // zero, is raised to two packets, since Start takes two at once.
    const UINT wanted = static_cast<UINT>(bufferDuration * format->nSamplesPerSec / 10'000'000);
    bufferFrames_ = std::max(wanted, 2 * packetFrames_);
    ring_.assign(size_t{bufferFrames_} * frameBytes_, 0);
    eventDriven_ = streamFlags & win32::AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    pin_ = std::move(pin);
    return S_OK;
  }

  HRESULT GetBufferSize(UINT* frames) override {
    std::lock_guard lock(mutex_);
    if (!frames) return win32::E_POINTER;
    if (!pin_) return win32::AUDCLNT_E_NOT_INITIALIZED;
    *frames = bufferFrames_;
    return S_OK;
  }

  // Counts the frames not yet taken for a packet. A client with a full buffer of 9600 frames sees
  // 8640 once Start has taken its two packets of 480.
  HRESULT GetCurrentPadding(UINT* frames) override {
    std::lock_guard lock(mutex_);
    if (!frames) return win32::E_POINTER;
    if (!pin_) return win32::AUDCLNT_E_NOT_INITIALIZED;
    if (invalidated_) return win32::AUDCLNT_E_DEVICE_INVALIDATED;
    *frames = padding_;
    return S_OK;
  }

  // Needs no lock and no Initialize, as it reads no state of the client. The caller frees the
  // result with CoTaskMemFree; Format is the first member, so its address is that of the whole
  // block.
  HRESULT GetMixFormat(win32::WAVEFORMATEX** format) override {
    if (!format) return win32::E_POINTER;
    // The speaker's first format: 48 kHz, 32-bit stereo.
    auto* mix = static_cast<win32::WAVEFORMATEXTENSIBLE*>(
        win32::CoTaskMemAlloc(sizeof(win32::WAVEFORMATEXTENSIBLE)));
    if (!mix) return win32::E_OUTOFMEMORY;
    *mix = {};
    mix->Format = {win32::WAVE_FORMAT_EXTENSIBLE,
                   2,
                   48000,
                   48000 * 8,
                   8,
                   32,
                   sizeof(win32::WAVEFORMATEXTENSIBLE) - sizeof(win32::WAVEFORMATEX)};
    mix->Samples.wValidBitsPerSample = 32;
    mix->dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    mix->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    *format = &mix->Format;
    return S_OK;
  }

  HRESULT Start() override {
    std::lock_guard lock(mutex_);
    if (!pin_) return win32::AUDCLNT_E_NOT_INITIALIZED;
    if (invalidated_) return win32::AUDCLNT_E_DEVICE_INVALIDATED;
    // The thread stays joinable until Stop joins it, so this also refuses a second Start.
    if (thread_.joinable()) return win32::AUDCLNT_E_NOT_STOPPED;
    if (eventDriven_ && !clientEvent_) return win32::AUDCLNT_E_EVENTHANDLE_NOT_SET;
    // The first packet goes in before the stream runs, and the one after it as soon as it runs:
    // the first plays at once, and a packet left unwritten plays the buffer's silence. Each
    // notification then asks for the packet after the one playing.
    if (const DWORD error = WritePacketLocked(0, NextPacketLocked())) return Invalidate(error);
    if (const DWORD error = pin_->SetState(KSSTATE_RUN)) return Invalidate(error);
    // Only a lost device fails Start here. After another error this packet is dropped and the
    // stream runs on.
    if (const DWORD error = WriteNextPacketLocked(); error == win32::ERROR_GEN_FAILURE)
      return Invalidate(error);
    // StopThread leaves the flag set, and Run would leave at once if it were not cleared before
    // the thread starts.
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
    if (clientEvent_) win32::SetEvent(clientEvent_);
    return S_OK;
  }

  HRESULT Stop() override {
    // Must come before the lock: Run takes mutex_, so joining the thread while holding it could
    // deadlock.
    StopThread();
    std::lock_guard lock(mutex_);
    if (!pin_) return win32::AUDCLNT_E_NOT_INITIALIZED;
    if (!invalidated_ && pin_->SetState(KSSTATE_STOP) != win32::ERROR_SUCCESS) invalidated_ = true;
    return S_OK;
  }

  HRESULT Reset() override {
    std::lock_guard lock(mutex_);
    if (!pin_) return win32::AUDCLNT_E_NOT_INITIALIZED;
    if (thread_.joinable()) return win32::AUDCLNT_E_NOT_STOPPED;
    if (pending_) return win32::AUDCLNT_E_OUT_OF_ORDER;  // a buffer held by the client
    // Dropping the count is enough to empty the ring; readFrame_ may stay where it is, as the next
    // frames are queued from there. Without a Reset, frames left at Stop are played after the next
    // Start.
    padding_ = 0;
    return S_OK;
  }

  HRESULT SetEventHandle(HANDLE event) override {
    std::lock_guard lock(mutex_);
    if (!pin_) return win32::AUDCLNT_E_NOT_INITIALIZED;
    if (!eventDriven_) return win32::AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    if (!event) return win32::E_INVALIDARG;
    // The handle is only borrowed: it is neither duplicated nor closed here, so the client must
    // keep it open until the stream has stopped.
    clientEvent_ = event;
    return S_OK;
  }

  HRESULT GetService(const IID& iid, void** object) override {
    if (!object) return win32::E_POINTER;
    *object = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (!pin_) return win32::AUDCLNT_E_NOT_INITIALIZED;
    }
    if (iid != win32::IAudioRenderClient::kIid) return win32::E_NOINTERFACE;
    // The service is this same object under its other interface; the caller releases the reference
    // it gets.
    return QueryInterface(iid, object);
  }

  HRESULT GetBuffer(UINT frames, BYTE** data) override {
    std::lock_guard lock(mutex_);
    if (!data) return win32::E_POINTER;
    *data = nullptr;
    if (pending_) return win32::AUDCLNT_E_OUT_OF_ORDER;
    if (invalidated_) return win32::AUDCLNT_E_DEVICE_INVALIDATED;
    // The subtraction cannot wrap: ReleaseBuffer adds no more than was granted here, and meanwhile
    // the thread can only lower padding_. Before Initialize both are zero, so any request for
    // frames is refused.
    if (frames > bufferFrames_ - padding_) return win32::AUDCLNT_E_BUFFER_TOO_LARGE;
    if (frames == 0) return S_OK;
    // A separate block gives the client contiguous memory even where the free part of the ring
    // wraps, and keeps half-written frames away from the thread.
    staging_.assign(size_t{frames} * frameBytes_, 0);
    pending_ = frames;
    *data = staging_.data();
    return S_OK;
  }

  HRESULT ReleaseBuffer(UINT frames, DWORD flags) override {
    std::lock_guard lock(mutex_);
    // The client may release fewer frames than it took, and the rest are dropped. A refused call
    // leaves the buffer pending, so it can be released again with valid arguments.
    if (frames > pending_) return frames == 0 ? S_OK : win32::AUDCLNT_E_INVALID_SIZE;
    if (flags & ~win32::AUDCLNT_BUFFERFLAGS_SILENT) return win32::E_INVALIDARG;
    if (flags & win32::AUDCLNT_BUFFERFLAGS_SILENT)
      std::fill(staging_.begin(), staging_.begin() + size_t{frames} * frameBytes_, 0);
    // Frames go in after those queued, wrapping at the ring's end.
    const size_t ringFrames = bufferFrames_;
    // With a ring of 9600 frames, readFrame_ 9400 and 100 queued, writing starts at 9500: of 480
    // new frames 100 go to the end and 380 to the start.
    size_t at = (readFrame_ + padding_) % ringFrames;
    for (UINT done = 0; done < frames;) {
      const size_t chunk = std::min<size_t>(frames - done, ringFrames - at);
      std::memcpy(ring_.data() + at * frameBytes_, staging_.data() + size_t{done} * frameBytes_,
                  chunk * frameBytes_);
      done += static_cast<UINT>(chunk);
      at = 0;
    }
    padding_ += frames;
    pending_ = 0;
    return S_OK;
  }

 private:
  // The next packet: the client's frames, then silence for what it has not rendered.
  std::vector<uint8_t> NextPacketLocked() {
    std::vector<uint8_t> packet(size_t{packetFrames_} * frameBytes_, 0);
    // With 300 frames queued and a packet of 480, the last 180 keep the zeros they were created
    // with.
    const UINT take = std::min(padding_, packetFrames_);
    for (UINT done = 0; done < take;) {
      // A packet that reaches the ring's end is copied in two parts. The frames are consumed as
      // they are copied, so a second call returns the ones after them.
      const size_t chunk = std::min<size_t>(take - done, bufferFrames_ - readFrame_);
      std::memcpy(packet.data() + size_t{done} * frameBytes_,
                  ring_.data() + readFrame_ * frameBytes_, chunk * frameBytes_);
      done += static_cast<UINT>(chunk);
      readFrame_ = (readFrame_ + chunk) % bufferFrames_;
    }
    padding_ -= take;
    return packet;
  }

  // Writes `packet` into the pin's buffer as packet `number` and tells the driver so.
  DWORD WritePacketLocked(ULONG number, const std::vector<uint8_t>& packet) {
    const auto size = static_cast<ULONG>(packet.size());
    // Even packets go in the first half and odd ones in the second: packet 7 of 3840 bytes starts
    // at offset 3840. The data is written before the driver is told of it.
    if (const DWORD error = pin_->Write((number % 2) * size, packet.data(), size)) return error;
    return pin_->SetWritePacket(number);
  }

  // Writes the client's next packet after the one playing. The client's frames are taken once;
  // a packet too late for its place goes in the next.
  DWORD WriteNextPacketLocked() {
    const std::vector<uint8_t> packet = NextPacketLocked();
    DWORD error = win32::ERROR_SUCCESS;
    // If the count is 6, packet 7 is written; should the driver refuse it as late, the count is
    // read again and the same data goes out as, say, packet 8. After three late tries it is lost.
    for (int attempt = 0; attempt < 3; ++attempt) {
      ULONG played = 0;
      error = pin_->GetPacketCount(&played);
      if (!error) error = WritePacketLocked(played + 1, packet);
      if (error != win32::ERROR_IO_DEVICE) break;  // late: the packet count moved on
    }
    return error;
  }

  HRESULT Invalidate(DWORD error) {
    // Other errors are passed on without condemning the client, so Start can be tried again.
    if (error == win32::ERROR_GEN_FAILURE) invalidated_ = true;
    return invalidated_ ? win32::AUDCLNT_E_DEVICE_INVALIDATED : FromPinError(error);
  }

  // The engine's loop: each notification (a packet played) is answered with the packet after
  // the one playing; one that came too late for its packet goes into the next.
  void Run() {
    // As the platform's engine: a wake-up later than a packet (10 ms) leaves that packet silent.
    EnterRealTimeClass();
    while (!stopping_.load()) {
      const DWORD waited = win32::WaitForSingleObject(pinEvent_, 200);
      // StopThread signals the same event to end the wait, so the flag is checked again before
      // that signal is taken for a played packet.
      if (stopping_.load()) break;
      std::lock_guard lock(mutex_);
      if (invalidated_) break;
      if (waited != win32::WAIT_OBJECT_0) {
        // No notification for a while: the driver's host may have gone.
        ULONG played = 0;
        if (pin_->GetPacketCount(&played) == win32::ERROR_GEN_FAILURE) invalidated_ = true;
        continue;
      }
      if (WriteNextPacketLocked() == win32::ERROR_GEN_FAILURE) invalidated_ = true;
      // Signalled even when the write failed, so that a waiting client wakes and learns of a lost
      // device from its next call.
      if (clientEvent_) win32::SetEvent(clientEvent_);
      if (invalidated_) break;
    }
  }

  // Called without mutex_ held. The flag is set before the event, so the woken thread finds it
  // set; calling this with no thread running is harmless.
  void StopThread() {
    stopping_ = true;
    if (pinEvent_) win32::SetEvent(pinEvent_);
    if (thread_.joinable()) thread_.join();
  }

  const std::string endpoint_;
  std::mutex mutex_;
  std::unique_ptr<KsPin> pin_;
  std::u16string eventName_;
  // Owned by this object, unlike clientEvent_; the driver signals it and Run waits on it.
  HANDLE pinEvent_ = nullptr;
  HANDLE clientEvent_ = nullptr;
  bool eventDriven_ = false;
  bool invalidated_ = false;
  UINT frameBytes_ = 0;
  UINT packetFrames_ = 0;
  UINT bufferFrames_ = 0;
  std::vector<uint8_t> ring_;  // the client's frames, bufferFrames_ of them
  size_t readFrame_ = 0;       // the first queued frame in the ring
  UINT padding_ = 0;           // frames queued
  // What GetBuffer hands out; its contents reach the ring only through ReleaseBuffer.
  std::vector<uint8_t> staging_;
  UINT pending_ = 0;  // frames handed out by GetBuffer, not yet released
  // Atomic because StopThread sets it without holding mutex_.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

HRESULT MakeClient(const std::string& endpointId, const IID& iid, void** object) {
  // The new object's own reference is given up after the query, so the caller's is the only one
  // left, or the object goes away if the interface is not supported. The endpoint id is not
  // checked until Initialize.
  auto* client = new AudioClient(endpointId);
  const HRESULT hr = client->QueryInterface(iid, object);
  client->Release();
  return hr;
}

}  // namespace

// Only registers the factory; no thread runs until a client's Start.
void StartAudioEngine() { win32::detail::SetAudioEngine(&MakeClient); }

}  // namespace wdk::sim
