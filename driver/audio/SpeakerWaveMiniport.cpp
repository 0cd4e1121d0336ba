/*
 * Presents a speaker endpoint to PortCls as a WaveRT miniport with a stereo render pin and a
 * bridge pin. The static tables describe pins, formats and modes; the miniport object serves them
 * from the EndpointFilterPair it is created with. Init allocates the stream slots and so has to
 * run before streams register. NewStream parses the mode, then checks pin, stream count and
 * format, while RegisterStream and UnregisterStream keep the count it tests. Property requests
 * enter at WavePropertyHandler, which finds the miniport behind the request and passes on to one
 * function per property, sharing the same format matcher and attribute parser as NewStream.
 */
#include "driver/audio/SpeakerWaveMiniport.h"

#include <cstring>

#include "driver/audio/SpeakerWaveStream.h"

namespace zarn::audiodriver {
namespace {

// A KSDATAFORMAT takes 64 bytes, so an 18-byte WAVEFORMATEX behind it gives 82 and a 40-byte
// WAVEFORMATEXTENSIBLE gives 104. The effects list is an 8-byte header plus two 16-byte GUIDs. The
// code below uses these sums as the least sizes it accepts before it reads or writes such a block.
constexpr ULONG kFormatWithWaveSize = KSDATAFORMAT_WAVEFORMATEX_SIZE;  // 82
constexpr ULONG kDeviceFormatSize = KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE;  // 104
constexpr ULONG kEffectsListSize = sizeof(KSMULTIPLE_ITEM) + 2 * sizeof(GUID);  // 40

// Rounds up to a multiple of 8: 82 becomes 88, 104 stays 104. Values above 0xFFFFFFF8 wrap to 0,
// so callers with an unbounded size compare against that limit first.
constexpr ULONG AlignUp8(ULONG value) { return (value + 7) & ~7u; }

// Copies the object out with memcpy, so `base` may have any alignment and need not point to a real
// T. It knows no length: the caller must have established that offset + sizeof(T) bytes are there.
template <class T>
T ReadAt(const void* base, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(base) + offset, sizeof(T));
  return value;
}

constexpr KSDATAFORMAT_WAVEFORMATEXTENSIBLE DeviceFormat(WORD bits, ULONG rate) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = kDeviceFormatSize;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  // Bytes per stereo frame. For 32 bits at 48000 Hz this is 2 * 32 / 8 = 8, and the average rate
  // below becomes 384000 bytes per second. The 22 in the next initializer is the extension's size,
  // 40 - 18.
  const WORD blockAlign = static_cast<WORD>(2 * bits / 8);
  f.WaveFormatExt.Format = {WAVE_FORMAT_EXTENSIBLE, 2, rate, rate * blockAlign, blockAlign, bits,
                            22};
  f.WaveFormatExt.Samples.wValidBitsPerSample = bits;
  f.WaveFormatExt.dwChannelMask = KSAUDIO_SPEAKER_STEREO;
  f.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// GetModes reports the modes in this order, and ProposedFormat2Handler answers with the format
// beside the matching mode. The entry count is repeated as 6 in kSpeakerPinFormats, so a new row
// needs that number raised too.
const ModeDefaultFormat kRenderModes[] = {
    {AUDIO_SIGNALPROCESSINGMODE_RAW, &kSpeakerDeviceFormats[0]},
    {AUDIO_SIGNALPROCESSINGMODE_DEFAULT, &kSpeakerDeviceFormats[0]},
    {AUDIO_SIGNALPROCESSINGMODE_MEDIA, &kSpeakerDeviceFormats[0]},
    {AUDIO_SIGNALPROCESSINGMODE_MOVIE, &kSpeakerDeviceFormats[0]},
    {AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS, &kSpeakerDeviceFormats[0]},
    {AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION, &kSpeakerDeviceFormats[0]},
};

// Two channels, 16 to 32 bits, 22050 to 192000 Hz. The range is wider than the format table:
// 24-bit audio lies inside it, yet MatchDeviceFormat refuses it because no table entry has 24
// bits.
KSDATARANGE_AUDIO gPcmRange = {
    {{sizeof(KSDATARANGE_AUDIO), KSDATARANGE_ATTRIBUTES, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
      KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX}},
    2, 16, 32, 22050, 192000};
const KSATTRIBUTE kModeAttribute = {sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE};
const KSATTRIBUTE* const kModeAttributes[] = {&kModeAttribute};
KSATTRIBUTE_LIST gPcmRangeAttributes = {1, kModeAttributes};
// KSDATARANGE_ATTRIBUTES in the PCM range announces that the next array element is its attribute
// list, not another range. The two must stay adjacent and in this order, and the pin descriptor
// counts both, hence its 2.
const PKSDATARANGE kRenderRanges[] = {reinterpret_cast<PKSDATARANGE>(&gPcmRange),
                                      reinterpret_cast<PKSDATARANGE>(&gPcmRangeAttributes)};

KSDATARANGE gAnalogRange = {{sizeof(KSDATARANGE), 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO,
                             KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE}};

// The flags here do double duty: they name the verbs the item supports, and FillBasicSupport
// receives them as the access flags to report. The two format properties differ in direction: the
// first is set to test a format, the second is read to obtain one.
const PCPROPERTY_ITEM kWaveProperties[] = {
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT,
     PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, &WavePropertyHandler},
    {&KSPROPSETID_Pin, KSPROPERTY_PIN_PROPOSEDATAFORMAT2,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, &WavePropertyHandler},
    {&KSPROPSETID_AudioEffectsDiscovery, KSPROPERTY_AUDIOEFFECTSDISCOVERY_EFFECTSLIST,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, &WavePropertyHandler},
};
const PCAUTOMATION_TABLE kWaveAutomation = {
    sizeof(PCPROPERTY_ITEM), 3, kWaveProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

// Array position is the pin id, which must agree with the row order of kSpeakerPinFormats. The
// second 6 of pin 0 is the per-filter instance limit from which the constructor derives
// maxStreams_. Pin 1 allows no instances, since it merely leads to the topology filter.
const PCPIN_DESCRIPTOR kWavePins[] = {
    {6, 6, 0, nullptr,
     {0, nullptr, 0, nullptr, 2, kRenderRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK,
      &KSCATEGORY_AUDIO, nullptr, 0, nullptr}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO, nullptr, 0, nullptr}},
};
// Joins filter pin 0 straight to filter pin 1; the filter has no nodes in between.
const PCCONNECTION_DESCRIPTOR kWaveConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

class SpeakerWaveMiniport final
    : public KernelObject<IMiniportWaveRT, IMiniportAudioSignalProcessing,
                          SpeakerWaveMiniportInternal> {
 public:
  SpeakerWaveMiniport(ISpeakerAdapter* adapter, PVOID deviceContext, const EndpointFilterPair* pair)
      : pinFormats_(pair->PinFormats),
        pinFormatCount_(pair->PinFormatCount),
        maxChannels_(pair->MaxChannels),
        deviceContext_(deviceContext),
        adapter_(adapter),
        flags_(pair->Flags),
        deviceType_(pair->DeviceType),
        pair_(pair) {
    // The descriptor struct is copied, but the pin and connection arrays it points to stay shared,
    // so they must outlive the miniport. A descriptor with fewer than two pins leaves maxStreams_
    // at 0, which makes NewStream refuse and Init fail for device type 0.
    std::memcpy(&descriptor_, pair->WaveDescriptor, sizeof(descriptor_));
    maxStreams_ = descriptor_.PinCount > 1 ? descriptor_.Pins[0].MaxFilterInstanceCount : 0;
    KeInitializeSpinLock(&lock_);
  }
  // Frees the slot array, not the streams in it: the slots hold plain pointers without references.
  ~SpeakerWaveMiniport() override {
    if (portEvents_) portEvents_->Release();
    if (streams_) ExFreePoolWithTag(streams_, kMiniportPoolTag);
  }

  // Each cast selects the base subobject whose vtable fits the requested interface. IUnknown is
  // reachable through several bases, so it is answered by way of IMiniportWaveRT, which gives
  // callers one stable identity pointer. An unknown IID leaves `answer` null.
  NTSTATUS NonDelegatingQueryInterface(const IID& iid, void** object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    void* answer = nullptr;
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportWaveRT) {
      answer = static_cast<IMiniportWaveRT*>(this);
    } else if (iid == IID_IMiniportAudioSignalProcessing) {
      answer = static_cast<IMiniportAudioSignalProcessing*>(this);
    } else if (iid == IID_SpeakerWaveMiniportInternal) {
      answer = static_cast<SpeakerWaveMiniportInternal*>(this);
    }
    return Answer(answer, object);
  }

  // ---- IMiniport ----
  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    if (!description) return STATUS_INVALID_PARAMETER;
    *description = &descriptor_;
    return STATUS_SUCCESS;
  }
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE dataRange, PKSDATARANGE matchingDataRange,
                                 ULONG outputBufferLength, PVOID,
                                 ULONG* resultantFormatLength) override {
    // STATUS_NOT_IMPLEMENTED tells the port driver to run its own default intersection. This test
    // comes first, so a range with another specifier goes to the port even when the output length
    // is 0.
    if (dataRange->Specifier != KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) return STATUS_NOT_IMPLEMENTED;
    if (outputBufferLength == 0) {
      *resultantFormatLength = kFormatWithWaveSize;
      return STATUS_BUFFER_OVERFLOW;
    }
    if (outputBufferLength < kFormatWithWaveSize) return STATUS_BUFFER_TOO_SMALL;
    // A range too short to hold the audio fields (a client's, or the bridge pin's analog range)
    // has no channel count to compare: it matches nothing.
    if (dataRange->FormatSize < sizeof(KSDATARANGE_AUDIO) ||
        matchingDataRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
      return STATUS_NO_MATCH;
    // The casts rely on the size test above: MaximumChannels lies behind the 64 bytes of a plain
    // KSDATARANGE. The counts must be equal, so an offer of up to 6 channels is refused against
    // our 2 instead of being narrowed. On equality the port builds the resulting format.
    const auto* offered = reinterpret_cast<const KSDATARANGE_AUDIO*>(dataRange);
    const auto* ours = reinterpret_cast<const KSDATARANGE_AUDIO*>(matchingDataRange);
    return offered->MaximumChannels != ours->MaximumChannels ? STATUS_NO_MATCH
                                                              : STATUS_NOT_IMPLEMENTED;
  }

  // ---- IMiniportWaveRT ----
  NTSTATUS Init(PUNKNOWN, PRESOURCELIST, IPortWaveRT* port) override {
    // Init may find state from an earlier call, so the count is reset and the old array freed
    // before a new one is made. The exchange nulls the member first, so an early return below
    // leaves no dangling pointer for the destructor.
    activeStreams_ = 0;
    if (streams_) ExFreePoolWithTag(std::exchange(streams_, nullptr), kMiniportPoolTag);
    if (deviceType_ == 0) {
      if (maxStreams_ == 0) return STATUS_INVALID_DEVICE_STATE;
      // ExAllocatePool2 returns zeroed memory unless told otherwise, and RegisterStream depends on
      // that: a null slot means a free one.
      streams_ = static_cast<SpeakerWaveStream**>(ExAllocatePool2(
          POOL_FLAG_NON_PAGED, sizeof(SpeakerWaveStream*) * maxStreams_, kMiniportPoolTag));
      if (!streams_) return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Port events are optional. If the port does not offer them the member is null and Init still
    // succeeds; otherwise the reference gained here is given back in the destructor.
    if (port && !NT_SUCCESS(port->QueryInterface(IID_IPortEvents,
                                                 reinterpret_cast<void**>(&portEvents_))))
      portEvents_ = nullptr;
    return STATUS_SUCCESS;
  }

  NTSTATUS NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* portStream, ULONG pin,
                     BOOLEAN capture, PKSDATAFORMAT dataFormat) override {
    if (!stream || !dataFormat) return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    // The mode stays DEFAULT for a format without attributes. With the flag set, the list is
    // parsed before the pin is looked at, so a malformed list yields its own error even on a pin
    // that takes no streams.
    GUID mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
    if (dataFormat->Flags & KSDATAFORMAT_ATTRIBUTES) {
      // The upper bound keeps AlignUp8 from wrapping: 0xFFFFFFF9 would round to 0 and place the
      // attribute list on top of the format itself.
      if (dataFormat->FormatSize < sizeof(KSDATAFORMAT) || dataFormat->FormatSize > 0xFFFFFFF8)
        return STATUS_INVALID_PARAMETER;
      // The list starts at the next multiple of 8 behind the format: at 88 for an 82-byte format,
      // at 104 for an extensible one. Its first ULONG is its own size, header included, and
      // becomes the length ReadProcessingMode works within.
      const auto* attributes = reinterpret_cast<const KSMULTIPLE_ITEM*>(
          reinterpret_cast<const uint8_t*>(dataFormat) + AlignUp8(dataFormat->FormatSize));
      const ULONG size = ReadAt<ULONG>(attributes, 0);
      if (size < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
      const NTSTATUS status = ReadProcessingMode(attributes, size, &mode);
      if (!NT_SUCCESS(status)) return status;
    }
    if (PinKind(pin) != kSystemRenderPin) return STATUS_NOT_SUPPORTED;
    // The count is not raised here but in RegisterStream. With a limit of 6, a seventh stream is
    // refused while six are registered.
    if (activeStreams_ >= maxStreams_) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = MatchDeviceFormat(pin, capture, dataFormat);
    if (!NT_SUCCESS(status)) return status;
    SpeakerWaveStream* created = SpeakerWaveStream::New();
    if (!created) return STATUS_INSUFFICIENT_RESOURCES;
    status = created->Init(this, portStream, pin, capture, dataFormat, mode);
    if (NT_SUCCESS(status)) {
      // The caller's reference is taken before the local one is dropped, so success and failure
      // can share the one Release below. On failure *stream keeps the null written at the start.
      created->AddRef();
      *stream = static_cast<IMiniportWaveRTStreamNotification*>(created);
    }
    created->Release();
    return status;
  }

  NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* description) override {
    if (!description) return STATUS_INVALID_PARAMETER;
    *description = {};
    description->Master = TRUE;
    description->ScatterGather = TRUE;
    description->Dma32BitAddresses = TRUE;
    description->InterfaceType = PCIBus;
    description->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
  }

  // ---- IMiniportAudioSignalProcessing ----
  NTSTATUS GetModes(ULONG pin, GUID* modes, ULONG* count) override {
    if (pin >= descriptor_.PinCount || !count) return STATUS_INVALID_PARAMETER;
    ULONG modeCount = 0;
    const ModeDefaultFormat* table = PinModes(pin, &modeCount);
    if (!table || modeCount == 0) return STATUS_NOT_SUPPORTED;
    NTSTATUS status = STATUS_SUCCESS;
    if (modes) {
      if (*count < modeCount) {
        status = STATUS_BUFFER_TOO_SMALL;
      } else {
        for (ULONG i = 0; i < modeCount; ++i) modes[i] = table[i].Mode;
      }
    }
    *count = modeCount;
    return status;
  }

  // ---- For streams and property requests ----
  NTSTATUS MatchDeviceFormat(ULONG pin, BOOLEAN, const KSDATAFORMAT* format) override {
    if (pin >= descriptor_.PinCount) return STATUS_INVALID_PARAMETER;
    ULONG formatCount = 0;
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* formats = PinFormats(pin, &formatCount);
    if (format->FormatSize < kFormatWithWaveSize || !formats || formatCount == 0)
      return STATUS_NO_MATCH;
    const auto wave = ReadAt<WAVEFORMATEX>(format, sizeof(KSDATAFORMAT));
    const bool extensible = wave.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
    // An extensible request too short to hold its extension matches nothing rather than
    // having its missing fields read.
    if (extensible && format->FormatSize < kDeviceFormatSize) return STATUS_NO_MATCH;
    for (ULONG i = 0; i < formatCount; ++i) {
      const KSDATAFORMAT_WAVEFORMATEXTENSIBLE& device = formats[i];
      const WAVEFORMATEXTENSIBLE& dw = device.WaveFormatExt;
      if (format->MajorFormat != device.DataFormat.MajorFormat ||
          format->SubFormat != device.DataFormat.SubFormat ||
          format->Specifier != device.DataFormat.Specifier ||
          device.DataFormat.FormatSize < kFormatWithWaveSize)
        continue;
      // A plain request carries a format tag where the table holds a GUID. Wave subformat GUIDs
      // keep the tag in Data1, which is 1 for PCM, so the two compare directly.
      if (!extensible && wave.wFormatTag != static_cast<WORD>(dw.SubFormat.Data1)) continue;
      if (wave.nChannels != dw.Format.nChannels || wave.nSamplesPerSec != dw.Format.nSamplesPerSec ||
          wave.nBlockAlign != dw.Format.nBlockAlign || wave.wBitsPerSample != dw.Format.wBitsPerSample)
        continue;
      // The extension counts only for extensible requests; a plain one has no channel mask to
      // compare. An extensible stereo request with mask 0x30 fails here although its channel count
      // fits.
      if (extensible) {
        const auto ext = ReadAt<WAVEFORMATEXTENSIBLE>(format, sizeof(KSDATAFORMAT));
        if (ext.Format.cbSize < 22 ||
            ext.Samples.wValidBitsPerSample != dw.Samples.wValidBitsPerSample ||
            ext.dwChannelMask != dw.dwChannelMask || ext.SubFormat != dw.SubFormat)
          continue;
      }
      return STATUS_SUCCESS;
    }
    return STATUS_NO_MATCH;
  }

  // Takes the first free slot, so a hole left by an unregistered stream is filled again. No
  // reference is added, so a stream has to unregister before it is destroyed. Calls for other
  // pins, or without a slot array, change nothing.
  void RegisterStream(SpeakerWaveStream* stream, ULONG pin) override {
    if (PinKind(pin) != kSystemRenderPin || !streams_) return;
    ++activeStreams_;
    for (ULONG i = 0; i < maxStreams_; ++i) {
      if (!streams_[i]) {
        streams_[i] = stream;
        break;
      }
    }
  }
  // Must pair with one earlier RegisterStream for the same pin. The count is unsigned: one call
  // too many would turn 0 into 0xFFFFFFFF, and NewStream would then refuse every stream.
  void UnregisterStream(SpeakerWaveStream* stream, ULONG pin) override {
    if (PinKind(pin) != kSystemRenderPin || !streams_) return;
    --activeStreams_;
    for (ULONG i = 0; i < maxStreams_; ++i)
      if (streams_[i] == stream) streams_[i] = nullptr;
  }
  ISpeakerAdapter* Adapter() override { return adapter_; }

  // The pin's entry of the pin table; a pin beyond it has no kind, formats or modes.
  PinFormatTable Pin(ULONG pin) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    // The entry is copied whole under the lock, so callers work on their copy after its release.
    // The table is read at DISPATCH_LEVEL and therefore has to be in non-paged memory. For a pin
    // past the table the empty entry gives null pointers and zero counts, which the callers test
    // for.
    const PinFormatTable entry =
        pin < pinFormatCount_ ? pinFormats_[pin] : PinFormatTable{kNoPin, nullptr, 0, nullptr, 0};
    KeReleaseSpinLock(&lock_, irql);
    return entry;
  }
  ULONG PinKind(ULONG pin) { return Pin(pin).Kind; }
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* PinFormats(ULONG pin, ULONG* count) {
    const PinFormatTable entry = Pin(pin);
    *count = entry.FormatCount;
    return entry.Formats;
  }
  const ModeDefaultFormat* PinModes(ULONG pin, ULONG* count) {
    const PinFormatTable entry = Pin(pin);
    *count = entry.ModeCount;
    return entry.Modes;
  }
  ULONG PinCount() const { return descriptor_.PinCount; }

 private:
  ULONG activeStreams_ = 0;
  ULONG maxStreams_ = 0;
  SpeakerWaveStream** streams_ = nullptr;
  // GetDescription hands out the address of this copy, so it has to keep its place and content
  // while the port uses it.
  PCFILTER_DESCRIPTOR descriptor_ = {};
  const PinFormatTable* pinFormats_;
  ULONG pinFormatCount_;
  USHORT maxChannels_;
  KSPIN_LOCK lock_ = 0;
  PVOID deviceContext_;
  ISpeakerAdapter* adapter_;  // no reference: the adapter outlives its subdevices
  ULONG flags_;
  ULONG deviceType_;
  IPortEvents* portEvents_ = nullptr;
  const EndpointFilterPair* pair_;
};

// The request's value as a writable object of `size` bytes.
uint8_t* ValueBytes(PCPROPERTY_REQUEST* request) { return static_cast<uint8_t*>(request->Value); }

// Basic support is answered before the instance is checked, so it works with an empty instance.
// For the list itself an instance of 8 bytes is required, though the pin id in it is not read: the
// answer is the same for each pin. A value size of 0 asks for the needed size, 40.
NTSTATUS EffectsList(PCPROPERTY_REQUEST* request) {
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    return FillBasicSupport(request, request->PropertyItem->Flags, nullptr);
  if (request->InstanceSize < 8) return STATUS_INVALID_PARAMETER;
  if (!(request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->ValueSize == 0) {
    request->ValueSize = kEffectsListSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < kEffectsListSize) return STATUS_BUFFER_TOO_SMALL;
  const KSMULTIPLE_ITEM header{kEffectsListSize, 2};
  const GUID effects[2] = {AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER, AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND};
  std::memcpy(ValueBytes(request), &header, sizeof header);
  std::memcpy(ValueBytes(request) + sizeof header, effects, sizeof effects);
  request->ValueSize = kEffectsListSize;
  return STATUS_SUCCESS;
}

// The pin is judged before the verb, so even basic support is refused on the bridge. The size
// query also precedes the verb tests: a GET with no room learns the size 104, a GET with 104 bytes
// is refused.
NTSTATUS ProposedFormat(PCPROPERTY_REQUEST* request, SpeakerWaveMiniport* miniport) {
  if (request->InstanceSize < 8) return STATUS_INVALID_PARAMETER;
  const ULONG pin = ReadAt<ULONG>(request->Instance, 0);
  const ULONG kind = miniport->PinKind(pin);
  if (kind == kBridgePin) return STATUS_NOT_SUPPORTED;
  if (kind != kSystemRenderPin) return STATUS_INVALID_PARAMETER;
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    return FillBasicSupport(request, request->PropertyItem->Flags, nullptr);
  if (request->ValueSize == 0) {
    request->ValueSize = kDeviceFormatSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  // A plain 82-byte format must still arrive in a 104-byte buffer. That also covers the longest
  // read MatchDeviceFormat makes, 64 + 40 bytes.
  if (request->ValueSize < kDeviceFormatSize) return STATUS_BUFFER_TOO_SMALL;
  if (request->Verb & KSPROPERTY_TYPE_GET) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->Verb & KSPROPERTY_TYPE_SET)
    return miniport->MatchDeviceFormat(pin, FALSE, static_cast<const KSDATAFORMAT*>(request->Value));
  return STATUS_SUCCESS;
}

// Answers with the default format of the requested mode, followed by the caller's own attribute
// list. The instance holds the pin id and a reserved field in 8 bytes, then that list.
NTSTATUS ProposedFormat2Handler(PCPROPERTY_REQUEST* request, SpeakerWaveMiniport* miniport) {
  if (request->InstanceSize < 8) return STATUS_INVALID_PARAMETER;
  const ULONG pin = ReadAt<ULONG>(request->Instance, 0);
  if (pin >= miniport->PinCount()) return STATUS_INVALID_PARAMETER;
  ULONG modeCount = 0;
  const ModeDefaultFormat* modes = miniport->PinModes(pin, &modeCount);
  bool anyDefault = false;
  for (ULONG i = 0; modes && i < modeCount; ++i) anyDefault |= modes[i].DefaultFormat != nullptr;
  if (!modes || modeCount == 0 || !anyDefault) return STATUS_NOT_SUPPORTED;
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    return FillBasicSupport(request, request->PropertyItem->Flags, nullptr);

  const auto* attributes =
      reinterpret_cast<const KSMULTIPLE_ITEM*>(static_cast<const uint8_t*>(request->Instance) + 8);
  // Cannot underflow, as the instance is known to have at least 8 bytes. Exactly 8 gives length 0,
  // which ReadProcessingMode rejects.
  const ULONG attributesLength = request->InstanceSize - 8;
  GUID mode{};
  NTSTATUS status = ReadProcessingMode(attributes, attributesLength, &mode);
  if (!NT_SUCCESS(status)) return status;
  const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format = nullptr;
  for (ULONG i = 0; i < modeCount; ++i)
    if (modes[i].Mode == mode) format = modes[i].DefaultFormat;
  if (!format) return STATUS_NOT_SUPPORTED;

  const ULONG formatSize = format->DataFormat.FormatSize;
  if (formatSize > 0xFFFFFFF8) return STATUS_INTEGER_OVERFLOW;
  const ULONG offset = AlignUp8(formatSize);
  // For the 104-byte device formats an empty 8-byte list makes 112 and a list with one mode makes
  // 104 + 48 = 152. A sum below `offset` means the 32-bit addition wrapped.
  const ULONG total = offset + attributesLength;
  if (total < offset) return STATUS_INVALID_PARAMETER;
  if (total == 0) return STATUS_NOT_SUPPORTED;
  if (request->ValueSize == 0) {
    request->ValueSize = total;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < total) return STATUS_BUFFER_TOO_SMALL;
  if (!(request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
  uint8_t* value = ValueBytes(request);
  // Clearing first zeroes the padding between the format's end and the aligned list. The flag is
  // then set in the caller's copy, leaving the shared table untouched, and tells the reader that
  // attributes follow.
  std::memset(value, 0, total);
  std::memcpy(value, format, formatSize);
  reinterpret_cast<KSDATAFORMAT*>(value)->Flags = KSDATAFORMAT_ATTRIBUTES;
  std::memcpy(value + offset, attributes, attributesLength);
  request->ValueSize = total;
  return STATUS_SUCCESS;
}

}  // namespace

// Entry 0, 32-bit 48000 Hz, is the default of each mode in kRenderModes, so moving it changes what
// ProposedFormat2Handler answers. The order of the others has no effect on matching.
const KSDATAFORMAT_WAVEFORMATEXTENSIBLE kSpeakerDeviceFormats[12] = {
    DeviceFormat(32, 48000),  DeviceFormat(32, 44100),  DeviceFormat(16, 22050),
    DeviceFormat(16, 32000),  DeviceFormat(16, 44100),  DeviceFormat(16, 48000),
    DeviceFormat(32, 22050),  DeviceFormat(32, 32000),  DeviceFormat(32, 88200),
    DeviceFormat(32, 96000),  DeviceFormat(32, 176400), DeviceFormat(32, 192000),
};

const PKSDATARANGE kAnalogRanges[1] = {&gAnalogRange};

// Indexed by pin id. The 12 and the 6 are the lengths of the format and mode tables and must
// follow them.
const PinFormatTable kSpeakerPinFormats[2] = {
    {kSystemRenderPin, kSpeakerDeviceFormats, 12, kRenderModes, 6},
    {kBridgePin, nullptr, 0, nullptr, 0},
};

const PCFILTER_DESCRIPTOR kWaveFilterDescriptor = {
    0, &kWaveAutomation, sizeof(PCPIN_DESCRIPTOR), 2, kWavePins, 0, 0, nullptr,
    1, kWaveConnections, 0, nullptr};

NTSTATUS CreateWaveMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_FLAGS poolFlags,
                            PUNKNOWN adapterUnknown, PVOID deviceContext,
                            const EndpointFilterPair* pair) {
  if (!unknown || !adapterUnknown || !pair) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  // The query both checks that the given object is an adapter and yields the right interface
  // pointer. *unknown is already null, so each failure from here on leaves the caller without an
  // object.
  ISpeakerAdapter* adapter = nullptr;
  NTSTATUS status =
      adapterUnknown->QueryInterface(IID_ISpeakerAdapter, reinterpret_cast<void**>(&adapter));
  if (!NT_SUCCESS(status)) return status;
  adapter->Release();  // kept without a reference
  auto* miniport = SpeakerWaveMiniport::Create<SpeakerWaveMiniport>(
      poolFlags, kMiniportPoolTag, outer, adapter, deviceContext, pair);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = static_cast<IMiniportWaveRT*>(miniport);
  return STATUS_SUCCESS;
}

// ValueSize comes in as the room available and goes out as the bytes written. Room for 8 bytes
// therefore gets the 4-byte flags and reports 4; room for 3 reports 0.
NTSTATUS FillBasicSupport(PCPROPERTY_REQUEST* request, ULONG accessFlags, const ULONG* typeId) {
  if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
    KSPROPERTY_DESCRIPTION description{};
    description.AccessFlags = accessFlags;
    description.DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    if (typeId) {
      description.PropTypeSet.Set = KSPROPTYPESETID_General;
      description.PropTypeSet.Id = *typeId;
    }
    std::memcpy(request->Value, &description, sizeof description);
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
  }
  if (request->ValueSize >= sizeof(ULONG)) {
    std::memcpy(request->Value, &accessFlags, sizeof accessFlags);
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
  }
  request->ValueSize = 0;
  return STATUS_BUFFER_TOO_SMALL;
}

// Walks the list with `offset`, checking the room left before each read. A 48-byte list with one
// mode has its attribute at 8 and the GUID at 8 + 24 = 32, and ends at 48. An empty list keeps
// DEFAULT; of several modes the last wins. *mode may already have changed when a later attribute
// fails, so callers use it after success alone.
NTSTATUS ReadProcessingMode(const KSMULTIPLE_ITEM* attributes, ULONG length, GUID* mode) {
  *mode = AUDIO_SIGNALPROCESSINGMODE_DEFAULT;
  if (length < sizeof(KSMULTIPLE_ITEM)) return STATUS_INVALID_PARAMETER;
  const ULONG count = ReadAt<ULONG>(attributes, offsetof(KSMULTIPLE_ITEM, Count));
  size_t offset = sizeof(KSMULTIPLE_ITEM);
  for (ULONG i = 0; i < count; ++i) {
    // The first comparison guards the second: with `offset` past `length`, the unsigned
    // subtraction would wrap to a huge remainder and let the read through. A count larger than the
    // list holds ends here.
    if (offset > length || length - offset < sizeof(KSATTRIBUTE)) return STATUS_INVALID_PARAMETER;
    const auto attribute = ReadAt<KSATTRIBUTE>(attributes, offset);
    if (attribute.Attribute != KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE) return STATUS_NOT_SUPPORTED;
    if (length - offset < sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) ||
        attribute.Size != sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE))
      return STATUS_INVALID_PARAMETER;
    *mode = ReadAt<GUID>(attributes, offset + sizeof(KSATTRIBUTE));
    offset += AlignUp8(attribute.Size);
  }
  return STATUS_SUCCESS;
}

NTSTATUS WavePropertyHandler(PCPROPERTY_REQUEST* request) {
  if (!request->MajorTarget) return STATUS_INVALID_PARAMETER;
  SpeakerWaveMiniportInternal* internal = nullptr;
  if (!NT_SUCCESS(request->MajorTarget->QueryInterface(IID_SpeakerWaveMiniportInternal,
                                                       reinterpret_cast<void**>(&internal))))
    return STATUS_INVALID_PARAMETER;
  // The downcast relies on the object behind this private IID being a SpeakerWaveMiniport. Another
  // class answering that IID would break it.
  auto* miniport = static_cast<SpeakerWaveMiniport*>(internal);
  const PCPROPERTY_ITEM* item = request->PropertyItem;
  NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
  if (*item->Set == KSPROPSETID_AudioEffectsDiscovery) {
    if (item->Id == KSPROPERTY_AUDIOEFFECTSDISCOVERY_EFFECTSLIST) status = EffectsList(request);
  } else if (*item->Set == KSPROPSETID_Pin) {
    if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT) {
      status = ProposedFormat(request, miniport);
    } else if (item->Id == KSPROPERTY_PIN_PROPOSEDATAFORMAT2) {
      status = ProposedFormat2Handler(request, miniport);
    }
  }
  // The reference from the query keeps the miniport alive while the request is handled. Both
  // branches fall through to this point, so a new property must set `status` and not return early.
  internal->Release();
  return status;
}

}  // namespace zarn::audiodriver
