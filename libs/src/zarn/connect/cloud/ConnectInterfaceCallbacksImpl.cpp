/*
 * Forwards the signals of one interface at a time to this object's callbacks. SetInterface moves
 * the whole set of connections from the old interface to the new one, and the destructor uses it
 * to let go of the last.
 */
#include "zarn/connect/cloud/ConnectInterfaceCallbacksImpl.h"

// The stored pointer is not owned but is used here, so the interface must still exist, or have
// been replaced through SetInterface, when this runs.
ConnectInterfaceCallbacksImpl::~ConnectInterfaceCallbacksImpl() { SetInterface(nullptr); }

void ConnectInterfaceCallbacksImpl::SetInterface(ConnectInterface* connect) {
  // Passing the current interface again also goes through here, so its slots are not connected
  // twice.
  if (connect_) {
    connect_->SignalSignedOn.disconnect(this);
    connect_->SignalConnecting.disconnect(this);
    connect_->SignalDisconnected.disconnect(this);
    connect_->SignalPresence.disconnect(this);
    connect_->SignalServerInfo.disconnect(this);
    connect_->SignalTokens.disconnect(this);
    connect_->SignalPeerMesg.disconnect(this);
    connect_->SignalIceServers.disconnect(this);
    connect_->SignalAuthCompleted.disconnect(this);
  }
  connect_ = connect;
  // With null the pointer is already cleared, so a later call or the destructor skips the
  // disconnects.
  if (!connect_) return;
  // Each signal connected from here on needs its disconnect above, or a replaced interface would
  // go on calling this object.
  connect_->SignalSignedOn.connect(this, &ConnectInterfaceCallbacksImpl::SignedOnSlot);
  connect_->SignalConnecting.connect(this, &ConnectInterfaceCallbacksImpl::ConnectingSlot);
  connect_->SignalDisconnected.connect(this, &ConnectInterfaceCallbacksImpl::DisconnectedSlot);
  connect_->SignalPresence.connect(this, &ConnectInterfaceCallbacksImpl::PresenceSlot);
  connect_->SignalServerInfo.connect(this, &ConnectInterfaceCallbacksImpl::ServerInfoSlot);
  connect_->SignalTokens.connect(this, &ConnectInterfaceCallbacksImpl::TokensSlot);
  connect_->SignalPeerMesg.connect(this, &ConnectInterfaceCallbacksImpl::PeerMesgSlot);
  connect_->SignalIceServers.connect(this, &ConnectInterfaceCallbacksImpl::IceServersSlot);
  connect_->SignalAuthCompleted.connect(this, &ConnectInterfaceCallbacksImpl::AuthCompletedSlot);
}
