#pragma once

#include <string>

#include "rtc/Buffer.h"

namespace webrtc {

// Options of a new data channel; the defaults give an ordered, reliable channel whose id the
// stack picks.
struct DataChannelInit {
  bool reliable = false;  // kept for old peers; ordered and the two limits decide
  bool ordered = true;
  int maxRetransmitTime = -1;  // milliseconds; -1: no limit
  int maxRetransmits = -1;     // -1: no limit
  std::string protocol;
  bool negotiated = false;  // true: the application announces the channel itself
  int id = -1;
};

// One data-channel message.
struct DataBuffer {
  DataBuffer(const rtc::Buffer& bytes, bool isBinary) : data(bytes), binary(isBinary) {}
  explicit DataBuffer(const std::string& text)
      : data(reinterpret_cast<const uint8_t*>(text.data()), text.size()), binary(false) {}
  size_t size() const { return data.size(); }

  rtc::Buffer data;
  bool binary;
};

}  // namespace webrtc
