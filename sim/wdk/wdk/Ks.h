#pragma once

// Kernel streaming: the data formats, ranges, attributes, property requests and audio
// structures an audio miniport describes itself with, and their GUIDs. Layouts keep the
// platform's sizes (a KSDATAFORMAT is 64 bytes, a WAVEFORMATEX 18, a KSPROPERTY_DESCRIPTION 40),
// so byte counts a driver reports read as on the platform.

#include <cstdint>

#include "wdk/Types.h"
#include "win32/Audio.h"

namespace wdk {

using LONGLONG = win32::LONGLONG;
using ULONGLONG = win32::ULONGLONG;
using WORD = win32::WORD;
using IID = GUID;
using REFIID = const IID&;
using REFCLSID = const GUID&;

// ---- Formats and ranges ----
union KSDATAFORMAT {
  struct {
    ULONG FormatSize;
    ULONG Flags;
    ULONG SampleSize;
    ULONG Reserved;
    GUID MajorFormat;
    GUID SubFormat;
    GUID Specifier;
  };
  LONGLONG Alignment;
};
using KSDATARANGE = KSDATAFORMAT;
using PKSDATAFORMAT = KSDATAFORMAT*;
using PKSDATARANGE = KSDATARANGE*;
static_assert(sizeof(KSDATAFORMAT) == 64);

constexpr ULONG KSDATAFORMAT_ATTRIBUTES = 0x2;
constexpr ULONG KSDATARANGE_ATTRIBUTES = 0x2;

// The wave formats are the user-mode ones (win32/Audio.h): the engine hands the client's on.
using win32::WAVEFORMATEX;
using win32::WAVEFORMATEXTENSIBLE;
using PWAVEFORMATEX = WAVEFORMATEX*;
using win32::WAVE_FORMAT_EXTENSIBLE;
using win32::WAVE_FORMAT_IEEE_FLOAT;
using win32::WAVE_FORMAT_PCM;
constexpr ULONG SPEAKER_FRONT_LEFT = 0x1;
constexpr ULONG SPEAKER_FRONT_RIGHT = 0x2;
constexpr ULONG KSAUDIO_SPEAKER_STEREO = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;

// A format followed directly by its wave format; the platform's sizes are the sums (82, 104),
// so the structures are packed to 4 and measured with these constants.
#pragma pack(push, 4)
struct KSDATAFORMAT_WAVEFORMATEX {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEX WaveFormatEx;
};
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
};
#pragma pack(pop)
constexpr ULONG KSDATAFORMAT_WAVEFORMATEX_SIZE = sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX);
constexpr ULONG KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE =
    sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEXTENSIBLE);
static_assert(KSDATAFORMAT_WAVEFORMATEX_SIZE == 82 && KSDATAFORMAT_WAVEFORMATEXTENSIBLE_SIZE == 104);

struct KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  ULONG MaximumChannels;
  ULONG MinimumBitsPerSample;
  ULONG MaximumBitsPerSample;
  ULONG MinimumSampleFrequency;
  ULONG MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

struct KSMULTIPLE_ITEM {
  ULONG Size;
  ULONG Count;
};
struct KSATTRIBUTE {
  ULONG Size;
  ULONG Flags;
  GUID Attribute;
};
// The attributes a data range accepts: follows the range in a pin's range list when the range
// has KSDATARANGE_ATTRIBUTES. (A data format's own attributes are a KSMULTIPLE_ITEM followed by
// the KSATTRIBUTE items.)
struct KSATTRIBUTE_LIST {
  ULONG Count;
  const KSATTRIBUTE* const* Attributes;
};
constexpr ULONG KSATTRIBUTE_REQUIRED = 0x1;
struct KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE {
  KSATTRIBUTE AttributeHeader;
  GUID SignalProcessingMode;
};
static_assert(sizeof(KSATTRIBUTE) == 24 && sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40);

// ---- Pins ----
enum KSPIN_DATAFLOW : uint32_t { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum KSPIN_COMMUNICATION : uint32_t {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};
struct KSIDENTIFIER {
  union {
    struct {
      GUID Set;
      ULONG Id;
      ULONG Flags;
    };
    LONGLONG Alignment;
  };
};
using KSPROPERTY = KSIDENTIFIER;
using KSPIN_INTERFACE = KSIDENTIFIER;
using KSPIN_MEDIUM = KSIDENTIFIER;
struct KSPIN_DESCRIPTOR {
  ULONG InterfacesCount;
  const KSPIN_INTERFACE* Interfaces;
  ULONG MediumsCount;
  const KSPIN_MEDIUM* Mediums;
  ULONG DataRangesCount;
  const PKSDATARANGE* DataRanges;
  KSPIN_DATAFLOW DataFlow;
  KSPIN_COMMUNICATION Communication;
  const GUID* Category;
  const GUID* Name;
  ULONG ConstrainedDataRangesCount;
  const PKSDATARANGE* ConstrainedDataRanges;
};

// ---- Properties ----
constexpr ULONG KSPROPERTY_TYPE_GET = 0x00000001;
constexpr ULONG KSPROPERTY_TYPE_SET = 0x00000002;
constexpr ULONG KSPROPERTY_TYPE_BASICSUPPORT = 0x00000200;
struct KSPROPERTY_DESCRIPTION {
  ULONG AccessFlags;
  ULONG DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  ULONG MembersListCount;
  ULONG Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);
constexpr ULONG VT_UI4 = 19;

constexpr ULONG KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14;
constexpr ULONG KSPROPERTY_PIN_PROPOSEDATAFORMAT2 = 15;
constexpr ULONG KSPROPERTY_AUDIOEFFECTSDISCOVERY_EFFECTSLIST = 0;
constexpr ULONG KSPROPERTY_JACK_DESCRIPTION = 1;
constexpr ULONG KSPROPERTY_JACK_DESCRIPTION2 = 2;
constexpr ULONG KSPROPERTY_JACK_DESCRIPTION3 = 5;
constexpr ULONG KSPROPERTY_AUDIORESOURCEMANAGEMENT_RESOURCEGROUP = 0;
constexpr ULONG KSPROPERTY_AUDIOPOSTURE_ORIENTATION = 1;

// ---- Audio structures ----
enum EPcxConnectionType : uint32_t { eConnTypeUnknown = 0 };
enum EPcxGeoLocation : uint32_t { eGeoLocRear = 1, eGeoLocFront = 2 };
enum EPcxGenLocation : uint32_t { eGenLocPrimaryBox = 0 };
enum EPxcPortConnection : uint32_t { ePortConnJack = 0, ePortConnIntegratedDevice = 1 };
struct KSJACK_DESCRIPTION {
  ULONG ChannelMapping;
  ULONG Color;
  EPcxConnectionType ConnectionType;
  EPcxGeoLocation GeoLocation;
  EPcxGenLocation GenLocation;
  EPxcPortConnection PortConnection;
  BOOL IsConnected;
};
struct KSJACK_DESCRIPTION2 {
  ULONG DeviceStateInfo;
  ULONG JackCapabilities;
};
struct KSJACK_DESCRIPTION3 {
  ULONG ConfigId;
};
static_assert(sizeof(KSJACK_DESCRIPTION) == 28);

struct KSAUDIORESOURCEMANAGEMENT_RESOURCEGROUP {
  BOOL ResourceGroupAcquired;
  WCHAR ResourceGroupName[256];
};
static_assert(sizeof(KSAUDIORESOURCEMANAGEMENT_RESOURCEGROUP) == 516);

struct KSAUDIO_POSITION {
  ULONGLONG PlayOffset;
  ULONGLONG WriteOffset;
};
struct KSAUDIO_PRESENTATION_POSITION {
  ULONGLONG u64PositionInBlocks;
  ULONGLONG u64QPCPosition;
};

enum KSSTATE : uint32_t { KSSTATE_STOP = 0, KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN };

constexpr ULONG KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM = 0x00000200;

// ---- Kernel streaming requests ----
// A property request on a filter's or pin's handle: the input starts with the KSPROPERTY (set,
// id, verb) and the value comes back in the output. Handles and addresses do not cross processes
// here as they do on the platform, so a set's value follows the KSPROPERTY in the input, and the
// requests that carry a handle or a mapping carry what stands for it (see wdk/KsPin.h).
constexpr ULONG FILE_DEVICE_KS = 0x0000002F;
constexpr ULONG IOCTL_KS_PROPERTY = (FILE_DEVICE_KS << 16) | 3;  // function 0, METHOD_NEITHER

constexpr ULONG KSPROPERTY_CONNECTION_STATE = 0;
constexpr ULONG KSPROPERTY_AUDIO_POSITION = 5;
constexpr ULONG KSPROPERTY_RTAUDIO_BUFFER = 1;
constexpr ULONG KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION = 5;
constexpr ULONG KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT = 6;
constexpr ULONG KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT = 7;
constexpr ULONG KSPROPERTY_RTAUDIO_PACKETCOUNT = 9;
constexpr ULONG KSPROPERTY_RTAUDIO_PRESENTATION_POSITION = 10;
constexpr ULONG KSPROPERTY_RTAUDIO_SETWRITEPACKET = 12;

struct KSPRIORITY {
  ULONG PriorityClass;
  ULONG PrioritySubClass;
};
constexpr ULONG KSPRIORITY_NORMAL = 0x40000000;
// What a pin is created with; its data format follows it.
struct KSPIN_CONNECT {
  KSPIN_INTERFACE Interface;
  KSPIN_MEDIUM Medium;
  ULONG PinId;
  HANDLE PinToHandle;
  KSPRIORITY Priority;
};
// The buffer's request (KSPROPERTY_RTAUDIO_BUFFER(_WITH_NOTIFICATION)); BaseAddress is unused.
struct KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION {
  KSPROPERTY Property;
  PVOID BaseAddress;
  ULONG RequestedBufferSize;
  ULONG NotificationCount;
};
struct KSRTAUDIO_BUFFER {
  PVOID BufferAddress;  // null here: the buffer is written through the pin's write request
  ULONG ActualBufferSize;
  BOOL CallMemoryBarrier;
};
struct KSRTAUDIO_SETWRITEPACKET_INFO {
  ULONG PacketNumber;
  ULONG Flags;
  ULONG EosPacketLength;
};

// ---- GUIDs ----
inline constexpr GUID GUID_NULL = {};
inline constexpr GUID KSCATEGORY_AUDIO = {
    0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO = {
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG = {
    0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX = {
    0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_DSOUND = {
    0x518590A2, 0xA184, 0x11D0, {0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE = {
    0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSNODETYPE_SPEAKER = {
    0xDFF21CE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSPROPSETID_Connection = {
    0x1D58C920, 0xAC9B, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Audio = {
    0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_RtAudio = {
    0xA855A48C, 0x2F78, 0x4729, {0x90, 0x51, 0x19, 0x68, 0x74, 0x6B, 0x9E, 0xEF}};
inline constexpr GUID KSINTERFACESETID_Standard = {
    0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSMEDIUMSETID_Standard = {
    0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Pin = {
    0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Jack = {
    0x4509F757, 0x2D46, 0x4637, {0x8E, 0x62, 0xCE, 0x7D, 0xB9, 0x44, 0xF5, 0x7B}};
inline constexpr GUID KSPROPSETID_AudioEffectsDiscovery = {
    0x0B217A72, 0x16B8, 0x4A4D, {0xBD, 0xED, 0xF9, 0xD6, 0xBB, 0xED, 0xCD, 0x8F}};
inline constexpr GUID KSPROPSETID_AudioResourceManagement = {
    0x0D2C3B9C, 0x3E4E, 0x4A9E, {0x9B, 0x6E, 0x82, 0x07, 0x34, 0x58, 0x6F, 0x22}};
inline constexpr GUID KSPROPSETID_AudioPosture = {
    0xDB14E8DA, 0x0267, 0x4AAB, {0x87, 0x59, 0xBA, 0xC8, 0x8E, 0x46, 0xB6, 0x53}};
inline constexpr GUID KSPROPTYPESETID_General = {
    0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE = {
    0xE1F89EB5, 0x5F46, 0x419B, {0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW = {
    0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT = {
    0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_MEDIA = {
    0x4780004E, 0x7133, 0x41D8, {0x8C, 0x74, 0x66, 0x0D, 0xAD, 0xD2, 0xC0, 0xEE}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_MOVIE = {
    0xB26FEB0D, 0xEC94, 0x477C, {0x94, 0x94, 0xD1, 0xAB, 0x8E, 0x75, 0x3F, 0x6E}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS = {
    0x98951333, 0xB9CD, 0x48B1, {0xA0, 0xA3, 0xFF, 0x40, 0x68, 0x2D, 0x73, 0xF7}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION = {
    0x9CF2A70B, 0xF377, 0x403B, {0xBD, 0x6B, 0x36, 0x08, 0x63, 0xE0, 0x35, 0x5C}};
inline constexpr GUID AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER = {
    0x6F64ADC4, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};
inline constexpr GUID AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND = {
    0x6F64ADC6, 0x8211, 0x11E2, {0x8C, 0x70, 0x2C, 0x27, 0xD7, 0xF0, 0x01, 0xFA}};

}  // namespace wdk
