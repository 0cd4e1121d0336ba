// The host's "HTML Format" clipboard data, as another program of the session may have written it:
// the part sent to the viewer always lies within the data.
#include <string_view>

#include "FuzzSupport.h"
#include "zarn/protocol/messages/ClipboardHtml.h"

using namespace zarn;
using namespace zarn::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the data's size: a read past its end is caught.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view payload = HtmlClipboardPayload(text);
  FUZZ_CHECK(payload.size() <= text.size());
  if (!payload.empty()) {
    FUZZ_CHECK(payload.data() >= text.data());
    FUZZ_CHECK(payload.data() + payload.size() <= text.data() + text.size());
  }
  return 0;
}
