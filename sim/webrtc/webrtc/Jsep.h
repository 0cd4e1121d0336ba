#pragma once

#include <string>

#include "cricket/Candidate.h"
#include "rtc/RefCount.h"

namespace webrtc {

// A session description; type() is "offer", "pranswer" or "answer".
class SessionDescriptionInterface {
 public:
  virtual ~SessionDescriptionInterface() = default;
  virtual std::string type() const = 0;
  virtual bool ToString(std::string* out) const = 0;
};

// One ICE candidate with the media section it belongs to. ToString gives the standard
// candidate line; candidate().type() the old type name.
class IceCandidateInterface {
 public:
  virtual ~IceCandidateInterface() = default;
  virtual std::string sdp_mid() const = 0;
  virtual int sdp_mline_index() const = 0;
  virtual const cricket::Candidate& candidate() const = 0;
  virtual bool ToString(std::string* out) const = 0;
};

// Null when the type is unknown or the text is no session description.
SessionDescriptionInterface* CreateSessionDescription(const std::string& type,
                                                      const std::string& sdp);
// Null when the line is no candidate line ("candidate:" or "a=candidate:" with a known "typ").
IceCandidateInterface* CreateIceCandidate(const std::string& sdpMid, int sdpMLineIndex,
                                          const std::string& line);

// The answer to CreateOffer and CreateAnswer. OnSuccess takes ownership of the description.
class CreateSessionDescriptionObserver : public rtc::RefCountInterface {
 public:
  virtual void OnSuccess(SessionDescriptionInterface* desc) = 0;
  virtual void OnFailure(const std::string& error) = 0;

 protected:
  ~CreateSessionDescriptionObserver() override = default;
};

// The answer to SetLocalDescription and SetRemoteDescription.
class SetSessionDescriptionObserver : public rtc::RefCountInterface {
 public:
  virtual void OnSuccess() = 0;
  virtual void OnFailure(const std::string& error) = 0;

 protected:
  ~SetSessionDescriptionObserver() override = default;
};

}  // namespace webrtc
