#pragma once
// Reading numbers out of the sentence store's converted answers, the way the store's own
// number lists read them: whole numbers truncated toward zero, Booleans as 1 and 0, anything
// else or anything outside the 64-bit range skipped.
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/foundation/Json.h"

namespace tessaly::checker_values {

inline std::optional<std::int64_t> wholeNumber(const platform::foundation::Value* value) {
  if (!value) return std::nullopt;
  if (auto b = value->asBool()) return *b ? 1 : 0;
  if (value->isInt()) return value->asInt();
  if (auto d = value->asDouble()) {
    double t = std::trunc(*d);
    if (t >= -9223372036854775808.0 && t < 9223372036854775808.0) return static_cast<std::int64_t>(t);
  }
  return std::nullopt;
}

// The numbers of an array, in order; empty for anything that is not an array.
inline std::vector<std::int64_t> numbers(const platform::foundation::Value& value) {
  std::vector<std::int64_t> out;
  if (const platform::foundation::Array* array = value.asArray())
    for (const platform::foundation::Value& element : *array)
      if (auto n = wholeNumber(&element)) out.push_back(*n);
  return out;
}

}  // namespace tessaly::checker_values
