#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarn/base/Logger.h"
#include "zarn/base/Signal.h"
#include "zarn/base/SignalConnections.h"
#include "zarn/base/ThreadRunner.h"
#include "zarn/ipc/ActiveConnectionInfo.h"
#include "zarn/ipc/IConnectServer.h"
#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/messages/session_info.pb.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

// One control hub per active connection, for the processes that see every connection of the
// host through the service pipe (the agent and the session-services process). A connection's hub
// ("<name>:<connection id>") is made when its first record arrives, asks the RTC session proxy
// for the control state, and is removed when the service's list of active connections no longer
// holds the connection. Records the hubs relay go out through OnRouterControlPeerAndEvent with
// the router's hop id appended; records that already list it are neither delivered nor sent
// back.
//
// The router and all its hubs live on the runner given to the constructor (not owned; it must
// outlive the router); nothing is locked. Subscribers that took a hub from OnControlCreated may
// keep it past its removal.
class RtcControlRouter {
 public:
  RtcControlRouter(const std::shared_ptr<Logger::LogComponent>& logger, ThreadRunner* runner,
                   std::string name);
  ~RtcControlRouter();
  RtcControlRouter(const RtcControlRouter&) = delete;
  RtcControlRouter& operator=(const RtcControlRouter&) = delete;

  // The connection's hub, created (and announced, and asked to fetch the state) on first use.
  std::shared_ptr<RtcControl> GetOrCreateControl(const std::string& connectionId);
  // Announces the close, tells the hub its session is closing, detaches its stream and relay,
  // and forgets it. An unknown id does nothing.
  void RemoveConnection(const std::string& connectionId);

  // What the service-pipe client calls for a record the service sent for a connection: unless
  // it already lists the router, the connection's hub handles a copy listing the router, as a
  // record that came from the service.
  void ProcessServiceRecord(const std::string& connectionId,
                            const rtcproto::ControlPeerAndEvent& record);
  // What the service-pipe client calls for the service's list of active connections: the hubs
  // of connections no longer listed are removed, the list replaces the router's, and
  // OnActiveConnectionInfosChanged fires. A listed connection without a hub gets one only when
  // its first record arrives.
  void SetActiveConnectionInfos(const rtcproto::ActiveConnectionInfosMesg& infos);

  const std::vector<ActiveConnectionInfo>& GetActiveConnectionInfos() const { return infos_; }
  const std::string& GetName() const { return name_; }

  // A hub's relay record for the service, with the router's hop id appended.
  signals::signal<void(const std::string&, const rtcproto::ControlPeerAndEvent&)>
      OnRouterControlPeerAndEvent;
  // A hub was made for a connection: its record from the list (only the id when the list does
  // not hold it yet) and the hub.
  signals::signal<void(const ActiveConnectionInfo&, const std::shared_ptr<RtcControl>&)>
      OnControlCreated;
  signals::signal<void(const std::string&)> OnConnectionClosed;
  signals::signal<void(const std::vector<ActiveConnectionInfo>&)> OnActiveConnectionInfosChanged;

 private:
  struct Entry {
    std::shared_ptr<RtcControl> control;
    std::unique_ptr<SignalConnections> connections;  // the router's subscription to the hub
  };

  std::shared_ptr<Logger::LogComponent> log_;  // "rtcrtr"
  ThreadRunner* runner_;
  const std::string name_;
  const std::string hopId_;
  std::unordered_map<std::string, Entry> controls_;
  std::vector<ActiveConnectionInfo> infos_;
};

// Keeps `router` in step with the service as a client of a service pipe sees it: the service's
// records and its list of active connections go into the router in the order the service sent
// them, and the hubs' relay records go back out through `server`. The subscriptions are held in
// `connections`, which must be dropped before the router or the server goes.
void FollowServiceClient(RtcControlRouter& router, IConnectServer& server,
                         SignalConnections& connections);

}  // namespace zarn
