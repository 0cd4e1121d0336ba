/*
 * Fixed tables for codecs, participant colours and ICE prefixes, each a function-local static that
 * is built on first use and then handed out by const reference. The two codec lookups read the
 * same map, so names and ids cannot drift apart.
 */
#include "zarn/config/StaticTables.h"

#include "zarn/base/StringUtils.h"

namespace zarn {

const std::map<int32_t, std::string>& VideoCodecTable() {
  static const std::map<int32_t, std::string> table = {
      {1, "VP8"}, {2, "VP9"}, {3, "H264"}, {4, "H265"}, {5, "AV1"}};
  return table;
}

VideoCodec EncoderIdRegistry::IdForName(const std::string& name) {
  // The map iterates by ascending id, so "vp9" is compared with VP8 first and then matches id 2.
  for (const auto& [id, codec] : VideoCodecTable()) {
    if (EqualsIgnoreCase(codec, name)) return static_cast<VideoCodec>(id);
  }
  return VideoCodec::None;
}

std::string EncoderIdRegistry::NameForId(VideoCodec id) {
  const auto& table = VideoCodecTable();
  // A VideoCodec may hold a number without an enumerator, so the lookup must allow for a miss.
  const auto it = table.find(static_cast<int32_t>(id));
  return it == table.end() ? "Unknown" : it->second;
}

const std::vector<PartnerColor>& PartnerColors() {
  static const std::vector<PartnerColor> colors = {
      {82 / 255.0, 151 / 255.0, 230 / 255.0, 1.0},  // #5297E6
      {41 / 255.0, 172 / 255.0, 60 / 255.0, 1.0},   // #29AC3C
      {194 / 255.0, 34 / 255.0, 32 / 255.0, 1.0},   // #C22220
      {187 / 255.0, 196 / 255.0, 5 / 255.0, 1.0},   // #BBC405
      {199 / 255.0, 66 / 255.0, 208 / 255.0, 1.0},  // #C742D0
      {49 / 255.0, 196 / 255.0, 191 / 255.0, 1.0},  // #31C4BF
  };
  return colors;
}

const std::vector<std::pair<std::string, std::string>>& IceUrlSchemes() {
  static const std::vector<std::pair<std::string, std::string>> schemes = {
      {"turn:", "turn://"}, {"turns:", "turns://"}, {"stun:", "stun://"}};
  return schemes;
}

// Every caller gets the same mutex, which is what makes the lock work across decoder instances.
std::mutex& Vp8DecoderMutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace zarn
