/*
 * Ties two router signals to the partner list: a created control leads to AddPartner and a closed
 * connection to RemovePartner, matched by connection id. Both handlers work on control_, and
 * connections_ holds their subscriptions, so the order in which these two members are set up and
 * torn down matters.
 */
#include "zarn/protocol/rtc/multipartner/MultiPartnerServer.h"

#include <utility>

namespace zarn {

MultiPartnerServer::MultiPartnerServer(const LogComponentPtr& parent, ThreadRunner* runner,
                                       RtcControlRouter* router, PointerOverlay* overlay,
                                       std::unique_ptr<MousePointerCapturerInterface> capturer)
    : log_(parent->CreateChild("mps")),
      router_(router),
      control_(std::make_unique<MultiPartnerControl>(parent, overlay, std::move(capturer),
                                                     runner)),
      connections_(runner, "mps") {
  // Subscribed in the body, once control_ exists, because both handlers dereference it.
  connections_.Add(router_->OnControlCreated.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_,
      [this](const ActiveConnectionInfo& info, const std::shared_ptr<RtcControl>& control) {
        OnConnectionArrived(info, control);
      })));
  connections_.Add(router_->OnConnectionClosed.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const std::string& id) { OnConnectionClosed(id); })));
}

MultiPartnerServer::~MultiPartnerServer() {
  // Handlers go first: after the reset below, an event would reach a null control_.
  connections_.DisconnectAll(false);
  control_.reset();
}

void MultiPartnerServer::OnConnectionArrived(const ActiveConnectionInfo& info,
                                             const std::shared_ptr<RtcControl>& control) {
  if (info.authType != ActiveConnectionInfo::kPartnerConnection) return;
  log_->Log(Logger::Info, "Partner connection arrived: {}", info.connectionId);
  const auto& peer = info.peer.peerInfo;
  control_->AddPartner(info.connectionId, control, peer.first_name(), peer.last_name(),
                       peer.avatar_url());
}

void MultiPartnerServer::OnConnectionClosed(const std::string& connectionId) {
  log_->Log(Logger::Info, "Partner connection closed: {}", connectionId);
  // The kind is not known here, so ids that were never added as partners are passed on too.
  control_->RemovePartner(connectionId);
}

}  // namespace zarn
