// The "events.log" queue the event reporter keeps across restarts (a file in the service's log
// folder): its entries as the reporter reads them back, then written again as it saves them.
#include <cstring>
#include <deque>

#include "FuzzSupport.h"
#include "zarn/base/DelimitedMessage.h"
#include "zarn/net/ConnectEventReporter.h"

using namespace zarn;
using namespace zarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ArrivedBytes bytes;
  bytes.Append(std::string(reinterpret_cast<const char*>(data), size));
  std::deque<ConnectEventReporter::QueuedEvent> queue;
  ConnectEventReporter::ReadQueueEntries(Log(), bytes, queue);
  FUZZ_CHECK(bytes.Consumed() <= size);
  FUZZ_CHECK(queue.size() * 25 <= size);

  // Every entry read is written back whole; the first one's times are the file's own.
  for (const ConnectEventReporter::QueuedEvent& entry : queue) {
    StringOutput frame;
    FUZZ_CHECK(WriteDelimitedMessage(frame, entry.event));
  }
  if (!queue.empty()) {
    const TimeVal times[3] = {queue[0].expiry, queue[0].nextAttempt, queue[0].backoff};
    for (size_t i = 0; i < 3; ++i) {
      uint64_t stored = 0;
      std::memcpy(&stored, data + 8 * i, 8);
      FUZZ_CHECK(times[i].ToMilliseconds() == stored);
    }
  }
  return 0;
}
