// The HTTP client's readers: the response header lines libcurl hands over, and the proxy as the
// environment names it ("https_proxy") and as the settings hold it, down to the text given to
// libcurl and the masked form for logs.
#include <cstdlib>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "zarn/net/HttpRequest.h"
#include "zarn/net/SystemProxy.h"
#include "zarn/net/core/ProxyInfo.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

constexpr char kUser[] = "user-7c1e";
constexpr char kPassword[] = "pass-4b8d";

void CheckMasked(const ProxyInfo& proxy) {
  const std::string masked = proxy.ToMaskedString();
  // A proxy address that names the credentials itself could put them there.
  if (proxy.address.find(kUser) != std::string::npos ||
      proxy.address.find(kPassword) != std::string::npos)
    return;
  FUZZ_CHECK(masked.find(kPassword) == std::string::npos);
  FUZZ_CHECK(masked.find(kUser) == std::string::npos);
  FUZZ_CHECK(HttpRequest::ProxyText(proxy).find(kPassword) == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  FuzzedDataProvider provider(data, size);
  const std::string environment = provider.ConsumeRandomLengthString(1024);
  ProxyInfo setting;
  setting.type = provider.ConsumeIntegralInRange<int32_t>(-1, 4);
  setting.address = provider.ConsumeRandomLengthString(1024);
  setting.userName = kUser;
  setting.password = kPassword;
  const std::string raw = provider.ConsumeRemainingBytesAsString();

  for (const auto& [name, value] : HttpRequest::ParseHeaders(raw)) {
    FUZZ_CHECK(name.find('\n') == std::string::npos);
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.back() != ' '));
  }

  CheckMasked(setting);
  (void)HttpRequest::ProxyText(setting);

  if (environment.find('\0') == std::string::npos) {
    setenv("https_proxy", environment.c_str(), 1);
    setenv("http_proxy", environment.c_str(), 1);
    if (std::optional<ProxyInfo> detected = DetectSystemProxy("https://cloud.example.com/api")) {
      (void)detected->ToMaskedString();
      (void)HttpRequest::ProxyText(*detected);
    }
  }
  return 0;
}
