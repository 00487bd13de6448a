// The screen list and the one conversion between the display's root space and the screen
// and Accessibility spaces, for layouts whose primary monitor is not at the root's origin.
#include <gtest/gtest.h>

#include "platform/appkit/Screen.h"

namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;
using pf::CGRectMake;

class ScreenTest : public ::testing::Test {
 protected:
  ~ScreenTest() override {
    ak::Screen::setScreens({ak::Screen{CGRectMake(0, 0, 1440, 900), CGRectMake(0, 0, 1440, 875)}});
  }
};

TEST_F(ScreenTest, MonitorsBecomeScreensWithThePrimaryAtTheOrigin) {
  struct Case {
    const char* layout;
    std::vector<ak::Screen::RootMonitor> monitors;  // primary first
    std::vector<ak::Screen> screens;
    pf::CGPoint origin;
  };
  std::vector<Case> cases = {
      {"one monitor at the root's origin",
       {{CGRectMake(0, 0, 1440, 900), CGRectMake(0, 25, 1440, 875)}},
       {{CGRectMake(0, 0, 1440, 900), CGRectMake(0, 0, 1440, 875)}},
       {0, 0}},
      {"primary right of a taller one, lower down",
       {{CGRectMake(640, 100, 800, 600), CGRectMake(640, 130, 800, 570)},
        {CGRectMake(0, 0, 640, 900), CGRectMake(0, 0, 640, 900)}},
       {{CGRectMake(0, 0, 800, 600), CGRectMake(0, 0, 800, 570)},
        {CGRectMake(-640, -200, 640, 900), CGRectMake(-640, -200, 640, 900)}},
       {640, 100}},
      {"primary below another",
       {{CGRectMake(0, 1080, 1920, 1200), CGRectMake(0, 1080, 1920, 1200)},
        {CGRectMake(0, 0, 1920, 1080), CGRectMake(0, 0, 1920, 1040)}},
       {{CGRectMake(0, 0, 1920, 1200), CGRectMake(0, 0, 1920, 1200)},
        {CGRectMake(0, 1200, 1920, 1080), CGRectMake(0, 1240, 1920, 1040)}},
       {0, 1080}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    ak::Screen::setScreensFromRoot(c.monitors);
    auto screens = ak::Screen::screens();
    ASSERT_EQ(screens.size(), c.screens.size());
    for (std::size_t i = 0; i < screens.size(); ++i) {
      EXPECT_EQ(screens[i].frame, c.screens[i].frame) << i;
      EXPECT_EQ(screens[i].visibleFrame, c.screens[i].visibleFrame) << i;
    }
    EXPECT_EQ(ak::Screen::firstRootOrigin(), c.origin);
    // Every monitor's root rectangle and its screen frame are the same place.
    for (std::size_t i = 0; i < screens.size(); ++i) {
      EXPECT_EQ(ak::Screen::rectToRoot(screens[i].frame), c.monitors[i].geometry) << i;
      EXPECT_EQ(ak::Screen::rectFromRoot(c.monitors[i].geometry), screens[i].frame) << i;
    }
  }
}

TEST_F(ScreenTest, PointsAndRectanglesConvertBothWays) {
  ak::Screen::setScreensFromRoot({{CGRectMake(640, 100, 800, 600), CGRectMake(640, 100, 800, 600)},
                                  {CGRectMake(0, 0, 640, 900), CGRectMake(0, 0, 640, 900)}});
  // The primary's top left in the root is the screen space's (0, 600).
  EXPECT_EQ(ak::Screen::pointFromRoot({640, 100}), (pf::CGPoint{0, 600}));
  EXPECT_EQ(ak::Screen::pointFromRoot({750, 590}), (pf::CGPoint{110, 110}));
  EXPECT_EQ(ak::Screen::pointToRoot({110, 110}), (pf::CGPoint{750, 590}));
  // On the other monitor: left of and above the primary.
  EXPECT_EQ(ak::Screen::pointFromRoot({10, 20}), (pf::CGPoint{-630, 680}));
  EXPECT_EQ(ak::Screen::pointToRoot({-630, 680}), (pf::CGPoint{10, 20}));
  // A window frame in the screen space and where it lands on the root.
  EXPECT_EQ(ak::Screen::rectToRoot(CGRectMake(100, 50, 120, 80)), CGRectMake(740, 570, 120, 80));
  EXPECT_EQ(ak::Screen::rectFromRoot(CGRectMake(740, 570, 120, 80)), CGRectMake(100, 50, 120, 80));
  // Accessibility space: the root shifted to the primary's top left, y still down.
  EXPECT_EQ(ak::Screen::accessibilityFromRoot(CGRectMake(700, 150, 30, 16)), CGRectMake(60, 50, 30, 16));
  EXPECT_EQ(ak::Screen::accessibilityPointToRoot({60, 50}), (pf::CGPoint{700, 150}));
  // The platform's rule between Accessibility and screen rectangles holds across the two.
  pf::CGRect ax = ak::Screen::accessibilityFromRoot(CGRectMake(700, 150, 30, 16));
  pf::CGRect screen = ak::Screen::rectFromRoot(CGRectMake(700, 150, 30, 16));
  double H = ak::Screen::screens().front().frame.height();
  EXPECT_EQ(screen, CGRectMake(ax.minX(), H - ax.maxY(), ax.width(), ax.height()));
}

TEST_F(ScreenTest, AListSetByHandKeepsTheRootAtTheOrigin) {
  ak::Screen::setScreens({ak::Screen{CGRectMake(0, 0, 1000, 700), CGRectMake(0, 0, 1000, 680)}});
  EXPECT_EQ(ak::Screen::firstRootOrigin(), (pf::CGPoint{0, 0}));
  EXPECT_EQ(ak::Screen::pointFromRoot({10, 10}), (pf::CGPoint{10, 690}));
  // No monitors leaves the list alone.
  ak::Screen::setScreensFromRoot({});
  EXPECT_EQ(ak::Screen::screens().size(), 1u);
  // No screen at all: height 0, as the platform's rule has it.
  ak::Screen::setScreens({});
  EXPECT_EQ(ak::Screen::pointFromRoot({10, 10}), (pf::CGPoint{10, -10}));
}

}  // namespace
