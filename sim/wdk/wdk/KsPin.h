#pragma once

// Kernel streaming on a port-class driver's filters, across processes: the driver host serves
// each filter's device interface (KsFilterServer) and the audio engine, in any process under
// the root, creates a pin on a WaveRT filter and streams through it (KsPin), as the port-class
// library and the audio engine do on the platform. A pin is a handle of the filter's interface
// of its own; requests are IOCTL_KS_PROPERTY (wdk/Ks.h) and the two requests below, answered on
// the connection's thread of the serving process while its kernel time runs (the driver's
// timers fire, so the driver's stream and clock pace what the pin plays). Closing the handle,
// or the client's death, stops the stream, unregisters its events and frees it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wdk/Ks.h"
#include "wdk/WdkSim.h"
#include "win32/Handles.h"
#include "win32/internal/DeviceInterfaces.h"

namespace wdk::sim {

// Where the platform needs no request of its own: a pin is created on a fresh handle of the
// filter (the platform opens it relative to the filter's handle), with KSPIN_CONNECT followed by
// the data format as input; the cyclic buffer is written through the pin's handle (the platform
// maps it into the engine), with the ULONG offset into the buffer followed by the bytes.
constexpr ULONG IOCTL_KS_SIM_CREATE_PIN = (FILE_DEVICE_KS << 16) | (0x800 << 2) | 3;
constexpr ULONG IOCTL_KS_SIM_WRITE_BUFFER = (FILE_DEVICE_KS << 16) | (0x801 << 2) | 3;
// The notification event's requests carry the event's name ("Global\..." in UTF-16, this many
// characters at most) after the KSPROPERTY, for a handle means nothing in another process.
constexpr size_t kKsEventNameMax = 128;
// Events one pin may have registered at once.
constexpr size_t kKsEventsPerPin = 8;

// Where what a pin's stream has played goes, in the pin's format.
class PlayedSound {
 public:
  virtual ~PlayedSound() = default;
  virtual void Played(const uint8_t* data, size_t size) = 0;
};
// Opens where a pin's sound goes, once the pin has played something; null drops its sound.
using PlayedSoundOpener =
    std::function<std::unique_ptr<PlayedSound>(const WAVEFORMATEX& format)>;

class KsFilter : public win32::detail::DeviceInterfaceServer {
 public:
  // Hands what each running pin's stream has played since the last call (the buffer behind
  // the driver's play position) to the pin's sound, and leaves silence in its place, so that a
  // packet the writer did not write in time plays as silence. The serving process calls it
  // often enough that the position does not go round the buffer in between (every
  // millisecond while a stream runs).
  virtual void ForwardPlayed() = 0;
};

// Puts the calling thread in the real-time class (the lowest real-time priority), as the
// platform runs the audio engine's thread and the kernel's timers above every ordinary thread;
// without the right to it, the thread runs as it was. Children it starts run as ordinary ones.
void EnterRealTimeClass();

// Serves kernel streaming on the subdevice `filter` of the started port-class device in this
// process. `followClock` runs before each request, so that kernel time is the real clock's when
// a stream starts or its position is read (the serving process moves it on between requests
// too, as its timers need). A malformed request is refused (STATUS_INVALID_PARAMETER, or
// STATUS_INVALID_DEVICE_REQUEST for one of no kind served) and logged to the standard error, at
// most a few lines a minute. Played sound goes where `openSound` says (nowhere without it).
std::shared_ptr<KsFilter> KsFilterServer(DriverHost& host, std::u16string filter,
                                         std::function<void()> followClock,
                                         PlayedSoundOpener openSound = {});

// A render pin as the audio engine holds it. Every call answers ERROR_SUCCESS or the Win32
// error the serving process gave (ERROR_NO_MATCH for a format the driver refuses,
// ERROR_BAD_COMMAND for a request the stream's state does not allow, ERROR_IO_DEVICE for a
// packet written too late or too early, ERROR_GEN_FAILURE once the serving process has gone).
class KsPin {
 public:
  // Opens the filter at `filterPath` (a device path of KSCATEGORY_AUDIO) and creates pin
  // `pinId` with `format` (a KSDATAFORMAT and what follows it); null with the error otherwise
  // (ERROR_FILE_NOT_FOUND without such a filter).
  static std::unique_ptr<KsPin> Create(const std::string& filterPath, ULONG pinId,
                                       const std::vector<uint8_t>& format, DWORD* error);
  ~KsPin();
  KsPin(const KsPin&) = delete;
  KsPin& operator=(const KsPin&) = delete;

  // The cyclic buffer, with `notifications` packets a buffer (0: without notifications); its
  // size goes to `actualSize`.
  DWORD AllocateBuffer(ULONG requestedSize, ULONG notifications, ULONG* actualSize);
  // The named event ("Global\...", created by the caller) is signalled at each packet's end.
  DWORD RegisterNotificationEvent(std::u16string_view eventName);
  DWORD UnregisterNotificationEvent(std::u16string_view eventName);
  // The port steps through the states between the current one and `state`, as on the platform.
  DWORD SetState(KSSTATE state);
  DWORD GetState(KSSTATE* state);
  // Writes at `offset` into the buffer, wrapping at its end.
  DWORD Write(ULONG offset, const void* data, ULONG size);
  DWORD SetWritePacket(ULONG packetNumber, ULONG flags = 0, ULONG endOfStreamLength = 0);
  DWORD GetPosition(KSAUDIO_POSITION* position);
  DWORD GetPacketCount(ULONG* packetCount);
  DWORD GetPresentationPosition(KSAUDIO_PRESENTATION_POSITION* position);
  ULONG BufferSize() const { return bufferSize_; }

 private:
  explicit KsPin(HANDLE handle) : handle_(handle) {}
  DWORD Request(ULONG code, const std::vector<uint8_t>& input, void* output, ULONG outputSize);
  DWORD Property(const GUID& set, ULONG id, ULONG verb, std::vector<uint8_t> rest, void* output,
                 ULONG outputSize);

  HANDLE handle_;
  ULONG bufferSize_ = 0;
};

}  // namespace wdk::sim
