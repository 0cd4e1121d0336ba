#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

// Video codec ids and names.
const std::map<int32_t, std::string>& VideoCodecTable();

// A video codec by its table id. Any 32-bit value may occur (a peer or a receiver may name a
// codec the table does not know); None is no known codec.
enum class VideoCodec : int32_t { None = 0, VP8 = 1, VP9 = 2, H264 = 3, H265 = 4, AV1 = 5 };

class EncoderIdRegistry {
 public:
  // The id of the first codec, by ascending id, whose name equals `name` ignoring ASCII case;
  // None when none does.
  static VideoCodec IdForName(const std::string& name);
  // The codec's name, or "Unknown" for an id that is not in the table.
  static std::string NameForId(VideoCodec id);
};

// One colour, components from 0 to 1.
struct PartnerColor {
  double red;
  double green;
  double blue;
  double alpha;
};
// The colours given to the participants of a shared screen, in order.
const std::vector<PartnerColor>& PartnerColors();

// Bare ICE scheme prefixes and their URL forms ("turn:" and "turn://" ...), in the order the
// rewriting applies them.
const std::vector<std::pair<std::string, std::string>>& IceUrlSchemes();

// Identifiers of the host's media streams and tracks and of the session's control endpoint.
inline constexpr char kDesktopStreamId[] = "desktop";
inline constexpr char kDesktopVideoTrackId[] = "desktopvideo";
inline constexpr char kDesktopAudioTrackId[] = "desktopaudio";
inline constexpr char kPeerAudioTrackId[] = "peeraudio";
inline constexpr char kRtcControlName[] = "rtc";
inline constexpr char kAudioMediaKind[] = "audio";

// Name of the lock that keeps one agent per user session.
inline constexpr char kAgentSingleInstanceName[] = "com_tevlo_zarn_agent";

// Held for the whole of each decode call by VP8 decoders that must not decode concurrently.
std::mutex& Vp8DecoderMutex();

}  // namespace zarn
