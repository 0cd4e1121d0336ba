// The statistics reader: the report a viewer sends in its statistics message (any JSON, or none).
// Lookups never throw, find only entries that are there, and the description names candidates
// the document holds.
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "zarn/protocol/rtc/peer/StatsPeerConnectionJSON.h"

using namespace zarn;
using namespace zarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const LogComponentPtr log = Logger::Instance()->CreateComponent("fuzz_stats", {});
  InputScope scope;
  FuzzedDataProvider provider(data, size);
  const std::string name = provider.ConsumeRandomLengthString(32);
  const std::string value = provider.ConsumeRandomLengthString(32);
  const std::string text = provider.ConsumeRemainingBytesAsString();

  StatsPeerConnectionJSON stats(log);
  const bool parsed = stats.Parse(text);
  const auto all = stats.FindEntries({});
  if (!parsed) FUZZ_CHECK(all.empty());
  for (const auto* entry : stats.FindEntries({{name, value}})) {
    FUZZ_CHECK(StatsPeerConnectionJSON::GetMemberText(*entry, name, {}) == value);
  }
  for (const auto* entry : all) (void)StatsPeerConnectionJSON::GetMemberText(*entry, name, value);

  const std::string pair = stats.GetSelectedCandidatePairId();
  const std::string info = stats.GetSelectedCandidatePairInfo();
  if (!info.empty()) {
    FUZZ_CHECK(info.rfind("Local:", 0) == 0);
    FUZZ_CHECK(info.find(", Remote: ") != std::string::npos);
    FUZZ_CHECK(!stats.FindEntries({{"type", "candidate-pair"}, {"id", pair}}).empty());
  }
  return 0;
}
