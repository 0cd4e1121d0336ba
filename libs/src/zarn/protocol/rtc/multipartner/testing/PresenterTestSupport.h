#pragma once

// For tests of presenter mode: an overlay and a pointer source that record what they are asked,
// a scaling coordinate mapper, and a control hub whose relay records are kept.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/input/PartnerCoordinateMapperInterface.h"
#include "zarn/protocol/rtc/multipartner/PointerOverlay.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn::test {

struct RecordingOverlay : PointerOverlay {
  void Show(bool visible) override { shown = visible; }
  void SetName(const std::string&) override {}
  void MoveTo(const VUduvaV<double>& point) override { moves.push_back(point); }
  void SetColor(const RgbaColor& color) override { colors.push_back(color); }
  // The fake pointer source marks each picture by its kind in the hot spot.
  void SetPointerImage(const MousePointerCapturerInterface::PointerImage& image) override {
    imageKind = image.hotspotX;
  }

  std::optional<bool> shown;
  int imageKind = -1;
  std::vector<VUduvaV<double>> moves;
  std::vector<RgbaColor> colors;
};

struct KindMarkingCapturer : MousePointerCapturerInterface {
  bool GetPointerImage(int kind, PointerImage* out) override {
    out->hotspotX = kind;
    return true;
  }
  std::optional<PointerPosition> GetPosition() override { return std::nullopt; }
};

// Partner coordinates are the desktop's times `toLocal`; desktop points reach the partner times
// `toPartner`.
struct ScaleMapper : PartnerCoordinateMapperInterface {
  ScaleMapper(double toLocalFactor, double toPartnerFactor)
      : toLocal(toLocalFactor), toPartner(toPartnerFactor) {}
  DoublePoint MapToLocal(const DoublePoint& p) override { return {p.x * toLocal, p.y * toLocal}; }
  DoublePoint MapToPartner(const DoublePoint& p) override {
    return {p.x * toPartner, p.y * toPartner};
  }
  double toLocal;
  double toPartner;
};

// A control hub as a partner's or the agent's own: keeps every record it relays.
class RecordingHub {
 public:
  RecordingHub(const LogComponentPtr& log, const std::string& id, uint32_t mask = 7)
      : control(std::make_shared<RtcControl>(log, id)) {
    control->GetAccessMask().Set(mask, false);
    conns_.Add(control->OnControlPeerAndEvent.connect(
        [this](const rtcproto::ControlPeerAndEvent& record) { records.push_back(record); }));
  }

  // The viewer's input as it reaches the hub, checked against the connection's rights.
  void Input(const rtcproto::InputEvent& input) {
    rtcproto::ControlPeer unit;
    *unit.mutable_desktop_client()->mutable_input() = input;
    control->HandlePeerMessage(unit);
  }

  std::vector<rtcproto::MultiPartner> Messages() const {
    std::vector<rtcproto::MultiPartner> out;
    for (const auto& r : records) {
      if (r.has_peer_out() && r.peer_out().has_multi_partner())
        out.push_back(r.peer_out().multi_partner());
    }
    return out;
  }
  std::vector<rtcproto::ControlEvent> Events() const {
    std::vector<rtcproto::ControlEvent> out;
    for (const auto& r : records) {
      if (r.has_event()) out.push_back(r.event());
    }
    return out;
  }
  // The mouse events injected through this hub.
  std::vector<rtcproto::MouseEvent> Injected() const {
    std::vector<rtcproto::MouseEvent> out;
    for (const auto& e : Events()) {
      if (e.has_input_injector_control() && e.input_injector_control().input().has_mouse())
        out.push_back(e.input_injector_control().input().mouse());
    }
    return out;
  }

  std::shared_ptr<RtcControl> control;
  std::vector<rtcproto::ControlPeerAndEvent> records;

 private:
  SignalConnections conns_;
};

inline rtcproto::MouseEvent Mouse(double x, double y, int button = 0, bool pressed = false) {
  rtcproto::MouseEvent event;
  event.set_x(static_cast<int32_t>(x));
  event.set_y(static_cast<int32_t>(y));
  event.mutable_position()->set_x(x);
  event.mutable_position()->set_y(y);
  if (button != 0) {
    event.set_button(static_cast<rtcproto::MouseButton>(button));
    event.set_pressed(pressed);
  }
  return event;
}

inline rtcproto::InputEvent MouseInput(double x, double y, int button = 0, bool pressed = false) {
  rtcproto::InputEvent input;
  *input.mutable_mouse() = Mouse(x, y, button, pressed);
  return input;
}

}  // namespace zarn::test
