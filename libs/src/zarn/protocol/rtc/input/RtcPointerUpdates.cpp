/*
 * Turns pointer captures into messages for the viewer. SetControl wires the inputs: requests and
 * replayed state set what is wanted in OnPointerUpdatesRequest, capture results go to
 * OnCaptureInfo, and viewer input asks for an extra capture through InputActivity. OnCaptureInfo
 * compares a result with the last sent values and hands up to three messages to Send: shape and
 * visibility, position, and a requested picture. The choices and last sent values outlive an
 * attachment, while the mapper is dropped with its control.
 */
#include "zarn/protocol/rtc/input/RtcPointerUpdates.h"

#include "zarn/protocol/messages/PointerShape.h"
#include "zarn/protocol/messages/SaturatingCast.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

using SC = SignalConnections;

RtcPointerUpdates::RtcPointerUpdates(const LogComponentPtr& log, ThreadRunner* captureRunner)
    : log_(log->CreateChild("rtc_pointer")), captureRunner_(captureRunner) {}

// The connections go before poller_ and mapper_, so that no slot runs on members already gone.
// InputActivity is public, so slots connected from outside are dropped as well.
RtcPointerUpdates::~RtcPointerUpdates() {
  InputActivity.disconnect_all();
  connections_.DisconnectAll(false);
  control_.reset();
  poller_.reset();
  mapper_.reset();
}

void RtcPointerUpdates::SetControl(std::shared_ptr<RtcControl> control) {
  connections_.DisconnectAll(false);
  mapper_.reset();
  control_ = std::move(control);
  if (!control_) {
    // Without a control nothing is captured.
    if (poller_) {
      poller_->PollCursorPosition(false);
      poller_->PollPointerImageAndPosition(false);
    }
    return;
  }
  connections_.SetRunner(control_->GetRunner());
  if (!poller_) {
    auto capturer = CreateMousePointerCapturer(log_);
    poller_ =
        captureRunner_
            ? std::make_unique<AsyncSystemMouseCapturer>(log_, std::move(capturer), captureRunner_)
            : std::make_unique<AsyncSystemMouseCapturer>(log_, std::move(capturer));
  }
  // A new attachment starts quiet; the flags keep the viewer's last choice, so only a request
  // that changes one starts its poller again.
  poller_->PollCursorPosition(false);
  poller_->PollPointerImageAndPosition(false);

  connections_.Add(poller_->CaptureInfoReady.connect(SC::AsyncWithLifetimeCheck(
      connections_, [this](const AsyncSystemMouseCapturer::AsyncSystemMouseCaptureInfo& info) {
        OnCaptureInfo(info);
      })));
  connections_.Add(control_->OnPointerUpdatesRequest.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::PointerUpdatesRequest& request) {
        OnPointerUpdatesRequest(request);
      })));
  connections_.Add(
      control_->OnControlStateApplied.connect(SC::SameThreadWithLifetimeCheck(connections_, [this] {
        if (control_) OnPointerUpdatesRequest(control_->GetKeptState().pointer_updates_request());
      })));
  // The viewer may have asked before this attachment (its request, or the state that carries
  // it, reached the control first): act on what the control keeps.
  OnPointerUpdatesRequest(control_->GetKeptState().pointer_updates_request());
  // The hub emits input only for a viewer that may control the desktop.
  connections_.Add(control_->OnInput.connect(SC::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::InputEvent&) { InputActivity(); })));
  connections_.Add(InputActivity.connect(SC::AsyncDebouncedWithLifetimeCheck(
      connections_,
      [this] {
        // Tested when the debounced call runs, not when the input came, since the viewer may have
        // turned shape updates off in the meantime.
        if (poller_ && control_ && shapeUpdates_) poller_->RequestPointerImageAndPositionCapture();
      },
      kInputDebounce)));
}

void RtcPointerUpdates::OnPointerUpdatesRequest(const rtcproto::PointerUpdatesRequest& request) {
  if (!poller_) return;
  // A field missing from the request leaves that choice alone, and an unchanged value does
  // nothing, so replaying the kept state does not restart a poller.
  if (request.has_enabled() && request.enabled() != shapeUpdates_) {
    shapeUpdates_ = request.enabled();
    poller_->PollPointerImageAndPosition(shapeUpdates_);
    if (shapeUpdates_) poller_->RequestPointerImageAndPositionCapture();
  }
  // An id has no such comparison: each request that carries one arms requestedId_ again and
  // replaces one still unanswered. This works with shape updates off too, because the picture
  // branch of OnCaptureInfo looks only at requestedId_.
  if (request.has_image_request_id()) {
    requestedId_ = request.image_request_id();
    poller_->RequestPointerImageAndPositionCapture();
  }
  if (request.has_position_updates() && request.position_updates() != positionUpdates_) {
    positionUpdates_ = request.position_updates();
    poller_->PollCursorPosition(positionUpdates_);
  }
}

void RtcPointerUpdates::OnCaptureInfo(
    const AsyncSystemMouseCapturer::AsyncSystemMouseCaptureInfo& info) {
  if (!control_) return;
  if (shapeUpdates_) {
    rtcproto::PointerUpdateMesg update;
    auto* changed = update.mutable_changed();
    // Captures with the ids a, a and b in turn announce a and b once each.
    if (info.image && info.id != lastSentId_) {
      lastSentId_ = info.id;
      changed->set_pointer_id(info.id);
    }
    // lastSentVisible_ starts as true, so it takes visibilityKnown_ to get a first visible pointer
    // reported.
    if (info.position && (!visibilityKnown_ || info.position->visible != lastSentVisible_)) {
      visibilityKnown_ = true;
      lastSentVisible_ = info.position->visible;
      changed->set_visible(lastSentVisible_);
    }
    if (changed->has_pointer_id() || changed->has_visible()) Send(update);
  }
  if (positionUpdates_) {
    // Made only once positions are wanted. Create applies the display configuration the control
    // already keeps, so one that was announced earlier is not missed.
    if (!mapper_) mapper_ = RtcMapPartnerCordsWin::Create(log_, control_);
    if (info.position) {
      const DoublePoint mapped = mapper_->MapToPartner({info.position->x, info.position->y});
      // Exact comparison: a NaN never equals, so it is sent.
      if (!(mapped.x == lastSentX_ && mapped.y == lastSentY_)) {
        lastSentX_ = mapped.x;
        lastSentY_ = mapped.y;
        rtcproto::PointerUpdateMesg update;
        auto* position = update.mutable_changed()->mutable_position();
        // Compared as doubles but sent as whole numbers: a move from 10.2 to 10.4 counts as a
        // change and is sent, even where both convert to the same integer.
        position->set_x(SaturatingInt32(mapped.x));
        position->set_y(SaturatingInt32(mapped.y));
        Send(update);
      }
    }
  }
  // The pointer may have changed since the viewer asked. The request then stays open until a
  // capture brings the wanted id or another request replaces it.
  if (!requestedId_.empty() && info.image && info.id == requestedId_) {
    rtcproto::PointerUpdateMesg update;
    auto* picture = update.mutable_image();
    picture->set_pointer_id(info.id);
    picture->mutable_hotspot()->set_x(info.image->hotspotX);
    picture->mutable_hotspot()->set_y(info.image->hotspotY);
    auto* image = picture->mutable_image();
    const Size size = info.image->image.GetStorage()->GetSize();
    image->mutable_size()->set_width(size.width);
    image->mutable_size()->set_height(size.height);
    image->set_format(rtcproto::Image::RGBA);
    const auto bytes = PackedPointerPixels(info.image->image);
    image->set_data(bytes.data(), bytes.size());
    image->set_scale_percent(ScalePercent(info.image->scale));
    Send(update);
    // Answered once: later captures with the same id send no picture until the viewer asks again.
    requestedId_.clear();
  }
}

// Needs a control; its caller OnCaptureInfo returns early when there is none.
void RtcPointerUpdates::Send(const rtcproto::PointerUpdateMesg& update) {
  rtcproto::ControlPeer message;
  *message.mutable_desktop_server()->mutable_pointer_update() = update;
  control_->SendPeerMessage(message, true);
}

}  // namespace zarn
