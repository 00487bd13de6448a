// Every-app mode started as launch starts it, on the real WebKit: the runtime's page comes up
// although the checker's script context was made before the page's web view, and a focused
// field's first check goes out to the extension's scripts.
#include <gtest/gtest.h>

#include "AppDelegate.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/SimFixtures.h"
#include "overlays/EveryAppChecker.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "support/TempHome.h"

namespace tessaly::testing {
namespace {

namespace pf = platform::foundation;

TEST(EveryAppModeDisplayTest, TheRuntimeComesUpBehindTheChecker) {
  TempHome home;
  platform::sim::ScopedDesktop desktop;
  pf::UserDefaults::standard().registerDefaults({{"everyApp", true}});
  auto notes = makePlainTextArea(*desktop, u"A line to check.");
  notes.app->setFocused(notes.field);
  auto app = std::make_shared<AppDelegate>();
  app->logURL = home.state() / "Tessaly" / "Tessaly-model.log";
  app->startEveryApp();
  ASSERT_TRUE(app->runtime);
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return app->runtime->ready(); }, 30));
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return app->checker->field != nullptr; }, 10));
  EXPECT_EQ(app->checker->text, u"A line to check.");
  // Everything the checker queued before the page was ready has been handed to it.
  EXPECT_TRUE(app->runtime->waiting().empty());
  ASSERT_TRUE(app->checker->port);
  EXPECT_TRUE(app->checker->port->open);
  app->stopEveryApp();
}

}  // namespace
}  // namespace tessaly::testing
