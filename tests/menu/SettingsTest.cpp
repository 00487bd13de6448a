/*
 * Checks the settings side of the menu by calling the delegate's actions directly and reading what
 * they leave behind: stored defaults, check marks, shown alerts and panels, opened URLs and usage
 * events. Alerts are answered by a responder that plays the user. Reading events or alerts also
 * empties their queue, so the loops read them once per round and each round starts clean. The
 * login item test also switches the main bundle path to act as a second copy of the application.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "MenuFixture.h"
#include "core/Localization.h"
#include "platform/appkit/AboutPanel.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/services/LoginItem.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using appkit::ControlState;

class SettingsTest : public testing::MenuFixture {};

TEST_F(SettingsTest, UsageStatsToggleWithoutRuntimeChangesTheDefaultAndTheMark) {
  app->setUpMenu();
  EXPECT_TRUE(UsageStats::enabled());
  app->toggleUsageStats();
  EXPECT_FALSE(UsageStats::enabled());
  EXPECT_EQ(app->usageStatsItem->state, ControlState::off);
  app->toggleUsageStats();
  EXPECT_TRUE(UsageStats::enabled());
  EXPECT_EQ(app->usageStatsItem->state, ControlState::on);
  // Switching the statistics off and on records no event of its own.
  EXPECT_TRUE(takeAppEvents().empty());
}

TEST_F(SettingsTest, UsageStatsAlert) {
  // The alert has its privacy button only when a website is known; without one it has just the
  // first button.
  pf::UserDefaults::standard().set("website", std::string("https://writing.test/"));
  // The box and the button are independent: the box decides whether statistics stay on, whichever
  // button closes the alert, and only the second button opens the privacy page.
  struct Case {
    bool flipBox;
    appkit::ModalResponse button;
    bool enabledAfter;
    bool privacyOpened;
  } cases[] = {
      {false, appkit::NSAlertFirstButtonReturn, true, false},
      {true, appkit::NSAlertFirstButtonReturn, false, false},
      {true, appkit::NSAlertSecondButtonReturn, false, true},
      {false, appkit::NSAlertSecondButtonReturn, true, true},
  };
  for (const auto& c : cases) {
    // Brings back the default, which is on. Without this the second case would leave statistics
    // off, and the flip in the third would turn them on instead of off.
    pf::UserDefaults::standard().removeObject("usageStatsEnabled");
    opened.clear();
    // Acts as the user while the alert is up: flips the box if the case says so, then presses the
    // case's button.
    appkit::setAlertResponder([&](appkit::Alert& alert) {
      if (c.flipBox && alert.accessoryCheckBox)
        alert.accessoryCheckBox->state =
            alert.accessoryCheckBox->state == ControlState::on ? ControlState::off : ControlState::on;
      return c.button;
    });
    app->showUsageStatsInfo();
    EXPECT_EQ(UsageStats::enabled(), c.enabledAfter);
    auto alerts = appkit::takeShownAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    const auto& alert = alerts[0];
    EXPECT_EQ(alert.messageText, L("settings_stats_heading"));
    EXPECT_EQ(alert.buttons,
              (std::vector<std::string>{L("safari_app_stats_done"), L("settings_footer_privacy")}));
    ASSERT_TRUE(alert.accessoryCheckBox);
    EXPECT_EQ(alert.accessoryCheckBox->title, L("settings_stats_heading"));
    std::vector<std::string> lines;
    // Splits the text at newlines and keeps empty lines. The last line has no newline after it, so
    // it is added after the loop; 11 lines therefore mean 10 newlines.
    std::size_t start = 0;
    for (std::size_t nl; (nl = alert.informativeText.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(alert.informativeText.substr(start, nl - start));
    lines.push_back(alert.informativeText.substr(start));
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[3], "✕  " + L("settings_stats_never", {L("settings_stats_never_label")}));
    EXPECT_EQ(lines[8], "✓  " + L("safari_app_stats_sent_other"));
    EXPECT_EQ(lines[10], L("settings_stats_anonymous"));
    EXPECT_EQ(opened, c.privacyOpened ? std::vector<std::string>{"https://writing.test/privacy/"}
                                      : std::vector<std::string>{});
    // Taken once and counted by hand, because eventsNamed would throw away the events of the other
    // name.
    auto events = takeAppEvents();
    int info = 0, privacy = 0;
    for (auto& e : events) {
      info += e["event"] == pf::Value("app_stats_info_opened");
      if (e["event"] == pf::Value("app_website_clicked")) {
        ++privacy;
        EXPECT_EQ(e["props"].asObject()->at("page"), pf::Value("privacy"));
      }
    }
    EXPECT_EQ(info, 1);
    EXPECT_EQ(privacy, c.privacyOpened ? 1 : 0);
  }
}

TEST_F(SettingsTest, ThePrivacyPageIsTheWebsiteWithOneSlashBefore) {
  appkit::setAlertResponder([](appkit::Alert&) { return appkit::NSAlertSecondButtonReturn; });
  // None, one or two slashes at the end of the setting must all give the same address.
  for (const char* website : {"https://writing.test", "https://writing.test/", "https://writing.test//"}) {
    pf::UserDefaults::standard().set("website", std::string(website));
    opened.clear();
    app->showUsageStatsInfo();
    EXPECT_EQ(opened, std::vector<std::string>{"https://writing.test/privacy/"}) << website;
  }
  appkit::takeShownAlerts();
}

TEST_F(SettingsTest, WithoutAWebsiteThereIsNoPrivacyButtonAndNoLink) {
  app->showUsageStatsInfo();
  auto alerts = appkit::takeShownAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{L("safari_app_stats_done")});
  // The click is still recorded when there is no address to open.
  app->openWebsite();
  EXPECT_TRUE(opened.empty());
  EXPECT_EQ(eventsNamed("app_website_clicked").size(), 1u);
}

TEST_F(SettingsTest, WebsiteFromTheSettingWhenTheLocalisedTextIsNoHttpsAddress) {
  // The key is no https address, so openWebsite has to fall back to the setting. This check makes
  // sure the test really takes that path.
  ASSERT_EQ(L("safari_app_website_url"), "safari_app_website_url");  // no translation: the key
  pf::UserDefaults::standard().set("website", std::string("https://writing.test/"));
  app->openWebsite();
  EXPECT_EQ(opened, std::vector<std::string>{"https://writing.test/"});
  auto events = eventsNamed("app_website_clicked");
  ASSERT_EQ(events.size(), 1u);
  // The plain website click has no props, unlike the one from the privacy button, which names its
  // page.
  EXPECT_TRUE(events[0].empty());
}

TEST_F(SettingsTest, OpenAtStartFollowsTheLoginItem) {
  auto service = platform::services::SMAppService::mainApp();
  // Starts from a known state, so the first toggle switches the login item on and the second
  // switches it off.
  service.unregisterService();
  for (bool expected : {true, false}) {
    app->toggleOpenAtStart();
    EXPECT_EQ(service.status() == platform::services::SMAppService::Status::enabled, expected);
    auto events = eventsNamed("app_open_at_start_toggled");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["enabled"], pf::Value(expected));
  }
  // SMAppService needs macOS 13, so on 12.7 the toggle must change nothing and record nothing.
  pf::ProcessInfo::processInfo().setOperatingSystemVersion({12, 7, 0});
  app->toggleOpenAtStart();
  EXPECT_NE(service.status(), platform::services::SMAppService::Status::enabled);
  EXPECT_TRUE(takeAppEvents().empty());
}

// The login item starts one copy. Seen from another copy it is not that copy's (no check mark);
// that copy's launch makes it its own, and then the first copy sees it off.
TEST_F(SettingsTest, TheLoginItemFollowsTheCopyThatRuns) {
  using platform::services::SMAppService;
  auto service = SMAppService::mainApp();
  service.unregisterService();
  ASSERT_TRUE(service.registerService());
  const auto first = pf::Bundle::main().bundlePath();
  testing::TempDir elsewhere;
  const auto second = elsewhere.path() / "Moved Copy" / "Tessaly.app";
  // Builds a second copy with just enough to pass for the application: the real Info.plist, a
  // small system program as its executable and a link to the first copy's resources.
  std::filesystem::create_directories(second / "Contents" / "MacOS");
  std::filesystem::copy_file(first / "Contents" / "Info.plist", second / "Contents" / "Info.plist");
  std::filesystem::copy_file("/bin/true", second / "Contents" / "MacOS" / "Tessaly");
  std::filesystem::create_directory_symlink(first / "Contents" / "Resources", second / "Contents" / "Resources");
  // With the default marked as applied, openAtStartByDefault moves an existing login item to the
  // running copy but does not add one that is missing, as the end of this test shows.
  pf::UserDefaults::standard().set("openAtStartDefaultApplied", true);

  // From here the process counts as the second copy; an empty path later makes it the first copy
  // again.
  pf::Bundle::setMainBundlePath(second);
  EXPECT_EQ(service.status(), SMAppService::Status::notRegistered);
  EXPECT_TRUE(service.startsAnotherCopy());
  app->setUpMenu();
  EXPECT_EQ(app->startItem->state, ControlState::off);
  app->openAtStartByDefault();
  EXPECT_EQ(service.status(), SMAppService::Status::enabled);
  // The entry must name the second copy's own folder, including the space in its path. An
  // unreadable entry becomes empty text and fails the check.
  EXPECT_NE(pf::files::read(service.entryPath()).value_or("").find((second / "Contents" / "MacOS").string()),
            std::string::npos);
  app->refreshMenuStates();
  EXPECT_EQ(app->startItem->state, ControlState::on);

  pf::Bundle::setMainBundlePath({});
  EXPECT_EQ(service.status(), SMAppService::Status::notRegistered);
  // A login item the user switched off stays off, whichever copy runs.
  service.unregisterService();
  pf::Bundle::setMainBundlePath(second);
  app->openAtStartByDefault();
  EXPECT_EQ(service.status(), SMAppService::Status::notRegistered);
  // The bundle path is process-wide and the fixture does not reset it, so a later test would
  // otherwise run as the second copy.
  pf::Bundle::setMainBundlePath({});
}

TEST_F(SettingsTest, AboutAndLogAndChecksFromEitherMenu) {
  // The fixture does not clear recorded panels, so any left by an earlier test are dropped here.
  appkit::takeShownAboutPanels();
  app->showAbout();
  auto panels = appkit::takeShownAboutPanels();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].applicationName, "Tessaly");
  EXPECT_EQ(panels[0].version, "1.0.0");
  EXPECT_EQ(eventsNamed("app_about_clicked").size(), 1u);

  app->showLog();  // no model log yet: recorded, nothing opened
  EXPECT_TRUE(opened.empty());
  // The space in the folder name must come out as %20 in the file URL. Two events are expected
  // below because the call without a log is recorded too.
  app->logURL = home.path() / "Logs dir" / "Tessaly-model.log";
  app->showLog();
  EXPECT_EQ(opened,
            std::vector<std::string>{"file://" + home.path().string() + "/Logs%20dir/Tessaly-model.log"});
  EXPECT_EQ(eventsNamed("app_log_opened").size(), 2u);

  // The item's represented string says which menu was used; an item with no value, or with one
  // that is not a string, counts as the menu bar.
  struct Case {
    pf::Value represented;
    const char* from;
  } cases[] = {{pf::Value("app_menu"), "app_menu"},
               {pf::Value("menu_bar"), "menu_bar"},
               {pf::Value(), "menu_bar"},
               {pf::Value(std::int64_t{3}), "menu_bar"}};
  for (const auto& c : cases) {
    auto item = appkit::MenuItem::make("Check");
    item->representedObject = c.represented;
    app->checkForUpdates(*item);
    auto events = eventsNamed("app_update_check_clicked");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["from"], pf::Value(c.from));
  }
}

}  // namespace
}  // namespace tessaly

namespace tessaly {
namespace {

TEST_F(SettingsTest, QuitRecordsWhereItWasChosenAndTerminates) {
  auto item = platform::appkit::MenuItem::make("Quit");
  item->representedObject = platform::foundation::Value("app_menu");
  app->quit(*item);
  auto events = eventsNamed("app_quit_clicked");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["from"], platform::foundation::Value("app_menu"));
  // Quitting goes through the shared application object, which must no longer be running
  // afterwards.
  EXPECT_FALSE(platform::appkit::Application::shared().isRunning());
}

}  // namespace
}  // namespace tessaly
