#include "platform/foundation/Text.h"

#include <charconv>

#include "platform/foundation/TextDecoding.h"

namespace platform::foundation {

namespace {
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace text_detail {

// Decodes one WTF-8 sequence. Surrogate code points written as three bytes are accepted (they
// are how lone UTF-16 surrogates travel in narrow text); overlong forms, code points above
// U+10FFFF and broken sequences are not. A broken sequence consumes its maximal valid prefix
// (at least one byte), so it becomes one U+FFFD, the way ICU and the browsers' decoders count.
Decoded decodeWTF8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  int length;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong three-byte forms
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong four-byte forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(length); ++k) {
    if (i + k >= text.size()) return {kReplacement, k, false};
    const unsigned char b = byte(i + k);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {kReplacement, k, false};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, k, true};
}

}  // namespace text_detail

using text_detail::decodeWTF8;

std::string fromUTF16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char16_t u = text[i];
    if (u < 0x80) {
      out += static_cast<char>(u);
      continue;
    }
    if (isHighSurrogate(u) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
      char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      appendUTF8(out, c);
      ++i;
      continue;
    }
    // A lone surrogate falls through here and is written as its own three bytes (WTF-8).
    appendUTF8(out, u);
  }
  return out;
}

std::u16string toUTF16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    }
    auto d = decodeWTF8(text, i);
    i += d.length;
    if (d.codePoint >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((d.codePoint - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((d.codePoint - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(d.codePoint);
    }
  }
  return out;
}

bool isStrictUTF8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = decodeWTF8(text, i);
    if (!d.valid || (d.codePoint >= 0xD800 && d.codePoint <= 0xDFFF)) return false;
    i += d.length;
  }
  return true;
}

std::string strictUTF8(std::string_view text) {
  if (isStrictUTF8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    auto d = decodeWTF8(text, i);
    if (!d.valid) {
      appendUTF8(out, kReplacement);
      i += d.length;
      continue;
    }
    if (d.codePoint >= 0xD800 && d.codePoint <= 0xDBFF && i + d.length < text.size()) {
      // A high and a low surrogate each written as three bytes are still one character in
      // UTF-16 (toUTF16 joins them), so they become that character here too.
      auto next = decodeWTF8(text, i + d.length);
      if (next.valid && next.codePoint >= 0xDC00 && next.codePoint <= 0xDFFF) {
        appendUTF8(out, 0x10000 + ((d.codePoint - 0xD800) << 10) + (next.codePoint - 0xDC00));
        i += d.length + next.length;
        continue;
      }
    }
    if (d.codePoint >= 0xD800 && d.codePoint <= 0xDFFF)
      appendUTF8(out, kReplacement);
    else
      out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

std::string escapeControl(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string formatInt(std::int64_t value) {
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string formatDouble(double value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace platform::foundation
