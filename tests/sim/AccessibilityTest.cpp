// The Accessibility layer over the simulated desktop: handles, errors against success with no
// value, late answers, faults, hit testing, trust and the functions found by name.
#include <gtest/gtest.h>

#include "platform/ax/Accessibility.h"
#include "platform/foundation/Clock.h"
#include "platform/sim/Desktop.h"

namespace {

using namespace platform::ax;
using platform::foundation::CGRectMake;
using platform::foundation::ScopedVirtualClock;
namespace sim = platform::sim;

// Exercises the Accessibility functions against a simulated application with one window and one
// text area. Each test starts from a fresh desktop and works through element handles, while the
// simulation's side shapes the answers with faults, delays, focus and trust. Waiting is measured
// as a difference of the virtual clock's now(). The members build on one another in the order
// declared: desktop, application, window, area.
struct Fixture : ::testing::Test {
  ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  std::shared_ptr<sim::Application> app = desktop->addApplication("com.example.notes", "Notes");
  std::shared_ptr<sim::Element> window = app->addWindow(CGRectMake(100, 100, 400, 300), u"Doc");
  // The lambda runs at once while the fixture is being built, so it may use only members declared
  // above. The area reaches to x 490 and y 390, inside the window, which ends at 500 and 400.
  std::shared_ptr<sim::Element> area = [this] {
    auto a = window->makeChild("AXTextArea");
    a->setFrame(CGRectMake(110, 140, 380, 250));
    a->showText({desktop->makeTextStore(u"hello world")});
    return a;
  }();
};

TEST_F(Fixture, HandlesOfTheSameElementCompareEqual) {
  auto a = area->handle();
  auto b = area->handle();
  EXPECT_TRUE(CFEqual(a, b));
  // Equal handles must have equal hashes, or they would fail as keys of unordered containers.
  EXPECT_EQ(std::hash<AXUIElement>()(a), std::hash<AXUIElement>()(b));
  EXPECT_FALSE(a == window->handle());
  // A handle made from the process number alone stands for the same element as the application's
  // root.
  EXPECT_TRUE(AXUIElementCreateApplication(app->pid()) == app->root()->handle());
  auto children = AXUIElementCopyAttributeValue(window->handle(), "AXChildren");
  ASSERT_TRUE(children.value && children.value->array());
  EXPECT_TRUE((*children.value->array())[0].element() && *(*children.value->array())[0].element() == a);
  auto pid = AXUIElementGetPid(a);
  EXPECT_EQ(pid.error, kAXErrorSuccess);
  EXPECT_EQ(pid.pid, app->pid());
}

TEST_F(Fixture, ErrorsAreApartFromSuccessWithoutValue) {
  auto unknown = AXUIElementCopyAttributeValue(area->handle(), "AXNoSuchThing");
  EXPECT_EQ(unknown.error, kAXErrorAttributeUnsupported);
  EXPECT_FALSE(unknown.value);

  sim::Fault empty;
  empty.element = area;
  empty.name = "AXValue";
  empty.noValue = true;
  // The fault is used up by one read: the first gets success without a value, the next gets the
  // text again.
  empty.times = 1;
  desktop->addFault(empty);
  auto none = AXUIElementCopyAttributeValue(area->handle(), "AXValue");
  // Success does not promise a value, so a caller has to test the error and the value separately.
  EXPECT_TRUE(none.succeeded());
  EXPECT_FALSE(none.value);
  auto again = AXUIElementCopyAttributeValue(area->handle(), "AXValue");
  ASSERT_TRUE(again.value && again.value->string());
  EXPECT_EQ(*again.value->string(), u"hello world");

  sim::Fault failing;
  // No element is named here; the operation and the attribute name are enough for the fault to hit
  // the area.
  failing.op = sim::Op::parameterized;
  failing.name = "AXBoundsForRange";
  failing.error = kAXErrorParameterizedAttributeUnsupported;
  desktop->addFault(failing);
  auto box =
      AXUIElementCopyParameterizedAttributeValue(area->handle(), "AXBoundsForRange", Value(CFRange{0, 1}));
  EXPECT_EQ(box.error, kAXErrorParameterizedAttributeUnsupported);

  // The elements leave the tree first, while the pointers still name them, and then the test drops
  // its own references. The application then answers with an empty array, not with an error or a
  // missing value.
  window->removeChild(area);
  app->root()->removeChild(window);
  area.reset();
  window.reset();
  auto gone = AXUIElementCopyAttributeValue(AXUIElementCreateApplication(app->pid()), "AXWindows");
  ASSERT_TRUE(gone.value && gone.value->array());
  EXPECT_TRUE(gone.value->array()->empty());
}

TEST_F(Fixture, WrongAnswersAreMadeFromTheRealOne) {
  sim::Fault wrong;
  wrong.name = "AXPosition";
  // The function is given the real answer and may ignore it, as here. A string in place of a point
  // makes point() come back empty, so callers have to check the type they get.
  wrong.wrong = [](const sim::Answer&, const Value*) { return sim::Answer::of(Value(u"not a point")); };
  desktop->addFault(wrong);
  auto r = AXUIElementCopyAttributeValue(area->handle(), "AXPosition");
  ASSERT_TRUE(r.value);
  EXPECT_FALSE(r.value->point());
  EXPECT_TRUE(r.value->string());
}

TEST_F(Fixture, LateAnswersWaitUpToTheMessagingTimeout) {
  // The delay is shorter than the time-out in force, so the call succeeds and virtual time moves
  // by the whole 0.2 s.
  app->setAnswerDelay(0.2);
  auto element = area->handle();
  double before = platform::foundation::clock().now();
  EXPECT_TRUE(AXUIElementCopyAttributeValue(element, "AXRole").succeeded());
  EXPECT_NEAR(platform::foundation::clock().now() - before, 0.2, 1e-6);

  app->setAnswerDelay(2);
  // With a delay of 2 s and a time-out of 0.5 s the call gives up after 0.5 s; the clock moves by
  // the shorter of the two.
  AXUIElementSetMessagingTimeout(element, 0.5);
  before = platform::foundation::clock().now();
  auto late = AXUIElementCopyAttributeValue(element, "AXRole");
  EXPECT_EQ(late.error, kAXErrorCannotComplete);
  EXPECT_NEAR(platform::foundation::clock().now() - before, 0.5, 1e-6);

  // A copy shares the time-out; a separately made handle uses the global one.
  auto copy = element;
  before = platform::foundation::clock().now();
  EXPECT_EQ(AXUIElementCopyAttributeValue(copy, "AXRole").error, kAXErrorCannotComplete);
  EXPECT_NEAR(platform::foundation::clock().now() - before, 0.5, 1e-6);
  // Set on the system-wide element, the time-out holds for handles without one of their own, so
  // the fresh handle below waits 1.0 s and not 0.5 s.
  EXPECT_EQ(AXUIElementSetMessagingTimeout(AXUIElementCreateSystemWide(), 1.0), kAXErrorSuccess);
  before = platform::foundation::clock().now();
  EXPECT_EQ(AXUIElementCopyAttributeValue(area->handle(), "AXRole").error, kAXErrorCannotComplete);
  EXPECT_NEAR(platform::foundation::clock().now() - before, 1.0, 1e-6);

  desktop->terminate(app);
  // After the application ends, reading an attribute and asking for the process number fail with
  // different errors.
  EXPECT_EQ(AXUIElementCopyAttributeValue(area->handle(), "AXRole").error, kAXErrorCannotComplete);
  EXPECT_EQ(AXUIElementGetPid(area->handle()).error, kAXErrorInvalidUIElement);
}

TEST_F(Fixture, SettingTextAndSelection) {
  auto e = area->handle();
  EXPECT_TRUE(AXUIElementIsAttributeSettable(e, "AXValue").settable);
  EXPECT_FALSE(AXUIElementIsAttributeSettable(e, "AXRole").settable);
  EXPECT_EQ(AXUIElementIsAttributeSettable(e, "AXNoSuchThing").error, kAXErrorAttributeUnsupported);
  // Location 6 and length 5 cover "world", since "hello " takes the places 0 to 5.
  EXPECT_EQ(AXUIElementSetAttributeValue(e, "AXSelectedTextRange", Value(CFRange{6, 5})), kAXErrorSuccess);
  EXPECT_EQ(*AXUIElementCopyAttributeValue(e, "AXSelectedText").value->string(), u"world");
  // Writing the selected text replaces just the selection; the rest of the value stays.
  EXPECT_EQ(AXUIElementSetAttributeValue(e, "AXSelectedText", Value(u"there")), kAXErrorSuccess);
  EXPECT_EQ(*AXUIElementCopyAttributeValue(e, "AXValue").value->string(), u"hello there");
  EXPECT_EQ(AXUIElementSetAttributeValue(e, "AXRole", Value(u"AXButton")), kAXErrorAttributeUnsupported);
}

TEST_F(Fixture, ElementAtPositionAndSystemWideFocus) {
  // The point (120, 150) lies in both the window and the area, and the inner element wins. (105,
  // 105) is in the window only, and (5, 5) is outside both.
  auto hit = AXUIElementCopyElementAtPosition(app->root()->handle(), 120, 150);
  ASSERT_EQ(hit.error, kAXErrorSuccess);
  EXPECT_TRUE(*hit.element == area->handle());
  EXPECT_TRUE(*AXUIElementCopyElementAtPosition(app->root()->handle(), 105, 105).element == window->handle());
  EXPECT_EQ(AXUIElementCopyElementAtPosition(app->root()->handle(), 5, 5).error, kAXErrorNoValue);

  auto systemWide = AXUIElementCreateSystemWide();
  // Without a focused element this is an error, unlike the success without a value seen with the
  // empty fault.
  EXPECT_EQ(AXUIElementCopyAttributeValue(systemWide, "AXFocusedUIElement").error, kAXErrorNoValue);
  app->setFocused(area);
  auto focused = AXUIElementCopyAttributeValue(systemWide, "AXFocusedUIElement");
  ASSERT_TRUE(focused.value && focused.value->element());
  EXPECT_TRUE(*focused.value->element() == area->handle());
  EXPECT_EQ(AXUIElementCopyAttributeValue(area->handle(), "AXFocused").value->boolean(), true);
}

TEST_F(Fixture, TrustAndFunctionsFoundByName) {
  EXPECT_TRUE(AXIsProcessTrusted());
  desktop->setTrusted(false);
  // Passing true counts one prompt but does not grant trust; passing false only asks, so the count
  // stays at 1.
  EXPECT_FALSE(AXIsProcessTrustedWithOptions(true));
  EXPECT_EQ(desktop->trustPrompts(), 1);
  EXPECT_FALSE(AXIsProcessTrustedWithOptions(false));
  EXPECT_EQ(desktop->trustPrompts(), 1);

  EXPECT_NE(lookupFunction("AXTextMarkerRangeCreate"), nullptr);
  EXPECT_NE(lookupFunction("AXTextMarkerRangeCopyStartMarker"), nullptr);
  EXPECT_NE(lookupFunction("AXTextMarkerRangeCopyEndMarker"), nullptr);
  // An unknown name gives null, so a caller has to test the pointer before using it.
  EXPECT_EQ(lookupFunction("AXSomethingElse"), nullptr);
}

TEST_F(Fixture, NamesOfAttributesAndActions) {
  area->addAction("AXPress");
  auto names = AXUIElementCopyAttributeNames(area->handle());
  EXPECT_EQ(names.names.front(), "AXRole");
  EXPECT_NE(std::find(names.names.begin(), names.names.end(), "AXValue"), names.names.end());
  auto parameterized = AXUIElementCopyParameterizedAttributeNames(area->handle());
  EXPECT_NE(std::find(parameterized.names.begin(), parameterized.names.end(), "AXBoundsForRange"),
            parameterized.names.end());
  // The list holds exactly the action added above; performing it is counted on the element, and
  // one that was not added is refused.
  EXPECT_EQ(AXUIElementCopyActionNames(area->handle()).names, std::vector<std::string>{"AXPress"});
  EXPECT_EQ(AXUIElementPerformAction(area->handle(), "AXPress"), kAXErrorSuccess);
  EXPECT_EQ(area->actionCount("AXPress"), 1);
  EXPECT_EQ(AXUIElementPerformAction(area->handle(), "AXShowMenu"), kAXErrorActionUnsupported);
}

}  // namespace
