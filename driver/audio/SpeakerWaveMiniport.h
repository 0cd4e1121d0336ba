#pragma once

// The speaker's WaveRT miniport: one render pin taking stereo PCM in twelve device formats and
// six signal-processing modes, one bridge pin to the topology filter, the wave filter's property
// handler, and at most six render streams at a time.

#include "driver/audio/SpeakerAdapter.h"

namespace zarn::audiodriver {

class SpeakerWaveStream;

extern const PCFILTER_DESCRIPTOR kWaveFilterDescriptor;
// Pin 0: the system render pin with its formats and modes; pin 1: the bridge pin.
extern const PinFormatTable kSpeakerPinFormats[2];
extern const KSDATAFORMAT_WAVEFORMATEXTENSIBLE kSpeakerDeviceFormats[12];
// The analog range of the bridge between the wave and topology filters.
extern const PKSDATARANGE kAnalogRanges[1];

NTSTATUS CreateWaveMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer,
                            POOL_FLAGS poolFlags, PUNKNOWN adapter, PVOID deviceContext,
                            const EndpointFilterPair* pair);

// The property request's value answered with basic support: a whole KSPROPERTY_DESCRIPTION
// (40 bytes) with `type` (the general type set; no type: the null set and id 0) when there is
// room, else the access flags alone (4 bytes); STATUS_BUFFER_TOO_SMALL with less.
NTSTATUS FillBasicSupport(PCPROPERTY_REQUEST* request, ULONG accessFlags, const ULONG* typeId);

// The wave filter's property handler.
NTSTATUS WavePropertyHandler(PCPROPERTY_REQUEST* request);

// What a stream needs of its miniport (held by reference by the stream).
class SpeakerWaveMiniportInternal : public IUnknown {
 public:
  // Success when the format equals one of the pin's device formats (average bytes per second
  // aside); STATUS_NO_MATCH when none, STATUS_INVALID_PARAMETER for a pin beyond the filter.
  virtual NTSTATUS MatchDeviceFormat(ULONG pin, BOOLEAN capture, const KSDATAFORMAT* format) = 0;
  virtual void RegisterStream(SpeakerWaveStream* stream, ULONG pin) = 0;
  virtual void UnregisterStream(SpeakerWaveStream* stream, ULONG pin) = 0;
  virtual ISpeakerAdapter* Adapter() = 0;
};
inline constexpr IID IID_SpeakerWaveMiniportInternal = {
    0x5E2B1C77, 0x90A4, 0x4F1E, {0x8B, 0x3D, 0x21, 0x6C, 0x4E, 0x0A, 0x93, 0x15}};

// The signal-processing mode of an attribute list (DEFAULT when it names none).
NTSTATUS ReadProcessingMode(const KSMULTIPLE_ITEM* attributes, ULONG length, GUID* mode);

}  // namespace zarn::audiodriver
