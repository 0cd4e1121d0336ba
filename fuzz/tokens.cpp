// The cloud's tokens as the host reads them: the claims of a JSON Web Token (from its
// base64url payload) and the stored token list (JSON) with its round trip.
#include <string>

#include "FuzzSupport.h"
#include "zarn/net/core/ConnectTokens.h"
#include "zarn/protocol/messages/LocalServiceMessages.h"

using namespace zarn;
using namespace zarn::fuzz;

namespace {

// The stored form with the ids left out: an id is derived again on every read, and is a fresh
// UUID for a token without "jti".
std::string StoredWithoutIds(ConnectTokens tokens) {
  for (ConnectToken& token : tokens.tokens) token.id.clear();
  return tokens.ToJson();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  InputScope scope;
  const std::string text(reinterpret_cast<const char*>(data), size);

  (void)ReadJwtClaims(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)GetJwtId(text);
  (void)Base64UrlDecode(text);

  // What agents and tools see of a token keeps no more than its first two segments.
  const std::string redacted = RedactTokenForClients(text);
  FUZZ_CHECK(text.compare(0, redacted.size(), redacted) == 0);

  ConnectTokens tokens;
  if (!tokens.FromJson(text)) return 0;
  (void)tokens.GetDeviceId();
  (void)tokens.GetDeviceAndTeamTokens();
  for (const ConnectToken& token : tokens.tokens) (void)token.GetSubject();

  // Written and read back, the list is the same.
  const std::string stored = tokens.ToJson();
  ConnectTokens again;
  FUZZ_CHECK(again.FromJson(stored));
  FUZZ_CHECK(again.tokens.size() == tokens.tokens.size());
  ConnectTokens third;
  FUZZ_CHECK(third.FromJson(again.ToJson()));
  FUZZ_CHECK(StoredWithoutIds(third) == StoredWithoutIds(again));

  ConnectTokens stripped = again;
  stripped.StripSignatures();
  for (const ConnectToken& token : stripped.tokens) {
    size_t dots = 0;
    for (char c : token.token) dots += c == '.';
    FUZZ_CHECK(dots <= 1);
  }
  return 0;
}
