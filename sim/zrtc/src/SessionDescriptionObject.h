#pragma once

#include <memory>

#include "CallbackSlot.h"
#include "Object.h"
#include "api/jsep.h"
#include "zrtc/zrtc.h"

namespace zrtcimpl {

class SessionDescriptionObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::SessionDescription;
  explicit SessionDescriptionObject(std::unique_ptr<webrtc::SessionDescriptionInterface> desc)
      : Object(kKind), desc(std::move(desc)) {}
  std::unique_ptr<webrtc::SessionDescriptionInterface> desc;
};

// Reports one description operation once: (error or null, description or null).
class SessionDescriptionObserverObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::SessionDescriptionObserver;
  SessionDescriptionObserverObject() : Object(kKind) {}
  std::shared_ptr<CallbackSlot<ZRTC_ErrorRefOpaque*, ZRTC_SessionDescriptionOpaque*>> onComplete =
      CallbackSlot<ZRTC_ErrorRefOpaque*, ZRTC_SessionDescriptionOpaque*>::Make();

  // Completes with the result; takes the description, lends both handles to the callback.
  void Complete(webrtc::RTCError error, std::unique_ptr<webrtc::SessionDescriptionInterface> desc);
};

class IceCandidateObject final : public Object {
 public:
  static constexpr Kind kKind = Kind::IceCandidate;
  explicit IceCandidateObject(std::unique_ptr<webrtc::IceCandidateInterface> candidate)
      : Object(kKind), candidate(std::move(candidate)) {}
  std::unique_ptr<webrtc::IceCandidateInterface> candidate;
};

// Our own one-line summary of a candidate, without credentials.
std::string CandidateSummary(const cricket::Candidate& c);

}  // namespace zrtcimpl
