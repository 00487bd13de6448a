#pragma once
// Ranges of UTF-16 text.
#include <optional>
#include <string>

#include "platform/foundation/Geometry.h"

namespace tessaly {

// The UTF-16 range of the text; none when the location or length is negative or the end lies
// beyond the text.
std::optional<std::u16string> substring(const std::u16string& text, platform::foundation::CFRange range);

}  // namespace tessaly
