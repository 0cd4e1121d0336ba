// The configuration snapshot a child process of a connection loads from the service, and the
// readers of the settings it then holds (encoded messages, tokens, proxy).
#include <string>

#include "FuzzSupport.h"
#include "zarn/ipc/RemoteConfig.h"

using namespace zarn;
using namespace zarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  RemoteReadonlyConfig config;
  if (!config.LoadFromBytes(Log(), bytes)) return 0;

  const std::vector<ConfigEntry> values = config.GetAllValues();
  (void)config.GetProxySettings().ToMaskedString();
  (void)config.GetDisplayComputerName();
  (void)config.GetUsbRedirConfig();
  (void)config.GetCloudDeviceConfig();
  (void)config.GetWatermarkConfig();
  (void)config.GetRtcVirtualMonitorConfig();
  (void)config.GetMacAddresses();
  (void)config.GetServerAuthTokensEncoded().ToJson();

  // What the snapshot holds is written out and read back unchanged, secrets left out.
  const std::optional<std::string> again = SerializeConfigForProxy(config);
  if (!again) return 0;
  RemoteReadonlyConfig reloaded;
  FUZZ_CHECK(reloaded.LoadFromBytes(Log(), *again));
  const std::optional<std::string> third = SerializeConfigForProxy(reloaded);
  FUZZ_CHECK(third && *third == *again);
  return 0;
}
