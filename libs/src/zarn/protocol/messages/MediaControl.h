#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zarn/protocol/messages/media.pb.h"

namespace zarn {

// An encoder id with a codec name after its family ("nv.h264", "amd.enc.av1") as the host lists
// it (family and codec number: "nv.1", "amd.enc.3"), for the families vt, nv, nvd, amd, amd.enc,
// intel.enc and inteld and the codecs h264 (1), h265 (2) and av1 (3); any other id unchanged.
std::string TranslateEncoderAlias(std::string_view encoderId);

// A device_id read as a decimal number: the leading digits, 0 when there are none ("abc").
uint32_t AudioDeviceIdNumber(std::string_view deviceId);

// The name shown for an audio device: when the library's name splits at ":" into exactly two
// parts, the second part without surrounding white space; otherwise the name as it is.
std::string AudioDeviceDisplayName(std::string_view libraryName);

// An audio device as the audio library describes it.
struct AudioDeviceDescription {
  uint32_t id = 0;
  std::string name;
  int inputChannels = 0;
  int outputChannels = 0;
  int currentSampleRate = 0;
  int preferredSampleRate = 0;
  bool isDefaultOutput = false;
};

// The entry for one device, all five fields set: nothing for a device without input or output
// channels; channels the larger count; the preferred rate when the current one is 0.
std::optional<rtcproto::AudioCaptureDeviceInfo> MakeAudioCaptureDeviceInfo(
    const AudioDeviceDescription& device);

}  // namespace zarn
