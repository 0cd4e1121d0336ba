#pragma once

#include <string>

namespace zarn {

// One ICE server entry as the cloud hands it out.
struct RtcIceServer {
  std::string url;  // an ICE server URI: "turn:host:3478?transport=udp", "stun:...", ...
  std::string username;
  std::string password;
  // The server's name when TURN discovery put one of its addresses into `url`; else empty.
  std::string hostname;

  friend bool operator==(const RtcIceServer&, const RtcIceServer&) = default;
};

}  // namespace zarn
