/*
 * Stores HTTP header fields as an ordered list of pairs and looks them up by name without regard
 * to ASCII case.
 */
#include "platform/net/URLRequest.h"

#include <algorithm>

namespace platform::net {
namespace {
bool sameName(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}
}  // namespace

void HTTPHeaders::set(const std::string& name, const std::string& value) {
  // The replacement goes to the end of the list, not to the old field's place.
  remove(name);
  fields_.emplace_back(name, value);
}

void HTTPHeaders::add(const std::string& name, const std::string& value) {
  fields_.emplace_back(name, value);
}

void HTTPHeaders::remove(const std::string& name) {
  std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

std::optional<std::string> HTTPHeaders::value(const std::string& name) const {
  // With repeated fields the earliest added wins; fields() shows them all.
  for (const auto& [n, v] : fields_)
    if (sameName(n, name)) return v;
  return std::nullopt;
}

}  // namespace platform::net
