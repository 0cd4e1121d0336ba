#pragma once

#include <cstdint>

#include "rtc/RefCount.h"

namespace webrtc {

// The stack's peer connection. Only the ICE transports choice is declared so far.
class PeerConnectionInterface : public rtc::RefCountInterface {
 public:
  // Which candidates a connection gathers and uses. kHostOnly is the host's own addition.
  enum IceTransportsType {
    kNone = 0,
    kRelay = 1,
    kNoHost = 2,
    kAll = 3,
    kHostOnly = 4,
  };

 protected:
  ~PeerConnectionInterface() override = default;
};

// Candidate filter bits of the port allocator.
constexpr uint32_t CF_NONE = 0;
constexpr uint32_t CF_HOST = 1;
constexpr uint32_t CF_REFLEXIVE = 2;
constexpr uint32_t CF_RELAY = 4;
constexpr uint32_t CF_ALL = CF_HOST | CF_REFLEXIVE | CF_RELAY;

// The allocator's candidate filter for a transports type; none for an unknown value.
constexpr uint32_t CandidateFilterFor(int type) {
  switch (type) {
    case PeerConnectionInterface::kRelay:
      return CF_RELAY;
    case PeerConnectionInterface::kNoHost:
      return CF_REFLEXIVE | CF_RELAY;
    case PeerConnectionInterface::kAll:
      return CF_ALL;
    case PeerConnectionInterface::kHostOnly:
      return CF_HOST;
    default:
      return CF_NONE;
  }
}

}  // namespace webrtc
