#pragma once
// Internal to the foundation layer: the one WTF-8 decoder that Text.cpp and Json.cpp share, so
// both agree on which bytes form a character.
#include <cstddef>
#include <string_view>

namespace platform::foundation::text_detail {

struct Decoded {
  char32_t codePoint;  // U+FFFD when !valid
  std::size_t length;  // bytes consumed, at least 1
  bool valid;
};
// Decodes the sequence at text[i] (i < text.size()). Surrogate code points are valid here.
Decoded decodeWTF8(std::string_view text, std::size_t i);

}  // namespace platform::foundation::text_detail
