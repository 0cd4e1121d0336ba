#include "zarn/net/core/ConnectTokens.h"

#include "zarn/base/Base64.h"
#include "zarn/base/StringUtils.h"
#include "zarn/base/Uuid.h"
#include "zarn/protocol/messages/LocalServiceMessages.h"

namespace zarn {
namespace {

// The segments of a JWT; an empty piece after the last "." is not kept.
std::vector<std::string> SplitJwt(const std::string& jwt) {
  std::vector<std::string> pieces;
  SplitString(jwt, ".", pieces, 999999);
  if (pieces.size() > 1 && pieces.back().empty()) pieces.pop_back();
  return pieces;
}

// A text member of an object, or the empty text when it is absent or not a text.
std::string TextMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A non-negative whole number member, or 0 when it is absent or of another type.
uint64_t UnsignedMember(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<uint64_t>();
}

}  // namespace

std::string Base64UrlDecode(const std::string& text) {
  std::string standard = text;
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    }
  }
  if (standard.size() % 4 == 2) {
    standard += "==";
  } else if (standard.size() % 4 == 3) {
    standard += "=";
  }
  return Base64DecodeToString(standard);
}

nlohmann::json ReadJwtClaims(const std::string& jwt) {
  const std::vector<std::string> pieces = SplitJwt(jwt);
  if (pieces.size() < 2) return nlohmann::json::object();
  nlohmann::json claims =
      nlohmann::json::parse(Base64UrlDecode(pieces[1]), nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded()) return nlohmann::json::object();
  return claims;
}

std::string GetJwtId(const std::string& jwt) { return TextMember(ReadJwtClaims(jwt), "jti"); }

}  // namespace zarn

ConnectToken::ConnectToken(std::string email, std::string token, std::string firstname,
                           std::string lastname, std::string avatarurl, std::string teamname,
                           zarn::TimeVal lastconnect)
    : email(std::move(email)),
      token(std::move(token)),
      firstname(std::move(firstname)),
      lastname(std::move(lastname)),
      avatarurl(std::move(avatarurl)),
      teamname(std::move(teamname)),
      lastconnect(lastconnect) {
  id = zarn::GetJwtId(this->token);
  if (id.empty()) id = zarn::CreateUuidString();
}

std::string ConnectToken::GetSubject() const {
  return zarn::TextMember(zarn::ReadJwtClaims(token), "sub");
}

std::string ConnectTokens::ToJson() const {
  nlohmann::json array = nlohmann::json::array();
  for (const ConnectToken& t : tokens) {
    // nlohmann's object keeps its keys sorted, which is the stored form.
    array.push_back({
        {"id", t.id},
        {"email", t.email},
        {"token", t.token},
        {"firstname", t.firstname},
        {"lastname", t.lastname},
        {"avatarurl", t.avatarurl},
        {"teamname", t.teamname},
        {"lastconnect", t.lastconnect.ToMilliseconds()},
    });
  }
  // Invalid UTF-8 in a text is written as U+FFFD rather than failing the whole list.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ConnectTokens::FromJson(const std::string& json) {
  const nlohmann::json array = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!array.is_array()) return false;
  tokens.clear();
  for (const nlohmann::json& element : array) {
    if (!element.is_object()) continue;
    const uint64_t ms = zarn::UnsignedMember(element, "lastconnect");
    const zarn::TimeVal lastconnect(static_cast<int64_t>(ms / 1000),
                                    static_cast<uint32_t>(ms % 1000 * 1000));
    tokens.emplace_back(
        zarn::TextMember(element, "email"), zarn::TextMember(element, "token"),
        zarn::TextMember(element, "firstname"), zarn::TextMember(element, "lastname"),
        zarn::TextMember(element, "avatarurl"), zarn::TextMember(element, "teamname"), lastconnect);
  }
  return true;
}

std::string ConnectTokens::GetDeviceId() const {
  for (const ConnectToken& t : tokens) {
    if (t.IsDeviceToken()) return t.GetSubject();
  }
  return {};
}

ConnectTokens ConnectTokens::GetDeviceAndTeamTokens() const {
  ConnectTokens result;
  for (const ConnectToken& t : tokens) {
    if (t.IsDeviceToken() || !t.teamname.empty()) result.tokens.push_back(t);
  }
  return result;
}

std::optional<ConnectToken> ConnectTokens::FindById(const std::string& id) const {
  for (const ConnectToken& t : tokens) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

bool ConnectTokens::RemoveToken(const std::string& id) {
  for (auto it = tokens.begin(); it != tokens.end(); ++it) {
    if (it->id == id) {
      tokens.erase(it);
      return true;
    }
  }
  return false;
}

void ConnectTokens::AddOrUpdateToken(const ConnectToken& token) {
  for (ConnectToken& stored : tokens) {
    if (stored.token == token.token) {
      if (!token.email.empty() && token.email != stored.email) stored.email = token.email;
      return;
    }
    if (zarn::EqualsIgnoreCase(stored.email, token.email)) {
      stored.token = token.token;
      return;
    }
  }
  tokens.push_back(token);
}

void ConnectTokens::StripSignatures() {
  for (ConnectToken& t : tokens) t.token = zarn::RedactTokenForClients(t.token);
}

void ConnectTokens::ReplaceFromServer(const std::vector<std::string>& jwts) {
  std::vector<ConnectToken> next;
  for (const std::string& jwt : jwts) {
    if (jwt.empty()) continue;
    const std::optional<ConnectToken> current = FindById(zarn::GetJwtId(jwt));
    if (current) {
      next.emplace_back(current->email, jwt, current->firstname, current->lastname,
                        current->avatarurl, current->teamname, current->lastconnect);
    } else {
      next.emplace_back("", jwt, "", "", "", "", zarn::TimeVal());
    }
  }
  tokens = std::move(next);
}
