// Reading a field: value fields against marker fields, UTF-16 offsets (of markers before the
// field too), shared text, an application that stops answering, and cache ages.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "every-app/FocusedField.h"
#include "fixtures/SimFixtures.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using platform::ax::Value;
using platform::foundation::CFRange;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;

// The clock is declared before the desktop, so it is in place before simulated applications are
// added and is destroyed after them. Googletest builds a new pair for each test.
struct Reading : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;

  // A text area of a web page showing the page text's units 10 to 20, read through markers.
  SimField fieldInsidePage() {
    SimField f;
    f.app = desktop->addApplication("com.example.browser");
    f.window = f.app->addWindow(CGRectMake(0, 25, 1200, 800));
    auto web = f.window->makeChild("AXWebArea");
    web->setFrame(CGRectMake(0, 60, 1200, 765));
    f.field = web->makeChild("AXTextArea");
    f.field->setFrame(CGRectMake(40, 200, 700, 300));
    f.store = desktop->makeTextStore(u"0123456789abcdefghij");
    f.markers = desktop->makeMarkerText(f.store);
    // The web area answers for the whole text while the field below answers for units 10 to 20
    // through the same markers, so a selection can lie before the field and still have markers.
    web->answerMarkers(f.markers);
    // The fourth entry withholds the field's value. A text area with markers and no value is what
    // makes FocusedField choose the marker way, which the test of this page asserts first.
    f.field->showText({f.store, CFRange{10, 10}, false, false, true, true});
    f.field->answerMarkers(f.markers, CFRange{10, 10});
    return f;
  }
};

TEST_F(Reading, WhichFieldsAreAddressedThroughMarkers) {
  struct Case {
    const char* role;
    bool answersMarkers;
    bool hasValue;
    bool markers;
  } cases[] = {
      {"AXTextArea", true, true, false},    // markers and a value: read by value
      {"AXWebArea", true, true, true},      // unless it is a web area
      {"AXTextArea", true, false, true},    // markers and no value
      {"AXTextArea", false, false, false},  // neither: a value field without text
  };
  auto app = desktop->addApplication("com.example.app");
  auto window = app->addWindow(CGRectMake(0, 0, 100, 100));
  // The role matters when an element offers both ways: a text area is then read by value, a web
  // area through markers. The other two cases are settled by what the element answers.
  for (auto& c : cases) {
    auto e = window->makeChild(c.role);
    auto store = desktop->makeTextStore(u"text");
    e->showText({store, std::nullopt, false, c.hasValue});
    if (c.answersMarkers) e->answerMarkers(desktop->makeMarkerText(store));
    FocusedField field(e->handle(), app->root()->handle(), app->pid(), app->bundleID());
    EXPECT_EQ(field.markers, c.markers) << c.role << c.answersMarkers << c.hasValue;
    EXPECT_EQ(field.role, c.role);
    EXPECT_EQ(field.subrole, "-");
    if (!c.answersMarkers && !c.hasValue) EXPECT_FALSE(field.text());
  }
}

TEST_F(Reading, ValueFieldOffsetsCountUTF16Units) {
  auto f = makePlainTextArea(*desktop, u"a\U0001F600\nb\uFFFCc");
  // Offsets here: a is 0, the emoji takes 1 and 2, the line feed 3, b 4, the object character 5
  // and c 6. Counting characters instead of UTF-16 units would put b at 3.
  f.store->setSelection({4, 1});
  auto field = f.focusedField();
  EXPECT_FALSE(field->markers);
  EXPECT_EQ(field->role, "AXTextArea");
  EXPECT_EQ(*field->text(), u"a\U0001F600\nb\uFFFCc");
  EXPECT_EQ(*field->selection(), (CFRange{4, 1}));
  EXPECT_EQ(*field->selectedText(), u"b");
  EXPECT_EQ(*field->string(CFRange{1, 2}), u"\U0001F600");
  // An empty range, or one that starts below zero, gives no string at all rather than an empty
  // one.
  EXPECT_FALSE(field->string(CFRange{1, 0}));
  EXPECT_FALSE(field->string(CFRange{-1, 2}));
  EXPECT_EQ(field->textOffset(), 0);
}

TEST_F(Reading, MarkerFieldOffsetsAreMeasuredByText) {
  auto f = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"Hi \U0001F600 "},
                                      {WebPart::Kind::link, u"docs", u"https://example.com/docs"},
                                      {WebPart::Kind::image},
                                      {WebPart::Kind::lineBreak},
                                      {WebPart::Kind::text, u"end"}});
  auto field = f.focusedField();
  ASSERT_TRUE(field->markers);
  EXPECT_EQ(*field->text(), u"Hi \U0001F600 docs\uFFFC\nend");
  // The greeting and its space fill 0 to 2, the emoji 3 and 4, a space 5, so "docs" starts at 6.
  // The image adds one object character at 10 and the line break a line feed at 11, which puts
  // "end" at 12.
  f.store->setSelection({6, 4});
  EXPECT_EQ(*field->selection(), (CFRange{6, 4}));
  EXPECT_EQ(*field->selectedText(), u"docs");
  f.store->setSelection({12, 0});
  EXPECT_EQ(*field->selection(), (CFRange{12, 0}));
  EXPECT_FALSE(field->string(CFRange{0, 2}));  // index reads are for value fields
  EXPECT_EQ(field->textOffset(), 0);
  EXPECT_TRUE(editableWebRoot(field->element) == f.field->handle());
}

TEST_F(Reading, MarkerFieldTextFailures) {
  auto f = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"some text"}});
  auto field = f.focusedField();
  sim::Fault noString;
  noString.name = "AXStringForTextMarkerRange";
  noString.error = platform::ax::kAXErrorFailure;
  auto id = desktop->addFault(noString);
  // Comparing the optional with an empty string demands a value that is present and empty, so a
  // caller can tell this failure from the missing range below.
  EXPECT_EQ(field->text(), std::u16string());  // the range was there, its text was not
  // The first fault has to go before the second is added, or the last result could come from
  // either.
  desktop->removeFault(id);
  sim::Fault noRange;
  noRange.name = "AXTextMarkerRangeForUIElement";
  noRange.noValue = true;
  desktop->addFault(noRange);
  EXPECT_FALSE(field->text());
}

TEST_F(Reading, ARangeWhoseEndLiesBeforeItsStartHasNoOffsets) {
  auto f = makeWebTextArea(*desktop, {{WebPart::Kind::text, u"abcdef"}});
  auto field = f.focusedField();
  auto a = field->marker(1, false), b = field->marker(4, false);
  ASSERT_TRUE(a && b);
  // The application joins the two markers in the order given, so the same pair yields a proper
  // range one way and a reversed one the other.
  auto forward = platform::ax::AXUIElementCopyParameterizedAttributeValue(
      field->element, "AXTextMarkerRangeForTextMarkers", Value(platform::ax::Array{Value(*a), Value(*b)}));
  EXPECT_EQ(*field->offsets(*forward.value->textMarkerRange()), (CFRange{1, 3}));
  auto backward = platform::ax::AXUIElementCopyParameterizedAttributeValue(
      field->element, "AXTextMarkerRangeForTextMarkers", Value(platform::ax::Array{Value(*b), Value(*a)}));
  // From 4 back to 1 the length would be -3; offsets gives nothing instead of a negative length or
  // a swapped range.
  EXPECT_FALSE(field->offsets(*backward.value->textMarkerRange()));
}

TEST_F(Reading, APageOfASharedTextKnowsWhereItStarts) {
  std::u16string first(1200, u'x');
  auto f = makePagedDocument(*desktop, {first, u"second page text", u"third"});
  auto second = f.parts[1];
  FocusedField page(second->handle(), f.appElement(), f.app->pid(), f.app->bundleID());
  EXPECT_EQ(*page.text(), u"second page text");
  EXPECT_EQ(page.textOffset(), 1200);
  // The selection is set in units of the shared text and read in units of the page: 1210 less the
  // page's start at 1200 is 10, and the length stays 4.
  f.store->setSelection({1210, 4});
  EXPECT_EQ(*page.selection(), (CFRange{10, 4}));
  EXPECT_EQ(*page.string(CFRange{7, 4}), u"page");
  f.store->setSelection({5, 0});
  EXPECT_EQ(*page.selection(), (CFRange{-1195, 0}));  // before this page: not clamped
  FocusedField firstPage(f.parts[0]->handle(), f.appElement(), f.app->pid(), f.app->bundleID());
  EXPECT_EQ(firstPage.textOffset(), 0);
}

TEST_F(Reading, AnApplicationThatStopsAnswering) {
  auto f = makePagedDocument(*desktop, {std::u16string(1200, u'x'), u"second"});
  auto appElement = f.appElement();
  platform::ax::AXUIElementSetMessagingTimeout(appElement, 0.5);
  FocusedField page(f.parts[1]->handle(), appElement, f.app->pid(), f.app->bundleID());
  // This read has to come before the application goes silent, since it fills the cache that the
  // next one is answered from.
  EXPECT_EQ(page.textOffset(), 1200);
  platform::ax::AXUIElementSetMessagingTimeout(page.element, 0.5);
  f.app->setAnswerDelay(std::numeric_limits<double>::infinity());
  EXPECT_EQ(page.textOffset(), 1200);  // cached
  // The test never advances the clock itself: the time that makes the cached offset too old passes
  // while these requests wait for their timeouts.
  EXPECT_FALSE(page.text());
  EXPECT_FALSE(page.selection());
  EXPECT_FALSE(page.selectedText());
  EXPECT_FALSE(page.string(CFRange{0, 2}));
  EXPECT_TRUE(axChildren(appElement).empty());
  EXPECT_EQ(page.textOffset(), 0);  // older than 0.5 s by now: read again, and failed
}

TEST_F(Reading, InsideListsEachElementOnce) {
  auto app = desktop->addApplication("com.example.app");
  auto window = app->addWindow(CGRectMake(0, 0, 100, 100));
  auto parent = window->makeChild("AXGroup");
  auto a = parent->makeChild("AXButton"), b = parent->makeChild("AXButton");
  auto c = app->makeElement("AXStaticText");
  // One entry is already a child and the string is no element, so this list adds only the static
  // text. Repeated and mistyped entries must not reach the result.
  parent->set("AXContents",
              Value(platform::ax::Array{Value(b->handle()), Value(c->handle()), Value(u"junk")}));
  // This is a bare element in place of an array, and one already listed as a child, so the total
  // stays at three.
  parent->set("AXChildrenInNavigationOrder", Value(a->handle()));
  auto inside = axInside(parent->handle());
  ASSERT_EQ(inside.size(), 3u);
  EXPECT_TRUE(inside[0] == a->handle());
  EXPECT_TRUE(inside[1] == b->handle());
  EXPECT_TRUE(inside[2] == c->handle());
  // The typed readers give nothing when the attribute holds another type: AXContents is an array
  // here, neither a range nor a string, and a role is not an element.
  EXPECT_FALSE(axRange(parent->handle(), "AXContents"));
  EXPECT_FALSE(axString(parent->handle(), "AXContents"));
  EXPECT_FALSE(axElement(parent->handle(), "AXRole"));
  EXPECT_FALSE(editableWebRoot(parent->handle()));
}

TEST_F(Reading, MarkersBeforeTheFieldKeepTheirSide) {
  auto f = fieldInsidePage();
  auto field = f.focusedField();
  ASSERT_TRUE(field->markers);
  struct Case {
    CFRange selection;  // in the page's text
    CFRange expected;   // in the field's text
  } cases[] = {
      {{2, 0}, {-8, 0}},     // a caret 8 units before the field
      {{6, 8}, {-4, 8}},     // a selection across the field's start
      {{0, 20}, {-10, 20}},  // the whole page
      {{10, 0}, {0, 0}},    {{12, 3}, {2, 3}},
  };
  // Each expected location is the page location less the field's start at 10, with the length kept
  // whole. Units 6 to 14 of the page become -4 to 4: the part before the field is neither cut off
  // nor moved to 0.
  for (auto& c : cases) {
    f.store->setSelection(c.selection);
    auto selection = field->selection();
    ASSERT_TRUE(selection) << c.selection.location;
    EXPECT_EQ(selection->location, c.expected.location) << c.selection.location;
    EXPECT_EQ(selection->length, c.expected.length) << c.selection.location;
  }
}

TEST_F(Reading, CacheAgesIgnoreAWallClockSetBack) {
  struct Case {
    const char* name;
    std::function<SimField(sim::Desktop&)> make;
    std::function<void(FocusedField&)> read;
    const char* request;  // made when the cache is looked at again
  } cases[] = {
      {"text offset", [](sim::Desktop& d) { return makePlainTextArea(d, u"hello world"); },
       [](FocusedField& f) { f.textOffset(); }, "AXNumberOfCharacters"},
      {"text runs",
       [](sim::Desktop& d) {
         return makeChatComposer(d, u"Hello world", {{{0, 5}}, {{6, 5}}});
       },
       [](FocusedField& f) { f.textRuns(); }, "AXValue"},
      {"value-to-marker map",
       [](sim::Desktop& d) {
         return makeChatComposer(d, u"Hello world", {{{0, 5}}}, u"Hello  world");
       },
       [](FocusedField& f) { f.valueToMarker(); }, "AXValue"},
      {"marker cache",
       [](sim::Desktop& d) {
         return makeWebTextArea(d, {{WebPart::Kind::text, u"a few words"}});
       },
       [](FocusedField& f) { f.checkMarkerCache(false); }, "AXStringForTextMarkerRange"},
  };
  for (auto& c : cases) {
    sim::ScopedDesktop fresh;
    auto f = c.make(*fresh);
    auto field = f.focusedField();
    c.read(*field);
    // The first read filled the cache; from here on the counts show only what later reads had to
    // ask for.
    fresh->resetRequestCounts();
    clock->advance(0.1);
    c.read(*field);
    EXPECT_EQ(fresh->requestCount(c.request), 0) << c.name << ": young, answered from the cache";

    // The wall clock goes back an hour while the monotonic one gains a second. An age taken from
    // the wall clock would come out near -3599 seconds and look young, so old data would go on
    // being served.
    clock->stepWallClock(-3600);
    clock->advance(1);
    c.read(*field);
    EXPECT_GE(fresh->requestCount(c.request), 1) << c.name << ": old by the monotonic clock";
  }
}

}  // namespace
}  // namespace tessaly
