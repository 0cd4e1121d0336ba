#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/protocol/messages/control.pb.h"

namespace zarn {

// The control state a hub keeps for replay to hubs that start late. It is held in the form of the
// snapshot that carries it (without control_id); a hub starts with everything absent, an
// access mask of 0 and the encoding format 4:2:0 8-bit.
class ControlState {
 public:
  ControlState() {
    items_.set_encoding_format(rtcproto::SetDesktopCaptureDisplayMesg::Format_420_8bit);
  }

  const rtcproto::ControlEvent_ControlSetStateEvent& Items() const { return items_; }
  uint32_t AccessMask() const { return items_.access_mask(); }

  void SetAccessMask(uint32_t mask) { items_.set_access_mask(mask); }

  // A viewer's desktop requests that the state follows: the display layout and the retina, full
  // range, colour passthrough and encoding format choices of a capture request, the
  // pointer-updates, physical screen, virtual display and audio capture device requests.
  void RecordViewerRequests(const rtcproto::DesktopClientMesg& requests);
  // The same, one request at a time, for a hub that checks each against the viewer's rights.
  // A capture request keeps its display selection and the choices it carries.
  void RecordCaptureDisplay(const rtcproto::SetDesktopCaptureDisplayMesg& capture);
  // Merged: enabled and position_updates replace the kept ones when present; the image request
  // id is a one-off and is not kept.
  void RecordPointerUpdatesRequest(const rtcproto::PointerUpdatesRequest& request);
  void RecordPhysicalScreenControl(const rtcproto::PhysicalScreenControlMesg& control);
  void RecordVirtualDisplayControl(const rtcproto::VirtualDisplayControlMesg& control);
  void RecordAudioCaptureDevice(const rtcproto::SetAudioCaptureDevice& device);
  void RecordDiagnosticsRequest(const rtcproto::DiagnosticsRequestMesg& request);
  // A display configuration from display_config_changed or a received desktop_server part.
  void RecordDisplayConfig(const rtcproto::DisplayConfigMesg& config);
  void RecordActiveConnectionInfos(const rtcproto::ActiveConnectionInfosMesg& infos);
  // The events that change the state: display_config_changed, local_access_mask_changed,
  // active_connection_infos.
  void RecordEvent(const rtcproto::ControlEvent& event);

  // The snapshot for the hub `controlId`: every field 1 to 14 set (absent items as empty
  // messages, 0 or false).
  rtcproto::ControlEvent_ControlSetStateEvent Snapshot(std::string_view controlId) const;

  // Applies a snapshot when it is addressed to `hubId`: the present items replace the stored ones
  // in the replay order. Returns the debug line of each applied item, in order, or nothing when
  // the snapshot is for another hub.
  std::optional<std::vector<std::string>> Apply(
      const rtcproto::ControlEvent_ControlSetStateEvent& snapshot, std::string_view hubId);

 private:
  rtcproto::ControlEvent_ControlSetStateEvent items_;
};

// The outcome of a virtual display reconfiguration: OK when as many displays were delivered as
// requested, CAPPED for at least one but fewer, FAILED for none or more than requested.
rtcproto::ControlEvent_VirtualDisplaysReconfigureResult_Status ReconfigureStatus(size_t delivered,
                                                                                 size_t requested);

}  // namespace zarn
