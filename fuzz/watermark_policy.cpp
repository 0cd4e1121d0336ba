// The watermark policy as the desktop proxy reads it from its settings: the base64 text of one
// length-prefixed policy message, and the plan drawn from it. The first byte chooses whether the
// rest is the setting's text as stored, or the decoded bytes (encoded here), so that both the
// base64 reader and the message reader are explored.
#include <string>

#include "FuzzSupport.h"
#include "zarn/base/Base64.h"
#include "zarn/config/ConfigKeys.h"
#include "zarn/config/testing/InMemoryConnectConfig.h"
#include "zarn/protocol/messages/DevicePolicy.h"

using namespace zarn;
using namespace zarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  ConfigEntry entry = keys::WatermarkConfig();
  entry.stringValue = (data[0] & 1) ? Base64Encode(rest) : rest;
  test::InMemoryConnectConfig config;
  config.Store(entry);

  const auto policy = config.GetWatermarkConfig();
  if (!policy) return 0;
  const WatermarkPlan plan = PlanWatermark(*policy);
  FUZZ_CHECK(plan.positionMask < 512);
  if (!policy->enabled()) {
    FUZZ_CHECK(plan.strategy == WatermarkPlan::Strategy::None);
  } else if (policy->has_random_strategy()) {
    FUZZ_CHECK(plan.strategy == WatermarkPlan::Strategy::Random);
    FUZZ_CHECK(plan.count == policy->random_strategy().count());
  } else if (policy->has_static_strategy()) {
    FUZZ_CHECK(plan.strategy == WatermarkPlan::Strategy::Static);
  } else {
    FUZZ_CHECK(plan.strategy == WatermarkPlan::Strategy::None);
  }
  (void)policy->text().size();
  return 0;
}
