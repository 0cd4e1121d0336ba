// The cloud REST API's answers as the client turns them into result records: the short-link
// registration and the event report's acknowledgement. The first byte picks the status, the
// rest is the body.
#include <string>

#include "FuzzSupport.h"
#include "zarn/net/RestApiClient.h"

using namespace zarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  HttpRequest::Response response;
  response.status = data[0] < 128 ? 200 : 400 + data[0];
  response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);

  const RestApiClient::ShortUrlInfoResult link(response);
  FUZZ_CHECK(link.body == response.body && link.status == response.status);
  if (!link.json.isObject()) {
    FUZZ_CHECK(link.id.empty() && link.shorturl.empty() && link.url.empty());
    FUZZ_CHECK(link.expiresinsec == 0);
  }
  // Grouping adds at most one "-" per three characters; dropping the scheme only shortens.
  const std::string shown = link.GetDisplayUrl(true);
  const std::string bare = link.GetDisplayUrl(false);
  FUZZ_CHECK(bare.size() <= shown.size());
  FUZZ_CHECK(!link.ToString().empty());

  const RestApiClient::DeviceEventReportResult report(response);
  FUZZ_CHECK(report.body == response.body);
  if (!report.json.isObject() || !report.json["ack"].isArray()) {
    FUZZ_CHECK(report.acks.empty());
  } else {
    FUZZ_CHECK(report.acks.size() == report.json["ack"].size());
  }
  return 0;
}
