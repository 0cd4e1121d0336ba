#pragma once

// Control side of the audio endpoints.

#include <string>
#include <vector>

#include "win32/Audio.h"
#include "win32/SimCore.h"

namespace win32::sim {

struct AudioEndpoint {
  std::string id = {};
  EDataFlow flow = eRender;
};

// Replaces the endpoints; every default is cleared.
void SetAudioEndpoints(const std::vector<AudioEndpoint>& endpoints);
// Adds one endpoint beside the others (defaults untouched); a known id changes its flow.
void AddAudioEndpoint(const AudioEndpoint& endpoint);
// An endpoint of a device that has just arrived, as the audio system takes it: added beside the
// others and made the default of each role of its flow that has none, so that on a host with no
// other sound device the new one plays what is played to the default.
void ArriveAudioEndpoint(const AudioEndpoint& endpoint);
// Takes one endpoint away; a role whose default it was is left without one.
void RemoveAudioEndpoint(const std::string& id);
// Sets the default of the flow for the role (adding the endpoint when unknown); empty `id`
// leaves the role without a default.
void SetDefaultEndpoint(EDataFlow flow, ERole role, const std::string& id);
// The default of the flow for the role, empty when none.
std::string DefaultEndpoint(EDataFlow flow, ERole role);

}  // namespace win32::sim
