#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cloud::sim {

// Standard (RFC 4648 section 4) and URL-safe (section 5) base64. The stand-in keeps its own copy
// so that a fault in the host's encoder is never mirrored here.
std::string Base64Encode(std::string_view bytes);
std::string Base64UrlEncode(std::string_view bytes);  // no padding
// Accepts padded or unpadded input of either alphabet; nullopt on any other character.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace cloud::sim
