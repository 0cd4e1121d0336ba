#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarn/protocol/messages/bulk_transfer.pb.h"

namespace zarn {

inline constexpr uint64_t kBulkChunkSize = 131072;
inline constexpr uint64_t kBulkMaxResourceSize = uint64_t{1} << 32;
// Resources the host holds as announced at most.
inline constexpr size_t kBulkMaxAnnounced = 128;
inline constexpr int kBulkMinPipelineDepth = 1;
inline constexpr int kBulkMaxPipelineDepth = 16;
inline constexpr std::string_view kBulkWithdrawReasonProxyLost = "Desktop proxy disconnected";

using BulkResource = rtcproto::BulkTransferMesg_Resource;

struct BulkPublishCheck {
  bool accepted = false;
  std::string error;  // refused: the error the consumer logs
  // Accepted: the batch's resources, the `resource` of each frame that has one; they point into
  // the checked message.
  std::vector<const BulkResource*> resources;
};

// Takes a publish as one batch and refuses it whole when a resource has an empty id, a size of 0
// or above 2^32, an id seen twice in the batch or already in `announced`, or when the announced
// resources would then number more than 128.
BulkPublishCheck CheckBulkPublish(
    const rtcproto::BulkTransferMesg_ResourcePublisher_Publish& publish,
    const std::set<std::string, std::less<>>& announced);

// Plans the chunk requests of one consumed resource: request ids from 0 up, consecutive offsets,
// each asking for the smaller of 131,072 bytes and what is not yet requested, at most `depth`
// (clamped to 1..16) outstanding at a time.
class BulkChunkPlanner {
 public:
  BulkChunkPlanner(std::string resourceId, uint64_t size, int pipelineDepth);

  static int ClampDepth(int depth);

  // The requests that may go out now (none while `depth` are outstanding or all was requested).
  std::vector<rtcproto::BulkTransferMesg> TakeRequests();

  struct Response {
    enum class Kind {
      Data,            // the bytes belong at `offset`; the request is answered
      UnknownRequest,  // "ChunkResponse with unknown requestId {} for resource '{}'": nothing
                       // changes
      Abort,           // the transfer is aborted with `reason`
    };
    Kind kind = Kind::UnknownRequest;
    uint64_t offset = 0;
    std::string reason;
  };
  // Matches a response to an outstanding request. An error (also with data) or a data length
  // other than the requested one aborts the transfer.
  Response OnResponse(const rtcproto::BulkTransferMesg_ResourcePublisher_ChunkResponse& response);

  const std::string& ResourceId() const { return resource_id_; }
  uint64_t Size() const { return size_; }
  uint64_t Received() const { return received_; }
  size_t Outstanding() const { return outstanding_.size(); }
  bool Complete() const { return received_ == size_; }

 private:
  struct Range {
    uint64_t offset;
    uint64_t length;
  };
  std::string resource_id_;
  uint64_t size_;
  size_t depth_;
  uint64_t next_offset_ = 0;
  uint64_t next_request_id_ = 0;
  uint64_t received_ = 0;
  std::map<uint64_t, Range> outstanding_;
};

// The consumer's "done" for a resource it finished with, failed, aborted or declined.
rtcproto::BulkTransferMesg MakeBulkDoneMesg(std::string_view resourceId);
// The publisher's withdrawal of a resource.
rtcproto::BulkTransferMesg MakeBulkWithdrawMesg(std::string_view resourceId,
                                                std::string_view reason);

}  // namespace zarn
