#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zarn/protocol/messages/peer_connection.pb.h"

namespace cloud::viewer {

// A viewer peer that only signals: a fixed SDP offer with one data-channel section, and a record
// of what the host answers (answers, candidates, closes). For routing, admission and relay tests.
class ScriptedPeer {
 public:
  static const std::string& OfferSdp();
  // The peer-signal data of the offer: a length-prefixed PeerConnectionMesg.
  std::string Offer(bool rtcv2) const;
  // Takes the data of a peer signal from the host; false when it is no length-prefixed message.
  bool Apply(const std::string& data);

  std::vector<zarn::connect::PeerConnectionMesg> Received() const;
  std::vector<zarn::connect::PeerConnectionSdpMesg> Answers() const;
  std::vector<zarn::connect::PeerConnectionIceCandidateMesg> Candidates() const;

 private:
  mutable std::mutex mutex_;
  std::vector<zarn::connect::PeerConnectionMesg> received_;
};

}  // namespace cloud::viewer
