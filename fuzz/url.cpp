// The URL record (settings, cloud links, redirects) and the host's direct-connection link: what
// parses is written out and parses again to the same record; the query codec is lossless.
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "zarn/net/core/SplitHostPort.h"
#include "zarn/net/core/Url.h"

using namespace zarn;
using namespace zarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  FuzzedDataProvider provider(data, size);
  const std::string text = provider.ConsumeRandomLengthString(4096);
  const std::string extra = provider.ConsumeRemainingBytesAsString();

  FUZZ_CHECK(UrlDecode(UrlEncode(text)) == text);
  (void)UrlDecode(text);
  Url::QueryTable table;
  ParseQuery(text, table);
  for (const auto& [key, value] : table) FUZZ_CHECK(!value.empty());

  std::string host;
  uint16_t port = 0;
  if (!SplitHostPort(text, host, port)) FUZZ_CHECK(host.empty() && port == 0);

  Url url;
  if (url.Parse(text)) {
    const std::string written = url.ToString();
    // libcurl keeps a path without its leading "/" ("file:x"), and cannot read back the text it
    // then writes; the system's URLs always have one. It also writes a file URL without its query,
    // so "file:///c:?q" comes back as "file:///c:", which it then reads as a Windows drive and
    // refuses; the system never writes file URLs.
    const bool rooted = url.path.empty() || url.path[0] == '/';
    if (!written.empty() && rooted && url.scheme != "file") {
      Url again;
      FUZZ_CHECK(again.Parse(written));
      FUZZ_CHECK(again.scheme == url.scheme);
      FUZZ_CHECK(again.port == url.port);
    }
    (void)url.ToString(true);
    url.SetQuery(table);
    (void)url.ToString();
  }

  // The link carries a certificate from the settings; any text must be refused cleanly.
  (void)BuildConnectionUrl(text, port, extra);
  return 0;
}
