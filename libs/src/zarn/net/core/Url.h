#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace zarn {

// A URL split into its parts. Parsing and assembling both go through libcurl's URL interface,
// so the two directions stay consistent with each other.
class Url {
 public:
  using QueryTable = std::map<std::string, std::string>;

  Url() = default;
  // Parses the text; a text libcurl refuses leaves the record empty.
  explicit Url(const std::string& text);

  void Clear();
  // True when libcurl accepted the text. Schemes libcurl does not know are accepted. On failure
  // the record stays empty.
  bool Parse(const std::string& text);
  // Replaces the query table and rebuilds the query text from it.
  void SetQuery(const QueryTable& table);
  // The URL text, or the empty text when libcurl cannot assemble one (no host, for instance).
  // With `trim`, a text ending in "/" loses that one slash; otherwise every "/?" becomes "?".
  std::string ToString(bool trim = false) const;

  std::string scheme;
  std::string host;      // without brackets
  std::string path;      // normally with its leading "/"
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  std::string fragment;
  int32_t port = 0;   // 0 when none; 80 or 443 filled in for "http" and "https"
  std::string query;  // without the "?"
  QueryTable queryTable;
};

// Percent-encoding of query keys and values: letters, digits and ! ' ( ) * - . _ ~ stay, a
// space becomes "+", every other byte "%XX" with upper-case hexadecimal digits.
std::string UrlEncode(const std::string& text);
// The reverse: "+" becomes a space, "%XX" (either case) the byte; a "%" with fewer than two
// characters after it is copied as it is.
std::string UrlDecode(const std::string& text);
// Adds the key-value pairs of a query text to the table. A piece gives an entry only when it has
// a "=" and a non-empty value; a later key replaces an earlier one.
void ParseQuery(const std::string& query, Url::QueryTable& table);

// "SHA256:" followed by the base64 text of the 32-byte digest without its trailing "=".
std::string FormatSha256Fingerprint(const std::string& digest);

}  // namespace zarn

// The fingerprint of a certificate given as base64 of its DER encoding: "SHA256:" and the
// digest of the DER bytes in unpadded base64; empty when the text holds no certificate.
std::string HostCertificateFingerprint(const std::string& certificateBase64);

// The host's direct-connection link: scheme "zarn", the host and port, and the query keys
// "OsTypeCode", "SSLFingerprint" (HostCertificateFingerprint), "protocol" and "rtcv2". Nothing
// when the certificate (base64 of its DER encoding) cannot be read.
std::optional<std::string> BuildConnectionUrl(const std::string& host, uint16_t port,
                                              const std::string& certificateBase64);
