// The accessibility-bus desktop where there is no accessibility bus: every request fails as
// "the interface is off", nothing waits, and the trust check says no.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/ax/AXObserver.h"
#include "platform/ax/Accessibility.h"
#include "platform/ax/Backend.h"
#include "platform/ax/SystemAccessibility.h"

namespace {

using namespace platform::ax;

TEST(NoAccessibilityBus, RequestsFailAsTheInterfaceBeingOff) {
  // The address a toolkit would take first, pointing where nothing listens.
  setenv("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/at-spi-bus", 1);
  useSystemAccessibility();
  auto app = AXUIElementCreateApplication(4242);
  auto systemWide = AXUIElementCreateSystemWide();
  EXPECT_FALSE(AXIsProcessTrusted());
  EXPECT_EQ(AXUIElementCopyAttributeValue(app, "AXFocusedUIElement").error, kAXErrorAPIDisabled);
  EXPECT_EQ(AXUIElementCopyAttributeValue(systemWide, "AXFocusedUIElement").error, kAXErrorNoValue);
  EXPECT_EQ(AXUIElementSetAttributeValue(app, "AXValue", Value(u"x")), kAXErrorAPIDisabled);
  EXPECT_EQ(AXUIElementCopyElementAtPosition(systemWide, 10, 10).error, kAXErrorNoValue);
  EXPECT_EQ(AXUIElementGetPid(systemWide).error, kAXErrorIllegalArgument);
  EXPECT_EQ(AXObserverCreate(4242, [](auto&, auto&, auto&, void*) {}).error, kAXErrorIllegalArgument);
  // Without a bus no application can be observed, not even one that surely runs.
  EXPECT_EQ(AXObserverCreate(getppid(), [](auto&, auto&, auto&, void*) {}).error, kAXErrorIllegalArgument);
  // No text markers on this desktop: the functions are not there.
  EXPECT_EQ(lookupFunction("AXTextMarkerRangeCreate"), nullptr);
  EXPECT_EQ(lookupFunction("AXTextMarkerRangeCopyStartMarker"), nullptr);
  EXPECT_EQ(lookupFunction("AXTextMarkerRangeCopyEndMarker"), nullptr);

  // The simulated desktop comes back, with its functions.
  detail::setBackend(nullptr);
  unsetenv("AT_SPI_BUS_ADDRESS");
  EXPECT_NE(lookupFunction("AXTextMarkerRangeCreate"), nullptr);
  EXPECT_TRUE(AXIsProcessTrusted());
}

}  // namespace
