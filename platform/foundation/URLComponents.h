#pragma once
// URL components, parsed as written (never resolved against a base URL).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::foundation {

struct URLQueryItem {
  std::string name;
  std::optional<std::string> value;  // absent for an item written without "="
};

struct URLComponents {
  std::string scheme;  // as written, not lower-cased
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;                     // percent-encoded, as written
  std::optional<std::vector<URLQueryItem>> queryItems;  // decoded; absent without a query
  std::optional<std::string> fragment;

  // Absent when the text is not an absolute URL.
  static std::optional<URLComponents> parse(std::string_view text);
};

// Decodes %XX escapes; absent when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);
// Escapes everything but unreserved characters.
std::string percentEncode(std::string_view text);

}  // namespace platform::foundation
