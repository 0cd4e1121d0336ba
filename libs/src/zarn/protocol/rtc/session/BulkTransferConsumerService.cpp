/*
 * Receives the resources a peer publishes over the control channel and feeds their chunks to
 * writers. Published resources are remembered until withdrawn, released or dropped with the
 * session; StartConsuming turns one into a running transfer made of a chunk plan, a writer and its
 * connections. Chunk responses go through the plan to the writer, whose reports come back to the
 * control's runner and lead to more requests or to the end. An ended transfer is removed first,
 * then reported to the peer as done, and only then signalled. SetControl has to come first, as it
 * supplies both the messages and the runner.
 */
#include "zarn/protocol/rtc/session/BulkTransferConsumerService.h"

#include "zarn/protocol/messages/control.pb.h"
#include "zarn/protocol/rtc/session/RtcControl.h"

namespace zarn {

BulkTransferConsumerService::BulkTransferConsumerService(
    const std::shared_ptr<Logger::LogComponent>& logger)
    : logger_(logger->CreateChild("bt_con")) {}

// Slots on the control and on the writers capture this, and both can outlive the service.
BulkTransferConsumerService::~BulkTransferConsumerService() {
  DropAll();
  connections_.DisconnectAll(false);
}

// Forgets everything without a signal or a message. A consume session with a running item is not
// told and notices through its stall timeout. Writers are disconnected before their entries go, so
// late reports find no receiver.
void BulkTransferConsumerService::DropAll() {
  for (auto& [id, entry] : consumed_) entry.connections->DisconnectAll(false);
  consumed_.clear();
  published_.clear();
  published_ids_.clear();
}

// Changing the control discards what was published and consumed over the old one; null just
// detaches the service.
void BulkTransferConsumerService::SetControl(std::shared_ptr<RtcControl> control) {
  control_ = std::move(control);
  connections_.DisconnectAll(false);
  DropAll();
  if (!control_) return;
  // Set before any transfer starts, because StartConsuming gives this runner to the connections of
  // its writer.
  connections_.SetRunner(control_->GetRunner());
  connections_.Add(control_->OnBulkTransfer.connect(SignalConnections::SameThreadWithLifetimeCheck(
      connections_, [this](const rtcproto::BulkTransferMesg& m) { HandleBulkTransfer(m); })));
  // A closing session takes every registration and transfer with it; the viewer is not told.
  connections_.Add(control_->OnSessionClosing.connect(
      SignalConnections::SameThreadWithLifetimeCheck(connections_, [this] { DropAll(); })));
}

// Handles what a publishing peer sends; a message without that part is ignored.
void BulkTransferConsumerService::HandleBulkTransfer(const rtcproto::BulkTransferMesg& message) {
  if (!message.has_publisher()) return;
  const auto& publisher = message.publisher();
  if (publisher.has_publish()) HandlePublish(publisher.publish());
  if (publisher.has_withdraw()) {
    // These refer to the message, not to the maps, so they stay valid after the erasures below.
    const std::string& id = publisher.withdraw().resource_id();
    const std::string& reason = publisher.withdraw().reason();
    logger_->Log(Logger::Info, "Peer withdrew resource '{}' reason='{}'", id, reason);
    published_.erase(id);
    published_ids_.erase(id);
    RemoveConsumed(id);
    // Fires after the clean-up, so a slot can start another transfer at once. It fires for ids
    // that were not being consumed as well, so receivers check their own state. The peer gets no
    // done message for its withdrawal.
    ResourceWithdrawn(id, reason);
  }
  if (publisher.has_chunk_response()) HandleChunkResponse(publisher.chunk_response());
}

void BulkTransferConsumerService::HandlePublish(
    const rtcproto::BulkTransferMesg_ResourcePublisher_Publish& publish) {
  // The batch is checked against the ids already known and refused as a whole: after an error none
  // of its resources is registered and no signal fires.
  BulkPublishCheck check = CheckBulkPublish(publish, published_ids_);
  if (!check.accepted) {
    logger_->Log(Logger::Error, check.error);
    return;
  }
  if (check.resources.empty()) return;
  for (const BulkResource* resource : check.resources) {
    logger_->Log(Logger::Info, "Peer published resource '{}' size={}", resource->resource_id(),
                 resource->size());
    published_.emplace(resource->resource_id(), *resource);
    published_ids_.insert(resource->resource_id());
  }
  // Comes after the registration, so a slot may call StartConsuming for these ids right away.
  ResourcesPublished(publish);
}

// The resource must be published and not already running; otherwise the call is logged and raises
// no signal. The size comes from the published entry, not from the caller.
void BulkTransferConsumerService::StartConsuming(const std::string& resourceId,
                                                 std::shared_ptr<BulkTransferDataWriter> writer,
                                                 unsigned pipelineDepth) {
  auto registered = published_.find(resourceId);
  if (registered == published_.end()) {
    logger_->Log(Logger::Error, "StartConsuming: unknown resource '{}'", resourceId);
    return;
  }
  if (consumed_.count(resourceId)) {
    logger_->Log(Logger::Error, "StartConsuming: resource '{}' is already being consumed",
                 resourceId);
    return;
  }
  const uint64_t size = registered->second.size();
  logger_->Log(Logger::Info, "StartConsuming resource '{}' size={} pipeline={}", resourceId, size,
               pipelineDepth);
  // The minimum is taken while still unsigned: a depth of 4294967295 becomes
  // kBulkMaxPipelineDepth, where a direct cast to int would make it -1.
  const int depth = static_cast<int>(
      std::min<unsigned>(pipelineDepth, static_cast<unsigned>(kBulkMaxPipelineDepth)));
  auto [it, inserted] = consumed_.try_emplace(resourceId, resourceId, size, depth,
                                              std::move(writer), connections_.Runner());
  ConsumedResource& entry = it->second;
  SignalConnections& slots = *entry.connections;
  // The writer reports from its own thread; the reports are handled here, and dropped once the
  // entry is gone.
  slots.Add(entry.writer->ChunkWritten.connect(
      SignalConnections::AsyncWithLifetimeCheck(slots, [this, resourceId](uint64_t) {
        // Looked up again by id, because the transfer may have ended between the writer's report
        // and this call.
        auto found = consumed_.find(resourceId);
        if (found != consumed_.end()) RequestChunks(found->second);
      })));
  slots.Add(entry.writer->WriteCompleted.connect(SignalConnections::AsyncWithLifetimeCheck(
      slots, [this, resourceId] { OnWriterCompleted(resourceId); })));
  slots.Add(entry.writer->WriteFailed.connect(SignalConnections::AsyncWithLifetimeCheck(
      slots, [this, resourceId](uint64_t, const std::string& message) {
        OnWriterFailed(resourceId, message);
      })));
  // The first requests go out once the writer's slots are connected, so no report can be missed.
  RequestChunks(entry);
}

// Called at the start and after each stored chunk, not when a chunk arrives. Requests therefore
// keep pace with the disk, and a slow writer holds the peer back.
void BulkTransferConsumerService::RequestChunks(ConsumedResource& entry) {
  for (const rtcproto::BulkTransferMesg& request : entry.plan.TakeRequests()) {
    SendBulkTransfer(request);
  }
}

void BulkTransferConsumerService::HandleChunkResponse(
    const rtcproto::BulkTransferMesg_ResourcePublisher_ChunkResponse& response) {
  auto found = consumed_.find(response.resource_id());
  if (found == consumed_.end()) {
    logger_->Log(Logger::Error, "ChunkResponse for unknown consumed resource '{}'",
                 response.resource_id());
    return;
  }
  ConsumedResource& entry = found->second;
  // The plan sorts the response: an unknown request is logged and the transfer goes on, an abort
  // ends it, and data goes to the writer. A 4-byte answer for a 5-byte resource is an abort, for
  // example.
  const BulkChunkPlanner::Response result = entry.plan.OnResponse(response);
  switch (result.kind) {
    case BulkChunkPlanner::Response::Kind::UnknownRequest:
      logger_->Log(Logger::Error, result.reason);
      return;
    case BulkChunkPlanner::Response::Kind::Abort:
      AbortTransfer(response.resource_id(), result.reason);
      return;
    case BulkChunkPlanner::Response::Kind::Data:
      break;
  }
  const uint64_t length = response.data().size();
  logger_->Log(Logger::Debug, "ChunkResponse resource='{}' offset={} size={} received={}/{}",
               response.resource_id(), result.offset, length, entry.plan.Received(),
               entry.plan.Size());
  // Hold on to the writer: a slot of the progress signal may end the transfer.
  std::shared_ptr<BulkTransferDataWriter> writer = entry.writer;
  // Counts bytes received, not yet stored; completion is announced only on the writer's word.
  // After this signal entry may refer to an erased element, so the lines below use just the
  // message, the result and the held writer.
  ResourceProgress(response.resource_id(), entry.plan.Received(), entry.plan.Size());
  // The one copy of the chunk: the writer keeps it until it is stored.
  auto data =
      std::make_shared<std::vector<uint8_t>>(response.data().begin(), response.data().end());
  writer->WriteRequested(response.request_id(), result.offset, std::move(data));
}

// Disconnects before erasing, so reports of the writer still on their way are dropped. The
// published entry stays, and an id that is not being consumed is ignored.
void BulkTransferConsumerService::RemoveConsumed(const std::string& resourceId) {
  auto found = consumed_.find(resourceId);
  if (found == consumed_.end()) return;
  found->second.connections->DisconnectAll(false);
  consumed_.erase(found);
}

void BulkTransferConsumerService::OnWriterCompleted(const std::string& resourceId) {
  auto found = consumed_.find(resourceId);
  if (found == consumed_.end()) return;
  logger_->Log(Logger::Info, "Consumer done with resource '{}'", resourceId);
  // Read before RemoveConsumed destroys the plan.
  const uint64_t received = found->second.plan.Received();
  RemoveConsumed(resourceId);
  // Sent before the signal, because a slot may start the next resource within it: the peer sees
  // "done" for this one before the first request for the next.
  SendBulkTransfer(MakeBulkDoneMesg(resourceId));
  ResourceCompleted(resourceId, received);
}

void BulkTransferConsumerService::OnWriterFailed(const std::string& resourceId,
                                                 const std::string& message) {
  // Ignores a report for a transfer that has ended meanwhile, so the peer gets no second done
  // message from here.
  if (!consumed_.count(resourceId)) return;
  logger_->Log(Logger::Error, "Consumer error for resource '{}': {}", resourceId, message);
  RemoveConsumed(resourceId);
  SendBulkTransfer(MakeBulkDoneMesg(resourceId));
  ResourceFailed(resourceId, message);
}

// Ends a transfer because of a bad response from the peer, in the same order as a writer failure.
// The removal drops the writer's later reports, so ResourceFailed is the last signal for this
// transfer.
void BulkTransferConsumerService::AbortTransfer(const std::string& resourceId,
                                                const std::string& reason) {
  logger_->Log(Logger::Error, "Aborting transfer for resource '{}': {}", resourceId, reason);
  RemoveConsumed(resourceId);
  SendBulkTransfer(MakeBulkDoneMesg(resourceId));
  ResourceFailed(resourceId, reason);
}

// Lets go of a resource at the consumer's wish, for instance one refused for its name or size. It
// raises no signal, as the caller already knows. Afterwards StartConsuming treats the id as
// unknown until it is published again.
void BulkTransferConsumerService::ReleaseResource(const std::string& resourceId) {
  published_.erase(resourceId);
  published_ids_.erase(resourceId);
  SendBulkTransfer(MakeBulkDoneMesg(resourceId));
}

void BulkTransferConsumerService::SendBulkTransfer(const rtcproto::BulkTransferMesg& message) {
  // Without a control the message is dropped silently.
  if (!control_) return;
  rtcproto::ControlPeer peer;
  *peer.mutable_bulk_transfer() = message;
  control_->SendPeerMessage(peer, true);
}

}  // namespace zarn
