// Field geometry: character boxes by index with their corrections, the fallbacks through text
// runs and text markers, deferred measurements, lines, clips and the visible frame.
#include <gtest/gtest.h>

#include <thread>

#include "every-app/FocusedField.h"
#include "fixtures/SimFixtures.h"
#include "platform/appkit/Screen.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using platform::ax::Value;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;
using Fix = FocusedField::BoundsFix;

// Checks how a FocusedField turns a text range into a screen box, using simulated elements whose
// answers the tests set. A field without markers asks by index and corrects the answer with
// boundsFix; once that fails, indexBoundsFail is set and later calls go through text runs or text
// markers, with the way taken noted in boundsVia. This state stays on the field, so the order of
// bounds calls matters. boundsQuery packs the same measurement for a later call, possibly on
// another thread. Lines, clips and the visible frame are checked on the same kind of simulated
// fields.
struct Geometry : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  void SetUp() override {
    platform::appkit::Screen::setScreens({{CGRectMake(0, 0, 1440, 900), CGRectMake(0, 0, 1440, 875)}});
  }

  // The field's "AXBoundsForRange" answers with `answer` (an error code when absent).
  static void answerBoxes(const std::shared_ptr<sim::Element>& e, std::optional<Value> answer,
                          platform::ax::AXError error = platform::ax::kAXErrorFailure) {
    // The hook takes both values by copy, since it runs long after this helper has returned. For
    // other names it gives nullopt, which leaves the request to the element's own answer.
    e->setParamHook([answer, error](std::string_view name, const Value&) -> std::optional<sim::Answer> {
      if (name != "AXBoundsForRange") return std::nullopt;
      if (!answer) return sim::Answer::failure(error);
      return sim::Answer::of(*answer);
    });
  }

  // The fault is tied to one element and one attribute, so the static texts below a composer can
  // still give boxes and the run fallback has something to measure.
  void failIndexBoxes(const std::shared_ptr<sim::Element>& e, platform::ax::AXError error) {
    sim::Fault f;
    f.op = sim::Op::parameterized;
    f.element = e;
    f.name = "AXBoundsForRange";
    f.error = error;
    desktop->addFault(f);
  }
};

// A flipped box is turned over within the screen height, less its own height: 900 - 700 - 16 =
// 184. A relative box is moved by the element's origin: 40 + 10 = 50 and 300 + 20 = 320. The caret
// has no width but does have a height, so it counts as a box and records no failure.
TEST_F(Geometry, IndexBoxesAndTheirCorrections) {
  struct Case {
    const char* name;
    Fix fix;
    CGRect reported;
    CGRect elementFrame;
    CGRect expected;
  } cases[] = {
      {"none", Fix::none, CGRectMake(100, 700, 8, 16), CGRectMake(40, 300, 600, 200),
       CGRectMake(100, 700, 8, 16)},
      {"flipped on a 900 high screen", Fix::flipped, CGRectMake(100, 700, 8, 16),
       CGRectMake(40, 300, 600, 200), CGRectMake(100, 184, 8, 16)},
      {"relative to the element", Fix::relative, CGRectMake(10, 20, 8, 16), CGRectMake(40, 300, 600, 200),
       CGRectMake(50, 320, 8, 16)},
      {"a caret 0 wide and 18 high", Fix::none, CGRectMake(60, 80, 0, 18), CGRectMake(40, 300, 600, 200),
       CGRectMake(60, 80, 0, 18)},
  };
  for (auto& c : cases) {
    auto f = makePlainTextArea(*desktop, u"some text");
    f.field->setFrame(c.elementFrame);
    answerBoxes(f.field, Value(c.reported));
    auto field = f.focusedField();
    field->boundsFix = c.fix;
    EXPECT_EQ(field->bounds({1, 1}), c.expected) << c.name;
    EXPECT_FALSE(field->indexBoundsFail) << c.name;
  }
}

// The relative correction needs the element's position. When there is none, the reported box comes
// back unmoved instead of being dropped.
TEST_F(Geometry, RelativeWithoutAPositionLeavesTheBox) {
  auto f = makePlainTextArea(*desktop, u"some text");
  f.field->setFrame(std::nullopt);
  answerBoxes(f.field, Value(CGRectMake(10, 20, 8, 16)));
  auto field = f.focusedField();
  field->boundsFix = Fix::relative;
  EXPECT_EQ(field->bounds({0, 1}), CGRectMake(10, 20, 8, 16));
}

TEST_F(Geometry, ThePaperOffsetOfAPageMovesTheIndex) {
  auto f = makePagedDocument(*desktop, {u"first page ", u"second page"});
  auto second = f.parts[1];
  std::vector<std::int64_t> asked;
  // Only notes the location asked for; nullopt then lets the page answer by itself, so bounds
  // still gets a box.
  second->setParamHook([&](std::string_view name, const Value& p) -> std::optional<sim::Answer> {
    if (name == "AXBoundsForRange") asked.push_back(p.range()->location);
    return std::nullopt;
  });
  auto field =
      std::make_shared<FocusedField>(second->handle(), f.appElement(), f.app->pid(), f.app->bundleID());
  // The first page is 11 units long, counting its trailing space, so index 2 of the second page
  // has to be asked as 11 + 2 = 13. Comparing the whole list also proves that a single request was
  // made.
  ASSERT_EQ(field->textOffset(), 11);
  EXPECT_TRUE(field->bounds({2, 1}));
  EXPECT_EQ(asked, std::vector<std::int64_t>{13});
}

// Three kinds of bad answer count as an index failure: an error code, a value that is no
// rectangle, and a rectangle with neither width nor height. Each leaves its own text in
// indexBoundsAnswer.
TEST_F(Geometry, FirstIndexFailureIsRecorded) {
  struct Case {
    const char* name;
    std::optional<Value> answer;
    platform::ax::AXError error;
    std::string recorded;
  } cases[] = {
      {"error", std::nullopt, platform::ax::kAXErrorParameterizedAttributeUnsupported, "error -25213"},
      {"no value", Value(u"not a box"), 0, "no box"},
      {"empty box", Value(CGRectMake(5, 5, 0, 0)), 0, "empty box"},
  };
  for (auto& c : cases) {
    auto f = makePlainTextArea(*desktop, u"some text");
    // The error is used only when the answer is absent, so the 0 in the last two cases has no
    // effect.
    answerBoxes(f.field, c.answer, c.error);
    auto field = f.focusedField();
    auto box = field->bounds({0, 1});
    EXPECT_TRUE(field->indexBoundsFail) << c.name;
    EXPECT_EQ(field->indexBoundsAnswer, c.recorded) << c.name;
    // What the element gave stands (uncorrected boxes of no size), nothing else was tried.
    EXPECT_EQ(box.has_value(), c.recorded == "empty box") << c.name;
    EXPECT_EQ(field->boundsVia, "-") << c.name;
  }
}

// A range of length 0 may fail without switching the field over: it gives no box, but
// indexBoundsFail stays false and later ranges are still asked by index.
TEST_F(Geometry, ACaretFailureNeverSetsTheFailure) {
  auto f = makePlainTextArea(*desktop, u"some text");
  answerBoxes(f.field, std::nullopt);
  auto field = f.focusedField();
  EXPECT_FALSE(field->bounds({3, 0}));
  EXPECT_FALSE(field->indexBoundsFail);
  EXPECT_EQ(field->indexBoundsAnswer, "-");
}

TEST_F(Geometry, AfterAFailureTheRunsGiveTheBoxes) {
  // Without a value-to-marker map the failing call gives nothing; the next one uses the runs.
  auto f = makeChatComposer(*desktop, u"Hello world", {{{0, 5}}, {{6, 5}}});
  // Both calls below are needed: the first meets the fault and sets indexBoundsFail, and only the
  // second finds the flag set and measures the static texts.
  failIndexBoxes(f.field, platform::ax::kAXErrorParameterizedAttributeUnsupported);
  auto field = f.focusedField();
  EXPECT_FALSE(field->bounds({1, 1}));
  EXPECT_TRUE(field->indexBoundsFail);
  EXPECT_EQ(field->indexBoundsAnswer, "error -25213");
  // The static texts are laid out where the composer shows them: (220, 700) + inset (4, 4).
  EXPECT_EQ(field->bounds({1, 1}), CGRectMake(232, 704, 8, 16));
  EXPECT_EQ(field->boundsVia, "text pieces");
  // A range over both runs is the union of their pieces.
  EXPECT_EQ(field->bounds({3, 5}), CGRectMake(248, 704, 40, 16));
}

// The last argument is the text as the markers give it. Once it lines up with the value there is a
// map, and the call that records the failure already returns a fallback box.
TEST_F(Geometry, WithAMapTheFailingCallGoesOnToTheFallbacks) {
  auto f = makeChatComposer(*desktop, u"Hello world", {{{0, 5}}, {{6, 5}}}, u"Hello world");
  failIndexBoxes(f.field, platform::ax::kAXErrorParameterizedAttributeUnsupported);
  auto field = f.focusedField();
  EXPECT_EQ(field->bounds({1, 1}), CGRectMake(232, 704, 8, 16));
  EXPECT_TRUE(field->indexBoundsFail);
  EXPECT_EQ(field->boundsVia, "text pieces");
}

TEST_F(Geometry, WithoutRunsTheMapLeadsToTextMarkers) {
  // A line break in the marker text where the value has a space: the map moves the range.
  auto f = makeChatComposer(*desktop, u"ab cd", {}, u"ab\ncd");
  failIndexBoxes(f.field, platform::ax::kAXErrorFailure);
  auto field = f.focusedField();
  // The field doesn't start out with markers; it reaches them only through the map, after the
  // index request has failed and no runs were found.
  ASSERT_FALSE(field->markers);
  // Marker offset 4 is "d" on the second line of the marker text.
  EXPECT_EQ(field->bounds({4, 1}), CGRectMake(232, 720, 8, 16));
  EXPECT_EQ(field->boundsVia, "text markers");
}

TEST_F(Geometry, MarkerBoxesAreNeverCorrected) {
  auto f = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"hello there"}});
  auto field = f.focusedField();
  ASSERT_TRUE(field->markers);
  auto plain = field->bounds({2, 3});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, CGRectMake(60, 204, 24, 16));
  // Boxes from markers bypass boundsFix, so a correction chosen for index boxes must leave them as
  // they are.
  for (auto fix : {Fix::flipped, Fix::relative}) {
    field->boundsFix = fix;
    EXPECT_EQ(field->bounds({2, 3}), plain);
  }
}

// A query fixes its correction when it is made, not when it is run. Changing boundsFix in between
// therefore affects only queries made afterwards.
TEST_F(Geometry, QueriesKeepTheCorrectionTheyWereMadeWith) {
  auto f = makePlainTextArea(*desktop, u"some text");
  f.field->setLayout({8, 16, {4, 4}, 0, {0, 0}, sim::Layout::Reports::bottomLeft});
  auto field = f.focusedField();
  auto before = field->boundsQuery({0, 1});
  ASSERT_TRUE(before);
  field->boundsFix = Fix::flipped;
  auto after = field->boundsQuery({0, 1});
  ASSERT_TRUE(after);
  // The element reports (104, 900 - 134 - 16): the old query gives it as reported.
  EXPECT_EQ((*before)(), CGRectMake(104, 750, 8, 16));
  // Flipping the reported box brings back the top-left position: 900 - 750 - 16 = 134.
  EXPECT_EQ((*after)(), CGRectMake(104, 134, 8, 16));
  EXPECT_EQ(field->bounds({0, 1}), (*after)());
}

TEST_F(Geometry, QueriesNeverRecordAFailure) {
  auto f = makePlainTextArea(*desktop, u"some text");
  answerBoxes(f.field, std::nullopt);
  auto field = f.focusedField();
  // The query exists even though the element will refuse, because nothing is measured until it is
  // called.
  auto query = field->boundsQuery({0, 1});
  ASSERT_TRUE(query);
  EXPECT_FALSE((*query)());
  EXPECT_FALSE(field->indexBoundsFail);
  EXPECT_EQ(field->indexBoundsAnswer, "-");
  // Unlike bounds(of:) the query hands on a box of no size.
  answerBoxes(f.field, Value(CGRectMake(5, 5, 0, 0)));
  // The same query object now gives the new answer, so it asks the element again on each call and
  // keeps no earlier result.
  EXPECT_EQ((*query)(), CGRectMake(5, 5, 0, 0));
}

TEST_F(Geometry, QueriesTakeTheWayOfTheField) {
  auto web = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"hello there"}});
  auto marked = web.focusedField();
  auto byMarkers = marked->boundsQuery({2, 3});
  ASSERT_TRUE(byMarkers);
  EXPECT_EQ((*byMarkers)(), marked->bounds({2, 3}));
  // The text has 11 characters, so offset 40 lies outside it. Here there is no query at all,
  // unlike a query that runs and finds no box.
  EXPECT_FALSE(marked->boundsQuery({40, 1}));

  auto chat = makeChatComposer(*desktop, u"Hello world", {{{0, 5}}, {{6, 5}}});
  failIndexBoxes(chat.field, platform::ax::kAXErrorFailure);
  auto composer = chat.focusedField();
  // Called only for its side effect: the failure it records is what makes the next query use the
  // runs.
  composer->bounds({0, 1});
  ASSERT_TRUE(composer->indexBoundsFail);
  auto byPieces = composer->boundsQuery({6, 2});
  ASSERT_TRUE(byPieces);
  // Measured off the main thread, as the overlay's scroll measurement does.
  std::optional<CGRect> measured;
  // The join must come before measured is read, as the thread writes to it by reference. Indexes 6
  // and 7 start at 224 + 48 = 272 and are 16 wide.
  std::thread([&] { measured = (*byPieces)(); }).join();
  EXPECT_EQ(measured, CGRectMake(272, 704, 16, 16));
  // Reset first, so that a write by boundsQuery would show; making a query must leave boundsVia
  // alone.
  composer->boundsVia = "-";
  composer->boundsQuery({6, 2});
  EXPECT_EQ(composer->boundsVia, "-");
}

// A line's range includes its closing line break, so "ab" gives length 3. The index just after the
// last character, 8, still belongs to the last line; 9 is past the end and gives nothing.
TEST_F(Geometry, LineRanges) {
  auto plain = makePlainTextArea(*desktop, u"ab\ncd\nef");
  auto field = plain.focusedField();
  EXPECT_EQ(field->lineRange(0), (CFRange{0, 3}));
  EXPECT_EQ(field->lineRange(4), (CFRange{3, 3}));
  EXPECT_EQ(field->lineRange(8), (CFRange{6, 2}));
  EXPECT_FALSE(field->lineRange(9));

  auto paged = makePagedDocument(*desktop, {u"one\ntwo\n", u"three\nfour"});
  auto second = std::make_shared<FocusedField>(paged.parts[1]->handle(), paged.appElement(), paged.app->pid(),
                                               paged.app->bundleID());
  // Index and result both count from the start of this page. The first page holds 8 units, so in
  // the whole document the same line starts at 8 + 6 = 14.
  EXPECT_EQ(second->lineRange(7), (CFRange{6, 4}));

  auto web = makeWebTextArea(
      *desktop,
      {{WebPart::Kind::text, u"first"}, {WebPart::Kind::lineBreak}, {WebPart::Kind::text, u"second"}});
  auto marked = web.focusedField();
  // The line break takes offset 5, so "second" starts at 6. As in plain text, the break counts
  // with the line before it, giving {0, 6} for "first".
  EXPECT_EQ(marked->lineRange(8), (CFRange{6, 6}));
  EXPECT_EQ(marked->lineRange(2), (CFRange{0, 6}));
}

TEST_F(Geometry, ClipsAreTheScrollAreasAndTheWindow) {
  auto f = makePlainTextArea(*desktop, u"text");
  auto field = f.focusedField();
  auto& clips = field->clips();
  // The order runs from the field outwards: the scroll area comes before the window.
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(axString(clips[0], "AXRole"), u"AXScrollArea");
  EXPECT_EQ(clips[1], f.window->handle());

  // Twelve groups between the scroll area and the field put the window 14 levels up, beyond
  // the twelve ancestors looked at; one group less keeps it.
  for (int depth : {12, 10}) {
    auto app = desktop->addApplication("com.example.deep");
    auto window = app->addWindow(CGRectMake(0, 0, 500, 500));
    auto holder = window->makeChild("AXScrollArea");
    for (int k = 0; k < depth; ++k) holder = holder->makeChild("AXGroup");
    auto e = holder->makeChild("AXTextArea");
    FocusedField deep(e->handle(), app->root()->handle(), app->pid(), app->bundleID());
    bool hasWindow = false;
    for (auto& c : deep.clips()) hasWindow = hasWindow || c == window->handle();
    // The window is depth + 2 levels above the field: 12 with ten groups, which is still looked
    // at, and 14 with twelve.
    EXPECT_EQ(hasWindow, depth < 11) << depth;
  }
}

// The visible frame is the field's frame cut by the clips. In the second case y 100 to 500 meets
// 300 to 700, leaving 300 to 500. In the third the scroll area doesn't touch the field and is
// passed over, while the window still cuts 900 to 1000 down to 950.
TEST_F(Geometry, VisibleFrames) {
  auto f = makePlainTextArea(*desktop, u"text");
  auto scroll = f.field->parent();
  struct Case {
    const char* name;
    CGRect field, scroll, window;
    std::optional<CGRect> visible;
  } cases[] = {
      {"all visible", CGRectMake(100, 130, 600, 370), CGRectMake(100, 130, 600, 370),
       CGRectMake(100, 100, 600, 400), CGRectMake(100, 130, 600, 370)},
      {"lower half shown", CGRectMake(100, 100, 600, 400), CGRectMake(100, 300, 600, 400),
       CGRectMake(0, 0, 1000, 1000), CGRectMake(100, 300, 600, 200)},
      {"scrolled out of its scroll area", CGRectMake(100, 900, 600, 100), CGRectMake(100, 100, 600, 400),
       CGRectMake(0, 0, 1000, 950), CGRectMake(100, 900, 600, 50)},
  };
  for (auto& c : cases) {
    f.field->setFrame(c.field);
    scroll->setFrame(c.scroll);
    f.window->setFrame(c.window);
    auto field = f.focusedField();
    EXPECT_EQ(field->visibleFrame(), c.visible) << c.name;
  }
  auto field = f.focusedField();
  EXPECT_FALSE(field->clipped(std::nullopt));
  // The frames of the last case are still set: the scroll area cuts the large box to its own
  // frame, which lies wholly inside the window.
  EXPECT_EQ(field->clipped(CGRectMake(0, 0, 2000, 2000)), CGRectMake(100, 100, 600, 400));
  f.field->setFrame(std::nullopt);
  EXPECT_FALSE(field->visibleFrame());
}

}  // namespace
}  // namespace tessaly
