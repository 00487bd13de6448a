/*
 * Splits web addresses with libcurl's URL parser, recognises loopback hosts and percent-encodes
 * path text. URL::parse rejects what libcurl would read too generously, then copies each part out
 * of a temporary handle, so a URL owns its strings and holds no libcurl state. The loopback test
 * works on text alone and makes no name lookup.
 */
#include "platform/net/URL.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>

namespace platform::net {
namespace {

// Lets unique_ptr release the handle on each return path of URL::parse.
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Copies one part and frees libcurl's string. A part that is absent and one that cannot be read
// both give nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// Folds ASCII letters only, so the result does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
  // Control characters and spaces never belong in a URL; libcurl would accept some of them.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  // libcurl reads "https:///path" as the host "path"; an empty authority is no host at all.
  if (auto sep = text.find("://"); sep != std::string_view::npos && text.substr(sep + 3, 1) == "/")
    return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string copy(text);
  // CURLU_NON_SUPPORT_SCHEME admits schemes libcurl cannot load; refusing them for loading is left
  // to hopRefusal.
  if (curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  URL url;
  url.text_ = copy;
  url.scheme_ = lower(part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (url.scheme_.empty()) return std::nullopt;
  std::string host = part(u.get(), CURLUPART_HOST).value_or("");
  // libcurl returns IPv6 hosts in brackets, but host() promises them without: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  url.host_ = host;
  if (auto port = part(u.get(), CURLUPART_PORT)) {
    int value = 0;
    auto [p, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    // The port is kept only when the whole text is a number. An address that names no port leaves
    // port_ absent, with no default filled in.
    if (ec == std::errc() && p == port->data() + port->size()) url.port_ = value;
  }
  url.path_ = part(u.get(), CURLUPART_PATH).value_or("");
  url.query_ = part(u.get(), CURLUPART_QUERY).value_or("");
  return url;
}

bool URL::isLoopback() const { return (scheme_ == "http" || scheme_ == "https") && isLoopbackHost(host_); }

bool isLoopbackHost(std::string_view host) {
  std::string h = lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // A single trailing dot marks a fully qualified name, so "localhost." counts as "localhost".
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

std::string addingPercentEncodingForPath(std::string_view text) {
  static constexpr char kAllowed[] = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // strchr also finds the terminating zero of kAllowed, so a zero byte must be excluded first to
    // come out as "%00".
    if (alnum || (c != 0 && std::strchr(kAllowed, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then low: a space, 0x20, becomes "%20", and "%" itself, 0x25, becomes
      // "%25".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace platform::net
