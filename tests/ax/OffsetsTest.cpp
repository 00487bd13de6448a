// Character offsets of the accessibility bus against UTF-16 offsets, both ways.
#include <gtest/gtest.h>

#include "platform/atspi/Offsets.h"

namespace {

using platform::atspi::Round;
using platform::atspi::toCharacterRange;
using platform::atspi::toCharacters;
using platform::atspi::toUnitRange;
using platform::atspi::toUnits;
using Span = std::pair<std::int64_t, std::int64_t>;

// "a😀e\u0301\n👍🏽b": a, one astral character (a pair), e with a combining acute (two
// characters, one unit each), a line feed, thumbs up with a skin tone (two pairs), b.
const std::u16string kText = u"a\U0001F600e\u0301\n\U0001F44D\U0001F3FDb";

TEST(Offsets, EveryCharacterBoundaryRoundTrips) {
  // Unit offsets of each character boundary, in order.
  const std::int64_t boundaries[] = {0, 1, 3, 4, 5, 6, 8, 10, 11};
  for (std::int64_t c = 0; c < 9; ++c) {
    EXPECT_EQ(toUnits(kText, c), boundaries[c]) << c;
    EXPECT_EQ(toCharacters(kText, boundaries[c]), c) << c;
    EXPECT_EQ(toCharacters(kText, boundaries[c], Round::up), c) << c;
  }
}

TEST(Offsets, InsideASurrogatePairNamesThatCharacter) {
  EXPECT_EQ(toCharacters(kText, 2, Round::down), 1);
  EXPECT_EQ(toCharacters(kText, 2, Round::up), 2);
  // A range that starts or ends inside a pair covers the whole character.
  EXPECT_EQ(toCharacterRange(kText, 2, 0), (Span{1, 2}));
  EXPECT_EQ(toCharacterRange(kText, 0, 2), (Span{0, 2}));
  EXPECT_EQ(toCharacterRange(kText, 7, 2), (Span{5, 7}));
}

TEST(Offsets, RangesBothWays) {
  struct Case {
    std::int64_t location, length, start, end;
  } cases[] = {
      {0, 0, 0, 0},   // caret at the start
      {1, 2, 1, 2},   // the emoji alone
      {3, 2, 2, 4},   // e and its combining mark
      {5, 1, 4, 5},   // the line feed
      {6, 4, 5, 7},   // thumbs up and skin tone
      {0, 11, 0, 8},  // everything
      {11, 0, 8, 8},  // caret at the end
  };
  for (auto& c : cases) {
    auto [s, e] = toCharacterRange(kText, c.location, c.length);
    EXPECT_EQ(s, c.start) << c.location;
    EXPECT_EQ(e, c.end) << c.location;
    auto [l, n] = toUnitRange(kText, c.start, c.end);
    EXPECT_EQ(l, c.location) << c.location;
    EXPECT_EQ(n, c.length) << c.location;
  }
}

TEST(Offsets, BeyondTheTextAndLoneSurrogatesAreClamped) {
  EXPECT_EQ(toUnits(kText, 100), 11);
  EXPECT_EQ(toCharacters(kText, 100), 8);
  EXPECT_EQ(toCharacters(kText, -3), 0);
  auto [l, n] = toUnitRange(kText, 7, 10);
  EXPECT_EQ(l, 10);
  EXPECT_EQ(n, 1);
  // A lone surrogate counts as one character, as a converted text shows it.
  const std::u16string lone = u"x\xD83Dy";
  EXPECT_EQ(toCharacters(lone, 3), 3);
  EXPECT_EQ(toUnits(lone, 2), 2);
  // A high surrogate at the very end has no partner to pair with.
  const std::u16string cut = u"ab\xD83D";
  EXPECT_EQ(toCharacters(cut, 3), 3);
  EXPECT_EQ(toUnits(cut, 3), 3);
}

}  // namespace
