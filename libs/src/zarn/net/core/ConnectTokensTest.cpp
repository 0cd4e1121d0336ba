#include "zarn/net/core/ConnectTokens.h"

#include <gtest/gtest.h>

#include "zarn/base/Base64.h"
#include "zarn/base/testing/CapturingLogSink.h"

namespace zarn {
namespace {

std::string Base64Url(const std::string& bytes) {
  std::string text = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

// A token with the given claims; the signature is not a real one (nothing checks it).
std::string Jwt(const std::string& claims) {
  return Base64Url(R"({"alg":"RS256"})") + "." + Base64Url(claims) + ".c2lnbmF0dXJl";
}

TEST(ConnectTokensTest, Base64UrlRestoresAlphabetAndPadding) {
  EXPECT_EQ(Base64UrlDecode("-_8"), std::string("\xFB\xFF", 2));  // remainder 3: one "="
  EXPECT_EQ(Base64UrlDecode("aGVsbG8"), "hello");                 // remainder 3
  EXPECT_EQ(Base64UrlDecode("aGk"), "hi");
  EXPECT_EQ(Base64UrlDecode("aGVsbG8gd29ybGQhIQ"), "hello world!!");  // 18 chars: "=="
  test::ScopedLogCapture log;
  EXPECT_EQ(Base64UrlDecode("aGVsb"), "");  // remainder 1 cannot be padded
  EXPECT_TRUE(log->Contains("b64_pton failed"));
}

TEST(ConnectTokensTest, ClaimsComeFromThePayloadAlone) {
  const std::string jwt = Jwt(R"({"sub":"device-1","jti":"id-1"})");
  const std::string unsigned_ = jwt.substr(0, jwt.rfind('.'));
  EXPECT_EQ(ReadJwtClaims(jwt), ReadJwtClaims(unsigned_));
  EXPECT_EQ(ReadJwtClaims(jwt)["sub"], "device-1");
  EXPECT_EQ(GetJwtId(jwt), "id-1");
  EXPECT_EQ(GetJwtId(unsigned_ + "."), "id-1");

  EXPECT_EQ(ReadJwtClaims("no-dots"), nlohmann::json::object());
  EXPECT_EQ(ReadJwtClaims("abc."), nlohmann::json::object());
  EXPECT_EQ(ReadJwtClaims("a.bm90IGpzb24.c"), nlohmann::json::object());  // "not json"
  EXPECT_EQ(GetJwtId(Jwt(R"({"jti":42})")), "");
  EXPECT_EQ(GetJwtId(Jwt(R"(["jti"])")), "");
  EXPECT_EQ(ConnectToken("", Jwt(R"({"sub":{"x":1}})"), "", "", "", "", {}).GetSubject(), "");
}

TEST(ConnectTokensTest, IdIsTheJtiOrAFreshUuid) {
  const ConnectToken withJti("", Jwt(R"({"jti":"abc"})"), "", "", "", "", {});
  EXPECT_EQ(withJti.id, "abc");

  const ConnectToken a("", "opaque", "", "", "", "", {});
  const ConnectToken b("", "opaque", "", "", "", "", {});
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, b.id);
}

TEST(ConnectTokensTest, JsonFormIsCompactWithSortedKeys) {
  ConnectTokens tokens;
  tokens.tokens.emplace_back("a@b.c", Jwt(R"({"jti":"j1"})"), "F", "L", "http://pic", "T",
                             TimeVal(2, 999999));
  EXPECT_EQ(tokens.ToJson(),
            R"([{"avatarurl":"http://pic","email":"a@b.c","firstname":"F","id":"j1",)"
            R"("lastconnect":2999,"lastname":"L","teamname":"T","token":")" +
                tokens.tokens[0].token + R"("}])");
  EXPECT_EQ(ConnectTokens().ToJson(), "[]");

  ConnectTokens read;
  ASSERT_TRUE(read.FromJson(tokens.ToJson()));
  ASSERT_EQ(read.tokens.size(), 1u);
  EXPECT_EQ(read.tokens[0].lastconnect, TimeVal(2, 999000));
  EXPECT_EQ(read.tokens[0].id, "j1");
  EXPECT_EQ(read.tokens[0].avatarurl, "http://pic");
}

TEST(ConnectTokensTest, ReadingSkipsWhatIsNotAToken) {
  ConnectTokens tokens;
  tokens.tokens.emplace_back("kept@b.c", "t", "", "", "", "", TimeVal());
  for (const char* notAnArray : {"", "{}", "\"x\"", "[", "null"}) {
    EXPECT_FALSE(tokens.FromJson(notAnArray)) << notAnArray;
    ASSERT_EQ(tokens.tokens.size(), 1u);
  }

  ASSERT_TRUE(
      tokens.FromJson(R"([1, "x", {"email":7,"token":"t2","lastconnect":"soon","id":"ignored"},)"
                      R"( {"email":"e","lastconnect":-5}])"));
  ASSERT_EQ(tokens.tokens.size(), 2u);
  EXPECT_EQ(tokens.tokens[0].email, "");
  EXPECT_EQ(tokens.tokens[0].token, "t2");
  EXPECT_NE(tokens.tokens[0].id, "ignored");
  EXPECT_EQ(tokens.tokens[0].lastconnect, TimeVal());
  EXPECT_EQ(tokens.tokens[1].lastconnect, TimeVal());
}

TEST(ConnectTokensTest, InvalidUtf8IsWrittenReplaced) {
  ConnectTokens tokens;
  tokens.tokens.emplace_back("bad\xFF", "t", "", "", "", "", TimeVal());
  ConnectTokens read;
  EXPECT_TRUE(read.FromJson(tokens.ToJson()));
  ASSERT_EQ(read.tokens.size(), 1u);
  EXPECT_EQ(read.tokens[0].email, "bad\xEF\xBF\xBD");
}

class TokenListTest : public ::testing::Test {
 protected:
  TokenListTest() {
    list_.tokens = {
        ConnectToken("", Jwt(R"({"sub":"device-9","jti":"d"})"), "", "", "", "", {}),
        ConnectToken("Ann@Example.com", Jwt(R"({"jti":"a"})"), "Ann", "A", "pic", "", {}),
        ConnectToken("bob@example.com", Jwt(R"({"jti":"b"})"), "Bob", "B", "", "team",
                     TimeVal(5, 0)),
    };
  }
  ConnectTokens list_;
};

TEST_F(TokenListTest, DeviceIdAndDeviceAndTeamTokens) {
  EXPECT_EQ(list_.GetDeviceId(), "device-9");
  const ConnectTokens subset = list_.GetDeviceAndTeamTokens();
  ASSERT_EQ(subset.tokens.size(), 2u);
  EXPECT_EQ(subset.tokens[0].id, "d");
  EXPECT_EQ(subset.tokens[1].id, "b");
  EXPECT_EQ(ConnectTokens().GetDeviceId(), "");
}

TEST_F(TokenListTest, FindAndRemoveById) {
  EXPECT_EQ(list_.FindById("a")->firstname, "Ann");
  EXPECT_FALSE(list_.FindById("zz").has_value());
  EXPECT_TRUE(list_.RemoveToken("a"));
  EXPECT_FALSE(list_.RemoveToken("a"));
  EXPECT_EQ(list_.tokens.size(), 2u);
  EXPECT_FALSE(ConnectTokens().RemoveToken("a"));
}

TEST_F(TokenListTest, AddOrUpdateMatchesTextThenEmailIgnoringCase) {
  const std::string renewed = Jwt(R"({"jti":"a2"})");
  list_.AddOrUpdateToken(ConnectToken("ann@example.COM", renewed, "X", "Y", "", "", {}));
  ASSERT_EQ(list_.tokens.size(), 3u);
  EXPECT_EQ(list_.tokens[1].token, renewed);
  EXPECT_EQ(list_.tokens[1].email, "Ann@Example.com");
  EXPECT_EQ(list_.tokens[1].firstname, "Ann");
  EXPECT_EQ(list_.tokens[1].id, "a");

  // Same text: only a new, non-empty e-mail is taken.
  list_.AddOrUpdateToken(ConnectToken("new@example.com", renewed, "", "", "", "", {}));
  EXPECT_EQ(list_.tokens[1].email, "new@example.com");

  // A new device token replaces the old one's text.
  const std::string device = Jwt(R"({"sub":"device-10"})");
  list_.AddOrUpdateToken(ConnectToken("", device, "", "", "", "", {}));
  EXPECT_EQ(list_.GetDeviceId(), "device-10");

  list_.AddOrUpdateToken(ConnectToken("carl@example.com", "t", "", "", "", "", {}));
  EXPECT_EQ(list_.tokens.size(), 4u);
}

TEST_F(TokenListTest, StripSignaturesKeepsHeaderAndPayload) {
  list_.tokens.emplace_back("x@y", "opaque", "", "", "", "", TimeVal());
  const std::string before = list_.tokens[0].token;
  list_.StripSignatures();
  EXPECT_EQ(list_.tokens[0].token, before.substr(0, before.rfind('.')));
  EXPECT_EQ(list_.tokens[3].token, "opaque");
  EXPECT_EQ(list_.GetDeviceId(), "device-9");
}

TEST_F(TokenListTest, ReplaceFromServerCarriesProfilesByJti) {
  const std::string bob = Jwt(R"({"jti":"b","v":2})");
  const std::string fresh = Jwt(R"({"jti":"n"})");
  list_.ReplaceFromServer({bob, "", fresh});
  ASSERT_EQ(list_.tokens.size(), 2u);
  EXPECT_EQ(list_.tokens[0].token, bob);
  EXPECT_EQ(list_.tokens[0].email, "bob@example.com");
  EXPECT_EQ(list_.tokens[0].teamname, "team");
  EXPECT_EQ(list_.tokens[0].lastconnect, TimeVal(5, 0));
  EXPECT_EQ(list_.tokens[1].token, fresh);
  EXPECT_EQ(list_.tokens[1].email, "");
  EXPECT_EQ(list_.tokens[1].id, "n");
}

}  // namespace
}  // namespace zarn
