#pragma once

// For tests of the virtual display server: viewers' connections on a control router, the
// requests they send and what their hubs told them back.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/SignalConnections.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

namespace zarn::test {

using DisplayCommands = rtcproto::ControlEvent_DisplayCaptureControllerCommands;

struct ViewerMode {
  int32_t w, h;
  uint32_t hz = 60;
};

// Appends the modes to a request's or configuration's mode list.
template <typename Holder>
void AddModes(Holder& holder, const std::vector<ViewerMode>& modes) {
  for (const ViewerMode& m : modes) {
    auto* mode = holder.add_modes();
    mode->mutable_size()->set_width(m.w);
    mode->mutable_size()->set_height(m.h);
    mode->set_refresh_rate(m.hz);
  }
}

// A create-displays request: one display per mode list; ids given → keyed by id.
inline DisplayCommands CreateRequest(const std::vector<std::vector<ViewerMode>>& displays,
                                     const std::vector<uint32_t>& ids = {}, bool persist = false) {
  DisplayCommands commands;
  auto* create = commands.mutable_virtual_displays()
                     ->mutable_virtual_display_control()
                     ->mutable_create_displays();
  create->set_persist(persist);
  for (size_t i = 0; i < displays.size(); ++i) {
    auto* display = create->add_displays();
    AddModes(*display, displays[i]);
    if (i < ids.size()) display->set_virtual_monitor_id(ids[i]);
  }
  return commands;
}

inline DisplayCommands UpdateRequest(
    const std::vector<std::pair<std::string, std::vector<ViewerMode>>>& entries) {
  DisplayCommands commands;
  auto* update = commands.mutable_virtual_displays()->mutable_update_displays();
  for (const auto& [id, modes] : entries) {
    auto* entry = update->add_displays();
    entry->set_display_id(id);
    AddModes(*entry, modes);
  }
  return commands;
}

// What one connection's hub told its viewer and the capture side.
struct Seen {
  std::vector<int> statuses;
  std::vector<bool> reconfiguring;
  std::vector<std::string> results;  // "<status>:<id>,<id>"
};

// The viewers' connections of one router: listed with their kind, each hub watched.
class Viewers {
 public:
  explicit Viewers(RtcControlRouter& router) : router_(router) {
    conns_.Add(router_.OnRouterControlPeerAndEvent.connect(
        [this](const std::string& id, const rtcproto::ControlPeerAndEvent& record) {
          if (record.has_peer_out() && record.peer_out().desktop_server().has_session_status())
            seen[id].statuses.push_back(
                record.peer_out().desktop_server().session_status().virtual_displays().status());
        }));
  }

  // Hands the router the connections of `listed`.
  void SetList() {
    std::vector<ActiveConnectionInfo> infos;
    for (const auto& [id, auth] : listed) {
      ActiveConnectionInfo info;
      info.connectionId = id;
      info.authType = auth;
      infos.push_back(info);
    }
    router_.SetActiveConnectionInfos(MakeActiveConnectionInfosMesg(infos));
  }
  // A connection listed with its kind, then its hub made (as its first record does).
  std::shared_ptr<RtcControl> Connect(const std::string& id, uint32_t authType = 1) {
    listed[id] = authType;
    SetList();
    return Hub(id);
  }
  std::shared_ptr<RtcControl> Hub(const std::string& id) {
    auto hub = router_.GetOrCreateControl(id);
    if (!watched_.count(id)) {
      watched_[id] = true;
      conns_.Add(hub->OnVirtualDisplaysReconfiguration.connect(
          [this, id](bool on) { seen[id].reconfiguring.push_back(on); }));
      conns_.Add(hub->OnVirtualDisplaysReconfigureResult.connect(
          [this, id](const rtcproto::ControlEvent_VirtualDisplaysReconfigureResult& r) {
            std::string text = std::to_string(r.status()) + ":";
            for (int i = 0; i < r.delivered_display_ids_size(); ++i)
              text += (i ? "," : "") + r.delivered_display_ids(i);
            seen[id].results.push_back(text);
          }));
    }
    return hub;
  }
  void Close(const std::string& id) {
    listed.erase(id);
    watched_.erase(id);  // a connection of the same id later gets a new hub
    SetList();
  }
  void Send(const std::string& id, const DisplayCommands& commands) {
    router_.GetOrCreateControl(id)->SendDisplayCaptureControllerCommands(commands);
  }

  std::map<std::string, uint32_t> listed;
  std::map<std::string, Seen> seen;

 private:
  RtcControlRouter& router_;
  std::map<std::string, bool> watched_;
  SignalConnections conns_;
};

}  // namespace zarn::test
