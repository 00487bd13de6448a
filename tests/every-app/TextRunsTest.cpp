// Text runs of rich fields: placing static texts in the value, links and code, run pieces, the
// narrowed edit inside a link, the value-to-marker map, and their caches.
#include <gtest/gtest.h>

#include "every-app/FocusedField.h"
#include "fixtures/SimFixtures.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using platform::ax::Value;
using platform::foundation::ScopedVirtualClock;

struct Runs : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
};

std::vector<CFRange> spans(const std::optional<std::vector<TextRun>>& runs) {
  std::vector<CFRange> out;
  if (runs)
    for (auto& r : *runs) out.push_back({r.start, r.length});
  return out;
}

TEST_F(Runs, PlacingStaticTextsInTheValue) {
  struct Case {
    const char* name;
    std::u16string value;
    std::vector<CFRange> pieces;
    std::optional<std::vector<CFRange>> runs;
  } cases[] = {
      {"word and space", u"Hello world", {{0, 6}, {6, 5}}, std::vector<CFRange>{{0, 6}, {6, 5}}},
      {"space between", u"Hello world", {{0, 5}, {6, 5}}, std::vector<CFRange>{{0, 5}, {6, 5}}},
      {"comma between", u"Hello, world", {{0, 5}, {7, 5}}, std::nullopt},
      {"line feed between", u"Hello\nworld", {{0, 5}, {6, 5}}, std::vector<CFRange>{{0, 5}, {6, 5}}},
      {"gap characters",
       u"a\u00A0\uFFFC\u2028\u2029\r b",
       {{0, 1}, {7, 1}},
       std::vector<CFRange>{{0, 1}, {7, 1}}},
      {"leading gap", u"  a", {{2, 1}}, std::vector<CFRange>{{2, 1}}},
      {"leading letter", u"xa", {{1, 1}}, std::nullopt},
      {"emoji piece", u"\U0001F600 ok", {{0, 2}, {3, 2}}, std::vector<CFRange>{{0, 2}, {3, 2}}},
      {"no pieces", u"text", {}, std::nullopt},
  };
  for (auto& c : cases) {
    sim::ScopedDesktop fresh;
    std::vector<ChatPiece> pieces;
    for (auto& p : c.pieces) pieces.push_back({p});
    auto f = makeChatComposer(*fresh, c.value, pieces);
    auto runs = FocusedField::findRuns(f.element(), c.value);
    EXPECT_EQ(runs.has_value(), c.runs.has_value()) << c.name;
    if (runs && c.runs) EXPECT_EQ(spans(runs), *c.runs) << c.name;
  }
}

TEST_F(Runs, AStaticTextNotInTheValueGivesNoRuns) {
  auto f = makeChatComposer(*desktop, u"Hello world", {{{0, 5}}, {{6, 5}}});
  f.parts[1]->set("AXValue", Value(u"earth"));
  EXPECT_FALSE(FocusedField::findRuns(f.element(), u"Hello world"));
  // Empty static texts are not collected.
  f.parts[1]->set("AXValue", Value(u""));
  EXPECT_EQ(spans(FocusedField::findRuns(f.element(), u"Hello world")), (std::vector<CFRange>{{0, 5}}));
}

TEST_F(Runs, LinksAndCodeAreInherited) {
  auto f = makeChatComposer(*desktop, u"see docs\nx = 1",
                            {{{0, 3}}, {{4, 4}, u"https://a.example/"}, {{9, 5}, std::nullopt, true}});
  auto runs = FocusedField::findRuns(f.element(), u"see docs\nx = 1");
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 3u);
  EXPECT_FALSE((*runs)[0].link);
  EXPECT_EQ((*runs)[1].link, u"https://a.example/");
  EXPECT_TRUE((*runs)[2].code);
  EXPECT_FALSE((*runs)[1].code);
  auto field = f.focusedField();
  EXPECT_EQ(field->codeRanges(), (std::vector<CFRange>{{9, 5}}));

  // A static text in a link inside another link takes the outer link.
  auto outer = f.field->makeChild("AXLink");
  outer->set("AXURL", Value(platform::ax::URLValue{u"https://outer.example/"}));
  auto inner = outer->makeChild("AXLink");
  inner->set("AXURL", Value(u"https://inner.example/"));
  auto st = inner->makeChild("AXStaticText");
  st->set("AXValue", Value(u"more"));
  auto nested = FocusedField::findRuns(f.element(), u"see docs\nx = 1 more");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->back().link, u"https://outer.example/");
}

TEST_F(Runs, TheWalkIsBounded) {
  // Static texts deeper than eight levels are not reached.
  auto f = makeChatComposer(*desktop, u"deep", {});
  auto holder = f.field;
  for (int depth = 0; depth < 8; ++depth) holder = holder->makeChild("AXGroup");
  holder->makeChild("AXStaticText")->set("AXValue", Value(u"deep"));
  EXPECT_FALSE(FocusedField::findRuns(f.element(), u"deep"));

  // Only the first 600 elements are examined.
  sim::ScopedDesktop many;
  std::u16string value;
  std::vector<ChatPiece> pieces;
  for (int k = 0; k < 400; ++k) {
    pieces.push_back({{static_cast<std::int64_t>(value.size()), 1}});
    value += u"w ";
  }
  auto big = makeChatComposer(*many, value, pieces);  // each piece: a group and its static text
  EXPECT_EQ(FocusedField::findRuns(big.element(), value)->size(), 300u);

  // A walk that passes its deadline gives nothing.
  sim::ScopedDesktop slow;
  auto late = makeChatComposer(*slow, u"a b c", {{{0, 1}}, {{2, 1}}, {{4, 1}}});
  late.app->setAnswerDelay(0.03);
  EXPECT_FALSE(FocusedField::findRuns(late.element(), u"a b c"));
}

TEST_F(Runs, PiecesOfARange) {
  auto f = makeChatComposer(*desktop, u"Hello world", {{{0, 6}}, {{6, 5}}});
  auto field = f.focusedField();
  auto caret = field->runPieces({6, 0});
  ASSERT_TRUE(caret);
  ASSERT_EQ(caret->size(), 1u);
  EXPECT_TRUE((*caret)[0].element == f.parts[0]->handle());
  EXPECT_EQ((*caret)[0].range, (CFRange{6, 0}));
  auto across = field->runPieces({4, 4});
  ASSERT_TRUE(across && across->size() == 2);
  EXPECT_EQ((*across)[0].range, (CFRange{4, 2}));
  EXPECT_EQ((*across)[1].range, (CFRange{0, 2}));
  EXPECT_FALSE(field->runPieces({11, 3}));
  // The pieces' boxes are where the composer shows those characters.
  auto box = FocusedField::box(*across);
  auto expected = f.field->boxOfStoreRange({4, 4});
  EXPECT_EQ(box, expected);
}

TEST_F(Runs, TheLinkHoldingARange) {
  auto f = makeChatComposer(*desktop, u"go here now", {{{0, 3}}, {{3, 4}, u"https://h.example/"}, {{8, 3}}});
  auto field = f.focusedField();
  EXPECT_EQ(field->link({4, 2}), u"https://h.example/");
  EXPECT_EQ(field->link({3, 4}), u"https://h.example/");
  EXPECT_FALSE(field->link({4, 6}));  // the linked run and the unlinked one after it
  EXPECT_FALSE(field->link({3, 0}));  // a caret at the link's first offset touches the run before
  EXPECT_EQ(field->link({4, 0}), u"https://h.example/");
  EXPECT_FALSE(field->link({7, 1}));  // the gap: nothing touches it
}

TEST_F(Runs, AnEditInsideALinkIsNarrowed) {
  auto f = makeChatComposer(*desktop, u"the world \U0001F600x",
                            {{{0, 3}}, {{4, 5}, u"https://w.example/"}, {{10, 3}, u"https://e.example/"}});
  auto field = f.focusedField();
  auto text = field->text();
  auto edit = field->linkedEdit({4, 5}, u"worlxd", text);
  ASSERT_TRUE(edit);
  EXPECT_EQ(edit->url, u"https://w.example/");
  EXPECT_EQ(edit->range, (CFRange{8, 0}));
  EXPECT_EQ(edit->text, u"x");
  EXPECT_FALSE(field->linkedEdit({4, 5}, u"world", text));
  EXPECT_FALSE(field->linkedEdit({4, 5}, u"", text));
  EXPECT_FALSE(field->linkedEdit({4, 5}, u"globe", std::nullopt));
  EXPECT_FALSE(field->linkedEdit({0, 3}, u"a", text));  // not in a link
  // An emoji that differs in its second unit is replaced whole.
  auto emoji = field->linkedEdit({10, 3}, u"\U0001F601x", text);
  ASSERT_TRUE(emoji);
  EXPECT_EQ(emoji->range, (CFRange{10, 2}));
  EXPECT_EQ(emoji->text, u"\U0001F601");
  // The same inside the link: the narrowed edit starts at the emoji, not a character before it.
  auto inner = makeChatComposer(*desktop, u"say a\U0001F600b", {{{0, 4}}, {{4, 4}, u"https://i.example/"}});
  auto innerField = inner.focusedField();
  auto changed = innerField->linkedEdit({4, 4}, u"a\U0001F601b", innerField->text());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->range, (CFRange{5, 2}));
  EXPECT_EQ(changed->text, u"\U0001F601");
}

TEST_F(Runs, ValueToMarkerMap) {
  auto same = makeChatComposer(*desktop, u"abc", {}, u"abc");
  auto field = same.focusedField();
  EXPECT_EQ(field->valueToMarker(), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(field->markerMatch->same);

  sim::ScopedDesktop other;
  auto lined = makeChatComposer(*other, u"a b", {}, u"a\nb");
  auto f2 = lined.focusedField();
  EXPECT_EQ(f2->valueToMarker(), (std::vector<std::int64_t>{0, 2, 2, 3}));
  EXPECT_FALSE(f2->markerMatch->same);
  // The span of a range that ends at the value's end uses the map's last entry.
  auto span = f2->valueMarkerSpan({2, 1});
  ASSERT_TRUE(span);
  EXPECT_EQ(f2->string(*span), u"b");
  EXPECT_FALSE(f2->valueMarkerSpan({2, 2}));
  EXPECT_FALSE(f2->valueMarkerSpan({-1, 1}));

  sim::ScopedDesktop none;
  auto plain = makePlainTextArea(*none, u"no markers");
  EXPECT_FALSE(plain.focusedField()->valueToMarker());
}

TEST_F(Runs, RunsAreCachedWhileTheTextStaysTheSame) {
  auto f = makeChatComposer(*desktop, u"one two", {{{0, 3}}, {{4, 3}}});
  auto field = f.focusedField();
  ASSERT_EQ(field->textRuns()->size(), 2u);
  desktop->resetRequestCounts();
  field->textRuns();
  EXPECT_EQ(desktop->requestCount(), 0);  // younger than 0.3 s
  clock->advance(0.5);
  field->textRuns();
  EXPECT_EQ(desktop->requestCount(), 1);  // only the value, to confirm
  EXPECT_EQ(desktop->requestCount("AXValue"), 1);
  f.parts[1]->set("AXValue", Value(u"six"));  // a structure change alone goes unnoticed
  clock->advance(0.5);
  EXPECT_EQ(field->textRuns()->size(), 2u);
  f.store->setText(u"one six");
  clock->advance(0.5);
  EXPECT_EQ(field->textRuns()->size(), 2u);
  EXPECT_GT(desktop->requestCount("AXChildren"), 0);
  f.store->setText(u"one, six");
  clock->advance(0.5);
  EXPECT_FALSE(field->textRuns());
  EXPECT_TRUE(field->codeRanges().empty());
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

TEST(RunAttributeNames, AXIsRemovedEverywhere) {
  using platform::ax::Dictionary;
  using platform::ax::Value;
  Dictionary d{{"AXFont", Value(true)}, {"AXLinkAX", Value(true)}, {"NSColor", Value(true)}};
  EXPECT_EQ(runAttributeNames(d), (std::vector<std::string>{"Font", "Link", "NSColor"}));
}

}  // namespace
}  // namespace tessaly
