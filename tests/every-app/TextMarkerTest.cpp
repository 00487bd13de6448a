// From offsets to text markers: the index way, the walk and its limits (its deadline too), the
// cache, and the support line of the diagnostics.
#include <gtest/gtest.h>

#include "every-app/FocusedField.h"
#include "fixtures/SimFixtures.h"
#include "platform/ax/Accessibility.h"
#include "platform/ax/Internal.h"
#include "platform/foundation/Clock.h"

namespace tessaly {

namespace {

using namespace tessaly::testing;
using platform::ax::Value;
using platform::foundation::ScopedVirtualClock;
using MA = platform::ax::detail::MarkerAccess;

struct Markers : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;

  SimField web(std::u16string text) {
    return makeWebTextArea(*desktop, {{WebPart::Kind::text, std::move(text)}});
  }
  // Takes the index way out of play by failing the request that turns a marker into an index; the
  // tests that call this expect the path "walk" or "none".
  void failIndex() {
    sim::Fault f;
    f.name = "AXIndexForTextMarker";
    f.error = platform::ax::kAXErrorParameterizedAttributeUnsupported;
    desktop->addFault(f);
  }
  // Measures a marker by other means than marker(): it reads the text from the field's start up to
  // the marker and counts its UTF-16 units. The optionals are dereferenced untested, so the field
  // must be able to answer.
  std::int64_t offsetOf(FocusedField& field, const TextMarker& m) {
    return static_cast<std::int64_t>(field.string(*field.markerRange(*field.fieldStart(), m))->size());
  }
};

TEST_F(Markers, OffsetZeroIsTheStartMarker) {
  auto f = web(u"hello");
  auto field = f.focusedField();
  // Offset 0 is the start marker itself, so no path is recorded, yet the cache already notes the
  // text it belongs to.
  EXPECT_TRUE(field->marker(0, false) == field->fieldStart());
  EXPECT_EQ(field->markerPath, "-");
  EXPECT_FALSE(field->marker(-1, false));
  EXPECT_TRUE(field->markerCacheText == u"hello");
}

TEST_F(Markers, TheIndexWayIsVerifiedAndRemembered) {
  auto f = web(u"hello world");
  auto field = f.focusedField();
  auto m = field->marker(6, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(offsetOf(*field, *m), 6);
  EXPECT_EQ(field->markerPath, "index");
  EXPECT_EQ(field->indexWorks, true);

  // A failure after it once worked walks for that lookup only.
  sim::Fault once;
  once.name = "AXTextMarkerForIndex";
  once.error = platform::ax::kAXErrorFailure;
  // The fault is used up by one request. The lookup of 9 further down then makes exactly one index
  // request, which shows that the index was tried again and its answer accepted.
  once.times = 1;
  desktop->addFault(once);
  ASSERT_TRUE(field->marker(3, false));
  EXPECT_EQ(field->markerPath, "walk");
  EXPECT_EQ(field->indexWorks, true);
  auto before = desktop->requestCount("AXTextMarkerForIndex");
  ASSERT_TRUE(field->marker(9, false));
  EXPECT_EQ(desktop->requestCount("AXTextMarkerForIndex"), before + 1);
  EXPECT_EQ(field->markerPath, "index");
}

TEST_F(Markers, AnIndexThatDoesNotMatchTheTextIsWalkedFromThenOn) {
  auto f = web(u"hello world");
  sim::Fault off;
  off.name = "AXTextMarkerForIndex";
  // Shifts the real answer by one position: asked for 4, the application hands out the marker at
  // 5. The text up to it has five units, so the comparison with the wanted offset exposes it.
  off.wrong = [](const sim::Answer& real, const Value*) {
    auto m = *real.value->textMarker();
    return sim::Answer::of(Value(MA::marker(MA::domain(m), MA::position(m) + 1)));
  };
  desktop->addFault(off);
  auto field = f.focusedField();
  auto m = field->marker(4, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(offsetOf(*field, *m), 4);
  EXPECT_EQ(field->markerPath, "walk");
  EXPECT_EQ(field->indexWorks, false);
  auto before = desktop->requestCount("AXTextMarkerForIndex");
  field->marker(8, false);
  EXPECT_EQ(desktop->requestCount("AXTextMarkerForIndex"), before);
}

TEST_F(Markers, StallsOfTheWalk) {
  for (int stalls : {4, 5}) {
    auto f = web(u"abcdefgh");
    failIndex();
    sim::Fault stall;
    stall.name = "AXNextTextMarkerForTextMarker";
    stall.times = stalls;
    // Handing back the marker it was given makes a step without headway. The walk puts up with
    // four of these and gives up at the fifth.
    stall.wrong = [](const sim::Answer&, const Value* parameter) { return sim::Answer::of(*parameter); };
    desktop->addFault(stall);
    auto field = f.focusedField();
    auto m = field->marker(3, false);
    EXPECT_EQ(m.has_value(), stalls == 4) << stalls;
    EXPECT_EQ(field->markerPath, stalls == 4 ? "walk" : "none");
    // Both rounds share one desktop, and each adds its own index and stall faults, so those of the
    // first round must not reach the second.
    desktop->clearFaults();
  }
}

TEST_F(Markers, AStepOverAnEmojiOvershootsAnOffsetInsideIt) {
  auto f = web(u"ab\U0001F600cd");
  failIndex();
  auto field = f.focusedField();
  // The emoji holds units 2 and 3, and one step leads from 2 to 4, so the walk meets no marker at
  // 3. The lookup then fails rather than return a neighbour.
  EXPECT_FALSE(field->marker(3, false));
  EXPECT_EQ(field->markerPath, "none");
  auto m = field->marker(4, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(offsetOf(*field, *m), 4);
  EXPECT_EQ(field->markerPath, "walk");
}

TEST_F(Markers, TheWalkIsBoundedAndLaterLookupsGoFurther) {
  std::u16string text;
  for (int k = 0; k < 520; ++k) text += u"ab\n";
  text += std::u16string(3000, u'x');
  auto f = web(text);
  failIndex();
  auto field = f.focusedField();
  // This is offset 4160. The first lookup reaches 1499, the 500th line end, and then 3999 by
  // single steps, 161 short of it. The second starts from the markers kept and has only that rest
  // to cover.
  std::int64_t target = 520 * 3 + 2600;
  EXPECT_FALSE(field->marker(target, false));
  EXPECT_EQ(field->markerPath, "none");
  // 500 line ends and 2500 single steps after them were kept.
  EXPECT_EQ(field->markerCache.rbegin()->first, 3 * 499 + 2 + 2500);
  auto m = field->marker(target, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(field->markerPath, "walk");
  EXPECT_EQ(offsetOf(*field, *m), target);
}

TEST_F(Markers, TheWalkOfASlowApplicationStopsAtItsDeadline) {
  auto f = web(std::u16string(2500, u'x'));
  failIndex();
  auto field = f.focusedField();
  sim::Fault slow;  // 2 ms a request
  slow.pid = f.app->pid();
  slow.delay = 0.002;
  desktop->addFault(slow);

  // Some 6000 round trips away: the walk gives up near its deadline, keeping what it passed.
  auto started = clock->uptime();
  EXPECT_FALSE(field->marker(2000, false));
  auto took = clock->uptime() - started;
  // At 2 ms a request these two limits allow about 70 to 100 requests, while the full way would
  // take some 12 seconds. Virtual time makes the result independent of the machine's speed.
  EXPECT_LE(took, 0.2);
  EXPECT_GE(took, 0.14);
  EXPECT_EQ(field->markerPath, "none");
  ASSERT_FALSE(field->markerCache.empty());
  EXPECT_GT(field->markerCache.rbegin()->first, 0);

  // Each later lookup goes on from the markers passed and gets there in the end.
  std::optional<TextMarker> m;
  // The count is limited so that a walk which no longer gets ahead fails the test instead of
  // hanging it.
  for (int k = 0; k < 200 && !m; ++k) m = field->marker(2000, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(field->markerPath, "walk");
  EXPECT_EQ(offsetOf(*field, *m), 2000);
}

TEST_F(Markers, TheCacheIsEmptiedWhenTheTextChanges) {
  auto f = web(u"one two three");
  failIndex();
  auto field = f.focusedField();
  ASSERT_TRUE(field->marker(8, false));
  EXPECT_FALSE(field->markerCache.empty());
  f.store->setText(u"1 2 3");
  field->marker(2, false);  // checked less than 0.3 s ago: the old cache stays
  EXPECT_TRUE(field->markerCache.count(8));
  // Passing true has the text confirmed now, however recent the last check. The new text has five
  // units, so the kept marker for 8 would point past its end.
  ASSERT_TRUE(field->marker(2, true));
  EXPECT_FALSE(field->markerCache.count(8));
  EXPECT_TRUE(field->markerCacheText == u"1 2 3");

  // Without this second the check below would count as recent and be skipped.
  clock->advance(1);
  // The text is unchanged this time, so it is the number of entries, above 4000, that empties the
  // cache. The start marker serves for them all because only the count matters.
  for (std::int64_t k = 0; k < 4001; ++k) field->markerCache.emplace(100 + k, *field->fieldStart());
  field->checkMarkerCache(false);
  EXPECT_TRUE(field->markerCache.empty());
}

TEST_F(Markers, SupportLine) {
  auto plain = makePlainTextArea(*desktop, u"plain");
  auto value = plain.focusedField();
  EXPECT_EQ(value->markerSupport(), "");
  // A plain value field has nothing to report until its index boxes have failed, so the failure
  // and its answer are set by hand.
  value->indexBoundsFail = true;
  value->indexBoundsAnswer = "error -25213";
  EXPECT_EQ(value->markerSupport(), " | index positions: error -25213, no text markers");

  auto f = web(u"some text");
  auto field = f.focusedField();
  EXPECT_EQ(
      field->markerSupport(),
      " | markers: start ok/ok, index ok, build ok/ok/ok, next ok, line end ok, selected ok, selection ok, "
      "path index, bounds ok");
}

TEST_F(Markers, SupportLineOfAValueFieldThatAlsoAnswersMarkers) {
  auto f = makeChatComposer(*desktop, u"a b", {{{0, 1}}, {{2, 1}}}, u"a\nb");
  auto field = f.focusedField();
  ASSERT_FALSE(field->markers);
  field->indexBoundsFail = true;
  // Compared with the web field above, the second start entry, the third build entry and the
  // selected entry now read "no". The value has a space where the marker text has a line feed,
  // hence "value lined up".
  desktop->setMarkerRangeFunctions(false);
  // The box of (1, 1) lies in the gap between the runs, so it is measured through the map and
  // text markers, which is the lookup the path then names.
  EXPECT_EQ(
      field->markerSupport(),
      " | markers: index positions -, text pieces 2, value lined up, start ok/no, index ok, build ok/ok/no, "
      "next ok, line end ok, selected no, selection ok, path index, bounds ok");
}

}  // namespace
}  // namespace tessaly
