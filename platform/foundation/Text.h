#pragma once
// Conversions between the two text forms of the system.
//
// Text from other applications, scripts and pages is UTF-16 and may hold lone surrogates (it is
// cut at UTF-16 offsets). Narrow text (`std::string`) is UTF-8; where it carries such UTF-16 text
// it is WTF-8: a lone surrogate is written as its own three-byte sequence, so
// toUTF16(fromUTF16(s)) == s for every UTF-16 string s.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::foundation {

// UTF-16 to UTF-8 (WTF-8 for lone surrogates). Never fails.
std::string fromUTF16(std::u16string_view text);
// UTF-8/WTF-8 to UTF-16. Bytes that form no character become U+FFFD each. Never fails.
std::u16string toUTF16(std::string_view text);
// True when the text is well-formed UTF-8 without surrogate code points.
bool isStrictUTF8(std::string_view text);
// Replaces lone surrogates and invalid bytes by U+FFFD, for consumers that need strict UTF-8.
std::string strictUTF8(std::string_view text);

// Appends one code point (surrogates included, as WTF-8) in UTF-8.
void appendUTF8(std::string& out, char32_t c);

// Escapes control characters (below U+0020 and U+007F) as \n, \r, \t or \xHH, so text from
// elsewhere can stand in one log line.
std::string escapeControl(std::string_view text);

// Locale-independent number formatting (no C locale involved).
std::string formatInt(std::int64_t value);
// Shortest text that reads back as the same double ("0.25", "1e+21", "3").
std::string formatDouble(double value);

inline bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace platform::foundation
