#pragma once

#include <string>
#include <vector>

#include "sigslot/Sigslot.h"
#include "zarn/connect/cloud/ConnectInterface.h"

// A ConnectInterfaceCallbacks that connects itself to the nine sigslot signals of one
// ConnectInterface at a time. The callbacks run where the interface raises its signals (the
// signalling thread).
class ConnectInterfaceCallbacksImpl : public ConnectInterfaceCallbacks,
                                      public sigslot::has_slots<sigslot::multi_threaded_local> {
 public:
  ConnectInterfaceCallbacksImpl() = default;
  ~ConnectInterfaceCallbacksImpl() override;

  // Disconnects from the previous interface and connects to `connect` (none when null).
  void SetInterface(ConnectInterface* connect);
  ConnectInterface* Interface() const { return connect_; }

 private:
  void SignedOnSlot() { OnSignedOn(); }
  void ConnectingSlot() { OnConnecting(); }
  void DisconnectedSlot(int reason, int socketError) { OnDisconnected(reason, socketError); }
  void PresenceSlot(const std::string& deviceId, bool online) { OnPresence(deviceId, online); }
  void ServerInfoSlot(const ConnectServerInfo& info) { OnServerInfo(info); }
  void TokensSlot(const ConnectTokens& tokens) { OnTokens(tokens); }
  void PeerMesgSlot(const ConnectInterface::PeerMesg& message) { OnPeerMesg(message); }
  void IceServersSlot(const std::vector<ConnectInterface::IceServer>& servers) {
    OnIceServers(servers);
  }
  void AuthCompletedSlot(const ConnectInterface::AuthCompletedInfo& info) { OnAuthCompleted(info); }

  ConnectInterface* connect_ = nullptr;
};
