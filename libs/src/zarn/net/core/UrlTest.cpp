#include "zarn/net/core/Url.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "zarn/base/Base64.h"
#include "zarn/base/StringUtils.h"

namespace zarn {
namespace {

TEST(UrlTest, ParseFillsThePartsAndDefaultPorts) {
  Url url;
  ASSERT_TRUE(url.Parse("https://u%40x:p%3Aw@example.com/a/b?k=v#frag"));
  EXPECT_EQ(url.scheme, "https");
  EXPECT_EQ(url.host, "example.com");
  EXPECT_EQ(url.port, 443);
  EXPECT_EQ(url.path, "/a/b");
  EXPECT_EQ(url.query, "k=v");
  EXPECT_EQ(url.fragment, "frag");
  EXPECT_EQ(url.user, "u@x");
  EXPECT_EQ(url.password, "p:w");
  EXPECT_EQ(url.queryTable, (Url::QueryTable{{"k", "v"}}));

  EXPECT_EQ(Url("http://example.com").port, 80);
  EXPECT_EQ(Url("zarn://host").port, 0);
  EXPECT_EQ(Url("zarn://host:35384").port, 35384);
  EXPECT_EQ(Url("http://[::1]:8000/").host, "::1");
}

TEST(UrlTest, RefusedTextLeavesTheRecordEmpty) {
  Url url("https://example.com/x");
  EXPECT_FALSE(url.Parse("not a url"));
  EXPECT_TRUE(url.scheme.empty());
  EXPECT_TRUE(url.host.empty());
  EXPECT_EQ(url.port, 0);
}

TEST(UrlTest, QueryTableKeepsPiecesWithAValue) {
  Url::QueryTable table;
  ParseQuery("a=1&b=&c&=d&a=2", table);
  EXPECT_EQ(table, (Url::QueryTable{{"a", "2"}, {"", "d"}}));

  table.clear();
  ParseQuery("x=a%3Db+c&y=1=2", table);
  EXPECT_EQ(table, (Url::QueryTable{{"x", "a=b c"}, {"y", "1=2"}}));
}

TEST(UrlTest, PercentEncoding) {
  EXPECT_EQ(UrlEncode("a b"), "a+b");
  EXPECT_EQ(UrlEncode("~!'()*-._"), "~!'()*-._");
  EXPECT_EQ(UrlEncode(":"), "%3A");
  EXPECT_EQ(UrlEncode("\xE9"), "%E9");
  EXPECT_EQ(UrlEncode("a/b&c"), "a%2Fb%26c");

  EXPECT_EQ(UrlDecode("%3a%3A"), "::");
  EXPECT_EQ(UrlDecode("a+b"), "a b");
  EXPECT_EQ(UrlDecode("%E9"), "\xE9");
  EXPECT_EQ(UrlDecode("x%4"), "x%4");
  EXPECT_EQ(UrlDecode("x%"), "x%");
  EXPECT_EQ(UrlDecode(UrlEncode("\x01 \xFF/?")), "\x01 \xFF/?");
}

TEST(UrlTest, TextForm) {
  Url url;
  url.scheme = "http";
  url.host = "::1";
  url.port = 8000;
  url.path = "/x";
  EXPECT_EQ(url.ToString(), "http://[::1]:8000/x");

  url.scheme = "https";
  url.host = "example.com";
  url.port = 443;
  EXPECT_EQ(url.ToString(), "https://example.com/x");

  url.path = "/";
  EXPECT_EQ(url.ToString(true), "https://example.com");

  // A record without a port is written without one, whatever libcurl's default for the scheme.
  Url ftps("ftps://example.com/");
  EXPECT_EQ(ftps.port, 0);
  EXPECT_EQ(ftps.ToString(), "ftps://example.com/");
  EXPECT_EQ(Url(ftps.ToString()).port, 0);

  url.SetQuery({{"b", "2"}, {"a", "x y"}});
  EXPECT_EQ(url.query, "a=x+y&b=2");
  EXPECT_EQ(url.ToString(), "https://example.com/?a=x+y&b=2");
  EXPECT_EQ(url.ToString(true), "https://example.com?a=x+y&b=2");

  Url noUser("https://example.com/");
  noUser.password = "secret";
  EXPECT_EQ(noUser.ToString(), "https://example.com/");

  Url noHost;
  noHost.scheme = "https";
  EXPECT_EQ(noHost.ToString(), "");
}

// A self-signed certificate, base64 of its DER encoding.
std::string MakeCertificate() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zarn"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::string text = Base64Encode(der, static_cast<size_t>(length));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return text;
}

TEST(UrlTest, ConnectionLinkCarriesTheFingerprint) {
  const std::optional<std::string> link = BuildConnectionUrl("fe80::1", 35384, MakeCertificate());
  ASSERT_TRUE(link.has_value());
  // libcurl chooses the letter case of the percent-encodings it assembles.
  const std::string prefix = "zarn://[fe80::1]:35384/?OsTypeCode=1&SSLFingerprint=SHA256%3A";
  EXPECT_TRUE(EqualsIgnoreCase(link->substr(0, prefix.size()), prefix)) << *link;
  const Url parsed(*link);
  ASSERT_EQ(parsed.queryTable.size(), 4u);
  EXPECT_EQ(parsed.queryTable.at("protocol"), "morva");
  EXPECT_EQ(parsed.queryTable.at("rtcv2"), "true");
  EXPECT_EQ(parsed.queryTable.at("SSLFingerprint").size(), 7u + 43u);
  EXPECT_LT(link->find("SSLFingerprint"), link->find("protocol"));
  EXPECT_LT(link->find("protocol"), link->find("rtcv2"));
}

TEST(UrlTest, ConnectionLinkNeedsACertificate) {
  EXPECT_FALSE(BuildConnectionUrl("host", 1, "").has_value());
  EXPECT_FALSE(BuildConnectionUrl("host", 1, "aGVsbG8=").has_value());
  EXPECT_FALSE(BuildConnectionUrl("host", 1, "!!").has_value());
}

TEST(UrlTest, FingerprintDropsThePadding) {
  const std::string digest(32, '\0');
  EXPECT_EQ(FormatSha256Fingerprint(digest), "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
}

}  // namespace
}  // namespace zarn
