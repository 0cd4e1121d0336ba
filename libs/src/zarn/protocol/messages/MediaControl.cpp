/*
 * Translates encoder ids and describes audio devices in the form that the media messages carry.
 * Encoder ids outside the alias tables pass through unchanged. A device entry takes its name from
 * the display-name helper and is withheld when the device has no channels.
 */
#include "zarn/protocol/messages/MediaControl.h"

#include <algorithm>
#include <charconv>

namespace zarn {

namespace {

// Compared as a whole, so "intel.enc" matches but "intel" alone does not.
constexpr std::string_view kAliasFamilies[] = {"vt",      "nv",        "nvd",   "amd",
                                               "amd.enc", "intel.enc", "inteld"};

struct CodecAlias {
  std::string_view name;
  std::string_view number;
};
constexpr CodecAlias kCodecAliases[] = {{"h264", "1"}, {"h265", "2"}, {"av1", "3"}};

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Text of white space alone has to stop here, since substr throws when it starts at npos.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string TranslateEncoderAlias(std::string_view encoderId) {
  // The last dot is used because a family may contain one itself: "amd.enc.av1" splits into
  // "amd.enc" and "av1".
  const auto dot = encoderId.rfind('.');
  if (dot == std::string_view::npos) return std::string(encoderId);
  const std::string_view family = encoderId.substr(0, dot);
  const std::string_view codec = encoderId.substr(dot + 1);
  if (std::find(std::begin(kAliasFamilies), std::end(kAliasFamilies), family) ==
      std::end(kAliasFamilies)) {
    return std::string(encoderId);
  }
  for (const CodecAlias& alias : kCodecAliases) {
    if (alias.name == codec) return std::string(family) + "." + std::string(alias.number);
  }
  return std::string(encoderId);
}

uint32_t AudioDeviceIdNumber(std::string_view deviceId) {
  uint32_t number = 0;
  auto [end, error] = std::from_chars(deviceId.data(), deviceId.data() + deviceId.size(), number);
  (void)end;
  // Trailing characters are no error, so "12x" gives 12. A number too large for 32 bits is one,
  // and gives 0 instead of a cut-off value.
  return error == std::errc() ? number : 0;
}

std::string AudioDeviceDisplayName(std::string_view libraryName) {
  const auto colon = libraryName.find(':');
  // No colon, or a second one, leaves the name whole: "a:b:c" is not split.
  if (colon == std::string_view::npos ||
      libraryName.find(':', colon + 1) != std::string_view::npos) {
    return std::string(libraryName);
  }
  return std::string(Trim(libraryName.substr(colon + 1)));
}

std::optional<rtcproto::AudioCaptureDeviceInfo> MakeAudioCaptureDeviceInfo(
    const AudioDeviceDescription& device) {
  const int channels = std::max(device.inputChannels, device.outputChannels);
  if (channels <= 0) return std::nullopt;
  rtcproto::AudioCaptureDeviceInfo info;
  info.set_device_id(std::to_string(device.id));
  info.set_name(AudioDeviceDisplayName(device.name));
  info.set_channels(channels);
  info.set_sample_rate(device.currentSampleRate != 0 ? device.currentSampleRate
                                                     : device.preferredSampleRate);
  info.set_is_default(device.isDefaultOutput);
  return info;
}

}  // namespace zarn
