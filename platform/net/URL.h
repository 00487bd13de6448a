#pragma once
// Web addresses: parsing into parts, percent-encoding of path text, and the loopback test
// that decides where plain http is allowed.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

class URL {
 public:
  // Absent when the text is not an absolute URL with a scheme (RFC 3986, as libcurl reads it).
  // The text is kept as given, so absoluteString() gives back exactly what was parsed.
  static std::optional<URL> parse(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }  // lower case
  // The host without brackets ("::1" for http://[::1]/); empty when the URL has none.
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  const std::string& path() const { return path_; }  // still percent-encoded; "/" at least for http(s)
  const std::string& query() const { return query_; }

  // True for http and https URLs whose host is a loopback address (127.0.0.0/8, ::1, localhost).
  bool isLoopback() const;

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::string query_;
};

// True for "localhost" (any case, also with a trailing dot), an IPv4 address in 127.0.0.0/8,
// "::1" (with or without brackets) and IPv4-mapped loopback addresses.
bool isLoopbackHost(std::string_view host);

// Percent-encodes every byte outside the set allowed in a URL path (unreserved characters,
// sub-delimiters, ":", "@" and "/"). Existing "%" signs are encoded too, as the platform does.
std::string addingPercentEncodingForPath(std::string_view text);

// `base` followed by `path` with exactly one "/" between them, however many either side
// brings: "https://a.example" or "https://a.example/" with "privacy/" or "/privacy/" all give
// "https://a.example/privacy/". Addresses that settings and translations give are written
// both ways.
std::string appendingPath(std::string_view base, std::string_view path);

}  // namespace platform::net
