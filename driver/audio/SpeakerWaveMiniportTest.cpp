/*
 * Drives the speaker's wave filter through a simulated host and checks its answers to property
 * requests, range intersections, mode queries and stream opening. Small builders make raw instance
 * and attribute bytes, and most tests run a table of cases whose name is printed on failure. The
 * fixture supplies the host and the adapter; interfaces that a test obtains itself are released at
 * its end.
 */
#include "driver/audio/SpeakerWaveMiniport.h"

#include <memory>

#include "driver/audio/testing/SpeakerFixture.h"

namespace zarn::audiodriver::testing {
namespace {

using ::testing::ElementsAreArray;

// The instance of a pin property: the pin id and the reserved field, then `attributes`.
std::vector<uint8_t> PinInstance(ULONG pin, const std::vector<uint8_t>& attributes = {}) {
  // The 8 zero bytes leave the reserved field at 0 once the pin id is copied over the first four.
  // Without attributes the instance has exactly the least size the handlers accept.
  std::vector<uint8_t> instance(8, 0);
  std::memcpy(instance.data(), &pin, sizeof pin);
  instance.insert(instance.end(), attributes.begin(), attributes.end());
  return instance;
}

std::vector<uint8_t> ModeAttributes(const GUID& mode) {
  // Builds a 48-byte list: an 8-byte header with Size 48 and Count 1, then a 40-byte attribute
  // whose mode GUID sits at offset 32. Tests patch the attribute at offset 8 to make faulty lists.
  struct {
    KSMULTIPLE_ITEM header;
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE attribute;
  } list{{sizeof(KSMULTIPLE_ITEM) + sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 1},
         {{sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE), 0,
           KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE},
          mode}};
  return Bytes(list);
}

using SpeakerWaveMiniportTest = SpeakerFixture;

// Each refused case departs from the device formats in one respect where possible, so a dropped
// comparison in MatchDeviceFormat shows up under the case's name.
TEST_F(SpeakerWaveMiniportTest, ProposedFormatsMatchOnlyTheDeviceFormats) {
  struct Case {
    const char* name;
    std::vector<uint8_t> format;
    NTSTATUS status;
  };
  auto shortExtensible = PcmFormat(32, 2, 48000, true);
  // 100 lies between the 82 bytes of a plain format and the 104 of an extensible one. It passes
  // the first size test and must fail the one made for the extensible tag.
  reinterpret_cast<KSDATAFORMAT*>(shortExtensible.data())->FormatSize = 100;
  auto otherRate = PcmFormat(32, 2, 44100, false);
  // An absurd average rate that must still match, since that field is left out of the comparison.
  reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(otherRate.data())->WaveFormatEx.nAvgBytesPerSec = 1;
  const Case cases[] = {
      {"plain PCM, 32-bit 44.1 kHz", PcmFormat(32, 2, 44100, false), STATUS_SUCCESS},
      {"another average rate", otherRate, STATUS_SUCCESS},
      {"extensible 16-bit 22.05 kHz", PcmFormat(16, 2, 22050, true), STATUS_SUCCESS},
      {"extensible 32-bit 192 kHz", PcmFormat(32, 2, 192000, true), STATUS_SUCCESS},
      {"24-bit", PcmFormat(24, 2, 48000, true), STATUS_NO_MATCH},
      {"mono", PcmFormat(16, 1, 48000, false), STATUS_NO_MATCH},
      {"8 kHz", PcmFormat(16, 2, 8000, false), STATUS_NO_MATCH},
      {"5.1", PcmFormat(16, 6, 48000, true, 0x3F), STATUS_NO_MATCH},
      {"extensible without room for its extension", shortExtensible, STATUS_NO_MATCH},
      {"stereo with another mask", PcmFormat(16, 2, 48000, true, 0x30), STATUS_NO_MATCH},
      {"too short", PcmFormat(16, 2, 48000, false), STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    auto format = c.format;
    // The property refuses values under 104 bytes, so plain formats are padded. Their FormatSize
    // still says 82, and that is what the matcher judges.
    format.resize(std::max<size_t>(format.size(), 104));
    // One byte less than a plain format needs. This 16-bit 48000 Hz stereo format would otherwise
    // match, so the size alone causes the refusal.
    if (std::string_view(c.name) == "too short")
      reinterpret_cast<KSDATAFORMAT*>(format.data())->FormatSize = 81;
    const auto answer = host_->Property(kWaveFilter, KSPROPSETID_Pin,
                                        KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET,
                                        PinInstance(0), static_cast<ULONG>(format.size()), format);
    EXPECT_EQ(answer.status, c.status) << c.name;
  }
}

// Checks the status together with the reported size. A size query gets the needed size, basic
// support the bytes written, and the other refusals leave the given size as it was.
TEST_F(SpeakerWaveMiniportTest, PropertySizesAndRefusals) {
  struct Case {
    const char* name;
    GUID set;
    ULONG id;
    ULONG verb;
    std::vector<uint8_t> instance;
    ULONG valueSize;
    NTSTATUS status;
    ULONG reported;
  };
  // Several rows depend on the order of checks in the handlers. Basic support for effects works
  // with an empty instance, and its 8 bytes of room get the 4-byte flags. The unknown mode arrives
  // in a well-formed list, so parsing succeeds and the search of the mode table is what fails.
  const Case cases[] = {
      {"effects size", KSPROPSETID_AudioEffectsDiscovery, 0, KSPROPERTY_TYPE_GET, PinInstance(0), 0,
       STATUS_BUFFER_OVERFLOW, 40},
      {"effects short", KSPROPSETID_AudioEffectsDiscovery, 0, KSPROPERTY_TYPE_GET, PinInstance(0),
       39, STATUS_BUFFER_TOO_SMALL, 39},
      {"effects short instance", KSPROPSETID_AudioEffectsDiscovery, 0, KSPROPERTY_TYPE_GET,
       std::vector<uint8_t>(4), 40, STATUS_INVALID_PARAMETER, 40},
      {"effects basic support", KSPROPSETID_AudioEffectsDiscovery, 0,
       KSPROPERTY_TYPE_BASICSUPPORT, {}, 8, STATUS_SUCCESS, 4},
      {"proposed size", KSPROPSETID_Pin, 14, KSPROPERTY_TYPE_SET, PinInstance(0), 0,
       STATUS_BUFFER_OVERFLOW, 104},
      {"proposed short", KSPROPSETID_Pin, 14, KSPROPERTY_TYPE_SET, PinInstance(0), 103,
       STATUS_BUFFER_TOO_SMALL, 103},
      {"proposed get", KSPROPSETID_Pin, 14, KSPROPERTY_TYPE_GET, PinInstance(0), 104,
       STATUS_INVALID_DEVICE_REQUEST, 104},
      {"proposed on the bridge", KSPROPSETID_Pin, 14, KSPROPERTY_TYPE_SET, PinInstance(1), 104,
       STATUS_NOT_SUPPORTED, 104},
      {"proposed on no pin", KSPROPSETID_Pin, 14, KSPROPERTY_TYPE_SET, PinInstance(2), 104,
       STATUS_INVALID_PARAMETER, 104},
      {"proposed 2 without attributes", KSPROPSETID_Pin, 15, KSPROPERTY_TYPE_GET, PinInstance(0),
       200, STATUS_INVALID_PARAMETER, 200},
      {"proposed 2 on the bridge", KSPROPSETID_Pin, 15, KSPROPERTY_TYPE_GET, PinInstance(1), 200,
       STATUS_NOT_SUPPORTED, 200},
      {"proposed 2 basic support", KSPROPSETID_Pin, 15, KSPROPERTY_TYPE_BASICSUPPORT,
       PinInstance(0), 40, STATUS_SUCCESS, 40},
      {"proposed 2 unknown mode", KSPROPSETID_Pin, 15, KSPROPERTY_TYPE_GET,
       PinInstance(0, ModeAttributes(KSNODETYPE_SPEAKER)), 200, STATUS_NOT_SUPPORTED, 200},
  };
  for (const Case& c : cases) {
    const auto answer = host_->Property(kWaveFilter, c.set, c.id, c.verb, c.instance, c.valueSize);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.valueSize, c.reported) << c.name;
  }
  const auto effects = host_->Property(kWaveFilter, KSPROPSETID_AudioEffectsDiscovery, 0,
                                       KSPROPERTY_TYPE_GET, PinInstance(0), 40);
  ASSERT_EQ(effects.status, STATUS_SUCCESS);
  EXPECT_EQ(From<KSMULTIPLE_ITEM>(effects.value).Count, 2u);
  // The GUIDs follow the 8-byte header directly: the first at 8, the second at 8 + 16 = 24.
  EXPECT_EQ(From<GUID>(effects.value, 8), AUDIO_EFFECT_TYPE_LOUDNESS_EQUALIZER);
  EXPECT_EQ(From<GUID>(effects.value, 24), AUDIO_EFFECT_TYPE_VIRTUAL_SURROUND);
}

TEST_F(SpeakerWaveMiniportTest, ProposedFormat2AnswersTheModesDefaultWithTheRequestsAttributes) {
  // A header with no attributes names no mode, so DEFAULT applies. The answer is then the 104-byte
  // format plus these 8 bytes, 112 in all, first asked for with no room and then fetched.
  const std::vector<uint8_t> empty = Bytes(KSMULTIPLE_ITEM{8, 0});
  auto answer = host_->Property(kWaveFilter, KSPROPSETID_Pin, 15, KSPROPERTY_TYPE_GET,
                                PinInstance(0, empty), 0);
  EXPECT_EQ(answer.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(answer.valueSize, 112u);
  answer = host_->Property(kWaveFilter, KSPROPSETID_Pin, 15, KSPROPERTY_TYPE_GET,
                           PinInstance(0, empty), 112);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  ASSERT_EQ(answer.value.size(), 112u);
  auto expected = Bytes(kSpeakerDeviceFormats[0]);
  expected.resize(104);
  // The answer differs from the table entry in this flag, which announces the list appended behind
  // the format.
  reinterpret_cast<KSDATAFORMAT*>(expected.data())->Flags = KSDATAFORMAT_ATTRIBUTES;
  expected.insert(expected.end(), empty.begin(), empty.end());
  EXPECT_THAT(answer.value, ElementsAreArray(expected));

  const auto media = ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_MEDIA);
  answer = host_->Property(kWaveFilter, KSPROPSETID_Pin, 15, KSPROPERTY_TYPE_GET,
                           PinInstance(0, media), 200);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  // Though 200 bytes were offered, the reported size is what was written: 104 + 48 = 152.
  EXPECT_EQ(answer.valueSize, 104u + media.size());
}

TEST_F(SpeakerWaveMiniportTest, ModesAreListedInTableOrder) {
  PUNKNOWN waveMiniport = nullptr;
  PDEVICE_OBJECT device = host_->AdapterDevice();
  // Reads the adapter pointer straight from slot 5 of the device extension, so this test has to
  // follow a change of the extension's layout.
  auto* adapter = static_cast<ISpeakerAdapter*>(static_cast<PVOID*>(device->DeviceExtension)[5]);
  ASSERT_EQ(adapter->FindEndpointFilters(&SpeakerEndpoint(), nullptr, nullptr, nullptr,
                                         &waveMiniport),
            STATUS_SUCCESS);
  IMiniportAudioSignalProcessing* processing = nullptr;
  ASSERT_EQ(waveMiniport->QueryInterface(IID_IMiniportAudioSignalProcessing,
                                         reinterpret_cast<void**>(&processing)),
            STATUS_SUCCESS);
  GUID modes[6] = {};
  // Room for 2 is too little for 6 modes. The failed call must still set the count to 6, and the
  // next call uses that very value as its buffer size.
  ULONG count = 2;
  EXPECT_EQ(processing->GetModes(0, modes, &count), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(processing->GetModes(0, modes, &count), STATUS_SUCCESS);
  const GUID expected[] = {AUDIO_SIGNALPROCESSINGMODE_RAW,   AUDIO_SIGNALPROCESSINGMODE_DEFAULT,
                           AUDIO_SIGNALPROCESSINGMODE_MEDIA, AUDIO_SIGNALPROCESSINGMODE_MOVIE,
                           AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS,
                           AUDIO_SIGNALPROCESSINGMODE_NOTIFICATION};
  EXPECT_TRUE(std::equal(std::begin(modes), std::end(modes), std::begin(expected)));
  // Null modes make these pure count queries. The bridge pin exists but has no mode table, while
  // pin 2 lies beyond the filter, hence the two different errors.
  EXPECT_EQ(processing->GetModes(1, nullptr, &count), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(processing->GetModes(2, nullptr, &count), STATUS_INVALID_PARAMETER);
  processing->Release();
  waveMiniport->Release();
}

TEST_F(SpeakerWaveMiniportTest, RangeIntersectionReadsOnlyWhatTheRangesHold) {
  PUNKNOWN unknown = nullptr;
  ASSERT_EQ(Adapter()->InstallEndpoint(nullptr, &SpeakerEndpoint(), nullptr, nullptr, nullptr,
                                       nullptr, &unknown),
            STATUS_SUCCESS);
  IMiniport* miniport = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IMiniport, reinterpret_cast<void**>(&miniport)),
            STATUS_SUCCESS);
  // The IMiniport reference from the query keeps the object alive after this one is given up.
  unknown->Release();
  const PKSDATARANGE render = kWaveFilterDescriptor.Pins[0].KsPinDescriptor.DataRanges[0];
  const PKSDATARANGE bridge = kAnalogRanges[0];

  // Each offered range lies in a block of exactly its own size, so a read past it is caught.
  auto offered = [](ULONG size, ULONG channels, const GUID& specifier) {
    auto block = std::make_unique<uint8_t[]>(size);
    KSDATARANGE_AUDIO range{};
    range.DataRange = {{size, 0, 0, 0, KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_PCM,
                        specifier}};
    range.MaximumChannels = channels;
    // A block of 64 bytes ends with the plain KSDATARANGE, so the channel count set above is not
    // part of it.
    std::memcpy(block.get(), &range, size);
    return block;
  };
  // `ours` is either the render pin's PCM range or the 64-byte analog range, which has no audio
  // fields on the miniport's side. The row with another specifier is short as well, yet expects
  // the port's intersection, because the specifier is looked at before any size.
  struct Case {
    const char* name;
    ULONG size, channels;
    GUID specifier;
    PKSDATARANGE ours;
    ULONG outputLength;
    NTSTATUS status;
  } cases[] = {
      {"stereo: the port's own intersection runs", 88, 2, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
       render, 82, STATUS_NOT_IMPLEMENTED},
      {"six channels", 88, 6, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, render, 82, STATUS_NO_MATCH},
      {"a range without its audio fields", 64, 0, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, render, 82,
       STATUS_NO_MATCH},
      {"against the bridge's analog range", 88, 2, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, bridge, 82,
       STATUS_NO_MATCH},
      {"another specifier", 64, 0, KSDATAFORMAT_SPECIFIER_NONE, render, 82,
       STATUS_NOT_IMPLEMENTED},
      {"size query", 88, 2, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, render, 0,
       STATUS_BUFFER_OVERFLOW},
      {"no room for the format", 88, 2, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, render, 81,
       STATUS_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    auto range = offered(c.size, c.channels, c.specifier);
    uint8_t result[82] = {};
    ULONG length = 0;
    EXPECT_EQ(miniport->DataRangeIntersection(0, reinterpret_cast<PKSDATARANGE>(range.get()),
                                              c.ours, c.outputLength, result, &length),
              c.status)
        << c.name;
    // The length is written for the size query; the other outcomes leave it alone, so it is
    // checked in that case.
    if (c.status == STATUS_BUFFER_OVERFLOW) EXPECT_EQ(length, 82u);
  }
  miniport->Release();
}

TEST_F(SpeakerWaveMiniportTest, AtMostSixRenderStreamsAtATime) {
  const auto format = PcmFormat(32, 2, 48000, true);
  std::vector<std::unique_ptr<wdk::sim::WaveRtStream>> streams;
  for (int i = 0; i < 6; ++i) {
    // Starts as a failure, so an open that leaves the status unwritten cannot pass for a success.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    streams.push_back(host_->OpenStream(kWaveFilter, 0, format, &status));
    ASSERT_EQ(status, STATUS_SUCCESS) << i;
  }
  NTSTATUS status = STATUS_SUCCESS;
  EXPECT_EQ(host_->OpenStream(kWaveFilter, 0, format, &status), nullptr);
  EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
  // Destroying the third stream must give its place back, from the middle and not just from the
  // end.
  streams.erase(streams.begin() + 2);
  // The stream returned here is a temporary and is gone when the statement ends. The open that
  // follows therefore finds a free place again and brings the number back to six.
  EXPECT_NE(host_->OpenStream(kWaveFilter, 0, format, &status), nullptr);
  EXPECT_EQ(status, STATUS_SUCCESS);
  streams.push_back(host_->OpenStream(kWaveFilter, 0, format, &status));
  EXPECT_EQ(status, STATUS_SUCCESS);
}

// The expected codes show which check of NewStream stops a request: the list first, then the pin,
// then the format.
TEST_F(SpeakerWaveMiniportTest, StreamsOpenOnlyOnTheRenderPinInAKnownFormatAndMode) {
  struct Case {
    const char* name;
    ULONG pin;
    std::vector<uint8_t> format;
    NTSTATUS status;
  };
  // The extensible format is 104 bytes long, already a multiple of 8, so the list can follow
  // without padding at the place where NewStream looks for it.
  auto withAttributes = [](const std::vector<uint8_t>& attributes) {
    auto format = PcmFormat(32, 2, 48000, true);
    reinterpret_cast<KSDATAFORMAT*>(format.data())->Flags = KSDATAFORMAT_ATTRIBUTES;
    format.insert(format.end(), attributes.begin(), attributes.end());
    return format;
  };
  auto wrongSize = ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_MOVIE);
  // The attribute claims 32 bytes instead of 40 while its data stays complete, so the comparison
  // of its own Size is what refuses it.
  reinterpret_cast<KSATTRIBUTE*>(wrongSize.data() + 8)->Size = 32;
  auto overlongExtra = PcmFormat(32, 2, 48000, false);
  // For a plain format the matcher does not look at cbSize, and the format is otherwise a known
  // one. This refusal therefore has to come from somewhere other than the format comparison.
  reinterpret_cast<KSDATAFORMAT_WAVEFORMATEX*>(overlongExtra.data())->WaveFormatEx.cbSize = 1000;
  auto otherAttribute = ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_MOVIE);
  // A complete entry of the right size with a foreign id: the parser tests the id before the size
  // and answers that it is not supported.
  reinterpret_cast<KSATTRIBUTE*>(otherAttribute.data() + 8)->Attribute = KSNODETYPE_SPEAKER;
  // Pin 7 gets the same code as the bridge here, because NewStream asks only whether a pin is the
  // render pin. The proposed-format property tells the two apart. The last row's list claims 4
  // bytes, less than its own 8-byte header.
  const Case cases[] = {
      {"bridge pin", 1, PcmFormat(32, 2, 48000, true), STATUS_NOT_SUPPORTED},
      {"no such pin", 7, PcmFormat(32, 2, 48000, true), STATUS_NOT_SUPPORTED},
      {"unknown format", 0, PcmFormat(24, 2, 48000, true), STATUS_NO_MATCH},
      {"extra bytes beyond the format", 0, overlongExtra, STATUS_INVALID_PARAMETER},
      {"movie mode", 0, withAttributes(ModeAttributes(AUDIO_SIGNALPROCESSINGMODE_MOVIE)),
       STATUS_SUCCESS},
      {"attribute of a wrong size", 0, withAttributes(wrongSize), STATUS_INVALID_PARAMETER},
      {"another attribute", 0, withAttributes(otherAttribute), STATUS_NOT_SUPPORTED},
      {"list shorter than its header", 0, withAttributes(Bytes(KSMULTIPLE_ITEM{4, 0})),
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    NTSTATUS status = STATUS_PENDING;
    auto stream = host_->OpenStream(kWaveFilter, c.pin, c.format, &status);
    EXPECT_EQ(status, c.status) << c.name;
    // A stream must come back exactly when the status is a success, so a refusal that still hands
    // out an object fails too.
    EXPECT_EQ(stream != nullptr, NT_SUCCESS(c.status)) << c.name;
  }
}

}  // namespace
}  // namespace zarn::audiodriver::testing
