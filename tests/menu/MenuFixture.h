/*
 * Gives each menu test a new AppDelegate and resets the process-wide state that tests would
 * otherwise share. SetUp empties the alert and event queues so that counts start at zero; TearDown
 * detaches the hooks. A derived fixture that overrides either has to call it as well.
 */
#pragma once
// A delegate in a private home with a virtual clock, recorded alerts and opened URLs, and the
// usage events it records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AppDelegate.h"
#include "core/ErrorReports.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/StatusItem.h"
#include "platform/appkit/Workspace.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "support/TempHome.h"

namespace tessaly::testing {

class MenuFixture : public ::testing::Test {
 protected:
  TempHome home;
  platform::foundation::ScopedVirtualClock clock;
  platform::sim::ScopedDesktop desktop;
  // Members are built top down and destroyed bottom up, so the delegate is made after the home,
  // clock and desktop and goes before them.
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
  std::vector<std::string> opened;

  void SetUp() override {
    platform::foundation::UserDefaults::resetStandard();
    resetErrorReports();
    platform::foundation::ProcessInfo::processInfo().setOperatingSystemVersion({15, 0, 0});
    // The opener captures this fixture, so TearDown has to remove it before the fixture dies.
    // Returning true reports the URL as opened.
    platform::appkit::NSWorkspace::setURLOpener([this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
    platform::appkit::takeShownAlerts();
    takeAppEvents();
  }
  void TearDown() override {
    platform::appkit::setAlertResponder(nullptr);
    platform::appkit::NSWorkspace::setURLOpener(nullptr);
    setErrorLogSink(nullptr);
    platform::foundation::ProcessInfo::processInfo().setOperatingSystemVersion({15, 0, 0});
    if (app->statusItem) platform::appkit::StatusBar::system().removeStatusItem(app->statusItem);
  }

  // The props of every queued event of that name, claiming the whole queue.
  std::vector<platform::foundation::Object> eventsNamed(const std::string& name) {
    std::vector<platform::foundation::Object> out;
    // Events of other names are lost too; a test that needs two names from one queue calls
    // takeAppEvents itself.
    for (auto& e : takeAppEvents())
      if (e["event"] == platform::foundation::Value(name)) out.push_back(*e["props"].asObject());
    return out;
  }

  platform::appkit::Menu& menu() { return *app->statusItem->menu; }
  // The status-menu row whose action has this selector.
  std::shared_ptr<platform::appkit::MenuItem> rowFor(const std::string& selector,
                                                     const platform::appkit::Menu* in = nullptr) {
    // Depth first, each row before its submenu; the first match wins, and null means there is
    // none.
    for (const auto& item : (in ? *in : menu()).items) {
      if (item->selector == selector) return item;
      if (item->submenu)
        if (auto found = rowFor(selector, item->submenu.get())) return found;
    }
    return nullptr;
  }
};

}  // namespace tessaly::testing
