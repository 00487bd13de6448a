#include "every-app/TextRanges.h"

namespace tessaly {

std::optional<std::u16string> substring(const std::u16string& text, platform::foundation::CFRange range) {
  if (range.location < 0 || range.length < 0) return std::nullopt;
  if (range.location > static_cast<platform::foundation::CFIndex>(text.size()) ||
      range.length > static_cast<platform::foundation::CFIndex>(text.size()) - range.location)
    return std::nullopt;
  return text.substr(static_cast<std::size_t>(range.location), static_cast<std::size_t>(range.length));
}

}  // namespace tessaly
