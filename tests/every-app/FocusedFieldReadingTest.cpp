// Reading a field: value fields against marker fields, UTF-16 offsets, shared text, and an
// application that stops answering.
#include <gtest/gtest.h>

#include <limits>

#include "every-app/FocusedField.h"
#include "fixtures/SimFixtures.h"
#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"

namespace tessaly {
namespace {

using namespace tessaly::testing;
using platform::ax::Value;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;

struct Reading : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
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
  f.store->setSelection({4, 1});
  auto field = f.focusedField();
  EXPECT_FALSE(field->markers);
  EXPECT_EQ(field->role, "AXTextArea");
  EXPECT_EQ(*field->text(), u"a\U0001F600\nb\uFFFCc");
  EXPECT_EQ(*field->selection(), (CFRange{4, 1}));
  EXPECT_EQ(*field->selectedText(), u"b");
  EXPECT_EQ(*field->string(CFRange{1, 2}), u"\U0001F600");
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
  EXPECT_EQ(field->text(), std::u16string());  // the range was there, its text was not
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
  auto forward = platform::ax::AXUIElementCopyParameterizedAttributeValue(
      field->element, "AXTextMarkerRangeForTextMarkers", Value(platform::ax::Array{Value(*a), Value(*b)}));
  EXPECT_EQ(*field->offsets(*forward.value->textMarkerRange()), (CFRange{1, 3}));
  auto backward = platform::ax::AXUIElementCopyParameterizedAttributeValue(
      field->element, "AXTextMarkerRangeForTextMarkers", Value(platform::ax::Array{Value(*b), Value(*a)}));
  EXPECT_FALSE(field->offsets(*backward.value->textMarkerRange()));
}

TEST_F(Reading, APageOfASharedTextKnowsWhereItStarts) {
  std::u16string first(1200, u'x');
  auto f = makePagedDocument(*desktop, {first, u"second page text", u"third"});
  auto second = f.parts[1];
  FocusedField page(second->handle(), f.appElement(), f.app->pid(), f.app->bundleID());
  EXPECT_EQ(*page.text(), u"second page text");
  EXPECT_EQ(page.textOffset(), 1200);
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
  EXPECT_EQ(page.textOffset(), 1200);
  platform::ax::AXUIElementSetMessagingTimeout(page.element, 0.5);
  f.app->setAnswerDelay(std::numeric_limits<double>::infinity());
  EXPECT_EQ(page.textOffset(), 1200);  // cached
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
  parent->set("AXContents",
              Value(platform::ax::Array{Value(b->handle()), Value(c->handle()), Value(u"junk")}));
  parent->set("AXChildrenInNavigationOrder", Value(a->handle()));
  auto inside = axInside(parent->handle());
  ASSERT_EQ(inside.size(), 3u);
  EXPECT_TRUE(inside[0] == a->handle());
  EXPECT_TRUE(inside[1] == b->handle());
  EXPECT_TRUE(inside[2] == c->handle());
  EXPECT_FALSE(axRange(parent->handle(), "AXContents"));
  EXPECT_FALSE(axString(parent->handle(), "AXContents"));
  EXPECT_FALSE(axElement(parent->handle(), "AXRole"));
  EXPECT_FALSE(editableWebRoot(parent->handle()));
}

}  // namespace
}  // namespace tessaly
