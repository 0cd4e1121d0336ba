// Bulk transfers with a viewer: a publish batch as the host checks it, and the chunk plan of a
// consumed resource driven by the publisher's responses.
#include <map>
#include <set>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "zarn/protocol/messages/BulkTransfer.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

// The count is drawn before the message because ConsumeRemainingBytesAsString drains the provider,
// so nothing could be drawn after it.
void FuzzPublish(FuzzedDataProvider& provider) {
  std::set<std::string, std::less<>> announced;
  // The range runs two past kBulkMaxAnnounced, so a viewer already over the limit is tried too.
  // With kBulkMaxAnnounced + 1 ids announced, the sum checked below is too large even for an empty
  // batch, so CheckBulkPublish has to refuse it.
  const size_t count = provider.ConsumeIntegralInRange<size_t>(0, kBulkMaxAnnounced + 2);
  for (size_t i = 0; i < count; ++i) announced.insert("r" + std::to_string(i));
  const std::string bytes = provider.ConsumeRemainingBytesAsString();
  rtcproto::BulkTransferMesg_ResourcePublisher_Publish publish;
  if (!publish.ParseFromString(bytes)) return;
  const BulkPublishCheck check = CheckBulkPublish(publish, announced);
  // A refusal is all or nothing: it gives a reason and hands over no resource, not even the valid
  // ones of the batch.
  if (!check.accepted) {
    FUZZ_CHECK(!check.error.empty());
    FUZZ_CHECK(check.resources.empty());
    return;
  }
  FUZZ_CHECK(announced.size() + check.resources.size() <= kBulkMaxAnnounced);
  std::set<std::string> ids;
  for (const BulkResource* resource : check.resources) {
    FUZZ_CHECK(!resource->resource_id().empty());
    FUZZ_CHECK(resource->size() > 0 && resource->size() <= kBulkMaxResourceSize);
    FUZZ_CHECK(announced.count(resource->resource_id()) == 0);
    // The check above compares with ids announced earlier; this one catches an id repeated within
    // the batch, where insert reports false the second time.
    FUZZ_CHECK(ids.insert(resource->resource_id()).second);
  }
}

// Plays the publisher against the planner. The map of sent requests mirrors what the planner still
// has open: each round adds the new requests, answers one id, and removes the entry only when the
// planner takes the data.
void FuzzPlanner(FuzzedDataProvider& provider) {
  const uint64_t size = provider.ConsumeIntegralInRange<uint64_t>(0, kBulkMaxResourceSize);
  const int depth = provider.ConsumeIntegral<int>();
  BulkChunkPlanner planner("res", size, depth);
  const size_t max_outstanding = static_cast<size_t>(BulkChunkPlanner::ClampDepth(depth));
  // A negative depth that got through ClampDepth would turn into a huge size_t and fail the upper
  // bound.
  FUZZ_CHECK(max_outstanding >= kBulkMinPipelineDepth && max_outstanding <= kBulkMaxPipelineDepth);

  // Requests as the planner sent them, by id.
  std::map<uint64_t, rtcproto::BulkTransferMesg_ResourceConsumer_ChunkRequest> sent;
  // Never reset, so requests must cover the resource in order, without gap or overlap: after
  // offset 0 and length n, the next one has to start at n.
  uint64_t next_offset = 0;
  for (int round = 0; round < 64 && provider.remaining_bytes() > 0; ++round) {
    for (const rtcproto::BulkTransferMesg& message : planner.TakeRequests()) {
      const auto& request = message.consumer().chunk_request();
      FUZZ_CHECK(request.offset() == next_offset);
      FUZZ_CHECK(request.length() > 0 && request.length() <= kBulkChunkSize);
      FUZZ_CHECK(request.offset() + request.length() <= size);
      FUZZ_CHECK(sent.emplace(request.request_id(), request).second);
      next_offset += request.length();
    }
    FUZZ_CHECK(planner.Outstanding() <= max_outstanding);

    rtcproto::BulkTransferMesg_ResourcePublisher_ChunkResponse response;
    response.set_resource_id("res");
    uint64_t id = provider.ConsumeIntegral<uint64_t>();
    // A random 64-bit id would hardly ever match, so a drawn bool steers it near the open ones.
    // With 5, 6 and 7 open, a drawn 10 gives 5 + 10 % 3 = 6. Once 6 is answered, 5 and 7 remain,
    // and 6 can come up again as a late duplicate.
    if (!sent.empty() && provider.ConsumeBool()) id = sent.begin()->first + id % sent.size();
    response.set_request_id(id);
    const auto request = sent.find(id);
    const bool exact = provider.ConsumeBool();
    if (exact && request != sent.end()) {
      response.set_data(std::string(static_cast<size_t>(request->second.length()), 'x'));
    } else {
      response.set_data(provider.ConsumeRandomLengthString(64));
    }
    // The error is independent of the data, so it can also arrive with a payload of exactly the
    // right length.
    if (provider.ConsumeBool()) response.set_error(provider.ConsumeRandomLengthString(16));

    // Taken before OnResponse, so accepted data must raise the count by exactly the request's
    // length and an unknown id must leave it alone.
    const uint64_t received = planner.Received();
    const BulkChunkPlanner::Response result = planner.OnResponse(response);
    switch (result.kind) {
      case BulkChunkPlanner::Response::Kind::Data:
        // Data is only taken for a request sent and still open, at its offset and length.
        FUZZ_CHECK(request != sent.end());
        FUZZ_CHECK(result.offset == request->second.offset());
        FUZZ_CHECK(response.data().size() == request->second.length());
        FUZZ_CHECK(planner.Received() == received + request->second.length());
        sent.erase(request);
        break;
      case BulkChunkPlanner::Response::Kind::UnknownRequest:
        FUZZ_CHECK(planner.Received() == received);
        break;
      // Only an answer to an open request may end the transfer; a stray id must not. The planner
      // is not used after this.
      case BulkChunkPlanner::Response::Kind::Abort:
        FUZZ_CHECK(request != sent.end());
        return;
    }
    FUZZ_CHECK(planner.Received() <= planner.Size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  if (provider.ConsumeBool()) {
    FuzzPublish(provider);
  } else {
    FuzzPlanner(provider);
  }
  return 0;
}
