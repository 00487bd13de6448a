#pragma once
// Offsets between the accessibility bus, which counts characters (code points), and this
// system, which counts UTF-16 code units. Every conversion of the backend goes through here.
//
// An offset in UTF-16 units that falls between the two halves of a surrogate pair names that
// character: a range's start moves back to the character's start and its end forward to the
// character's end, so a range never splits a character the other side cannot split.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

namespace platform::atspi {

enum class Round { down, up };

// The character offset of a UTF-16 offset of `text`; offsets beyond the text give its length.
inline std::int64_t toCharacters(std::u16string_view text, std::int64_t units, Round round = Round::down) {
  if (units <= 0) return 0;
  std::int64_t characters = 0;
  std::size_t i = 0;
  const std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(units), text.size());
  while (i < end) {
    bool pair = i + 1 < text.size() && text[i] >= 0xD800 && text[i] <= 0xDBFF && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF;
    if (pair && i + 1 == end && round == Round::down) break;
    i += pair ? 2 : 1;
    ++characters;
  }
  return characters;
}

// The UTF-16 offset of a character offset of `text`; offsets beyond the text give its length.
inline std::int64_t toUnits(std::u16string_view text, std::int64_t characters) {
  std::size_t i = 0;
  for (std::int64_t c = 0; c < characters && i < text.size(); ++c) {
    bool pair = i + 1 < text.size() && text[i] >= 0xD800 && text[i] <= 0xDBFF && text[i + 1] >= 0xDC00 &&
                text[i + 1] <= 0xDFFF;
    i += pair ? 2 : 1;
  }
  return static_cast<std::int64_t>(i);
}

// A UTF-16 range (location, length) as character offsets [start, end).
inline std::pair<std::int64_t, std::int64_t> toCharacterRange(std::u16string_view text, std::int64_t location,
                                                              std::int64_t length) {
  auto start = toCharacters(text, location, Round::down);
  auto end = toCharacters(text, location + std::max<std::int64_t>(length, 0), Round::up);
  return {start, std::max(start, end)};
}

// Character offsets [start, end) as a UTF-16 range (location, length).
inline std::pair<std::int64_t, std::int64_t> toUnitRange(std::u16string_view text, std::int64_t start,
                                                         std::int64_t end) {
  auto location = toUnits(text, start);
  return {location, std::max<std::int64_t>(toUnits(text, end) - location, 0)};
}

}  // namespace platform::atspi
