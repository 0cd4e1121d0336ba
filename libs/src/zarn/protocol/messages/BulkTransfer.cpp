/*
 * Holds the rules of both ends of a bulk transfer without sending anything itself. For
 * announcements, CheckBulkPublish judges a whole batch against the ids already announced and
 * leaves recording the accepted ones to the caller. For downloads, BulkChunkPlanner alternates
 * between TakeRequests, which fills the free pipeline slots, and OnResponse, which frees a slot
 * and says where the bytes belong. The planner counts bytes but does not store them.
 */
#include "zarn/protocol/messages/BulkTransfer.h"

#include <algorithm>

#include <fmt/format.h>

namespace zarn {

namespace {
// The empty list drops the resources collected before the bad one was met, so a refusal never
// hands out part of a batch.
BulkPublishCheck RefuseBatch(std::string error) { return {false, std::move(error), {}}; }
}  // namespace

BulkPublishCheck CheckBulkPublish(
    const rtcproto::BulkTransferMesg_ResourcePublisher_Publish& publish,
    const std::set<std::string, std::less<>>& announced) {
  BulkPublishCheck check;
  // The views point into `publish`, which outlives this set.
  std::set<std::string_view> batch;
  for (const auto& frame : publish.diagnostic_frames().frames()) {
    if (!frame.has_resource()) continue;
    const BulkResource& resource = frame.resource();
    if (resource.resource_id().empty()) return RefuseBatch("Rejecting batch: empty resourceId");
    if (resource.size() == 0 || resource.size() > kBulkMaxResourceSize) {
      return RefuseBatch(fmt::format("Rejecting batch: invalid params for '{}' size={}",
                                     resource.resource_id(), resource.size()));
    }
    if (!batch.insert(resource.resource_id()).second || announced.count(resource.resource_id())) {
      return RefuseBatch(
          fmt::format("Rejecting batch: duplicate resource '{}'", resource.resource_id()));
    }
    // A pointer into `publish`, so the result may be used only while that message lives and is
    // unchanged.
    check.resources.push_back(&resource);
  }
  // With 127 announced, a batch of one makes 128 and passes; a batch of two makes 129 and is
  // refused.
  if (announced.size() + check.resources.size() > kBulkMaxAnnounced) {
    return RefuseBatch("Rejecting batch: would exceed pending publish cap");
  }
  check.accepted = true;
  return check;
}

BulkChunkPlanner::BulkChunkPlanner(std::string resourceId, uint64_t size, int pipelineDepth)
    : resource_id_(std::move(resourceId)),
      size_(size),
      depth_(static_cast<size_t>(ClampDepth(pipelineDepth))) {}

int BulkChunkPlanner::ClampDepth(int depth) {
  return std::clamp(depth, kBulkMinPipelineDepth, kBulkMaxPipelineDepth);
}

std::vector<rtcproto::BulkTransferMesg> BulkChunkPlanner::TakeRequests() {
  std::vector<rtcproto::BulkTransferMesg> requests;
  // For 300000 bytes and depth 2 the first call yields offsets 0 and 131072, each of 131072 bytes;
  // once one is answered, the next call yields offset 262144 with the remaining 37856. A size of 0
  // yields none.
  while (outstanding_.size() < depth_ && next_offset_ < size_) {
    const uint64_t length = std::min(kBulkChunkSize, size_ - next_offset_);
    const uint64_t id = next_request_id_++;
    outstanding_[id] = {next_offset_, length};
    rtcproto::BulkTransferMesg message;
    auto* request = message.mutable_consumer()->mutable_chunk_request();
    request->set_resource_id(resource_id_);
    request->set_offset(next_offset_);
    request->set_length(length);
    request->set_request_id(id);
    requests.push_back(std::move(message));
    next_offset_ += length;
  }
  return requests;
}

BulkChunkPlanner::Response BulkChunkPlanner::OnResponse(
    const rtcproto::BulkTransferMesg_ResourcePublisher_ChunkResponse& response) {
  Response result;
  // Matching goes by request id, so answers may arrive in any order.
  auto it = outstanding_.find(response.request_id());
  if (it == outstanding_.end()) {
    result.reason = fmt::format("ChunkResponse with unknown requestId {} for resource '{}'",
                                response.request_id(), resource_id_);
    return result;
  }
  // Copied first, because erasing invalidates the iterator.
  const Range range = it->second;
  // The request is removed before the answer is judged, so an aborting answer also frees its slot,
  // and a second answer with the same id is unknown.
  outstanding_.erase(it);
  if (response.has_error()) {
    result.kind = Response::Kind::Abort;
    result.reason = response.error();
    return result;
  }
  if (response.data().size() != range.length) {
    // The abort is only reported: TakeRequests would still hand out chunks afterwards, so the
    // caller has to end the transfer.
    result.kind = Response::Kind::Abort;
    result.reason = "ChunkResponse data size does not match request";
    return result;
  }
  // Only full, error-free answers count, which is why Complete can compare this sum with the size.
  received_ += range.length;
  result.kind = Response::Kind::Data;
  result.offset = range.offset;
  return result;
}

rtcproto::BulkTransferMesg MakeBulkDoneMesg(std::string_view resourceId) {
  rtcproto::BulkTransferMesg message;
  message.mutable_consumer()->mutable_done()->set_resource_id(std::string(resourceId));
  return message;
}

rtcproto::BulkTransferMesg MakeBulkWithdrawMesg(std::string_view resourceId,
                                                std::string_view reason) {
  rtcproto::BulkTransferMesg message;
  auto* withdraw = message.mutable_publisher()->mutable_withdraw();
  withdraw->set_resource_id(std::string(resourceId));
  withdraw->set_reason(std::string(reason));
  return message;
}

}  // namespace zarn
