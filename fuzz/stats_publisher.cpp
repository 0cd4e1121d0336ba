// The local statistics endpoint: any bytes a local program sends to its port, answered by the
// HTTP library and the publisher's handlers, with a statistics report of any text stored. No
// answer carries an access-control header; only a request under a loopback name is served.
//
// The real-time library is not loaded: its three calls the publisher makes are answered here,
// the report's text by the input.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "zarn/protocol/rtc/peer/RtcStatsPublisherHttp.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {
std::string gReportText;  // what the stored report reads as
}  // namespace

extern "C" void ZRTC_Object_AddRef(void*) {}
extern "C" void ZRTC_Object_Release(void*) {}
std::string zrtc::PeerConnectionStats::ToJSON() const { return gReportText; }

namespace {

// The whole answer to `request`, sent on a new connection whose sending side then closes.
std::string Exchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static RtcStatsPublisherHttp* const publisher = [] {
    auto* p = new RtcStatsPublisherHttp(Logger::Instance()->CreateComponent("fuzz_pub", {}));
    FUZZ_CHECK(p->Start());
    using Handle = decltype(std::declval<zrtc::PeerConnectionStats>().handle());
    // Any non-null handle: the library calls are answered above.
    p->SetStats("pc", zrtc::PeerConnectionStats(reinterpret_cast<Handle>(p), false));
    return p;
  }();
  InputScope scope;
  FuzzedDataProvider provider(data, size);
  gReportText = provider.ConsumeRandomLengthString(1024);
  const std::string request = provider.ConsumeRemainingBytesAsString();

  const std::string answer = Exchange(publisher->Port(), request);
  FUZZ_CHECK(answer.find("Access-Control") == std::string::npos);
  return 0;
}
