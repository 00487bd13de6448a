/*
 * Checks text conversion, escaping and number formatting. UTF-16 goes to a form of UTF-8 that also
 * encodes lone surrogates, so a string cut inside a pair comes back unchanged. Bytes outside that
 * form become U+FFFD. strictUTF8 goes further and replaces lone surrogates too, for output that
 * must be valid UTF-8.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <limits>
#include <random>

#include "platform/foundation/Text.h"

namespace pf = platform::foundation;

namespace {

struct Conversion {
  std::u16string utf16;
  std::string utf8;
};

TEST(Text, ConvertsBothWaysIncludingLoneSurrogates) {
  // Every row is checked in both directions. A lone surrogate takes the ordinary three-byte
  // pattern: D800 has the bits 1101 100000 000000, giving ED A0 80.
  const Conversion cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"caf\u00e9", "caf\xC3\xA9"},
      {u"\u20ac", "\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, char16_t(0xD800)), "\xED\xA0\x80"},          // lone high
      {std::u16string(1, char16_t(0xDFFF)), "\xED\xBF\xBF"},          // lone low
      {u"a" + std::u16string(1, char16_t(0xD83D)), "a\xED\xA0\xBD"},  // cut after the high half
      {std::u16string(1, char16_t(0xDE00)) + u"b",
       "\xED\xB8\x80"
       "b"},
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xED\xB8\x80\xED\xA0\xBD"},  // reversed pair
      {std::u16string(1, char16_t(0)), std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pf::fromUTF16(c.utf16), c.utf8);
    EXPECT_EQ(pf::toUTF16(c.utf8), c.utf16);
  }
}

TEST(Text, EveryUTF16StringSurvivesTheRoundTrip) {
  // The fixed seed makes a failing string come up again on the next run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> unit(0, 0xFFFF);
  std::uniform_int_distribution<int> pick(0, 3);
  for (int n = 0; n < 5000; ++n) {
    std::u16string s;
    for (int i = 0; i < 12; ++i) {
      // Favour surrogates so pairs, lone halves and reversed halves all occur.
      int u = pick(random) == 0 ? unit(random) : 0xD800 + unit(random) % 0x800;
      s += static_cast<char16_t>(u);
    }
    ASSERT_EQ(pf::toUTF16(pf::fromUTF16(s)), s);
  }
}

struct Invalid {
  std::string bytes;
  std::u16string utf16;
};

TEST(Text, BytesThatFormNoCharacterBecomeReplacementCharacters) {
  // One replacement stands for the longest start of a possible character. E2 82 could begin one,
  // so it yields a single R; C0 never can, so C0 and AF yield one each. After F4 only 80 to 8F may
  // follow, so F4 90 80 80 yields four.
  const std::u16string R = u"\uFFFD";
  const Invalid cases[] = {
      {"\x80", R},
      {"a\xFF"
       "b",
       u"a" + R + u"b"},
      {"\xC0\xAF", R + R},          // overlong "/"
      {"\xE0\x80\xAF", R + R + R},  // overlong three-byte form
      {"\xE2\x82", R},              // truncated: one maximal prefix
      {"\xE2\x82"
       "x",
       R + u"x"},
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF0\x9F\x98", R},
  };
  for (const auto& c : cases) EXPECT_EQ(pf::toUTF16(c.bytes), c.utf16) << pf::escapeControl(c.bytes);
}

TEST(Text, StrictUTF8) {
  EXPECT_TRUE(pf::isStrictUTF8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(pf::isStrictUTF8("\xED\xA0\x80"));
  EXPECT_FALSE(pf::isStrictUTF8("\xC3"));
  EXPECT_EQ(pf::strictUTF8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The three bytes of a lone surrogate become one replacement, not three.
  EXPECT_EQ(pf::strictUTF8("a\xED\xA0\x80"
                           "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(pf::strictUTF8("\xFF"), "\xEF\xBF\xBD");
  // The two halves of a pair written separately are the character they form.
  EXPECT_EQ(pf::strictUTF8("\xED\xA0\xBD\xED\xB8\x80"), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(pf::isStrictUTF8(pf::strictUTF8("\xED\xB8\x80\xED\xA0\xBD\xC0")));
}

TEST(Text, EscapesControlCharactersOnly) {
  EXPECT_EQ(pf::escapeControl("a\nb\rc\td"), "a\\nb\\rc\\td");
  EXPECT_EQ(pf::escapeControl(std::string("\x01\x1B\x7F", 3)), "\\x01\\x1B\\x7F");
  // The length is given because a string built from a plain literal would stop at the NUL and be
  // empty.
  EXPECT_EQ(pf::escapeControl(std::string("\0", 1)), "\\x00");
  EXPECT_EQ(pf::escapeControl("%s %n caf\xC3\xA9"), "%s %n caf\xC3\xA9");
}

TEST(Text, FormatsNumbersWithoutTheLocale) {
  // A decimal-comma locale, where the machine has one, must change nothing.
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  EXPECT_EQ(pf::formatInt(0), "0");
  EXPECT_EQ(pf::formatInt(-42), "-42");
  // The magnitude of the minimum does not fit in an int64, so negating it first would overflow.
  EXPECT_EQ(pf::formatInt(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(pf::formatInt(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
  EXPECT_EQ(pf::formatDouble(0.25), "0.25");
  EXPECT_EQ(pf::formatDouble(1e21), "1e+21");
  EXPECT_EQ(pf::formatDouble(3.0), "3");
  EXPECT_EQ(pf::formatDouble(0.1), "0.1");
  EXPECT_EQ(pf::formatDouble(-1.5), "-1.5");
  // The text must read back as the same double: 0.1 + 0.2 needs all of 0.30000000000000004. The
  // last two are the smallest and largest positive doubles.
  for (double d : {0.1 + 0.2, 1.0 / 3, 5e-324, 1.7976931348623157e308}) {
    std::string text = pf::formatDouble(d);
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, d) << text;
  }
  std::setlocale(LC_ALL, "C");
}

}  // namespace
