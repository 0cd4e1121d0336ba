/*
 * Answers the port's questions about the speaker's topology filter: its description and its
 * property requests. The filter descriptor leads to an automation table whose rows share one
 * handler. That handler finds the miniport behind the request through an interface id private to
 * this code and passes the request on, and the miniport picks the answer by property set, pin and
 * id. Jack answers come from constants, while the resource group and the orientation are written
 * to members. Init takes the references to the adapter and the port's events, and the destructor
 * gives them back.
 */
#include "driver/audio/SpeakerTopologyMiniport.h"

#include <cstring>
#include <string_view>

#include "driver/audio/SpeakerWaveMiniport.h"

namespace zarn::audiodriver {
namespace {

constexpr ULONG kPinCount = 2;
// An answer is an 8-byte header and one item: 8 + 28 for the first description, 8 + 8 for the
// second and 8 + 4 for the third.
constexpr ULONG kJackSize = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION);    // 36
constexpr ULONG kJack2Size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION2);  // 16
constexpr ULONG kJack3Size = sizeof(KSMULTIPLE_ITEM) + sizeof(KSJACK_DESCRIPTION3);  // 12
constexpr ULONG kPostureAccess =
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;  // 0x203
constexpr ULONG kMaxOrientation = 3;
constexpr ULONG kDebugComponentAudio = 79;  // the audio vendors' debugger component
constexpr ULONG kDebugLevelInfo = 3;

const KSJACK_DESCRIPTION kSpeakerJack = {
    KSAUDIO_SPEAKER_STEREO,   0x00B3C98C, eConnTypeUnknown, eGeoLocFront, eGenLocPrimaryBox,
    ePortConnIntegratedDevice, TRUE};
// Indexed by pin id, like kPostureSupported. A null entry means that the pin has no jack, and
// Property refuses jack requests for it.
const KSJACK_DESCRIPTION* const kJackDescriptions[kPinCount] = {nullptr, &kSpeakerJack};
const bool kPostureSupported[kPinCount] = {false, true};

// The rows differ in set, id and allowed verbs but share one handler, so a new row also needs a
// branch in Property.
const PCPROPERTY_ITEM kTopologyProperties[] = {
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, &TopologyPropertyHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, &TopologyPropertyHandler},
    {&KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION3,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, &TopologyPropertyHandler},
    {&KSPROPSETID_AudioResourceManagement, KSPROPERTY_AUDIORESOURCEMANAGEMENT_RESOURCEGROUP,
     PCPROPERTY_ITEM_FLAG_SET, &TopologyPropertyHandler},
    {&KSPROPSETID_AudioPosture, KSPROPERTY_AUDIOPOSTURE_ORIENTATION,
     PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, &TopologyPropertyHandler},
};
// The literal 5 is the number of rows in kTopologyProperties and must change with that table.
const PCAUTOMATION_TABLE kTopologyAutomation = {
    sizeof(PCPROPERTY_ITEM), 5, kTopologyProperties, 0, 0, nullptr, 0, 0, nullptr, 0};

// Pin 0 is the input and pin 1 the output; the tables indexed by pin and the connection below rely
// on this order. The instance counts are 0 because these are bridge pins, which clients don't
// open.
const PCPIN_DESCRIPTOR kTopologyPins[kPinCount] = {
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kAnalogRanges, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_NONE,
      &KSCATEGORY_AUDIO, nullptr, 0, nullptr}},
    {0, 0, 0, nullptr,
     {0, nullptr, 0, nullptr, 1, kAnalogRanges, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_NONE,
      &KSNODETYPE_SPEAKER, nullptr, 0, nullptr}},
};
// PCFILTER_NODE at both ends stands for the filter itself, so this joins pin 0 directly to pin 1
// with no node between them.
const PCCONNECTION_DESCRIPTOR kTopologyConnections[] = {{PCFILTER_NODE, 0, PCFILTER_NODE, 1}};

// Lets TopologyPropertyHandler make sure that a target is this class before it casts down to it.
inline constexpr IID IID_SpeakerTopologyMiniport = {
    0x1B7E5F40, 0x2C61, 0x4D8A, {0x9E, 0x05, 0x73, 0x3A, 0xC8, 0x14, 0x6B, 0xD2}};

class SpeakerTopologyMiniport final : public KernelObject<IMiniportTopology> {
 public:
  // The descriptor is kept as a pointer, so it must outlive the miniport.
  SpeakerTopologyMiniport(PVOID deviceContext, const EndpointFilterPair* pair)
      : descriptor_(pair->TopologyDescriptor),
        maxChannels_(pair->MaxChannels),
        deviceType_(pair->DeviceType),
        deviceContext_(deviceContext) {}
  // Either pointer is null when Init did not run or failed.
  ~SpeakerTopologyMiniport() override {
    if (adapter_) adapter_->Release();
    if (portEvents_) portEvents_->Release();
  }

  NTSTATUS NonDelegatingQueryInterface(const IID& iid, void** object) override {
    if (!object) return STATUS_INVALID_PARAMETER;
    void* answer = nullptr;
    // The pointer is answered as IMiniportTopology even for the private id, and
    // TopologyPropertyHandler depends on that when it casts back.
    if (iid == IID_IUnknown || iid == IID_IMiniport || iid == IID_IMiniportTopology ||
        iid == IID_SpeakerTopologyMiniport)
      answer = static_cast<IMiniportTopology*>(this);
    return Answer(answer, object);
  }

  NTSTATUS GetDescription(PPCFILTER_DESCRIPTOR* description) override {
    if (!description) return STATUS_INVALID_PARAMETER;
    *description = const_cast<PCFILTER_DESCRIPTOR*>(descriptor_);
    return STATUS_SUCCESS;
  }
  // With this status the port falls back on its own default intersection.
  NTSTATUS DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                 ULONG*) override {
    return STATUS_NOT_IMPLEMENTED;
  }
  // Takes two references, the adapter's and the port's event interface, and keeps both or neither.
  // A null adapter or port fails like a refused query.
  NTSTATUS Init(PUNKNOWN adapter, PRESOURCELIST, IPortTopology* port) override {
    NTSTATUS status = adapter ? adapter->QueryInterface(IID_ISpeakerAdapter,
                                                        reinterpret_cast<void**>(&adapter_))
                              : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status))
      status = port ? port->QueryInterface(IID_IPortEvents, reinterpret_cast<void**>(&portEvents_))
                    : STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
      // exchange clears the member before the release, so the destructor won't release the same
      // reference again.
      if (adapter_) std::exchange(adapter_, nullptr)->Release();
      if (portEvents_) std::exchange(portEvents_, nullptr)->Release();
    }
    return status;
  }

  NTSTATUS Property(PCPROPERTY_REQUEST* request);

 private:
  NTSTATUS ResourceGroup(PCPROPERTY_REQUEST* request);
  NTSTATUS Orientation(PCPROPERTY_REQUEST* request);

  ISpeakerAdapter* adapter_ = nullptr;
  const PCFILTER_DESCRIPTOR* descriptor_;
  IPortEvents* portEvents_ = nullptr;
  USHORT maxChannels_;
  ULONG deviceType_;
  ULONG orientation_ = 0;
  KSAUDIORESOURCEMANAGEMENT_RESOURCEGROUP resourceGroup_ = {};
  PVOID deviceContext_;
};

// A get of a KSMULTIPLE_ITEM of `size` bytes holding one item, the `item` that follows.
NTSTATUS AnswerMultipleItem(PCPROPERTY_REQUEST* request, ULONG size, const void* item) {
  // A size of 0 is a question about the size: the caller gets the needed length and a warning
  // status, then calls again with a buffer.
  if (request->ValueSize == 0) {
    request->ValueSize = size;
    return STATUS_BUFFER_OVERFLOW;
  }
  // ValueSize stays as the caller gave it, so a 35-byte buffer for a 36-byte answer still reports
  // 35.
  if (request->ValueSize < size) return STATUS_BUFFER_TOO_SMALL;
  const KSMULTIPLE_ITEM header{size, 1};
  auto* value = static_cast<uint8_t*>(request->Value);
  std::memcpy(value, &header, sizeof header);
  // The item's length is what remains after the header, so `size` must be the header plus exactly
  // one item.
  std::memcpy(value + sizeof header, item, size - sizeof header);
  request->ValueSize = size;
  return STATUS_SUCCESS;
}

// Sorts a request by set first, then by pin and id. A combination that isn't served ends in
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS SpeakerTopologyMiniport::Property(PCPROPERTY_REQUEST* request) {
  const PCPROPERTY_ITEM* item = request->PropertyItem;
  // Handled before the pin is read, because the resource group belongs to the whole filter and its
  // requests carry no pin.
  if (*item->Set == KSPROPSETID_AudioResourceManagement) {
    return item->Id == KSPROPERTY_AUDIORESOURCEMANAGEMENT_RESOURCEGROUP ? ResourceGroup(request)
                                                                        : STATUS_INVALID_DEVICE_REQUEST;
  }
  const bool jack = *item->Set == KSPROPSETID_Jack;
  const bool posture = *item->Set == KSPROPSETID_AudioPosture;
  if (!jack && !posture) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->InstanceSize < sizeof(ULONG) || !request->Instance) return STATUS_INVALID_DEVICE_REQUEST;
  ULONG pin;
  // Copied rather than read through a cast, so the instance data needs no particular alignment.
  std::memcpy(&pin, request->Instance, sizeof pin);
  if (pin >= kPinCount) return STATUS_INVALID_DEVICE_REQUEST;
  if (posture) {
    if (!kPostureSupported[pin] || item->Id != KSPROPERTY_AUDIOPOSTURE_ORIENTATION)
      return STATUS_INVALID_DEVICE_REQUEST;
    return Orientation(request);
  }
  const KSJACK_DESCRIPTION* description = kJackDescriptions[pin];
  if (!description) return STATUS_INVALID_DEVICE_REQUEST;
  if (item->Id != KSPROPERTY_JACK_DESCRIPTION && item->Id != KSPROPERTY_JACK_DESCRIPTION2 &&
      item->Id != KSPROPERTY_JACK_DESCRIPTION3)
    return STATUS_INVALID_DEVICE_REQUEST;
  // Basic support is tested before the get, and reports get and basic support as the allowed
  // access, 0x201.
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
    return FillBasicSupport(request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, nullptr);
  if (!(request->Verb & KSPROPERTY_TYPE_GET)) return STATUS_INVALID_DEVICE_REQUEST;
  if (item->Id == KSPROPERTY_JACK_DESCRIPTION)
    return AnswerMultipleItem(request, kJackSize, description);
  if (item->Id == KSPROPERTY_JACK_DESCRIPTION2) {
    const KSJACK_DESCRIPTION2 description2{0, 0};
    return AnswerMultipleItem(request, kJack2Size, &description2);
  }
  const KSJACK_DESCRIPTION3 description3{42};
  return AnswerMultipleItem(request, kJack3Size, &description3);
}

// Keeps one group at a time. Acquiring replaces the stored group whatever its name; releasing
// works only under the stored name and clears it. After "Game" is acquired, releasing "Other" is
// refused, releasing "Game" succeeds, and releasing "Game" again fails because the stored name is
// now empty.
NTSTATUS SpeakerTopologyMiniport::ResourceGroup(PCPROPERTY_REQUEST* request) {
  constexpr ULONG kSize = sizeof(KSAUDIORESOURCEMANAGEMENT_RESOURCEGROUP);
  if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->ValueSize == 0) {
    request->ValueSize = kSize;
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < kSize) return STATUS_BUFFER_TOO_SMALL;
  KSAUDIORESOURCEMANAGEMENT_RESOURCEGROUP group;
  std::memcpy(&group, request->Value, kSize);
  // The name is read within its 256 characters even when the caller left no terminator.
  const auto nameOf = [](const KSAUDIORESOURCEMANAGEMENT_RESOURCEGROUP& g) {
    const std::u16string_view all(g.ResourceGroupName, 256);
    return all.substr(0, all.find(u'\0'));
  };
  if (group.ResourceGroupAcquired) {
    resourceGroup_ = group;
  } else if (nameOf(group) == nameOf(resourceGroup_)) {
    resourceGroup_ = {};
  } else {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // A copy, because %S needs a terminator and a name that fills all 256 characters has none.
  const std::u16string name(nameOf(group));
  DbgPrintEx(kDebugComponentAudio, kDebugLevelInfo,
             "AudioResourceGroup - SET Resource Group %S %S\n", name.c_str(),
             group.ResourceGroupAcquired ? u"acquired" : u"released");
  return STATUS_SUCCESS;
}

NTSTATUS SpeakerTopologyMiniport::Orientation(PCPROPERTY_REQUEST* request) {
  if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT) {
    // The size reported here is that of the full description, 40 bytes, although a buffer with
    // room for just the access flags is also served.
    if (request->ValueSize == 0) {
      request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
      return STATUS_BUFFER_OVERFLOW;
    }
    // The value type goes into the full description, which marks the orientation as an unsigned
    // 32-bit number.
    const ULONG type = VT_UI4;
    return FillBasicSupport(request, kPostureAccess, &type);
  }
  if (!(request->Verb & KSPROPERTY_TYPE_SET)) return STATUS_INVALID_DEVICE_REQUEST;
  if (request->ValueSize == 0) {
    request->ValueSize = sizeof(ULONG);
    return STATUS_BUFFER_OVERFLOW;
  }
  if (request->ValueSize < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG orientation;
  std::memcpy(&orientation, request->Value, sizeof orientation);
  // Checked before the store, so a refused value leaves the last orientation in place and writes
  // no log line.
  if (orientation > kMaxOrientation) return STATUS_INVALID_DEVICE_REQUEST;
  orientation_ = orientation;
  DbgPrintEx(kDebugComponentAudio, kDebugLevelInfo, "AudioPosture - SET Orientation = %d\n",
             static_cast<int>(orientation));
  return STATUS_SUCCESS;
}

}  // namespace

// The header declares this extern, which gives the constant external linkage; a const at namespace
// scope would otherwise be local to its file. It has no nodes and one connection.
const PCFILTER_DESCRIPTOR kTopologyFilterDescriptor = {
    0, &kTopologyAutomation, sizeof(PCPIN_DESCRIPTOR), kPinCount, kTopologyPins, 0, 0, nullptr,
    1, kTopologyConnections, 0, nullptr};

NTSTATUS CreateTopologyMiniport(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_FLAGS poolFlags,
                                PUNKNOWN, PVOID deviceContext, const EndpointFilterPair* pair) {
  // The out pointer is cleared right after this check, so a failed allocation leaves null there.
  if (!unknown || !pair) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* miniport = SpeakerTopologyMiniport::Create<SpeakerTopologyMiniport>(
      poolFlags, kMiniportPoolTag, outer, deviceContext, pair);
  if (!miniport) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = static_cast<IMiniportTopology*>(miniport);
  return STATUS_SUCCESS;
}

// Turns the port's plain function callback into a call on the miniport object.
NTSTATUS TopologyPropertyHandler(PCPROPERTY_REQUEST* request) {
  if (!request->MajorTarget) return STATUS_INVALID_DEVICE_REQUEST;
  IMiniportTopology* target = nullptr;
  // The query adds a reference that holds the miniport through the call and is released below. A
  // target of another class fails here, before the cast.
  if (!NT_SUCCESS(request->MajorTarget->QueryInterface(IID_SpeakerTopologyMiniport,
                                                       reinterpret_cast<void**>(&target))))
    return STATUS_INVALID_DEVICE_REQUEST;
  const NTSTATUS status = static_cast<SpeakerTopologyMiniport*>(target)->Property(request);
  target->Release();
  return status;
}

}  // namespace zarn::audiodriver
