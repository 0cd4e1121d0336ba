// Kernel streaming on a port-class driver's filters: the serving side (the port's handling of a
// pin's requests) and the audio engine's side of a pin.

#include "wdk/KsPin.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "wdk/Kernel.h"
#include "wdk/PortClsSim.h"
#include "win32/Devices.h"
#include "win32/Errors.h"
#include "win32/Files.h"
#include "win32/internal/Text.h"

namespace wdk::sim {
namespace {

// Refused requests reach the log at most kLogBurst times a minute, then one line counts the
// rest: a client that sends garbage in a loop must not fill the disk.
constexpr int kLogBurst = 10;

// The counters are static, so every filter and pin in the process shares one budget. The count of
// silenced refusals is printed only when another refusal arrives after the minute is over. With 25
// refusals in one minute, ten are printed and 15 counted; the next one after that minute first
// prints the 15, then itself.
void LogRefusal(const char* why, ULONG code, size_t bytes) {
  static std::mutex mutex;
  static auto windowStart = std::chrono::steady_clock::now();
  static int logged = 0;
  static long silenced = 0;
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  if (now - windowStart >= std::chrono::minutes(1)) {
    if (silenced) std::fprintf(stderr, "kernel streaming: %ld more requests refused\n", silenced);
    windowStart = now;
    logged = 0;
    silenced = 0;
  }
  if (logged < kLogBurst) {
    ++logged;
    std::fprintf(stderr, "kernel streaming: refused %s (code 0x%08x, %zu bytes)\n", why,
                 static_cast<unsigned>(code), bytes);
  } else {
    ++silenced;
  }
}

// Copies a T out of request bytes whose length the client chose. It copies rather than casts,
// since the offset need not be aligned for T. On false the value is left as it was.
template <class T>
bool Read(const std::vector<uint8_t>& bytes, size_t offset, T& value) {
  // The offset is compared first, because the unsigned subtraction after it would wrap for an
  // offset past the end and let the read through.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return true;
}

// The value of a get; the connection refuses it when it does not fit the caller's room.
template <class T>
void Answer(const T& value, std::vector<uint8_t>& output, ULONG_PTR& information) {
  // The answer is built at its full size whatever room the caller has; Ioctl compares the two
  // afterwards and drops an answer that is too big.
  output.resize(sizeof(T));
  std::memcpy(output.data(), &value, sizeof(T));
  information = sizeof(T);
}

// Rounds up to a multiple of 8: 82 becomes 88, and 88 stays 88.
constexpr size_t AlignUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// A data format the miniport may read whole: its size within the bytes sent, and its
// attribute list, when it says it has one, too.
bool WholeFormat(const std::vector<uint8_t>& format) {
  KSDATAFORMAT header{};
  if (!Read(format, 0, header)) return false;
  // Bytes beyond FormatSize are accepted, since an attribute list may follow there. A FormatSize
  // smaller than the header or larger than what was sent is refused.
  if (header.FormatSize < sizeof(KSDATAFORMAT) || header.FormatSize > format.size()) return false;
  if (!(header.Flags & KSDATAFORMAT_ATTRIBUTES)) return true;
  KSMULTIPLE_ITEM attributes{};
  // The list starts at the next multiple of 8 after the format, so a FormatSize of 82 puts it at
  // 88. That may lie past the end; Read then fails, and the subtraction below is reached only when
  // it cannot wrap.
  const size_t at = AlignUp8(header.FormatSize);
  return Read(format, at, attributes) && attributes.Size >= sizeof(KSMULTIPLE_ITEM) &&
         attributes.Size <= format.size() - at;
}

// An event the miniport signals for this pin. The name is kept as the client sent it, prefix
// included, because unregistering looks it up by that text. The handle is ours to close, which
// Unregister does once the miniport has been told to let the event go.
struct RegisteredEvent {
  std::u16string name;
  PKEVENT event;
  HANDLE handle;
};

// One handle of the filter: a pin once created on it.
struct PinFile {
  std::mutex mutex;  // one request of a handle at a time
  // Null until a pin connection succeeds; property and write requests are turned down until then.
  std::unique_ptr<WaveRtStream> stream;
  // The last state the stream accepted, which after a failed change is not the one the client
  // asked for.
  KSSTATE state = KSSTATE_STOP;
  std::vector<RegisteredEvent> events;
  std::optional<WAVEFORMATEXTENSIBLE> wave;  // the pin's format, when a wave format
  ULONG readOffset = 0;                      // in the buffer: what was played before is taken
  std::unique_ptr<PlayedSound> sound;
  bool soundOpened = false;  // once: a pin whose sound is dropped is not asked again
};

}  // namespace

void EnterRealTimeClass() {
  // The lowest round-robin priority is enough to run ahead of ordinary threads. The reset flag
  // keeps threads and processes started from this one from inheriting it. The result is not
  // checked, so without the right to real-time scheduling the thread carries on at its old
  // priority.
  const sched_param realTime{sched_get_priority_min(SCHED_RR)};
  sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &realTime);
}

namespace {

// Serves the handles opened on one filter. The opaque file pointer is a PinFile that Open makes
// and Close deletes; in between, Ioctl works on it under its own lock while ForwardPlayed walks
// all open pins under the list's lock.
class FilterServer final : public KsFilter {
 public:
  FilterServer(DriverHost& host, std::u16string filter, std::function<void()> followClock,
               PlayedSoundOpener openSound)
      : host_(host),
        filter_(std::move(filter)),
        followClock_(std::move(followClock)),
        openSound_(std::move(openSound)) {}

  // The handle starts without a stream; a later IOCTL_KS_SIM_CREATE_PIN request gives it one.
  // Until then ForwardPlayed passes over it.
  NTSTATUS Open(const win32::sim::Identity&, void** file) override {
    auto* pin = new PinFile;
    std::lock_guard lock(pinsMutex_);
    pins_.insert(pin);
    *file = pin;
    return STATUS_SUCCESS;
  }

  void ForwardPlayed() override {
    // The sound server is written with the pin's lock let go: a write can take milliseconds on a
    // busy machine, and the audio engine's next request waits for that lock (a late packet). The
    // list's lock stays held, so a closing pin keeps its sound until the writes are done.
    std::lock_guard pinsLock(pinsMutex_);
    // The played bytes are copied out here under each pin's lock and written after the loop. The
    // plain pointers stay good because Close must take the list's lock before it can drop a sound.
    std::vector<std::pair<PlayedSound*, std::vector<uint8_t>>> writes;
    for (PinFile* pin : pins_) {
      std::lock_guard lock(pin->mutex);
      // A skipped pin keeps its readOffset, so what was played just before a pause is forwarded
      // once the pin runs again. Going back to the stop state resets the offset instead.
      if (!pin->stream || pin->state != KSSTATE_RUN || !pin->wave || !pin->stream->Notification())
        continue;
      const ULONG size = pin->stream->Size();
      KSAUDIO_POSITION position{};
      // A size of zero means there is no buffer yet and would divide by zero below. A position
      // outside the buffer is skipped, so readOffset stays below the size.
      if (size == 0 || !NT_SUCCESS(pin->stream->Notification()->GetPosition(&position)) ||
          position.PlayOffset >= size)
        continue;
      const ULONG play = static_cast<ULONG>(position.PlayOffset);
      // Bytes played since the last call, across the wrap. With a size of 1000, readOffset 900 and
      // play 100, this is (100 + 1000 - 900) % 1000 = 200. Equal offsets give 0, so a whole lap
      // between two calls looks like no progress; calls must come more often than the buffer goes
      // round.
      const ULONG span = (play + size - pin->readOffset) % size;
      if (span == 0) continue;
      std::vector<uint8_t> played(span);
      // The part up to the buffer's end: min(200, 1000 - 900) = 100 bytes from offset 900 in the
      // same example, and the other 100 from offset 0.
      const ULONG first = std::min(span, size - pin->readOffset);
      pin->stream->Take(pin->readOffset, played.data(), first);
      if (first < span) pin->stream->Take(0, played.data() + first, span - first);
      // Moved on even when the pin has no sound to write to, so its played bytes are dropped
      // rather than piling up.
      pin->readOffset = play;
      if (!pin->soundOpened) {
        // Set before the opener is called, so an opener that returns nothing is not called again
        // for this pin.
        pin->soundOpened = true;
        if (openSound_) pin->sound = openSound_(pin->wave->Format);
      }
      if (pin->sound) writes.emplace_back(pin->sound.get(), std::move(played));
    }
    for (const auto& [sound, played] : writes) sound->Played(played.data(), played.size());
  }

  NTSTATUS Ioctl(void* file, ULONG code, const std::vector<uint8_t>& input, size_t outCapacity,
                 std::vector<uint8_t>& output, ULONG_PTR& information) override {
    // The platform runs a request on its caller's thread, here the audio engine's real-time
    // one. A request served at an ordinary priority would hold the pin and the clock while the
    // busy machine keeps it off the processor, and the loop that moves the stream on would wait
    // behind it (a gap in the sound for each wait).
    thread_local const bool realTime = (EnterRealTimeClass(), true);
    (void)realTime;
    // The pointer is the one Open handed out, and it must not have gone through Close yet.
    auto& pin = *static_cast<PinFile*>(file);
    if (followClock_) followClock_();  // with no lock held: the driver's timers may fire here
    std::lock_guard lock(pin.mutex);
    const NTSTATUS status = Dispatch(pin, code, input, outCapacity, output, information);
    // The request has already been carried out by now; only its answer is withheld. A request that
    // changes something and also answers must therefore check the capacity itself first, as the
    // buffer request in Property does.
    if (output.size() > outCapacity) {
      output.clear();
      information = 0;
      return STATUS_BUFFER_TOO_SMALL;
    }
    return status;
  }

  void Close(void* file) override {
    auto* pin = static_cast<PinFile*>(file);
    {
      // Taking the pin off the list first waits for a ForwardPlayed in progress and hides the pin
      // from later ones. The list's lock is let go before the pin's is taken, so the slower
      // teardown does not hold up other pins.
      std::lock_guard pinsLock(pinsMutex_);
      pins_.erase(pin);
    }
    {
      std::lock_guard lock(pin->mutex);
      if (pin->stream) {
        // The stream is walked down to stop before its events and buffer go away. The result is
        // ignored, because the handle is closing whether or not the miniport agrees.
        StepTo(*pin, KSSTATE_STOP);
        for (const auto& e : pin->events) Unregister(*pin, e);
        pin->events.clear();
        pin->stream.reset();  // frees the buffer, and the stream with the port's reference
      }
      pin->sound.reset();
    }
    // Done outside the block above, because its lock guard must release the pin's mutex before the
    // pin that holds the mutex is destroyed.
    delete pin;
  }

 private:
  // For requests that are malformed or not served. A well-formed request that comes in the wrong
  // state returns its status directly and leaves no line in the log.
  NTSTATUS Refuse(NTSTATUS status, const char* why, ULONG code, size_t bytes) {
    LogRefusal(why, code, bytes);
    return status;
  }

  // Runs with the pin's lock held, taken by Ioctl. What it calls must not take that lock again,
  // nor the list's lock, which comes before it in the order.
  NTSTATUS Dispatch(PinFile& pin, ULONG code, const std::vector<uint8_t>& input, size_t capacity,
                    std::vector<uint8_t>& output, ULONG_PTR& information) {
    switch (code) {
      case IOCTL_KS_SIM_CREATE_PIN:
        return CreatePin(pin, code, input);
      case IOCTL_KS_SIM_WRITE_BUFFER: {
        // A write is a ULONG buffer offset followed directly by the sound bytes. The stream itself
        // checks the range, and its STATUS_INVALID_PARAMETER is what gets logged as a write past
        // the buffer.
        ULONG offset = 0;
        if (!Read(input, 0, offset))
          return Refuse(STATUS_INVALID_PARAMETER, "a short write", code, input.size());
        if (!pin.stream) return STATUS_INVALID_DEVICE_STATE;
        const NTSTATUS status =
            pin.stream->Write(offset, input.data() + sizeof offset, input.size() - sizeof offset);
        if (status == STATUS_INVALID_PARAMETER)
          return Refuse(status, "a write past the buffer", code, input.size());
        return status;
      }
      case IOCTL_KS_PROPERTY:
        return Property(pin, code, input, capacity, output, information);
      default:
        return Refuse(STATUS_INVALID_DEVICE_REQUEST, "an unknown request", code, input.size());
    }
  }

  NTSTATUS CreatePin(PinFile& pin, ULONG code, const std::vector<uint8_t>& input) {
    KSPIN_CONNECT connect{};
    if (!Read(input, 0, connect))
      return Refuse(STATUS_INVALID_PARAMETER, "a short pin connection", code, input.size());
    if (pin.stream) return STATUS_INVALID_DEVICE_STATE;  // one pin a handle
    // The data format is all that follows the KSPIN_CONNECT. The Read above succeeded, so this
    // start is within the input.
    std::vector<uint8_t> format(input.begin() + sizeof connect, input.end());
    if (!WholeFormat(format))
      return Refuse(STATUS_INVALID_PARAMETER, "a malformed data format", code, input.size());
    NTSTATUS status = STATUS_SUCCESS;
    std::optional<WAVEFORMATEXTENSIBLE> wave;
    KSDATAFORMAT header{};
    WAVEFORMATEX base{};
    // Parsed before the format is moved into OpenStream. A pin whose specifier is something else
    // may still open, but it has no wave and so ForwardPlayed never sends its sound on.
    if (Read(format, 0, header) && header.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX &&
        Read(format, sizeof header, base)) {
      wave.emplace();
      // A plain format, or one tagged extensible but too short to hold the larger structure, fills
      // only the Format part; the extension fields stay zero.
      if (base.wFormatTag != WAVE_FORMAT_EXTENSIBLE || !Read(format, sizeof header, *wave))
        wave->Format = base;
    }
    pin.stream = host_.OpenStream(filter_, connect.PinId, std::move(format), &status);
    pin.state = KSSTATE_STOP;
    // The wave is kept only with a stream, so a failed connection leaves the handle empty and free
    // to try again.
    if (pin.stream) pin.wave = wave;
    return status;
  }

  NTSTATUS Property(PinFile& pin, ULONG code, const std::vector<uint8_t>& input, size_t capacity,
                    std::vector<uint8_t>& output, ULONG_PTR& information) {
    KSPROPERTY property{};
    if (!Read(input, 0, property))
      return Refuse(STATUS_INVALID_PARAMETER, "a short property", code, input.size());
    if (!pin.stream) return STATUS_INVALID_DEVICE_STATE;
    WaveRtStream& stream = *pin.stream;
    const size_t at = sizeof(KSPROPERTY);
    // The flags must match exactly, so a verb combined with other bits counts as neither get nor
    // set.
    const bool get = property.Flags == KSPROPERTY_TYPE_GET;
    const bool set = property.Flags == KSPROPERTY_TYPE_SET;
    if (property.Set == KSPROPSETID_Connection && property.Id == KSPROPERTY_CONNECTION_STATE) {
      if (get) {
        Answer(pin.state, output, information);
        return STATUS_SUCCESS;
      }
      KSSTATE state{};
      // The upper bound matters because StepTo counts one by one towards its target and would ask
      // the miniport for states beyond run.
      if (!set || !Read(input, at, state) || state > KSSTATE_RUN)
        return Refuse(STATUS_INVALID_PARAMETER, "a malformed state", code, input.size());
      return StepTo(pin, state);
    }
    if (property.Set == KSPROPSETID_Audio && property.Id == KSPROPERTY_AUDIO_POSITION && get) {
      if (!stream.Notification()) return STATUS_NOT_SUPPORTED;
      KSAUDIO_POSITION position{};
      const NTSTATUS status = stream.Notification()->GetPosition(&position);
      if (NT_SUCCESS(status)) Answer(position, output, information);
      return status;
    }
    if (property.Set != KSPROPSETID_RtAudio)
      return Refuse(STATUS_NOT_FOUND, "a property not served", code, input.size());
    switch (property.Id) {
      case KSPROPERTY_RTAUDIO_BUFFER:
      case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION: {
        KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
        // The plain request ends where NotificationCount begins. Only the needed bytes are copied
        // below, so a longer input is accepted and its extra bytes are ignored.
        const size_t needed =
            property.Id == KSPROPERTY_RTAUDIO_BUFFER
                ? offsetof(KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION, NotificationCount)
                : sizeof request;
        if (!get || input.size() < needed)
          return Refuse(STATUS_INVALID_PARAMETER, "a malformed buffer request", code, input.size());
        std::memcpy(&request, input.data(), needed);
        // No room for the answer: refused before a buffer is made that the caller never hears of.
        if (capacity < sizeof(KSRTAUDIO_BUFFER)) return STATUS_BUFFER_TOO_SMALL;
        // The platform's port frees the old buffer first; only a stopped stream may change it.
        if (pin.state != KSSTATE_STOP) return STATUS_INVALID_DEVICE_STATE;
        const ULONG notifications =
            property.Id == KSPROPERTY_RTAUDIO_BUFFER ? 0 : request.NotificationCount;
        if (property.Id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION && notifications == 0)
          return Refuse(STATUS_INVALID_PARAMETER, "a buffer with no notifications", code,
                        input.size());
        const NTSTATUS status = stream.AllocateBuffer(request.RequestedBufferSize, notifications);
        // Reset even when the allocation failed, as the old buffer the offset belonged to has been
        // given up either way.
        pin.readOffset = 0;
        // The address is null, so the client gets only the actual size and fills the buffer
        // through IOCTL_KS_SIM_WRITE_BUFFER requests.
        if (NT_SUCCESS(status))
          Answer(KSRTAUDIO_BUFFER{nullptr, stream.Size(), FALSE}, output, information);
        return status;
      }
      case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
      case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT: {
        // Cannot wrap, since a whole KSPROPERTY was read above. The name is UTF-16 without a
        // terminator, so its byte count must be even and gives its length.
        const size_t bytes = input.size() - at;
        if (!get || bytes == 0 || bytes % 2 || bytes / 2 > kKsEventNameMax)
          return Refuse(STATUS_INVALID_PARAMETER, "a malformed event name", code, input.size());
        std::u16string name(bytes / 2, u'\0');
        std::memcpy(name.data(), input.data() + at, bytes);
        static constexpr std::u16string_view kGlobal = u"Global\\";
        // RegisterEvent cuts the prefix off by length and relies on this check. The bare prefix
        // would leave an empty name, and a zero character inside could make two different names
        // look alike to code that stops at it.
        if (!name.starts_with(kGlobal) || name.size() == kGlobal.size() ||
            name.find(u'\0') != std::u16string::npos)
          return Refuse(STATUS_INVALID_PARAMETER, "a malformed event name", code, input.size());
        if (property.Id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT)
          return RegisterEvent(pin, name);
        const auto it = std::find_if(pin.events.begin(), pin.events.end(),
                                     [&](const RegisteredEvent& e) { return e.name == name; });
        if (it == pin.events.end()) return STATUS_NOT_FOUND;
        const NTSTATUS status = Unregister(pin, *it);
        // Removed even if the miniport reported a failure, because Unregister has closed the
        // handle by now and the entry must not be used again.
        pin.events.erase(it);
        return status;
      }
      case KSPROPERTY_RTAUDIO_SETWRITEPACKET: {
        KSRTAUDIO_SETWRITEPACKET_INFO info{};
        if (!set || !Read(input, at, info))
          return Refuse(STATUS_INVALID_PARAMETER, "a malformed write packet", code, input.size());
        if (!stream.Output()) return STATUS_NOT_SUPPORTED;
        return stream.Output()->SetWritePacket(info.PacketNumber, info.Flags, info.EosPacketLength);
      }
      case KSPROPERTY_RTAUDIO_PACKETCOUNT: {
        // A set leaves the switch and ends in the same refusal as an unknown property.
        if (!get) break;
        if (!stream.Output()) return STATUS_NOT_SUPPORTED;
        ULONG count = 0;
        const NTSTATUS status = stream.Output()->GetPacketCount(&count);
        if (NT_SUCCESS(status)) Answer(count, output, information);
        return status;
      }
      case KSPROPERTY_RTAUDIO_PRESENTATION_POSITION: {
        if (!get) break;
        if (!stream.Output()) return STATUS_NOT_SUPPORTED;
        KSAUDIO_PRESENTATION_POSITION position{};
        const NTSTATUS status = stream.Output()->GetOutputStreamPresentationPosition(&position);
        if (NT_SUCCESS(status)) Answer(position, output, information);
        return status;
      }
      default:
        break;
    }
    return Refuse(STATUS_NOT_FOUND, "a property not served", code, input.size());
  }

  // Makes or opens the named kernel event and hands it to the miniport. The entry joins pin.events
  // only when both steps worked, so everything on that list needs a matching Unregister.
  NTSTATUS RegisterEvent(PinFile& pin, const std::u16string& name) {
    if (!pin.stream->Notification()) return STATUS_NOT_SUPPORTED;
    for (const auto& e : pin.events)
      if (e.name == name) return STATUS_OBJECT_NAME_COLLISION;
    if (pin.events.size() >= kKsEventsPerPin) return STATUS_INSUFFICIENT_RESOURCES;
    // Seven is the length of the "Global\" prefix Property has checked for: "Global\tick" becomes
    // "\BaseNamedObjects\tick".
    std::u16string kernelName = u"\\BaseNamedObjects\\" + name.substr(7);
    // UNICODE_STRING lengths count bytes, two for each UTF-16 unit. It points into kernelName,
    // which has to live until the event is created.
    UNICODE_STRING text{static_cast<USHORT>(kernelName.size() * 2),
                        static_cast<USHORT>(kernelName.size() * 2), kernelName.data()};
    HANDLE handle = nullptr;
    PKEVENT event = IoCreateSynchronizationEvent(&text, &handle);
    if (!event) return STATUS_INSUFFICIENT_RESOURCES;
    const NTSTATUS status = pin.stream->Notification()->RegisterNotificationEvent(event);
    if (!NT_SUCCESS(status)) {
      // The miniport did not take the event, so the handle is closed here; no entry exists that
      // would close it later.
      ZwClose(handle);
      return status;
    }
    pin.events.push_back({name, event, handle});
    return STATUS_SUCCESS;
  }

  // Leaves the entry in pin.events for the caller to remove, because Close calls this while
  // looping over that list. The handle is closed whatever the miniport answers.
  static NTSTATUS Unregister(PinFile& pin, const RegisteredEvent& e) {
    const NTSTATUS status = pin.stream->Notification()->UnregisterNotificationEvent(e.event);
    ZwClose(e.handle);
    return status;
  }

  // The port moves the miniport's stream one state at a time, as kernel streaming does; it
  // stays at the last state the stream took.
  static NTSTATUS StepTo(PinFile& pin, KSSTATE target) {
    IMiniportWaveRTStreamNotification* stream = pin.stream->Notification();
    if (!stream) return STATUS_NOT_SUPPORTED;
    while (pin.state != target) {
      // From stop to run this makes three calls: acquire, pause, run. If the miniport refuses
      // pause, the pin stays in acquire and the caller gets that error. A target equal to the
      // current state makes no call.
      const KSSTATE next = static_cast<KSSTATE>(pin.state < target ? pin.state + 1 : pin.state - 1);
      const NTSTATUS status = stream->SetState(next);
      if (!NT_SUCCESS(status)) return status;
      pin.state = next;
      if (next == KSSTATE_STOP) pin.readOffset = 0;  // the position goes back to the start
    }
    return STATUS_SUCCESS;
  }

  // Held by reference, so the host must outlive this filter.
  DriverHost& host_;
  std::u16string filter_;
  // May be empty, as may openSound_; both are tested before they are called.
  std::function<void()> followClock_;
  PlayedSoundOpener openSound_;
  std::mutex pinsMutex_;  // taken before a pin's own, never while holding it
  std::set<PinFile*> pins_;
};

}  // namespace

std::shared_ptr<KsFilter> KsFilterServer(DriverHost& host, std::u16string filter,
                                         std::function<void()> followClock,
                                         PlayedSoundOpener openSound) {
  return std::make_shared<FilterServer>(host, std::move(filter), std::move(followClock),
                                        std::move(openSound));
}

// ---- The engine's side ----

std::unique_ptr<KsPin> KsPin::Create(const std::string& filterPath, ULONG pinId,
                                     const std::vector<uint8_t>& format, DWORD* error) {
  // Lets the code below write the result unconditionally when the caller passed no error pointer.
  DWORD ignored;
  DWORD& result = error ? *error : ignored;
  const std::u16string path = win32::detail::ToUtf16(filterPath);
  HANDLE handle = win32::CreateFileW(path.c_str(), win32::GENERIC_READ | win32::GENERIC_WRITE, 0,
                                     nullptr, win32::OPEN_EXISTING, 0, nullptr);
  if (handle == win32::INVALID_HANDLE_VALUE) {
    result = win32::GetLastError();
    return nullptr;
  }
  // The pin owns the handle from here on, so the early return after a failed connection closes it
  // through the destructor.
  std::unique_ptr<KsPin> pin(new KsPin(handle));
  KSPIN_CONNECT connect{};
  connect.Interface.Set = KSINTERFACESETID_Standard;
  connect.Medium.Set = KSMEDIUMSETID_Standard;
  connect.PinId = pinId;
  connect.Priority = {KSPRIORITY_NORMAL, 1};
  std::vector<uint8_t> input(sizeof connect);
  std::memcpy(input.data(), &connect, sizeof connect);
  // The format follows the connection with no gap, which is where CreatePin on the serving side
  // looks for it.
  input.insert(input.end(), format.begin(), format.end());
  result = pin->Request(IOCTL_KS_SIM_CREATE_PIN, input, nullptr, 0);
  if (result != win32::ERROR_SUCCESS) return nullptr;
  return pin;
}

KsPin::~KsPin() { win32::CloseHandle(handle_); }

DWORD KsPin::Request(ULONG code, const std::vector<uint8_t>& input, void* output,
                     ULONG outputSize) {
  DWORD returned = 0;
  // The cast is needed because DeviceIoControl takes its input as a non-const pointer.
  if (win32::DeviceIoControl(handle_, code, const_cast<uint8_t*>(input.data()),
                             static_cast<DWORD>(input.size()), output, outputSize, &returned,
                             nullptr))
    return win32::ERROR_SUCCESS;
  return win32::GetLastError();
}

// Puts the KSPROPERTY header in front of the rest, which the serving side reads from offset
// sizeof(KSPROPERTY) on. Callers must not include the header in the rest themselves.
DWORD KsPin::Property(const GUID& set, ULONG id, ULONG verb, std::vector<uint8_t> rest,
                      void* output, ULONG outputSize) {
  KSPROPERTY property{};
  property.Set = set;
  property.Id = id;
  property.Flags = verb;
  std::vector<uint8_t> input(sizeof property);
  std::memcpy(input.data(), &property, sizeof property);
  input.insert(input.end(), rest.begin(), rest.end());
  return Request(IOCTL_KS_PROPERTY, input, output, outputSize);
}

namespace {
template <class T>
std::vector<uint8_t> BytesOf(const T& value) {
  std::vector<uint8_t> bytes(sizeof value);
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}
// No terminator is sent: the server takes the length from the byte count and refuses a name that
// contains a zero character.
std::vector<uint8_t> NameBytes(std::u16string_view name) {
  std::vector<uint8_t> bytes(name.size() * 2);
  if (!name.empty()) std::memcpy(bytes.data(), name.data(), bytes.size());
  return bytes;
}
}  // namespace

DWORD KsPin::AllocateBuffer(ULONG requestedSize, ULONG notifications, ULONG* actualSize) {
  KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION request{};
  request.RequestedBufferSize = requestedSize;
  request.NotificationCount = notifications;
  const auto whole = BytesOf(request);
  // The request structure begins with its own KSPROPERTY, which Property adds, so that part is cut
  // off here. The notification count is sent even when it is zero; the plain request on the
  // serving side does not read it.
  std::vector<uint8_t> rest(whole.begin() + sizeof(KSPROPERTY), whole.end());
  KSRTAUDIO_BUFFER buffer{};
  const DWORD error = Property(
      KSPROPSETID_RtAudio,
      notifications ? KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION : KSPROPERTY_RTAUDIO_BUFFER,
      KSPROPERTY_TYPE_GET, std::move(rest), &buffer, sizeof buffer);
  // The size granted may differ from the one requested, and Write wraps by the granted one. After
  // a failure it is zero, which makes Write refuse until a buffer is allocated again.
  bufferSize_ = error == win32::ERROR_SUCCESS ? buffer.ActualBufferSize : 0;
  if (actualSize) *actualSize = bufferSize_;
  return error;
}

// Sent as a get although it changes the pin, because the serving side accepts event names only
// with that verb. The name must start with "Global\".
DWORD KsPin::RegisterNotificationEvent(std::u16string_view eventName) {
  return Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT,
                  KSPROPERTY_TYPE_GET, NameBytes(eventName), nullptr, 0);
}

DWORD KsPin::UnregisterNotificationEvent(std::u16string_view eventName) {
  return Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT,
                  KSPROPERTY_TYPE_GET, NameBytes(eventName), nullptr, 0);
}

DWORD KsPin::SetState(KSSTATE state) {
  return Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET,
                  BytesOf(state), nullptr, 0);
}

DWORD KsPin::GetState(KSSTATE* state) {
  return Property(KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET, {},
                  state, sizeof *state);
}

DWORD KsPin::Write(ULONG offset, const void* data, ULONG size) {
  // Without a buffer there is nowhere to write, and the modulo below would divide by zero.
  if (bufferSize_ == 0) return win32::ERROR_BAD_COMMAND;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Offsets may run on past the buffer: with 1000 bytes, 2300 means 300.
  offset %= bufferSize_;
  while (size > 0) {
    // The server refuses a write past the end, so the data is split there. For a 1000-byte buffer,
    // 250 bytes at 900 go out as 100 at 900 and 150 at 0. Data longer than the buffer goes round
    // again and overwrites its own beginning.
    const ULONG chunk = std::min(size, bufferSize_ - offset);
    std::vector<uint8_t> input = BytesOf(offset);
    input.insert(input.end(), bytes, bytes + chunk);
    // An error stops the loop, but the chunks sent before it are already in the buffer.
    if (const DWORD error = Request(IOCTL_KS_SIM_WRITE_BUFFER, input, nullptr, 0)) return error;
    bytes += chunk;
    size -= chunk;
    offset = 0;
  }
  return win32::ERROR_SUCCESS;
}

DWORD KsPin::SetWritePacket(ULONG packetNumber, ULONG flags, ULONG endOfStreamLength) {
  return Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_SETWRITEPACKET, KSPROPERTY_TYPE_SET,
                  BytesOf(KSRTAUDIO_SETWRITEPACKET_INFO{packetNumber, flags, endOfStreamLength}),
                  nullptr, 0);
}

// Answered by the stream's notification interface, while the packet count and presentation
// position come from its output interface. A stream that lacks the second can still report this
// position.
DWORD KsPin::GetPosition(KSAUDIO_POSITION* position) {
  return Property(KSPROPSETID_Audio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET, {}, position,
                  sizeof *position);
}

DWORD KsPin::GetPacketCount(ULONG* packetCount) {
  return Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PACKETCOUNT, KSPROPERTY_TYPE_GET, {},
                  packetCount, sizeof *packetCount);
}

DWORD KsPin::GetPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position) {
  return Property(KSPROPSETID_RtAudio, KSPROPERTY_RTAUDIO_PRESENTATION_POSITION,
                  KSPROPERTY_TYPE_GET, {}, position, sizeof *position);
}

}  // namespace wdk::sim
