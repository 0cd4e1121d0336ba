#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarn/base/TimeVal.h"

namespace zarn {

// Base64url (RFC 4648 section 5) with the padding put back before standard decoding; empty bytes
// for text that does not decode.
std::string Base64UrlDecode(const std::string& text);
// The claims of a JSON Web Token, read from its payload as they stand: the signature is not
// checked. An empty object when there is no payload or it is not JSON.
nlohmann::json ReadJwtClaims(const std::string& jwt);
// The "jti" claim, or the empty text.
std::string GetJwtId(const std::string& jwt);

}  // namespace zarn

// One token issued by the cloud: the device token (no e-mail) or the token of one remote-access
// account, with its profile fields.
struct ConnectToken {
  ConnectToken() = default;
  // Derives the id from the token's "jti" claim, or makes a fresh UUID when it has none.
  ConnectToken(std::string email, std::string token, std::string firstname, std::string lastname,
               std::string avatarurl, std::string teamname, zarn::TimeVal lastconnect);

  // The "sub" claim of the token, or the empty text.
  std::string GetSubject() const;
  bool IsDeviceToken() const { return email.empty(); }

  std::string id;
  std::string email;
  std::string token;  // the JWT text (without its signature segment outside the service)
  std::string firstname;
  std::string lastname;
  std::string avatarurl;
  std::string teamname;
  zarn::TimeVal lastconnect;  // wall clock since 1970-01-01 UTC; zero when never connected

  friend bool operator==(const ConnectToken&, const ConnectToken&) = default;
};

// The host's tokens in their stored order. Plain data; its JSON form is kept in the secure
// setting "ServerAuthTokensEncoded". Token texts are secrets: never log them.
class ConnectTokens {
 public:
  std::vector<ConnectToken> tokens;

  // Compact JSON array, one object per token with sorted keys; "lastconnect" in milliseconds.
  std::string ToJson() const;
  // Replaces the list with the tokens of a JSON array (elements that are not objects are
  // skipped; the stored ids are not read but derived again). Returns false and leaves the list
  // unchanged when the text is not a JSON array.
  bool FromJson(const std::string& json);

  // The "sub" claim of the first token without e-mail: the host's cloud device id.
  std::string GetDeviceId() const;
  // Every token with an empty e-mail or a non-empty team name, in order.
  ConnectTokens GetDeviceAndTeamTokens() const;
  std::optional<ConnectToken> FindById(const std::string& id) const;
  // Removes the first token with that id; false when none was removed.
  bool RemoveToken(const std::string& id);
  // Updates the token with the same text (its e-mail) or the same e-mail ignoring case (its
  // text); otherwise appends it.
  void AddOrUpdateToken(const ConnectToken& token);
  // Cuts every token down to its header and payload segments.
  void StripSignatures();
  // A new list from the cloud's token texts (empty texts skipped); profile fields carry over
  // from the current token with the same "jti".
  void ReplaceFromServer(const std::vector<std::string>& jwts);

  friend bool operator==(const ConnectTokens&, const ConnectTokens&) = default;
};
