#pragma once

// The speaker's topology miniport: no nodes, an analog input from the wave filter's bridge pin
// passing straight to the speaker output, the jack descriptions that make the endpoint a
// connected stereo speaker built into the device, and the resource group and posture settings
// it keeps in memory.

#include "driver/audio/SpeakerAdapter.h"

namespace zarn::audiodriver {

extern const PCFILTER_DESCRIPTOR kTopologyFilterDescriptor;

NTSTATUS CreateTopologyMiniport(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer,
                                POOL_FLAGS poolFlags, PUNKNOWN adapter, PVOID deviceContext,
                                const EndpointFilterPair* pair);

NTSTATUS TopologyPropertyHandler(PCPROPERTY_REQUEST* request);

}  // namespace zarn::audiodriver
