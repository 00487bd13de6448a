/*
 * Splits an absolute URL into its parts with GLib and converts text to and from percent-encoding.
 * Parsing leaves escapes in place, cuts the query into items, and only then decodes their names
 * and values. Nothing is shared between calls, and malformed input to parsing or decoding gives an
 * absent result.
 */
#include "platform/foundation/URLComponents.h"

#include <glib.h>

namespace platform::foundation {

// Decodes in one pass without rereading its output, so %2541 gives %41, not A. A percent sign
// without two hexadecimal digits after it rejects the whole text.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Works byte by byte, so a UTF-8 é becomes %C3%A9. The unsigned loop variable keeps the digit
// indexes within 0 to 15 for bytes above 0x7F.
std::string percentEncode(std::string_view text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::optional<URLComponents> URLComponents::parse(std::string_view text) {
  std::string s(text);
  GError* error = nullptr;
  // With the encoded flag an escaped %26 or %3D is still escaped when the query is split, so it
  // cannot act as a separator.
  GUri* uri = g_uri_parse(s.c_str(), GUriFlags(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  URLComponents c;
  // GUri lower-cases the scheme; the caller compares it as written.
  auto colon = s.find(':');
  c.scheme = s.substr(0, colon);
  if (const char* host = g_uri_get_host(uri)) c.host = host;
  if (g_uri_get_port(uri) >= 0) c.port = g_uri_get_port(uri);
  c.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  if (const char* fragment = g_uri_get_fragment(uri)) c.fragment = fragment;
  if (const char* query = g_uri_get_query(uri)) {
    c.query = query;
    std::vector<URLQueryItem> items;
    std::string_view q(query);
    std::size_t start = 0;
    while (start <= q.size()) {
      std::size_t amp = q.find('&', start);
      std::string_view part =
          q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      // Empty parts, as in a=1&&b=2, make no item.
      if (!part.empty()) {
        URLQueryItem item;
        std::size_t eq = part.find('=');
        // A name with a broken escape is kept as written instead of failing the URL.
        item.name = percentDecode(part.substr(0, eq)).value_or(std::string(part.substr(0, eq)));
        // Only a part with an equals sign gets a value: "a=" has an empty one, "a" has none.
        if (eq != std::string_view::npos) {
          auto raw = part.substr(eq + 1);
          item.value = percentDecode(raw).value_or(std::string(raw));
        }
        items.push_back(std::move(item));
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
    c.queryItems = std::move(items);
  }
  // Released last because q views the query text that uri owns.
  g_uri_unref(uri);
  return c;
}

}  // namespace platform::foundation
