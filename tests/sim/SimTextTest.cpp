// Text of the simulated desktop: shared stores, segments that follow edits, the monospace boxes,
// text markers, and requests from a background thread.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/ax/Accessibility.h"
#include "platform/ax/Internal.h"
#include "platform/foundation/Clock.h"
#include "platform/sim/Desktop.h"

namespace {

using namespace platform::ax;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;
namespace sim = platform::sim;

// Members are built in the order written and destroyed in reverse: the virtual clock comes first
// so that it outlives the desktop, and app and window need the desktop already standing.
struct SimText : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  std::shared_ptr<sim::Application> app = desktop->addApplication("com.example.notes");
  std::shared_ptr<sim::Element> window = app->addWindow(CGRectMake(0, 0, 800, 600));

  // Folds any failure into an empty optional. Most callers dereference the answer at once, so use
  // this where an answer is expected; a test that cares which error came back calls the AX
  // function itself.
  std::optional<Value> param(const std::shared_ptr<sim::Element>& e, std::string_view name, const Value& p) {
    auto r = AXUIElementCopyParameterizedAttributeValue(e->handle(), name, p);
    return r.succeeded() ? r.value : std::nullopt;
  }
};

// Both pages are windows onto one store: "first page." is units 0 to 10 and "second page." units
// 11 to 22, so an edit made through the store has to show in both.
TEST_F(SimText, PagesShareOneTextAndFollowEdits) {
  auto store = desktop->makeTextStore(u"first page.second page.");
  auto one = window->makeChild("AXTextArea");
  auto two = window->makeChild("AXTextArea");
  one->showText({store, CFRange{0, 11}, true});
  two->showText({store, CFRange{11, 12}, true});
  auto shared = AXUIElementCopyAttributeValue(two->handle(), "AXSharedCharacterRange");
  EXPECT_EQ(*shared.value->range(), (CFRange{11, 12}));
  // Counts the whole shared text, 11 + 12 = 23, not the 12 units of this page.
  EXPECT_EQ(*AXUIElementCopyAttributeValue(two->handle(), "AXNumberOfCharacters").value->integer(), 23);
  EXPECT_EQ(AXUIElementCopyAttributeValue(one->handle(), "AXSharedTextUIElements").value->array()->size(),
            2u);
  // The range is in units of the shared text: "second" starts at 11, though it is at 0 within its
  // own page.
  EXPECT_EQ(*param(two, "AXStringForRange", Value(CFRange{11, 6}))->string(), u"second");

  // Five units become three, a shift of -2: the first segment goes from {0, 11} to {0, 9} and the
  // second from {11, 12} to {9, 12}, its length untouched.
  store->replace({0, 5}, u"1st");  // the first page shrinks, the second moves
  EXPECT_EQ(*AXUIElementCopyAttributeValue(one->handle(), "AXValue").value->string(), u"1st page.");
  EXPECT_EQ(*AXUIElementCopyAttributeValue(two->handle(), "AXValue").value->string(), u"second page.");
  EXPECT_EQ(*AXUIElementCopyAttributeValue(two->handle(), "AXSharedCharacterRange").value->range(),
            (CFRange{9, 12}));
  // The text is now 21 units long, so 21 is where the second segment {9, 12} ends. An insertion at
  // that edge must join the segment, or the new text would belong to no page.
  store->replace({21, 0}, u"!");  // at the very end: the last page grows
  EXPECT_EQ(*AXUIElementCopyAttributeValue(two->handle(), "AXValue").value->string(), u"second page.!");
}

TEST_F(SimText, MonospaceBoxesAndLines) {
  auto area = window->makeChild("AXTextArea");
  area->setFrame(CGRectMake(100, 50, 400, 300));
  // Units: a 0, b 1, line break 2, emoji 3 and 4, c 5; six in all, on two lines.
  area->showText({desktop->makeTextStore(u"ab\n\U0001F600c")});
  // Cells of 8 x 16 from (104, 54); the emoji is one cell of two units.
  EXPECT_EQ(*param(area, "AXBoundsForRange", Value(CFRange{1, 1}))->rect(), CGRectMake(112, 54, 8, 16));
  EXPECT_EQ(*param(area, "AXBoundsForRange", Value(CFRange{3, 2}))->rect(), CGRectMake(104, 70, 8, 16));
  // Unit 5 is in column 1 of its line because the emoji before it fills one cell: 104 + 8 = 112.
  // Counting units as columns would give 120.
  EXPECT_EQ(*param(area, "AXBoundsForRange", Value(CFRange{5, 1}))->rect(), CGRectMake(112, 70, 8, 16));
  // An empty range gives a caret: no width, placed after two cells at 104 + 2 * 8 = 120.
  EXPECT_EQ(*param(area, "AXBoundsForRange", Value(CFRange{2, 0}))->rect(), CGRectMake(120, 54, 0, 16));
  // A range over two lines gives the box around both: 16 wide from "ab", 2 * 16 = 32 high. It ends
  // inside the emoji's pair, which still counts as a cell.
  EXPECT_EQ(*param(area, "AXBoundsForRange", Value(CFRange{0, 4}))->rect(), CGRectMake(104, 54, 16, 32));
  EXPECT_EQ(*param(area, "AXLineForIndex", Value(std::int64_t{4}))->integer(), 1);
  // The line's range takes in its line break: "ab" and the break make 3 units.
  EXPECT_EQ(*param(area, "AXRangeForLine", Value(std::int64_t{0}))->range(), (CFRange{0, 3}));
  // 5 + 9 = 14 lies past the six units; the range is refused, not cut to fit.
  EXPECT_FALSE(param(area, "AXBoundsForRange", Value(CFRange{5, 9})));
}

// Units: a 0, emoji 1 and 2, line break 3, b 4, c 5. Two steps from the start therefore go 0, 1,
// 3, never stopping at 2 inside the pair.
TEST_F(SimText, MarkersStepOverSurrogatePairsAndLines) {
  auto store = desktop->makeTextStore(u"a\U0001F600\nbc");
  auto markers = desktop->makeMarkerText(store);
  auto web = window->makeChild("AXWebArea");
  web->answerMarkers(markers);
  web->setFrame(CGRectMake(0, 0, 100, 100));
  auto whole = param(web, "AXTextMarkerRangeForUIElement", Value(web->handle()));
  ASSERT_TRUE(whole && whole->textMarkerRange());
  EXPECT_EQ(*param(web, "AXStringForTextMarkerRange", *whole)->string(), u"a\U0001F600\nbc");
  auto start = *param(web, "AXStartTextMarkerForTextMarkerRange", *whole);
  auto next = *param(web, "AXNextTextMarkerForTextMarker", start);
  auto after = *param(web, "AXNextTextMarkerForTextMarker", next);
  auto pair = Value(Array{start, after});
  EXPECT_EQ(*param(web, "AXStringForTextMarkerRange", *param(web, "AXTextMarkerRangeForTextMarkers", pair))
                 ->string(),
            u"a\U0001F600");
  // The line end is before the break, at 3. Asked again from there, the answer must move on to the
  // end of the next line, 6, or a caller walking the lines would never advance.
  auto lineEnd = *param(web, "AXNextLineEndTextMarkerForTextMarker", start);
  EXPECT_EQ(*param(web, "AXIndexForTextMarker", lineEnd)->integer(), 3);
  auto nextEnd = *param(web, "AXNextLineEndTextMarkerForTextMarker", lineEnd);
  EXPECT_EQ(*param(web, "AXIndexForTextMarker", nextEnd)->integer(), 6);
  // Markers of another text are refused.
  auto otherWeb = window->makeChild("AXWebArea");
  otherWeb->answerMarkers(desktop->makeMarkerText(desktop->makeTextStore(u"zz")));
  EXPECT_EQ(
      AXUIElementCopyParameterizedAttributeValue(otherWeb->handle(), "AXIndexForTextMarker", start).error,
      kAXErrorIllegalArgument);
  // With the range functions switched off, the looked-up function can still be called but gives
  // nothing, even for two valid markers of one text.
  desktop->setMarkerRangeFunctions(false);
  auto create = reinterpret_cast<AXTextMarkerRangeCreateFunction>(lookupFunction("AXTextMarkerRangeCreate"));
  EXPECT_FALSE(create(nullptr, *start.textMarker(), *next.textMarker()));
}

TEST_F(SimText, PositionsReadFromABackgroundThreadWhileTheTreeChanges) {
  auto area = window->makeChild("AXTextArea");
  area->setFrame(CGRectMake(10, 10, 100, 100));
  auto store = desktop->makeTextStore(u"text");
  area->showText({store});
  auto handle = area->handle();
  std::atomic<bool> stop{false};
  // The reader thread only counts; the expectations are checked on the main thread after the join.
  std::atomic<int> odd{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      auto r = AXUIElementCopyAttributeValue(handle, "AXPosition");
      auto p = r.value ? r.value->point() : std::nullopt;
      if (!p || p->x != p->y) ++odd;  // frames are always set with x == y
      // Valid throughout, since the edits below swap one unit for one and the text stays four
      // units long.
      auto b = AXUIElementCopyParameterizedAttributeValue(handle, "AXBoundsForRange", Value(CFRange{0, 1}));
      if (!b.succeeded()) ++odd;
      ++reads;
    }
  });
  // Runs at least 2000 changes, and longer if needed until 100 reads are done, so a reader that
  // starts late still overlaps with the changes.
  for (int k = 0; k < 2000 || reads < 100; ++k) {
    // Both coordinates come from the same k, so a read that mixes two frames shows up as x != y.
    area->setFrame(CGRectMake(k % 50, k % 50, 100, 100));
    store->replace({0, 1}, k % 2 ? u"T" : u"t");
    auto sibling = window->makeChild("AXGroup");
    window->removeChild(sibling);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(odd, 0);
  EXPECT_GT(reads, 0);
}

}  // namespace

namespace {

using namespace platform::ax;
using platform::foundation::CGRectMake;
namespace sim = platform::sim;

TEST(SimTextReports, BoxesInOtherSystemsAndAttributedRuns) {
  platform::foundation::ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  auto app = desktop->addApplication("com.example.rich");
  auto window = app->addWindow(CGRectMake(0, 0, 800, 600));
  auto area = window->makeChild("AXTextArea");
  area->setFrame(CGRectMake(40, 300, 400, 200));
  auto store = desktop->makeTextStore(u"plain bold link");
  area->showText({store});
  // Asks afresh on each call, so the same first character can be compared under each layout.
  auto box = [&] {
    return *AXUIElementCopyParameterizedAttributeValue(area->handle(), "AXBoundsForRange",
                                                       Value(CFRange{0, 1}))
                .value->rect();
  };
  EXPECT_EQ(box(), CGRectMake(44, 304, 8, 16));
  sim::Layout layout;
  layout.reports = sim::Layout::Reports::bottomLeft;
  area->setLayout(layout);
  // Here y counts up from the bottom: the box's lower edge is 304 + 16 = 320 below the top, which
  // gives 900 - 320 = 580.
  EXPECT_EQ(box(), CGRectMake(44, 900 - 320, 8, 16));
  layout.reports = sim::Layout::Reports::elementRelative;
  area->setLayout(layout);
  // Measured from the element's own corner: 44 - 40 = 4 and 304 - 300 = 4.
  EXPECT_EQ(box(), CGRectMake(4, 4, 8, 16));

  store->addStyle({6, 4}, Dictionary{{"AXFont", Value(Dictionary{{"AXFontName", Value(u"Menlo-Regular")}})}});
  store->addStyle({11, 4}, Dictionary{{"AXLink", Value(URLValue{u"https://example.com/"})}});
  auto r = AXUIElementCopyParameterizedAttributeValue(area->handle(), "AXAttributedStringForRange",
                                                      Value(CFRange{0, 15}));
  auto text = r.value->attributedString();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->string, u"plain bold link");
  // Two styled ranges cut the text into four runs: {0, 6} plain, {6, 4} font, {10, 1} the space
  // between, {11, 4} link. Unstyled stretches are runs too, with no attributes.
  ASSERT_EQ(text->runs.size(), 4u);
  EXPECT_EQ(text->runs[1].range, (CFRange{6, 4}));
  EXPECT_EQ(text->runs[1].attributes.front().first, "AXFont");
  EXPECT_TRUE(text->runs[2].attributes.empty());
  EXPECT_EQ(text->runs[3].attributes.front().first, "AXLink");
}

}  // namespace
