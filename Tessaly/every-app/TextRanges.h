#pragma once
// Ranges of UTF-16 text.
#include <optional>
#include <string>

#include "platform/foundation/Geometry.h"

namespace tessaly {

// The UTF-16 range of the text; none when the location or length is negative or the end lies
// beyond the text.
std::optional<std::u16string> substring(const std::u16string& text, platform::foundation::CFRange range);
// The text with the range replaced; none under the same conditions.
std::optional<std::u16string> replacing(const std::u16string& text, platform::foundation::CFRange range,
                                        const std::u16string& with);
// The smallest range of `from` that differs from `to`, widened to whole composed characters, and
// the text of `to` that takes its place.
struct TextDifference {
  platform::foundation::CFRange range;
  std::u16string text;
};
TextDifference difference(const std::u16string& from, const std::u16string& to);

}  // namespace tessaly
