/*
 * Sends property requests to the started speaker's topology filter and checks status, reported
 * size, bytes and debug log. The fixture's helpers fill in the set, the pin and the value, so a
 * test names just what varies. Most size tests follow one pattern: a size of 0 asks for the
 * length, a short buffer is refused, and a sufficient one is filled.
 */
#include "driver/audio/SpeakerTopologyMiniport.h"

#include "driver/audio/testing/SpeakerFixture.h"

namespace zarn::audiodriver::testing {
namespace {

using ::testing::HasSubstr;

// The instance data of a jack or orientation request is the pin id as a bare ULONG.
std::vector<uint8_t> Pin(ULONG pin) { return Bytes(pin); }

// copy writes no terminator; the zeroed structure supplies it. The name must therefore be shorter
// than 256 characters.
std::vector<uint8_t> ResourceGroup(bool acquired, std::u16string_view name) {
  KSAUDIORESOURCEMANAGEMENT_RESOURCEGROUP group{};
  group.ResourceGroupAcquired = acquired;
  name.copy(group.ResourceGroupName, name.size());
  return Bytes(group);
}

// Jack leaves the pin open because refusals depend on it. Orientation always asks pin 1, the one
// pin that supports posture, and Group sends no pin, since the property belongs to the filter.
class SpeakerTopologyMiniportTest : public SpeakerFixture {
 protected:
  wdk::sim::PropertyAnswer Jack(ULONG id, ULONG pin, ULONG size,
                                ULONG verb = KSPROPERTY_TYPE_GET) {
    return host_->Property(kTopologyFilter, KSPROPSETID_Jack, id, verb, Pin(pin), size);
  }
  wdk::sim::PropertyAnswer Orientation(ULONG verb, ULONG size, std::vector<uint8_t> value = {}) {
    return host_->Property(kTopologyFilter, KSPROPSETID_AudioPosture,
                           KSPROPERTY_AUDIOPOSTURE_ORIENTATION, verb, Pin(1), size, value);
  }
  wdk::sim::PropertyAnswer Group(bool acquired, std::u16string_view name) {
    return host_->Property(kTopologyFilter, KSPROPSETID_AudioResourceManagement,
                           KSPROPERTY_AUDIORESOURCEMANAGEMENT_RESOURCEGROUP, KSPROPERTY_TYPE_SET,
                           {}, 516, ResourceGroup(acquired, name));
  }
};

TEST_F(SpeakerTopologyMiniportTest, TheSpeakerPinIsAConnectedIntegratedStereoSpeaker) {
  const auto answer = Jack(KSPROPERTY_JACK_DESCRIPTION, 1, 36);
  ASSERT_EQ(answer.status, STATUS_SUCCESS);
  ASSERT_EQ(answer.valueSize, 36u);
  const auto header = From<KSMULTIPLE_ITEM>(answer.value);
  EXPECT_EQ(header.Size, 36u);
  EXPECT_EQ(header.Count, 1u);
  // The description starts at offset 8, behind the two ULONGs of the header.
  const auto jack = From<KSJACK_DESCRIPTION>(answer.value, 8);
  EXPECT_EQ(jack.ChannelMapping, 3u);
  EXPECT_EQ(jack.Color, 0x00B3C98Cu);
  EXPECT_EQ(jack.ConnectionType, eConnTypeUnknown);
  EXPECT_EQ(jack.GeoLocation, eGeoLocFront);
  EXPECT_EQ(jack.GenLocation, eGenLocPrimaryBox);
  EXPECT_EQ(jack.PortConnection, ePortConnIntegratedDevice);
  EXPECT_TRUE(jack.IsConnected);

  const auto third = Jack(KSPROPERTY_JACK_DESCRIPTION3, 1, 12);
  ASSERT_EQ(third.status, STATUS_SUCCESS);
  EXPECT_EQ(From<ULONG>(third.value, 8), 42u);
}

TEST_F(SpeakerTopologyMiniportTest, JackRequestsBySizeAndPin) {
  struct Case {
    ULONG id;
    ULONG pin;
    ULONG size;
    ULONG verb;
    NTSTATUS status;
    ULONG reported;
  };
  // Pins 0 and 2 are refused for different reasons: pin 0 exists but has no jack, while 2 is past
  // the last pin. The last column is the size reported back, which changes to the needed length
  // for a size of 0 and stays at 35 for the short buffer.
  const Case cases[] = {
      {KSPROPERTY_JACK_DESCRIPTION, 0, 36, KSPROPERTY_TYPE_GET, STATUS_INVALID_DEVICE_REQUEST, 36},
      {KSPROPERTY_JACK_DESCRIPTION, 2, 36, KSPROPERTY_TYPE_GET, STATUS_INVALID_DEVICE_REQUEST, 36},
      {KSPROPERTY_JACK_DESCRIPTION, 1, 0, KSPROPERTY_TYPE_GET, STATUS_BUFFER_OVERFLOW, 36},
      {KSPROPERTY_JACK_DESCRIPTION, 1, 35, KSPROPERTY_TYPE_GET, STATUS_BUFFER_TOO_SMALL, 35},
      {KSPROPERTY_JACK_DESCRIPTION2, 1, 0, KSPROPERTY_TYPE_GET, STATUS_BUFFER_OVERFLOW, 16},
      {KSPROPERTY_JACK_DESCRIPTION2, 1, 16, KSPROPERTY_TYPE_GET, STATUS_SUCCESS, 16},
      {KSPROPERTY_JACK_DESCRIPTION3, 1, 0, KSPROPERTY_TYPE_GET, STATUS_BUFFER_OVERFLOW, 12},
      {KSPROPERTY_JACK_DESCRIPTION, 1, 40, KSPROPERTY_TYPE_BASICSUPPORT, STATUS_SUCCESS, 40},
  };
  for (const Case& c : cases) {
    const auto answer = Jack(c.id, c.pin, c.size, c.verb);
    EXPECT_EQ(answer.status, c.status) << c.id << " pin " << c.pin << " size " << c.size;
    EXPECT_EQ(answer.valueSize, c.reported) << c.id << " pin " << c.pin << " size " << c.size;
  }
  const auto support = Jack(KSPROPERTY_JACK_DESCRIPTION, 1, 40, KSPROPERTY_TYPE_BASICSUPPORT);
  // Get (0x1) and basic support (0x200).
  EXPECT_EQ(From<KSPROPERTY_DESCRIPTION>(support.value).AccessFlags, 0x201u);
}

TEST_F(SpeakerTopologyMiniportTest, OrientationTakesZeroToThreeOnly) {
  EXPECT_EQ(Orientation(KSPROPERTY_TYPE_SET, 4, Bytes(ULONG{2})).status, STATUS_SUCCESS);
  // 3 is the highest accepted value, so 4 is the first one refused, and the log must show no trace
  // of it.
  EXPECT_EQ(Orientation(KSPROPERTY_TYPE_SET, 4, Bytes(ULONG{4})).status,
            STATUS_INVALID_DEVICE_REQUEST);
  const std::string log = host_->DebugLog();
  EXPECT_THAT(log, HasSubstr("AudioPosture - SET Orientation = 2\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Orientation = 4")));

  struct Case {
    ULONG verb;
    ULONG size;
    NTSTATUS status;
    ULONG reported;
  };
  // Basic support has two sufficient sizes: 8 bytes get just the 4-byte access flags, 40 bytes the
  // whole description. A size of 0 asks for the larger one.
  const Case cases[] = {
      {KSPROPERTY_TYPE_BASICSUPPORT, 0, STATUS_BUFFER_OVERFLOW, 40},
      {KSPROPERTY_TYPE_BASICSUPPORT, 3, STATUS_BUFFER_TOO_SMALL, 0},
      {KSPROPERTY_TYPE_BASICSUPPORT, 8, STATUS_SUCCESS, 4},
      {KSPROPERTY_TYPE_BASICSUPPORT, 40, STATUS_SUCCESS, 40},
      {KSPROPERTY_TYPE_SET, 0, STATUS_BUFFER_OVERFLOW, 4},
      {KSPROPERTY_TYPE_SET, 3, STATUS_BUFFER_TOO_SMALL, 3},
      {KSPROPERTY_TYPE_GET, 4, STATUS_INVALID_DEVICE_REQUEST, 4},
  };
  for (const Case& c : cases) {
    const auto answer = Orientation(c.verb, c.size);
    EXPECT_EQ(answer.status, c.status) << c.verb << " " << c.size;
    EXPECT_EQ(answer.valueSize, c.reported) << c.verb << " " << c.size;
  }
  const auto support = Orientation(KSPROPERTY_TYPE_BASICSUPPORT, 40);
  const auto description = From<KSPROPERTY_DESCRIPTION>(support.value);
  EXPECT_EQ(description.AccessFlags, 0x203u);
  EXPECT_EQ(description.PropTypeSet.Set, KSPROPTYPESETID_General);
  // 19 is VT_UI4, the type that the miniport passes for the orientation.
  EXPECT_EQ(description.PropTypeSet.Id, 19u);
  // In the short form the flags are the first and only ULONG of the answer.
  EXPECT_EQ(From<ULONG>(Orientation(KSPROPERTY_TYPE_BASICSUPPORT, 8).value), 0x203u);
}

// The steps share one stored group, so their order matters: each result depends on what the step
// before left behind.
TEST_F(SpeakerTopologyMiniportTest, ResourceGroupIsReleasedOnlyUnderItsName) {
  EXPECT_EQ(Group(false, u"").status, STATUS_SUCCESS);  // nothing stored, empty name
  EXPECT_EQ(Group(true, u"Game").status, STATUS_SUCCESS);
  EXPECT_EQ(Group(false, u"Other").status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Group(false, u"Game").status, STATUS_SUCCESS);
  EXPECT_EQ(Group(false, u"Game").status, STATUS_INVALID_DEVICE_REQUEST);  // cleared by now
  const std::string log = host_->DebugLog();
  // The two lines must follow each other directly, which also proves that the refused release of
  // "Other" between them logged nothing.
  EXPECT_THAT(log, HasSubstr("AudioResourceGroup - SET Resource Group Game acquired\n"
                             "AudioResourceGroup - SET Resource Group Game released\n"));
  // Asks for the length: 4 bytes for the acquired flag and 256 two-byte characters make 516.
  const auto size = host_->Property(kTopologyFilter, KSPROPSETID_AudioResourceManagement, 0,
                                    KSPROPERTY_TYPE_SET, {}, 0);
  EXPECT_EQ(size.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size.valueSize, 516u);
  // One byte short of the full structure is already too small.
  EXPECT_EQ(host_->Property(kTopologyFilter, KSPROPSETID_AudioResourceManagement, 0,
                            KSPROPERTY_TYPE_SET, {}, 515)
                .status,
            STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
}  // namespace zarn::audiodriver::testing
