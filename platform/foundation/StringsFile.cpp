// A parser of string tables: "key" = "value"; entries between comments.
#include "platform/foundation/StringsFile.h"

#include <cctype>
#include <cstdint>

#include "platform/foundation/Text.h"

namespace platform::foundation {

namespace {

// UTF-16 with a byte-order mark, as many tables are saved, becomes UTF-8 (WTF-8 for lone halves).
std::string asUTF8(std::string_view bytes) {
  // Joins the two bytes at i into one UTF-16 unit, low byte first when little: 41 00 gives 0x0041.
  // The caller guarantees that i + 1 is in range.
  auto unit = [&](std::size_t i, bool little) {
    auto lo = static_cast<unsigned char>(bytes[i + (little ? 0 : 1)]);
    auto hi = static_cast<unsigned char>(bytes[i + (little ? 1 : 0)]);
    return static_cast<char16_t>(hi << 8 | lo);
  };
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
      bool little = b0 == 0xFF;
      std::u16string text;
      // Starts after the two mark bytes; an odd last byte makes no unit and is dropped.
      for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(unit(i, little));
      return fromUTF16(text);
    }
  }
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return std::string(bytes);
}

bool isBareChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '/' ||
         c == ':' || c == '$';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Makes one forward pass, with pos_ as the only cursor. It views the text without owning it, so
// the text must outlive the parser. Helpers that fail record the error in the table, and parse
// then returns at once with the entries read so far.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  StringsTable parse() {
    StringsTable table;
    for (;;) {
      if (!skipSpaceAndComments(table)) return table;
      // The end of the text is accepted only here, between entries; anywhere later in an entry it
      // is an error.
      if (pos_ >= text_.size()) return table;
      auto key = token(table);
      if (!key) return table;
      if (!skipSpaceAndComments(table)) return table;
      std::string value;
      if (peek() == ';') {
        value = *key;
      } else {
        if (peek() != '=') return fail(table, "expected '=' after a key");
        ++pos_;
        if (!skipSpaceAndComments(table)) return table;
        auto read = token(table);
        if (!read) return table;
        value = std::move(*read);
        if (!skipSpaceAndComments(table)) return table;
        if (peek() != ';') return fail(table, "expected ';' after a value");
      }
      ++pos_;
      // A repeated key keeps its last value. An entry is stored only once its semicolon has been
      // seen, so a broken one leaves nothing behind.
      table.entries[std::move(*key)] = std::move(value);
    }
  }

 private:
  // Past the end this gives a zero character, which equals none of the expected marks, so cut-off
  // text takes the normal error paths.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  // The offset is the current pos_, so callers place pos_ on the culprit first. It counts bytes of
  // the UTF-8 text after any mark was removed, not bytes of a UTF-16 input.
  StringsTable& fail(StringsTable& table, std::string what) {
    table.error = what + " at byte " + formatInt(static_cast<std::int64_t>(pos_));
    return table;
  }

  bool skipSpaceAndComments(StringsTable& table) {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        auto end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        auto end = text_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) {
          fail(table, "unterminated comment");
          return false;
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return true;
  }

  std::optional<std::string> token(StringsTable& table) {
    if (peek() == '"') return quoted(table);
    std::size_t start = pos_;
    while (pos_ < text_.size() && isBareChar(text_[pos_])) ++pos_;
    if (pos_ == start) {
      fail(table, "expected a string");
      return std::nullopt;
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::optional<std::string> quoted(StringsTable& table) {
    // Remembers the opening quote, where an unterminated string is reported.
    std::size_t start = pos_++;
    std::string out;
    std::u16string units;  // \U escapes, joined into pairs before they are written out
    // Must run before anything else is added to out, or escaped units would land out of order.
    // Holding units back lets \UD83D\UDE00 become the single character U+1F600.
    auto flush = [&] {
      if (!units.empty()) out += fromUTF16(units);
      units.clear();
    };
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') {
        flush();
        return out;
      }
      if (c != '\\') {
        flush();
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) break;
      char e = text_[pos_++];
      if (e == 'U' || e == 'u') {
        int value = 0, digits = 0;
        // Takes one to four digits, stopping at the first other character: \U41" gives 0x41, and a
        // fifth digit is ordinary text.
        while (digits < 4 && pos_ < text_.size() && hexValue(text_[pos_]) >= 0) {
          value = value * 16 + hexValue(text_[pos_++]);
          ++digits;
        }
        if (digits == 0) {
          // Steps back so the error points at the letter after the backslash.
          pos_ -= 1;
          fail(table, "\\U without hexadecimal digits");
          return std::nullopt;
        }
        units.push_back(static_cast<char16_t>(value));
        // Skips the flush so that a following escape can complete a surrogate pair.
        continue;
      }
      flush();
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case '0':
          out.push_back('\0');
          break;
        default:
          out.push_back(e);
          break;  // \" \\ \' and any other character stand for themselves
      }
    }
    pos_ = start;
    fail(table, "unterminated string");
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

StringsTable parseStringsFile(std::string_view text) {
  // Parser only views this string, so it has to stay alive until parse returns.
  std::string utf8 = asUTF8(text);
  return Parser(utf8).parse();
}

}  // namespace platform::foundation
