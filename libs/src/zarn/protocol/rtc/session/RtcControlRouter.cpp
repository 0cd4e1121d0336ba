/*
 * Keeps a map from connection id to control hub and carries records both ways between those hubs
 * and the service. ProcessServiceRecord takes records in and makes the hub on demand; what a hub
 * emits on OnControlPeerAndEvent leaves through OnRouterControlPeerAndEvent. The hop id guards
 * against loops in both directions: it is added on the way in, so a hub's own relay of that record
 * is recognised on the way out and stops. SetActiveConnectionInfos retires hubs, and
 * FollowServiceClient ties all of this to a service client.
 */
#include "zarn/protocol/rtc/session/RtcControlRouter.h"

#include <algorithm>
#include <set>
#include <utility>

#include "zarn/protocol/messages/ControlRelay.h"

namespace zarn {

// name_ is declared before hopId_, so it is copied from the parameter before hopId_ moves the
// string away; with the members swapped, name_ could end up empty.
RtcControlRouter::RtcControlRouter(const std::shared_ptr<Logger::LogComponent>& logger,
                                   ThreadRunner* runner, std::string name)
    : log_(logger->CreateChild("rtcrtr")), runner_(runner), name_(name), hopId_(std::move(name)) {}

RtcControlRouter::~RtcControlRouter() = default;

std::shared_ptr<RtcControl> RtcControlRouter::GetOrCreateControl(const std::string& connectionId) {
  if (auto it = controls_.find(connectionId); it != controls_.end()) return it->second.control;

  const std::string controlId = name_ + ":" + connectionId;
  Entry entry;
  entry.connections = std::make_unique<SignalConnections>(runner_, controlId);
  entry.control = std::make_shared<RtcControl>(log_, controlId);
  entry.control->SetRunner(runner_);
  entry.connections->Add(
      entry.control->OnControlPeerAndEvent.connect(SignalConnections::SameThreadWithLifetimeCheck(
          *entry.connections, [this, connectionId](const rtcproto::ControlPeerAndEvent& record) {
            if (ControlPeerAndEventHasHop(record, hopId_)) return;
            OnRouterControlPeerAndEvent(connectionId, WithHop(record, hopId_));
          })));
  std::shared_ptr<RtcControl> control = entry.control;
  // The hub is stored before it is announced, so a subscriber that calls GetOrCreateControl for
  // the same id gets this hub instead of making a second one.
  controls_.emplace(connectionId, std::move(entry));

  auto info = std::find_if(infos_.begin(), infos_.end(), [&](const ActiveConnectionInfo& i) {
    return i.connectionId == connectionId;
  });
  if (info == infos_.end()) {
    log_->Log(Logger::Error, "Connection {} arrived but not in active connection infos",
              connectionId);
    ActiveConnectionInfo minimal;
    minimal.connectionId = connectionId;
    OnControlCreated(minimal, control);
  } else {
    const ActiveConnectionInfo listed = *info;  // the list may change under the subscribers
    OnControlCreated(listed, control);
  }
  // Asked last, when the subscribers of OnControlCreated have already had the chance to connect to
  // the hub.
  control->SendControlGetState();
  return control;
}

void RtcControlRouter::RemoveConnection(const std::string& connectionId) {
  auto it = controls_.find(connectionId);
  if (it == controls_.end()) return;
  OnConnectionClosed(connectionId);
  // A subscriber of the close may have removed it already.
  it = controls_.find(connectionId);
  if (it == controls_.end()) return;
  const std::shared_ptr<RtcControl> control = it->second.control;
  control->OnSessionClosing();
  control->SetControlStream(nullptr);
  control->SignalControlPeerAndEvent.disconnect_all();
  // Erased by id, because subscribers of OnSessionClosing may have changed the map since the
  // lookup. Dropping the entry also ends the router's subscription to a hub that others may still
  // hold.
  controls_.erase(connectionId);
}

void RtcControlRouter::ProcessServiceRecord(const std::string& connectionId,
                                            const rtcproto::ControlPeerAndEvent& record) {
  if (ControlPeerAndEventHasHop(record, hopId_)) return;
  const std::shared_ptr<RtcControl> control = GetOrCreateControl(connectionId);
  control->ProcessControlPeerAndEvent(WithHop(record, hopId_), RelaySource::Service);
}

void RtcControlRouter::SetActiveConnectionInfos(const rtcproto::ActiveConnectionInfosMesg& infos) {
  std::set<std::string> oldIds;
  for (const ActiveConnectionInfo& info : infos_) oldIds.insert(info.connectionId);
  std::vector<ActiveConnectionInfo> list = ActiveConnectionInfosFromMesg(infos);
  // Only ids of the previous list are compared, so a hub made ahead of the list survives a list
  // that does not hold it yet. infos_ is still the old list while the removals run.
  for (const std::string& id : oldIds) {
    const bool listed = std::any_of(list.begin(), list.end(), [&](const ActiveConnectionInfo& i) {
      return i.connectionId == id;
    });
    if (!listed) RemoveConnection(id);
  }
  infos_ = std::move(list);
  OnActiveConnectionInfosChanged(infos_);
}

void FollowServiceClient(RtcControlRouter& router, IConnectServer& server,
                         SignalConnections& connections) {
  using SC = SignalConnections;
  connections.Add(server.ControlPeerAndEventReceived.connect(SC::SameThreadWithLifetimeCheck(
      connections, [&router](IConnectServer*, const ActiveConnectionInfo& info,
                             const rtcproto::ControlPeerAndEvent& record) {
        router.ProcessServiceRecord(info.connectionId, record);
      })));
  connections.Add(server.ActiveConnectionsChanged.connect(
      SC::SameThreadWithLifetimeCheck(connections, [&router, &server] {
        // The signal carries no list, so the current one is read from the server when the slot
        // runs.
        router.SetActiveConnectionInfos(
            MakeActiveConnectionInfosMesg(server.GetActiveConnections()));
      })));
  connections.Add(router.OnRouterControlPeerAndEvent.connect(SC::SameThreadWithLifetimeCheck(
      connections,
      [&server](const std::string& connectionId, const rtcproto::ControlPeerAndEvent& record) {
        server.SendControlPeerAndEvent(connectionId, record);
      })));
}

}  // namespace zarn
