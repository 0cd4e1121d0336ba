// The payloads the signalling socket hands on: a presence payload, and the peer-connection
// payloads it looks into (an offer and which real-time stack it asks for, a close).
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "zarn/connect/cloud/CloudProtocol.h"

using namespace zarn;
using namespace zarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  connect::ConnectZarnMesg presence;
  if (DecodePresence(Log(), bytes, presence)) {
    // What was read is written back the same way and reads back the same.
    const std::optional<std::string> encoded = EncodePresence(presence);
    FUZZ_CHECK(encoded.has_value());
    connect::ConnectZarnMesg again;
    FUZZ_CHECK(DecodePresence(Log(), *encoded, again));
    FUZZ_CHECK(again.SerializeAsString() == presence.SerializeAsString());
  }

  bool rtcv2 = false;
  const bool offer = IsPeerConnectionOfferMesg(Log(), bytes, rtcv2);
  const bool close = IsPeerConnectionCloseMesg(Log(), bytes);
  (void)offer;
  (void)close;
  return 0;
}
