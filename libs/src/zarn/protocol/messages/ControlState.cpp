/*
 * Keeps the latest control settings in one ControlSetStateEvent message, items_, from which a late
 * hub can be brought up to date. The Record methods fill it from viewer requests and events,
 * Snapshot copies it out under a hub's id, and Apply takes such a snapshot in and returns a text
 * line for each part it took. Field presence carries meaning: Apply touches only parts that are
 * set, while Snapshot sets every part that Apply reads. ReconfigureStatus stands apart and uses
 * none of this state.
 */
#include "zarn/protocol/messages/ControlState.h"

#include <fmt/format.h>

namespace zarn {

namespace {
using SetState = rtcproto::ControlEvent_ControlSetStateEvent;
using Status = rtcproto::ControlEvent_VirtualDisplaysReconfigureResult;
}  // namespace

// Only requests that set a lasting state are kept. Momentary parts such as input are not recorded,
// so a snapshot never replays them.
void ControlState::RecordViewerRequests(const rtcproto::DesktopClientMesg& requests) {
  if (requests.has_set_capture_display()) RecordCaptureDisplay(requests.set_capture_display());
  if (requests.has_pointer_updates_request()) {
    RecordPointerUpdatesRequest(requests.pointer_updates_request());
  }
  if (requests.has_physical_screen_control()) {
    RecordPhysicalScreenControl(requests.physical_screen_control());
  }
  if (requests.has_virtual_display_control()) {
    RecordVirtualDisplayControl(requests.virtual_display_control());
  }
  if (requests.has_set_audio_capture_device()) {
    RecordAudioCaptureDevice(requests.set_audio_capture_device());
  }
}

// Merges field by field into the top level of items_. A request that carries only retina leaves
// the display and encoding format chosen earlier as they were.
void ControlState::RecordCaptureDisplay(const rtcproto::SetDesktopCaptureDisplayMesg& capture) {
  if (capture.has_set_display()) *items_.mutable_set_display() = capture.set_display();
  if (capture.has_full_range_color()) items_.set_full_range_color(capture.full_range_color());
  if (capture.has_retina()) items_.set_retina(capture.retina());
  if (capture.has_color_passthrough()) items_.set_color_passthrough(capture.color_passthrough());
  if (capture.has_encoding_format()) items_.set_encoding_format(capture.encoding_format());
}

void ControlState::RecordPointerUpdatesRequest(const rtcproto::PointerUpdatesRequest& request) {
  // Merged rather than replaced: a request with only enabled, followed by one with only
  // position_updates, leaves both values kept. The part becomes present even if the request sets
  // neither.
  auto* kept = items_.mutable_pointer_updates_request();
  if (request.has_enabled()) kept->set_enabled(request.enabled());
  if (request.has_position_updates()) kept->set_position_updates(request.position_updates());
}

// Replaces the whole message, unlike the two merges above: a field missing from the new control is
// also gone from the kept one.
void ControlState::RecordPhysicalScreenControl(const rtcproto::PhysicalScreenControlMesg& control) {
  *items_.mutable_physical_screen_control() = control;
}

void ControlState::RecordVirtualDisplayControl(const rtcproto::VirtualDisplayControlMesg& control) {
  *items_.mutable_virtual_display_control() = control;
}

void ControlState::RecordAudioCaptureDevice(const rtcproto::SetAudioCaptureDevice& device) {
  *items_.mutable_set_audio_capture_device() = device;
}

void ControlState::RecordDiagnosticsRequest(const rtcproto::DiagnosticsRequestMesg& request) {
  *items_.mutable_diagnostics_request() = request;
}

void ControlState::RecordDisplayConfig(const rtcproto::DisplayConfigMesg& config) {
  *items_.mutable_display_config() = config;
}

// The new list takes the place of the old one, so a connection that is not in it is forgotten.
void ControlState::RecordActiveConnectionInfos(const rtcproto::ActiveConnectionInfosMesg& infos) {
  *items_.mutable_active_connection_infos() = infos;
}

// One event may carry several of these parts, so each is tested on its own. A control_set_state
// part is not looked at here; its snapshot has to go through Apply.
void ControlState::RecordEvent(const rtcproto::ControlEvent& event) {
  if (event.has_display_config_changed()) {
    RecordDisplayConfig(event.display_config_changed().display_config());
  }
  if (event.has_local_access_mask_changed()) {
    items_.set_access_mask(event.local_access_mask_changed().access_mask());
  }
  if (event.has_active_connection_infos())
    RecordActiveConnectionInfos(event.active_connection_infos());
}

// Works on a copy, so items_ can still tell a setting that was recorded from one that never was.
SetState ControlState::Snapshot(std::string_view controlId) const {
  SetState snapshot(items_);
  snapshot.set_control_id(std::string(controlId));
  // Setting a field to its own value looks idle but marks it as present. On a fresh state the
  // snapshot thus carries the default mask, and the mutable_ calls below do the same for
  // submessages by creating empty ones. A receiver therefore overwrites whatever it held with this
  // full state, defaults included.
  snapshot.set_access_mask(items_.access_mask());
  snapshot.mutable_display_config();
  snapshot.mutable_set_display();
  snapshot.mutable_pointer_updates_request();
  snapshot.mutable_physical_screen_control();
  snapshot.mutable_virtual_display_control();
  snapshot.mutable_active_connection_infos();
  snapshot.mutable_set_audio_capture_device();
  snapshot.set_retina(items_.retina());
  snapshot.set_full_range_color(items_.full_range_color());
  snapshot.set_encoding_format(items_.encoding_format());
  snapshot.mutable_diagnostics_request();
  snapshot.set_color_passthrough(items_.color_passthrough());
  return snapshot;
}

std::optional<std::vector<std::string>> ControlState::Apply(const SetState& snapshot,
                                                            std::string_view hubId) {
  // A snapshot meant for another hub changes nothing. The empty optional differs from an empty
  // list, which means that the snapshot was accepted but had no parts.
  if (snapshot.control_id() != hubId) return std::nullopt;
  std::vector<std::string> lines;
  const SetState& s = snapshot;
  // The mask replaces the rights held so far, which is why GrantsRights counts control_set_state
  // among the events that grant rights.
  if (s.has_access_mask()) {
    items_.set_access_mask(s.access_mask());
    lines.push_back(fmt::format("   AccessMask: {}", s.access_mask()));
  }
  if (s.has_display_config()) {
    *items_.mutable_display_config() = s.display_config();
    lines.push_back(fmt::format("   DisplayConfig: Current Display: {}",
                                s.display_config().current_display_id()));
  }
  if (s.has_set_display()) {
    *items_.mutable_set_display() = s.set_display();
    lines.emplace_back("   SetDisplayMesg: Received");
  }
  // Here the kept request is replaced as a whole, whereas RecordPointerUpdatesRequest merges its
  // two flags.
  if (s.has_pointer_updates_request()) {
    *items_.mutable_pointer_updates_request() = s.pointer_updates_request();
    lines.emplace_back("   SetLastPushPointerUpdate: Received");
  }
  if (s.has_physical_screen_control()) {
    *items_.mutable_physical_screen_control() = s.physical_screen_control();
    lines.emplace_back("   SetLastPhsysicalScreenControl: Received");
  }
  if (s.has_virtual_display_control()) {
    *items_.mutable_virtual_display_control() = s.virtual_display_control();
    lines.emplace_back("   SetLastVirtualDisplayControl: Received");
  }
  if (s.has_active_connection_infos()) {
    *items_.mutable_active_connection_infos() = s.active_connection_infos();
    lines.push_back(fmt::format("   ActievConnectionsInfos ({}): Received",
                                s.active_connection_infos().connections_size()));
  }
  if (s.has_set_audio_capture_device()) {
    *items_.mutable_set_audio_capture_device() = s.set_audio_capture_device();
    lines.emplace_back("   SetAudioCaptureDevice: Received");
  }
  if (s.has_full_range_color()) {
    items_.set_full_range_color(s.full_range_color());
    lines.emplace_back("   FullRangeColor: Received");
  }
  if (s.has_retina()) {
    items_.set_retina(s.retina());
    lines.emplace_back("   RetinaCapture: Received");
  }
  if (s.has_color_passthrough()) {
    items_.set_color_passthrough(s.color_passthrough());
    lines.emplace_back("   ColorPassthrough: Received");
  }
  if (s.has_encoding_format()) {
    items_.set_encoding_format(s.encoding_format());
    lines.emplace_back("   EncodingFormat: Received");
  }
  if (s.has_diagnostics_request()) {
    *items_.mutable_diagnostics_request() = s.diagnostics_request();
    lines.emplace_back("   DiagnosticsRequest: Received");
  }
  return lines;
}

// Equality is tested first, so 0 of 0 is OK. With 2 requested, 0 delivered is FAILED, 1 is CAPPED,
// and 3 is FAILED because more than the request is not a valid partial result.
Status::Status ReconfigureStatus(size_t delivered, size_t requested) {
  if (delivered == requested) return Status::OK;
  if (delivered == 0 || delivered > requested) return Status::FAILED;
  return Status::CAPPED;
}

}  // namespace zarn
