// The status item on a real display: the strip and the menu are built from the model, opened
// by a click and by code, and torn down with the item.
#include <gtest/gtest.h>

#include "AppDelegate.h"
#include "core/DownloadProgressView.h"
#include "core/UsageEvents.h"
#include "platform/appkit/StatusItem.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;

TEST(StatusMenuDisplay, OpensAndFollowsTheModelWhileDrawn) {
  testing::TempHome home;
  pf::UserDefaults::resetStandard();
  platform::sim::ScopedDesktop desktop;
  auto app = std::make_shared<AppDelegate>();
  app->setUpMenu();
  ASSERT_TRUE(app->statusItem);
  for (auto state : {ModelState::downloading(0, 0, false), ModelState::downloading(1 << 20, 4 << 20, false),
                     ModelState::failed(), ModelState::ready()}) {
    app->setState(state);
    app->refreshStatusButton();
    pf::MainLoop::runUntil([] { return false; }, 0.3);
    app->statusItem->button()->performClick();
    pf::MainLoop::runUntil([] { return false; }, 0.3);
  }
  EXPECT_EQ(app->statusItem->menuOpenCount(), 4);
  takeAppEvents();
  platform::appkit::StatusBar::system().removeStatusItem(app->statusItem);
  app->statusItem.reset();
  pf::MainLoop::runUntil([] { return false; }, 0.3);
}

}  // namespace
}  // namespace tessaly
