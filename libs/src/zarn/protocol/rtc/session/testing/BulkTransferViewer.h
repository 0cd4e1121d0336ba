/*
 * Lets tests check bulk transfers over the control stream without a real viewer. The code under
 * test writes into BulkTransferViewer as its output stream, chunk requests and done messages
 * become lines of text, and the test collects them with Take. BulkPublish builds the announcement
 * that offers resources for transfer.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zarn/base/ByteStream.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/base/Logger.h"
#include "zarn/base/StaticMemoryStream.h"
#include "zarn/protocol/messages/control.pb.h"

namespace zarn::test {

// The viewer's end of the control stream in bulk-transfer tests: what the host sent, as lines
// "req <id> [<offset> <length> ]<request id>" and "done <id>".
class BulkTransferViewer : public ByteOutputStream {
 public:
  explicit BulkTransferViewer(bool withRange = true) : withRange_(withRange) {}

  // Each write must hold one whole delimited message, since only the first is read. A failed parse
  // fails the test but still returns true, so the writer carries on.
  bool Write(const void* bytes, uint64_t count) override {
    StaticMemoryStream in(bytes, count);
    rtcproto::ControlPeer message;
    auto log = Logger::Instance()->CreateComponent("test", {});
    EXPECT_TRUE(ReadDelimitedMessage(*log, in, message));
    if (message.has_bulk_transfer()) {
      const auto& consumer = message.bulk_transfer().consumer();
      if (consumer.has_chunk_request()) {
        const auto& r = consumer.chunk_request();
        std::string line = "req " + r.resource_id() + " ";
        // Id a, offset 0, length 100 and request id 7 give "req a 0 100 7", or "req a 7" without
        // the range.
        if (withRange_) line += std::to_string(r.offset()) + " " + std::to_string(r.length()) + " ";
        sent.push_back(line + std::to_string(r.request_id()));
      } else if (consumer.has_done()) {
        sent.push_back("done " + consumer.done().resource_id());
      }
    }
    return true;
  }
  // Empties the list, so the next call returns just the lines added since.
  std::vector<std::string> Take() { return std::exchange(sent, {}); }
  std::vector<std::string> sent;

 private:
  bool withRange_;
};

// A publisher's announcement of diagnostics frames: (resource id, size) each.
inline rtcproto::BulkTransferMesg BulkPublish(
    const std::vector<std::pair<std::string, uint64_t>>& resources) {
  rtcproto::BulkTransferMesg m;
  // The mutable calls mark diagnostic_frames as set even when resources is empty.
  auto* frames = m.mutable_publisher()->mutable_publish()->mutable_diagnostic_frames();
  for (const auto& [id, size] : resources) {
    auto* resource = frames->add_frames()->mutable_resource();
    resource->set_resource_id(id);
    resource->set_size(size);
  }
  return m;
}

}  // namespace zarn::test
