#include "zarn/net/core/Url.h"

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "zarn/base/Base64.h"
#include "zarn/base/StringUtils.h"
#include "zarn/net/core/CurlLibrary.h"

namespace zarn {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const { CurlLibrary::Get()->url_cleanup(handle); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

// A new URL handle; null where libcurl is missing.
CurlUrlPtr NewCurlUrl() {
  const CurlLibrary* curl = CurlLibrary::Get();
  return CurlUrlPtr(curl ? curl->url() : nullptr);
}

// A part that is absent reads as empty.
std::string GetPart(CURLU* handle, CURLUPart part, unsigned int flags) {
  const CurlLibrary& curl = *CurlLibrary::Get();
  char* text = nullptr;
  if (curl.url_get(handle, part, &text, flags) != CURLUE_OK || text == nullptr) return {};
  std::string result(text);
  curl.free(text);
  return result;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Url::Url(const std::string& text) { Parse(text); }

void Url::Clear() { *this = Url(); }

bool Url::Parse(const std::string& text) {
  Clear();
  CurlUrlPtr handle = NewCurlUrl();
  if (!handle) return false;
  if (CurlLibrary::Get()->url_set(handle.get(), CURLUPART_URL, text.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY) != CURLUE_OK) {
    return false;
  }
  scheme = GetPart(handle.get(), CURLUPART_SCHEME, 0);
  host = GetPart(handle.get(), CURLUPART_HOST, 0);
  port = std::atoi(GetPart(handle.get(), CURLUPART_PORT, 0).c_str());
  path = GetPart(handle.get(), CURLUPART_PATH, 0);
  query = GetPart(handle.get(), CURLUPART_QUERY, 0);
  fragment = GetPart(handle.get(), CURLUPART_FRAGMENT, 0);
  user = GetPart(handle.get(), CURLUPART_USER, CURLU_URLDECODE);
  password = GetPart(handle.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
  // libcurl strips the brackets of an IPv6 literal only in newer releases.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port <= 0) {
    if (scheme == "http") {
      port = 80;
    } else if (scheme == "https") {
      port = 443;
    }
  }
  ParseQuery(query, queryTable);
  return true;
}

void Url::SetQuery(const QueryTable& table) {
  queryTable = table;
  query.clear();
  for (const auto& [key, value] : queryTable) {
    if (!query.empty()) query += '&';
    query += UrlEncode(key);
    query += '=';
    query += UrlEncode(value);
  }
}

std::string Url::ToString(bool trim) const {
  CurlUrlPtr handle = NewCurlUrl();
  if (!handle) return {};
  const CurlLibrary& curl = *CurlLibrary::Get();
  // A part libcurl refuses is simply left out; the final assembly decides whether a URL results.
  curl.url_set(handle.get(), CURLUPART_SCHEME, scheme.c_str(), CURLU_NON_SUPPORT_SCHEME);
  std::string hostText = host;
  if (hostText.find(':') != std::string::npos && (hostText.empty() || hostText.front() != '[')) {
    hostText = "[" + hostText + "]";
  }
  curl.url_set(handle.get(), CURLUPART_HOST, hostText.c_str(), 0);
  curl.url_set(handle.get(), CURLUPART_PATH, path.c_str(), 0);
  if (!query.empty()) curl.url_set(handle.get(), CURLUPART_QUERY, query.c_str(), 0);
  if (!fragment.empty()) curl.url_set(handle.get(), CURLUPART_FRAGMENT, fragment.c_str(), 0);
  if (!user.empty()) {
    curl.url_set(handle.get(), CURLUPART_USER, user.c_str(), CURLU_URLENCODE);
    if (!password.empty()) {
      curl.url_set(handle.get(), CURLUPART_PASSWORD, password.c_str(), CURLU_URLENCODE);
    }
  }
  curl.url_set(handle.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0);

  // Port 0 means "none": libcurl refuses it, and asking for the default port would then write the
  // scheme's default (":990" for "ftps") into a text whose record had no port.
  unsigned int flags = CURLU_NO_DEFAULT_PORT | CURLU_DEFAULT_SCHEME;
  if (port > 0) flags |= CURLU_DEFAULT_PORT;
  char* text = nullptr;
  if (curl.url_get(handle.get(), CURLUPART_URL, &text, flags) != CURLUE_OK || text == nullptr) {
    return {};
  }
  std::string result(text);
  curl.free(text);

  if (trim) {
    if (!result.empty() && result.back() == '/') {
      result.pop_back();
    } else {
      for (size_t at = result.find("/?"); at != std::string::npos; at = result.find("/?", at)) {
        result.erase(at, 1);
      }
    }
  }
  return result;
}

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9');
    switch (byte) {
      case '!':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '-':
      case '.':
      case '_':
      case '~':
        out += c;
        continue;
      case ' ':
        out += '+';
        continue;
      default:
        break;
    }
    if (alnum) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>((HexValue(text[i + 1]) << 4) | HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

void ParseQuery(const std::string& query, Url::QueryTable& table) {
  std::vector<std::string> pieces;
  SplitString(query, "&", pieces, 999999);
  for (const std::string& piece : pieces) {
    std::vector<std::string> parts;
    SplitString(piece, "=", parts, 1);
    if (parts.size() < 2 || parts[1].empty()) continue;
    table[UrlDecode(parts[0])] = UrlDecode(parts[1]);
  }
}

std::string FormatSha256Fingerprint(const std::string& digest) {
  std::string text = Base64Encode(digest);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

}  // namespace zarn

std::string HostCertificateFingerprint(const std::string& certificateBase64) {
  const std::string der = zarn::Base64DecodeToString(certificateBase64);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), &X509_free);
  if (!certificate) return {};

  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  unsigned int digestLength = 0;
  if (X509_digest(certificate.get(), EVP_sha256(), reinterpret_cast<unsigned char*>(digest.data()),
                  &digestLength) != 1 ||
      digestLength != SHA256_DIGEST_LENGTH) {
    return {};
  }
  return zarn::FormatSha256Fingerprint(digest);
}

std::optional<std::string> BuildConnectionUrl(const std::string& host, uint16_t port,
                                              const std::string& certificateBase64) {
  const std::string fingerprint = HostCertificateFingerprint(certificateBase64);
  if (fingerprint.empty()) return std::nullopt;

  zarn::Url url;
  url.scheme = "zarn";
  url.host = host;
  url.port = port;
  url.SetQuery({{"protocol", "morva"},
                {"SSLFingerprint", fingerprint},
                {"rtcv2", "true"},
                {"OsTypeCode", "1"}});
  return url.ToString();
}
