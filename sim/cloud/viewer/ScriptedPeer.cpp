/*
 * Plays the viewer's side of signalling with no WebRTC stack behind it. Offer wraps a constant SDP
 * in a framed message; Apply unframes what comes back and appends it to a mutex-guarded list.
 * Answers and Candidates filter a snapshot of that list, so a call sees the messages applied up to
 * then.
 */
#include "viewer/ScriptedPeer.h"

#include "cloud/FrameCodec.h"

namespace cloud::viewer {

const std::string& ScriptedPeer::OfferSdp() {
  static const std::string sdp =
      "v=0\r\n"
      "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0\r\n"
      "a=msid-semantic: WMS\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:zsim\r\n"
      "a=ice-pwd:zarnsimviewericepassword0\r\n"
      "a=ice-options:trickle\r\n"
      "a=fingerprint:sha-256 "
      "4F:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:"
      "E8:F9\r\n"
      "a=setup:actpass\r\n"
      "a=mid:0\r\n"
      "a=sctp-port:5000\r\n"
      "a=max-message-size:262144\r\n";
  return sdp;
}

std::string ScriptedPeer::Offer(bool rtcv2) const {
  zarn::connect::PeerConnectionMesg message;
  message.mutable_sdp()->set_type("offer");
  message.mutable_sdp()->set_sdp(OfferSdp());
  if (rtcv2) message.mutable_sdp()->set_rtcv2(true);
  return cloud::sim::FrameCodec::Frame(message);
}

bool ScriptedPeer::Apply(const std::string& data) {
  zarn::connect::PeerConnectionMesg message;
  // Parsing comes before the lock, so the mutex is held only for the append and a message that
  // fails to parse leaves the record unchanged.
  if (!cloud::sim::FrameCodec::ParseDelimited(data, message)) return false;
  std::lock_guard lock(mutex_);
  received_.push_back(std::move(message));
  return true;
}

std::vector<zarn::connect::PeerConnectionMesg> ScriptedPeer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<zarn::connect::PeerConnectionSdpMesg> ScriptedPeer::Answers() const {
  std::vector<zarn::connect::PeerConnectionSdpMesg> answers;
  // Received() locks mutex_ and returns a copy, so the loop runs unlocked. Holding the
  // non-recursive mutex here as well would deadlock.
  for (const auto& m : Received()) {
    if (m.has_sdp() && m.sdp().type() == "answer") answers.push_back(m.sdp());
  }
  return answers;
}

std::vector<zarn::connect::PeerConnectionIceCandidateMesg> ScriptedPeer::Candidates() const {
  std::vector<zarn::connect::PeerConnectionIceCandidateMesg> candidates;
  for (const auto& m : Received()) {
    if (m.has_ice_candidate()) candidates.push_back(m.ice_candidate());
  }
  return candidates;
}

}  // namespace cloud::viewer
