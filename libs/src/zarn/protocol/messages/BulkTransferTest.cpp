/*
 * Checks the batch rules for announced resources and the chunk planning of a download, working on
 * protocol messages in memory. Batch builds the announcements, and Answer turns a planned request
 * into the matching good response, which the failure tests then spoil in one place. Expected
 * offsets, lengths and ids are written out as numbers, so a change of chunk size or of the limits
 * shows up here.
 */
#include "zarn/protocol/messages/BulkTransfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarn {
namespace {

using Publish = rtcproto::BulkTransferMesg_ResourcePublisher_Publish;
using ChunkResponse = rtcproto::BulkTransferMesg_ResourcePublisher_ChunkResponse;

// Builds a publish with one frame per id and size pair, in order. A frame without a resource
// always comes first, so every batch also checks that such frames are passed over and not counted.
Publish Batch(const std::vector<std::pair<std::string, uint64_t>>& resources) {
  Publish publish;
  auto* frames = publish.mutable_diagnostic_frames();
  frames->add_frames()->set_stage("no resource");  // skipped
  for (const auto& [id, size] : resources) {
    auto* resource = frames->add_frames()->mutable_resource();
    resource->set_resource_id(id);
    resource->set_size(size);
  }
  return publish;
}

TEST(BulkTransferTest, PublishBatches) {
  const std::set<std::string, std::less<>> none;
  // The sizes are the two ends of the allowed range: 1 and exactly 2^32.
  const Publish batch = Batch({{"a", 1}, {"b", uint64_t{1} << 32}});
  auto ok = CheckBulkPublish(batch, none);
  ASSERT_TRUE(ok.accepted);
  // Two, although the message has three frames.
  ASSERT_EQ(ok.resources.size(), 2u);
  EXPECT_EQ(ok.resources[1]->resource_id(), "b");

  struct Case {
    std::vector<std::pair<std::string, uint64_t>> resources;
    const char* error;
  };
  // Some cases put a good resource before the bad one, to show that it is refused along with it.
  // The oversized case is one byte over the limit: 2^32 + 1 = 4294967297. The two duplicate cases
  // differ in where the id was seen before, in the same batch or among the announced.
  const Case refused[] = {
      {{{"a", 1}, {"", 5}}, "Rejecting batch: empty resourceId"},
      {{{"a", 1}, {"z", 0}}, "Rejecting batch: invalid params for 'z' size=0"},
      {{{"big", (uint64_t{1} << 32) + 1}},
       "Rejecting batch: invalid params for 'big' size=4294967297"},
      {{{"a", 1}, {"a", 2}}, "Rejecting batch: duplicate resource 'a'"},
      {{{"old", 1}}, "Rejecting batch: duplicate resource 'old'"},
  };
  const std::set<std::string, std::less<>> announced{"old"};
  for (const Case& c : refused) {
    auto check = CheckBulkPublish(Batch(c.resources), announced);
    EXPECT_FALSE(check.accepted);
    EXPECT_EQ(check.error, c.error);
    // The good "a" collected before the error must not be handed out.
    EXPECT_TRUE(check.resources.empty());
  }

  // 127 announced: one more fits, two do not.
  std::set<std::string, std::less<>> many;
  for (int i = 0; i < 127; ++i) many.insert("r" + std::to_string(i));
  EXPECT_TRUE(CheckBulkPublish(Batch({{"x", 1}}), many).accepted);
  EXPECT_EQ(CheckBulkPublish(Batch({{"x", 1}, {"y", 1}}), many).error,
            "Rejecting batch: would exceed pending publish cap");
}

// Echoes the request's resource and id and fills in exactly the requested number of bytes, so the
// planner accepts it as long as that request is outstanding.
ChunkResponse Answer(const rtcproto::BulkTransferMesg& request) {
  const auto& r = request.consumer().chunk_request();
  ChunkResponse response;
  response.set_resource_id(r.resource_id());
  response.set_request_id(r.request_id());
  response.set_data(std::string(r.length(), 'x'));
  return response;
}

TEST(BulkTransferTest, ChunksOfA300000ByteResource) {
  // 300000 = 131072 + 131072 + 37856, so three chunks are needed and depth 2 holds the third back.
  BulkChunkPlanner planner("res", 300000, 2);
  auto first = planner.TakeRequests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(planner.TakeRequests().empty());  // depth 2 reached
  const auto& r0 = first[0].consumer().chunk_request();
  const auto& r1 = first[1].consumer().chunk_request();
  EXPECT_EQ(r0.resource_id(), "res");
  EXPECT_EQ((std::vector<uint64_t>{r0.offset(), r0.length(), r0.request_id()}),
            (std::vector<uint64_t>{0, 131072, 0}));
  EXPECT_EQ((std::vector<uint64_t>{r1.offset(), r1.length(), r1.request_id()}),
            (std::vector<uint64_t>{131072, 131072, 1}));

  // The second request is answered first; the returned offset comes from the request with that id,
  // not from the order of arrival.
  auto answered = planner.OnResponse(Answer(first[1]));
  EXPECT_EQ(answered.kind, BulkChunkPlanner::Response::Kind::Data);
  EXPECT_EQ(answered.offset, 131072u);
  auto third = planner.TakeRequests();
  ASSERT_EQ(third.size(), 1u);
  const auto& r2 = third[0].consumer().chunk_request();
  // The new request takes the freed slot and carries on at 2 * 131072 = 262144 with the next id,
  // though the chunk at offset 0 is still unanswered.
  EXPECT_EQ((std::vector<uint64_t>{r2.offset(), r2.length(), r2.request_id()}),
            (std::vector<uint64_t>{262144, 37856, 2}));
  EXPECT_TRUE(planner.TakeRequests().empty());  // all requested

  planner.OnResponse(Answer(first[0]));
  // 262144 of 300000 bytes are in; the last 37856 are still outstanding.
  EXPECT_FALSE(planner.Complete());
  planner.OnResponse(Answer(third[0]));
  EXPECT_TRUE(planner.Complete());
  EXPECT_EQ(planner.Received(), 300000u);
}

TEST(BulkTransferTest, DepthIsClamped) {
  EXPECT_EQ(BulkChunkPlanner::ClampDepth(0), 1);
  EXPECT_EQ(BulkChunkPlanner::ClampDepth(40), 16);
  // Ten chunks are there to be asked for, so the single request shows the depth raised from 0 to
  // 1.
  EXPECT_EQ(BulkChunkPlanner("r", 10 * kBulkChunkSize, 0).TakeRequests().size(), 1u);
  // Likewise, 40 chunks at a depth of 40 give only 16 requests.
  EXPECT_EQ(BulkChunkPlanner("r", 40 * kBulkChunkSize, 40).TakeRequests().size(), 16u);
}

TEST(BulkTransferTest, BadResponses) {
  BulkChunkPlanner planner("res", 1000, 4);
  auto requests = planner.TakeRequests();
  // The whole resource fits in one chunk, so only one of the four slots is used.
  ASSERT_EQ(requests.size(), 1u);

  ChunkResponse unknown = Answer(requests[0]);
  // Id 9 was never handed out; only id 0 is outstanding.
  unknown.set_request_id(9);
  auto result = planner.OnResponse(unknown);
  EXPECT_EQ(result.kind, BulkChunkPlanner::Response::Kind::UnknownRequest);
  EXPECT_EQ(result.reason, "ChunkResponse with unknown requestId 9 for resource 'res'");
  // An unknown id leaves the real request waiting, so its proper answer can still come, as the
  // next step uses.
  EXPECT_EQ(planner.Outstanding(), 1u);

  ChunkResponse short_ = Answer(requests[0]);
  // One byte short: 999 where 1000 were requested.
  short_.mutable_data()->pop_back();
  result = planner.OnResponse(short_);
  EXPECT_EQ(result.kind, BulkChunkPlanner::Response::Kind::Abort);
  EXPECT_EQ(result.reason, "ChunkResponse data size does not match request");
  // The aborting answer has used up its request all the same.
  EXPECT_EQ(planner.Outstanding(), 0u);

  // A fresh planner, because the first one no longer has a request to answer.
  BulkChunkPlanner other("res", 1000, 4);
  ChunkResponse both = Answer(other.TakeRequests()[0]);
  both.set_error("disk gone");  // with data, still an error
  result = other.OnResponse(both);
  EXPECT_EQ(result.kind, BulkChunkPlanner::Response::Kind::Abort);
  EXPECT_EQ(result.reason, "disk gone");
  // The 1000 bytes that came with the error are not counted.
  EXPECT_EQ(other.Received(), 0u);

  auto withdraw = MakeBulkWithdrawMesg("res", kBulkWithdrawReasonProxyLost);
  EXPECT_EQ(withdraw.publisher().withdraw().reason(), "Desktop proxy disconnected");
  EXPECT_EQ(MakeBulkDoneMesg("res").consumer().done().resource_id(), "res");
}

}  // namespace
}  // namespace zarn
