// Every-app mode control on the simulated desktop with the virtual clock and recording web
// views: which objects a start makes, the start line and the every-app log, the welcome alert
// and the permission, the toggle, probe mode, the quick-actions entries, the field wiring and
// the stop and termination steps.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "AppDelegate.h"
#include "core/EveryAppMode.h"
#include "core/Localization.h"
#include "core/ModelTestSupport.h"
#include "core/UsageEvents.h"
#include "every-app/EveryAppEngine.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/SimFixtures.h"
#include "overlays/EveryAppChecker.h"
#include "overlays/OverlayController.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Menu.h"
#include "platform/appkit/StatusItem.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "platform/webkit/RecordingWebView.h"
#include "quick-actions/QuickActionsController.h"
#include "support/TempHome.h"

namespace tessaly::testing {
namespace {

namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using Strings = std::vector<std::string>;

class EveryAppModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pf::UserDefaults::resetStandard();
    // A registered value lies beneath a stored one, so a test can still turn the mode off with
    // set("everyApp", false).
    defaults().registerDefaults({{"everyApp", true}});
    app->logURL = home.state() / "Tessaly" / "Tessaly-model.log";
    // The table has to be copied before its opener is replaced, or TearDown would put the
    // replacement back.
    saved_ = everyAppSystem();
    everyAppSystem().openAccessibilitySettings = [this] {
      opened.push_back("accessibility settings");
      return settingsInstalled;
    };
    // The responder reads answer when an alert is shown, so a test may change it up to that
    // moment.
    appkit::setAlertResponder([this](appkit::Alert&) { return answer; });
    // Alerts and events left by an earlier test are drained here, so that the counts below start
    // from nothing.
    appkit::takeShownAlerts();
    takeAppEvents();
  }
  void TearDown() override {
    // The mode is stopped while the test's system table and alert responder are still in place,
    // and they are taken away afterwards.
    if (app->everyApp) app->stopEveryApp();
    everyAppSystem() = saved_;
    appkit::setAlertResponder(nullptr);
    pf::UserDefaults::resetStandard();
  }
  static pf::UserDefaults& defaults() { return pf::UserDefaults::standard(); }
  // The recording view of the runtime's page (the overlays and quick actions have views too).
  std::shared_ptr<platform::webkit::RecordingWebView> runtimeView() const {
    // The result is null without a runtime, and also when its view is not a recording one.
    return app->runtime
               ? std::dynamic_pointer_cast<platform::webkit::RecordingWebView>(app->runtime->webView())
               : nullptr;
  }
  std::filesystem::path logFile() const { return home.state() / "Tessaly" / EVERY_APP_LOG; }
  // The every-app log's lines without their time stamps.
  Strings logLines() const {
    Strings out;
    std::ifstream in(logFile());
    // A stamp such as "2020-01-01 00:00:00" has 19 characters and a space follows, so the entry
    // begins at index 20. A shorter line is kept whole.
    for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }
  bool logged(const std::string& line) const {
    // The whole entry has to match; part of a line does not count.
    auto all = logLines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // The usage events recorded since the last call, as "name {props}", sorted (events made in
  // the same millisecond of virtual time have no order).
  Strings events() {
    Strings out;
    for (auto& e : takeAppEvents())
      out.push_back(*e["event"].asString() + " " + pf::serializeJSON(e["props"]).value_or("?"));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the delegate goes before the web views, clock,
  // desktop and home directory it works with.
  TempHome home;
  platform::sim::ScopedDesktop desktop;
  pf::ScopedVirtualClock clock;
  platform::webkit::RecordingWebKit webkit;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
  Strings opened;
  // This is what the replaced opener returns: true stands for a settings program that was found
  // and started.
  bool settingsInstalled = true;
  appkit::ModalResponse answer = appkit::NSAlertFirstButtonReturn;

  // The system's own table, put back after each case.
  EveryAppSystem saved_;
};

TEST_F(EveryAppModeTest, CheckingOnMakesTheEngineRuntimeAndChecker) {
  app->startEveryApp();
  ASSERT_TRUE(app->everyApp);
  ASSERT_TRUE(app->runtime);
  ASSERT_TRUE(app->checker);
  // The probe flag is set with checking on as well, so it does not tell the two modes apart. The
  // runtime and the checker do.
  EXPECT_TRUE(app->everyApp->probe);
  EXPECT_EQ(app->checker->runtime, app->runtime);
  EXPECT_TRUE(app->runtime->webView());  // started
  EXPECT_FALSE(app->runtime->debug());
  EXPECT_FALSE(app->runtime->inspectable());

  auto lines = logLines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[every-app] app 1.0.0, macOS Version 15.0, Intel, Accessibility granted, checking on");
  // The runtime writes into the same log.
  EXPECT_TRUE(logged("[runtime] starting"));
  EXPECT_TRUE(logged("[every-app] started (probe: true)"));
  // A part that could not be made logs "unavailable" with its reason, so this shows that the
  // overlays and quick actions were made too.
  for (const auto& line : lines) EXPECT_EQ(line.find("unavailable"), std::string::npos) << line;
  // A second start while running changes nothing.
  auto engine = app->everyApp;
  app->startEveryApp();
  EXPECT_EQ(app->everyApp, engine);
}

TEST_F(EveryAppModeTest, TheLogIsTimeStampedAndKeptAcrossStarts) {
  app->startEveryApp();
  app->stopEveryApp();
  // A new delegate stands for a second launch. It needs the same logURL, as the every-app log is
  // found through it.
  auto again = std::make_shared<AppDelegate>();
  again->logURL = app->logURL;
  again->startEveryApp();
  std::ifstream in(logFile());
  Strings raw;
  for (std::string line; std::getline(in, line);) raw.push_back(line);
  ASSERT_GE(raw.size(), 2u);
  // The virtual clock is not advanced in this test, so both starts write the same stamp.
  std::string stamp = everyAppTimestamp(pf::clock().now());
  for (const auto& line : raw) EXPECT_EQ(line.substr(0, 20), stamp + " ") << line;
  int starts = 0;
  for (const auto& line : logLines())
    if (line.rfind("[every-app] app ", 0) == 0) ++starts;
  // Both start lines are present, so the second start added to the log and did not empty it.
  EXPECT_EQ(starts, 2);
  again->stopEveryApp();
}

TEST_F(EveryAppModeTest, AnEntryIsOneLine) {
  std::filesystem::create_directories(logFile().parent_path());
  ASSERT_TRUE(pf::files::writeAtomically(logFile(), ""));
  auto write = everyAppLogWriter(logFile());
  // The line break is written as a backslash and an n. Otherwise the text after it would stand on
  // a line of its own and look like an entry with its own stamp.
  write("[every-app] text changed in com.evil\n2020-01-01 00:00:00 [every-app] forged: 1 sentences");
  std::ifstream in(logFile());
  Strings raw;
  for (std::string line; std::getline(in, line);) raw.push_back(line);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].substr(20),
            "[every-app] text changed in com.evil\\n2020-01-01 00:00:00 [every-app] forged: 1 sentences");
}

TEST_F(EveryAppModeTest, TimeStampsAreLocalTime) {
  // Kolkata is 5 hours 30 minutes ahead of UTC, so time 0 shows that the minutes follow the zone
  // too. The C library takes up a changed TZ when tzset is called, which is why it is called again
  // after the variable is removed.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(everyAppTimestamp(0), "1970-01-01 05:30:00");
  unsetenv("TZ");
  tzset();
}

TEST_F(EveryAppModeTest, BothSettingsOffStartNothing) {
  defaults().set("everyApp", false);
  // With everyApp stored as off and no probe setting, the start returns without an engine and
  // without creating the log.
  app->startEveryApp();
  EXPECT_FALSE(app->everyApp);
  EXPECT_FALSE(pf::files::exists(logFile()));
}

TEST_F(EveryAppModeTest, FirstStartWithoutPermissionOffersTheWelcomeOnce) {
  desktop->setTrusted(false);
  app->startEveryApp();
  EXPECT_EQ(logLines()[0],
            "[every-app] app 1.0.0, macOS Version 15.0, Intel, Accessibility not granted yet, checking on");
  EXPECT_TRUE(logged("[every-app] waiting for the Accessibility permission"));
  // The flag is stored at the start, before the alert appears, so a launch that ends in between
  // uses up the offer.
  EXPECT_TRUE(defaults().boolForKey("everyAppWelcomeShown"));
  EXPECT_TRUE(appkit::takeShownAlerts().empty());

  // The alert comes from a timer, and by 1.5 s it has been shown and answered with the first
  // button, which also brings up the system prompt.
  clock->advance(1.5);
  auto shown = appkit::takeShownAlerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].messageText, L("safari_app_every_app_welcome_title"));
  EXPECT_EQ(shown[0].informativeText, L("safari_app_every_app_welcome_text", {"Tessaly"}));
  EXPECT_EQ(shown[0].buttons, (Strings{L("safari_app_every_app_allow"), L("safari_app_every_app_later")}));
  EXPECT_NE(shown[0].informativeText.find("Tessaly"), std::string::npos);
  EXPECT_EQ(desktop->trustPrompts(), 1);
  // events() sorts by text, so "answered" stands before "shown" whatever order they were recorded
  // in.
  EXPECT_EQ(events(), (Strings{R"(app_every_app_welcome_answered {"choice":"allow"})",
                               "app_every_app_welcome_shown {}"}));

  // The permission comes: the engine notices at its next poll and follows.
  desktop->setTrusted(true);
  // Two seconds are enough for the engine to poll the permission again. The earlier events were
  // drained above, so the new one stands alone.
  clock->advance(2.0);
  EXPECT_EQ(events(), Strings{"app_every_app_allowed {}"});
  EXPECT_TRUE(logged("[every-app] started (probe: true)"));

  // Another launch without the permission: no second alert.
  app->stopEveryApp();
  desktop->setTrusted(false);
  // The new delegate shares the stored flag with the first one, and that is what holds back a
  // second alert.
  auto again = std::make_shared<AppDelegate>();
  again->logURL = app->logURL;
  again->startEveryApp();
  clock->advance(2);
  EXPECT_TRUE(appkit::takeShownAlerts().empty());
  again->stopEveryApp();
}

TEST_F(EveryAppModeTest, LaterAsksNothingAndAGrantWhileWaitingShowsNoAlert) {
  desktop->setTrusted(false);
  answer = appkit::NSAlertSecondButtonReturn;
  app->startEveryApp();
  clock->advance(1.5);
  EXPECT_EQ(appkit::takeShownAlerts().size(), 1u);
  EXPECT_EQ(desktop->trustPrompts(), 0);
  // Sorted by text, the answer comes before the "shown" event, so it is at the front.
  EXPECT_EQ(events().front(), R"(app_every_app_welcome_answered {"choice":"later"})");

  app->stopEveryApp();
  // Without removing the flag the second start would offer nothing, and the missing alert would
  // prove nothing about the grant.
  defaults().removeObject("everyAppWelcomeShown");
  app->startEveryApp();
  // The grant falls between the start and the time the alert is due. The alert is dropped, yet the
  // flag remains stored.
  desktop->setTrusted(true);
  clock->advance(1.5);
  EXPECT_TRUE(appkit::takeShownAlerts().empty());
  EXPECT_TRUE(defaults().boolForKey("everyAppWelcomeShown"));
}

TEST_F(EveryAppModeTest, ProbeModeRunsTheEngineAlone) {
  defaults().set("everyApp", false);
  defaults().set("everyAppProbe", true);
  desktop->setTrusted(false);
  app->startEveryApp();
  ASSERT_TRUE(app->everyApp);
  EXPECT_FALSE(app->runtime);
  EXPECT_FALSE(app->checker);
  EXPECT_FALSE(app->overlays);
  EXPECT_FALSE(app->quickActions);
  // No web view is made at all, as the runtime, overlays and quick actions that need one are
  // absent.
  EXPECT_EQ(webkit.madeCount(), 0u);
  EXPECT_EQ(logLines()[0],
            "[every-app] app 1.0.0, macOS Version 15.0, Intel, Accessibility not granted yet, checking off");
  // The system prompt at once, at every start, and no welcome.
  EXPECT_EQ(desktop->trustPrompts(), 1);
  clock->advance(2);
  EXPECT_TRUE(appkit::takeShownAlerts().empty());
  EXPECT_FALSE(defaults().boolForKey("everyAppWelcomeShown"));

  // Switching checking on builds the full set; switching it off leaves probe mode off too.
  app->toggleEveryApp();
  EXPECT_TRUE(app->runtime);
  EXPECT_TRUE(app->checker);
  // The permission is still missing, so turning checking on asks again and the count goes from 1
  // to 2.
  EXPECT_EQ(desktop->trustPrompts(), 2);
  EXPECT_EQ(events(), Strings{R"(app_every_app_toggled {"enabled":true})"});
  app->toggleEveryApp();
  // The stored probe setting does not bring the engine back after this toggle; the mode is fully
  // off.
  EXPECT_FALSE(app->everyApp);
  EXPECT_FALSE(app->runtime);
  EXPECT_EQ(events(), Strings{R"(app_every_app_toggled {"enabled":false})"});
}

TEST_F(EveryAppModeTest, TheOlderSettingCountsAsOnUntilTheFirstToggle) {
  defaults().set("everyApp", false);
  defaults().set("everyAppCheck", true);
  EXPECT_TRUE(app->everyAppOn());
  app->startEveryApp();
  ASSERT_TRUE(app->checker);
  app->toggleEveryApp();
  EXPECT_FALSE(app->everyAppOn());
  // The older key has to go with the toggle. If it stayed, everyAppOn() would still be true with
  // everyApp off.
  EXPECT_FALSE(defaults().object("everyAppCheck"));
  EXPECT_FALSE(app->everyApp);
  EXPECT_EQ(events(), Strings{R"(app_every_app_toggled {"enabled":false})"});
}

TEST_F(EveryAppModeTest, TogglingOffAndOnMakesEveryObjectAnew) {
  app->startEveryApp();
  // Holding the old objects keeps their addresses in use, so the comparisons below can't be fooled
  // by a new object made at the same place.
  auto engine = app->everyApp;
  auto runtime = app->runtime;
  auto checker = app->checker;
  auto view = runtimeView();
  app->toggleEveryApp();
  EXPECT_FALSE(app->everyApp);
  EXPECT_FALSE(app->checker);
  EXPECT_FALSE(runtime->webView());  // the old runtime was stopped
  EXPECT_EQ(view->stopLoadingCount(), 1);
  app->toggleEveryApp();
  EXPECT_TRUE(app->everyApp);
  EXPECT_NE(app->everyApp, engine);
  EXPECT_NE(app->runtime, runtime);
  EXPECT_NE(app->checker, checker);
  EXPECT_EQ(events(), (Strings{R"(app_every_app_toggled {"enabled":false})",
                               R"(app_every_app_toggled {"enabled":true})"}));
  // Nothing of the old run is left holding on to itself.
  std::weak_ptr<EveryAppEngine> oldEngine = engine;
  std::weak_ptr<EveryAppChecker> oldChecker = checker;
  std::weak_ptr<ExtensionRuntime> oldRuntime = runtime;
  // These are the test's own references. Once they are gone, a weak pointer that has not expired
  // would reveal objects that keep one another alive, or a callback still holding one.
  engine.reset();
  checker.reset();
  runtime.reset();
  EXPECT_TRUE(oldEngine.expired());
  EXPECT_TRUE(oldChecker.expired());
  EXPECT_TRUE(oldRuntime.expired());
}

TEST_F(EveryAppModeTest, TheFocusedFieldReachesTheChecker) {
  auto notes = makePlainTextArea(*desktop, u"Hello there.");
  notes.app->setFocused(notes.field);
  app->startEveryApp();
  // The engine's timers run during this step: the focused field is found, its text read and handed
  // to the checker.
  clock->advance(1.1);
  ASSERT_TRUE(app->checker->field);
  EXPECT_EQ(app->checker->field->element, notes.element());
  EXPECT_EQ(app->checker->text, u"Hello there.");
  EXPECT_TRUE(logged("[every-app] text changed in com.example.notes: 1 sentences, 1 to check"));
  // The check waits for the runtime's page to be ready.
  ASSERT_FALSE(app->runtime->waiting().empty());
  // A recording view runs no page, so the runtime does not become ready and its calls stay queued
  // in order, with "connect" at the head.
  EXPECT_EQ(app->runtime->waiting().front().function, "connect");
}

TEST_F(EveryAppModeTest, QuickActionsAreMadeOnTheRuntimeAndHearEveryFieldChangeAfterTheChecker) {
  auto notes = makePlainTextArea(*desktop, u"Hello there.");
  app->startEveryApp();
  ASSERT_TRUE(app->quickActions);
  EXPECT_EQ(app->quickActions->runtime, app->runtime);
  EXPECT_EQ(app->quickActions->checker, app->checker);
  EXPECT_EQ(app->quickActions->engine, app->everyApp);
  // The runtime holds the page through a weak pointer, so being listed there does not keep quick
  // actions alive after a stop.
  EXPECT_EQ(app->runtime->contents().at("qa").page.lock(), app->quickActions);
  auto page =
      std::static_pointer_cast<platform::webkit::RecordingWebView>(app->quickActions->webView->webView());
  // No real page runs here, so the test sends its "loaded" message. The record is then cleared,
  // which leaves just the scripts caused by the focus change.
  page->postMessage("qiv", pf::Object{{"kind", "native"}, {"action", "loaded"}});
  page->clearRecord();
  notes.app->setFocused(notes.field);
  clock->advance(1.1);
  ASSERT_TRUE(app->checker->field);
  ASSERT_TRUE(app->quickActions->sentField);
  EXPECT_EQ(app->quickActions->sentField->element, notes.element());
  // The engine made a new field object for each focus notice; the page addresses the latest.
  EXPECT_EQ(app->quickActions->sentField, app->everyApp->field);
  auto scripts = page->evaluatedScripts();
  ASSERT_FALSE(scripts.empty());
  // Finding the text at position 0 makes this a test of how the script begins; its arguments are
  // left open.
  EXPECT_EQ(scripts.back().rfind("__native.selection({", 0), 0u) << scripts.back();

  // The pill tells the overlays it is up.
  ASSERT_TRUE(app->overlays);
  page->postMessage("qiv", pf::Object{{"kind", "native"}, {"action", "state"}, {"visible", true}});
  EXPECT_TRUE(app->overlays->pillUp);
  page->postMessage("qiv", pf::Object{{"kind", "native"}, {"action", "state"}, {"visible", false}});
  EXPECT_FALSE(app->overlays->pillUp);

  // This reference keeps the object alive past the stop, so that its emptied monitors can be
  // looked at.
  auto quickActions = app->quickActions;
  app->stopEveryApp();
  EXPECT_FALSE(app->quickActions);
  EXPECT_TRUE(quickActions->monitors.empty());
  EXPECT_EQ(page->stopLoadingCount(), 1);
}

TEST_F(EveryAppModeTest, StoppingReleasesAndTerminationOnlyStops) {
  app->startEveryApp();
  auto runtime = app->runtime;
  app->applicationWillTerminate();
  // Termination closes the runtime's view and ends the focus poll but leaves the delegate's
  // pointers set. A later stopEveryApp must therefore cope with parts that are already stopped,
  // and clear them.
  EXPECT_TRUE(app->everyApp);  // the process ends; nothing needs releasing
  EXPECT_TRUE(app->checker);
  EXPECT_FALSE(runtime->webView());
  EXPECT_FALSE(app->everyApp->focusPoll);
  app->stopEveryApp();
  EXPECT_FALSE(app->everyApp);
  EXPECT_FALSE(app->runtime);
  EXPECT_FALSE(app->checker);
  EXPECT_FALSE(app->overlays);
  EXPECT_FALSE(app->quickActions);
  // Stopping with nothing running is harmless, and so is terminating.
  app->stopEveryApp();
  app->applicationWillTerminate();
}

TEST_F(EveryAppModeTest, TheScriptsOpenTheStatusMenu) {
  app->startEveryApp();
  // Without a status item there is nothing to open.
  runtimeView()->postMessage("qiv", pf::Object{{"kind", "openSettings"}});
  app->statusItem = appkit::StatusBar::system().statusItem(appkit::StatusItem::variableLength);
  app->statusItem->menu = appkit::Menu::make();
  runtimeView()->postMessage("qiv", pf::Object{{"kind", "openSettings"}});
  // A count of 1 shows that the message sent before the status item existed was dropped and not
  // saved up for later.
  EXPECT_EQ(app->statusItem->menuOpenCount(), 1);
  // The status bar is shared by the process, so the item is removed before the next test.
  appkit::StatusBar::system().removeStatusItem(app->statusItem);
}

TEST_F(EveryAppModeTest, AllowFromTheMenuPromptsAndOpensTheSettings) {
  desktop->setTrusted(false);
  // The mode has not been started here: the menu command works without an engine, and asks the
  // system first-hand.
  app->allowAccessibilityFromMenu();
  EXPECT_EQ(events(), Strings{R"(app_every_app_allow_clicked {"from":"menu_bar"})"});
  EXPECT_EQ(desktop->trustPrompts(), 1);
  EXPECT_EQ(opened, Strings{"accessibility settings"});
}

// Where no settings program is installed, the log says what the ask turned on.
TEST_F(EveryAppModeTest, AllowFromTheMenuWithoutSettingsSaysWhatItTurnedOn) {
  // The opener now returns false, and the command answers with a log entry although the mode was
  // not started.
  settingsInstalled = false;
  desktop->setTrusted(true);
  app->allowAccessibilityFromMenu();
  EXPECT_TRUE(
      logged("[every-app] Allow Accessibility: no accessibility settings program is installed; "
             "assistive technologies are on for this session (the accessibility bus's IsEnabled)"))
      << ::testing::PrintToString(logLines());
}

// The desktop's own settings program, found on PATH, is started on its accessibility page: a
// real child process, which writes down how it was started.
TEST_F(EveryAppModeTest, TheDesktopsAccessibilitySettingsAreStarted) {
  // The saved table brings back the real opener, which starts a child process.
  everyAppSystem() = saved_;
  TempDir bin;
  const auto marker = bin.path() / "started";
  {
    // The script writes its arguments to a temporary name and then renames it, so the loop below
    // can't read a half-written marker.
    std::ofstream script(bin.path() / "gnome-control-center");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << marker.string() << ".tmp' && mv '" << marker.string()
           << ".tmp' '" << marker.string() << "'\n";
  }
  // The opener can't run the script without the execute bit, which a newly written file lacks.
  std::filesystem::permissions(bin.path() / "gnome-control-center", std::filesystem::perms::owner_all);
  const std::string savedPath = pf::environment("PATH").value_or("");
  // The relative entry stands first to show that the search goes on past it to the temporary
  // directory. The script itself needs /usr/bin and /bin to find mv.
  setenv("PATH", ("relative:" + bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
  app->allowAccessibilityFromMenu();
  setenv("PATH", savedPath.c_str(), 1);
  std::string args;
  // The child runs in real time, which the virtual clock does not move, so this waits with real
  // sleeps for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && args.empty(); ++i) {
    args = pf::files::read(marker).value_or("");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(args, "universal-access\n");
  // A settings program was started, so the entry about a missing one must not appear.
  for (const auto& line : logLines()) EXPECT_EQ(line.find("Allow Accessibility"), std::string::npos) << line;
}

TEST_F(EveryAppModeTest, QuickActionsSettingsComeFromTheExtensionStorage) {
  // Before a start there is no runtime to ask, and the defaults apply: enabled, with no place
  // turned off.
  auto settings = app->quickActionsSettings();
  EXPECT_TRUE(settings.enabled);
  EXPECT_TRUE(settings.offApps.empty());

  app->startEveryApp();
  // The page reports a storage change with this message, and the settings are then read from what
  // the runtime has noted.
  auto change = [&](pf::Object changes) {
    runtimeView()->postMessage("qiv",
                               pf::Object{{"kind", "storageChanged"}, {"changes", std::move(changes)}});
  };
  change({{"quickActionsEnabled", pf::Object{{"newValue", false}}},
          {"quickActionsOffHosts", pf::Object{{"newValue", pf::Array{"com.b", "com.a"}}}}});
  settings = app->quickActionsSettings();
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(settings.offApps, (Strings{"com.b", "com.a"}));
  // Values of the wrong type fall back to the defaults. "yes" is no boolean, so quick actions
  // count as enabled, and one number among the places discards the whole list, "com.b" included.
  change({{"quickActionsEnabled", pf::Object{{"newValue", "yes"}}},
          {"quickActionsOffHosts", pf::Object{{"newValue", pf::Array{"com.b", 3}}}}});
  settings = app->quickActionsSettings();
  EXPECT_TRUE(settings.enabled);
  EXPECT_TRUE(settings.offApps.empty());
}

TEST_F(EveryAppModeTest, QuickActionsSwitchAndPlacesAreStored) {
  // Without a runtime nothing is stored, but the events are still recorded.
  app->toggleQuickActions();
  auto none = appkit::MenuItem::make("x");
  // The menu item carries its place in representedObject, which is how the handler knows what to
  // restore.
  none->representedObject = "com.a";
  app->turnQuickActionsBackOn(*none);
  EXPECT_EQ(events(),
            (Strings{"app_quick_actions_app_restored {}", R"(app_quick_actions_toggled {"enabled":false})"}));

  app->startEveryApp();
  runtimeView()->postMessage(
      "qiv",
      pf::Object{{"kind", "storageChanged"},
                 {"changes", pf::Object{{"quickActionsOffHosts",
                                         pf::Object{{"newValue", pf::Array{"com.a", "com.b", "com.a"}}}}}}});
  // The start has already queued calls, so the new ones are counted from here.
  std::size_t before = app->runtime->waiting().size();
  app->toggleQuickActions();
  app->turnQuickActionsBackOn(*none);
  auto notText = appkit::MenuItem::make("y");
  // An item without a text value is ignored: it adds no third storage write and no event.
  notText->representedObject = 7;
  app->turnQuickActionsBackOn(*notText);
  const auto& waiting = app->runtime->waiting();
  ASSERT_EQ(waiting.size(), before + 2);
  EXPECT_EQ(waiting[before].function, "storageWrite");
  EXPECT_EQ(pf::serializeJSON(pf::Value(waiting[before].arguments)),
            R"([{"quickActionsEnabled":{"newValue":false}}])");
  // Restoring "com.a" takes out both of its entries, so com.a, com.b, com.a becomes com.b.
  EXPECT_EQ(pf::serializeJSON(pf::Value(waiting[before + 1].arguments)),
            R"([{"quickActionsOffHosts":{"newValue":["com.b"]}}])");
  EXPECT_EQ(events(),
            (Strings{"app_quick_actions_app_restored {}", R"(app_quick_actions_toggled {"enabled":false})"}));
}

TEST_F(EveryAppModeTest, TheQuickActionsItemIsHiddenWithoutQuickActions) {
  auto menu = appkit::Menu::make();
  app->quickActionsItem = appkit::MenuItem::make("Quick actions");
  menu->addItem(app->quickActionsItem);
  auto stale = appkit::MenuItem::make("old place");
  menu->addItem(stale);
  // This entry stands for one left from an earlier opening of the menu; a refresh has to remove it
  // from the menu as well as from the list.
  app->quickActionsAppItems = {stale};

  app->refreshQuickActionsItems(*menu);
  EXPECT_TRUE(app->quickActionsAppItems.empty());
  EXPECT_EQ(menu->items.size(), 1u);
  EXPECT_TRUE(app->quickActionsItem->hidden);  // the mode is not running
  app->startEveryApp();
  app->refreshQuickActionsItems(*menu);
  EXPECT_EQ(app->quickActionsItem->hidden, !app->quickActions);

  // The objects of the running mode still exist here, so it is the setting alone that hides the
  // item. It is shown again by hand first, so that the refresh has something to change.
  defaults().set("everyApp", false);
  app->quickActionsItem->hidden = false;
  app->refreshQuickActionsItems(*menu);
  EXPECT_TRUE(app->quickActionsItem->hidden);

  // Without the item nothing is touched.
  app->quickActionsItem = nullptr;
  app->refreshQuickActionsItems(*menu);
}

TEST_F(EveryAppModeTest, ThePillAndAnOpenCardNeverShowTogether) {
  app->startEveryApp();
  ASSERT_TRUE(app->overlays);
  ASSERT_TRUE(app->quickActions);
  ASSERT_TRUE(app->quickActions->onPillUp);
  // The view is set directly, as if a card were open. An empty popupView means that the popup is
  // closed.
  app->overlays->popupView = "card";
  app->quickActions->onPillUp(false);
  EXPECT_FALSE(app->overlays->pillUp);
  EXPECT_EQ(app->overlays->popupView, "card");  // the pill going down leaves the popup alone
  app->quickActions->onPillUp(true);
  EXPECT_TRUE(app->overlays->pillUp);
  EXPECT_EQ(app->overlays->popupView, "");
  // A list stays open under the pill.
  app->overlays->popupView = "list";
  app->quickActions->onPillUp(true);
  EXPECT_EQ(app->overlays->popupView, "list");
}

TEST_F(EveryAppModeTest, PlacesWithQuickActionsOffAreListedUnderTheItem) {
  app->startEveryApp();
  ASSERT_TRUE(app->quickActions);
  auto menu = appkit::Menu::make();
  menu->addItem(appkit::MenuItem::make("Every app"));
  app->quickActionsItem = appkit::MenuItem::make("Quick actions");
  menu->addItem(app->quickActionsItem);
  menu->addItem(appkit::MenuItem::make("Quit"));
  auto change = [&](pf::Object changes) {
    runtimeView()->postMessage("qiv",
                               pf::Object{{"kind", "storageChanged"}, {"changes", std::move(changes)}});
  };
  change({{"quickActionsOffHosts",
           pf::Object{{"newValue", pf::Array{"mail.example", "com.b", "com.a", "com.b"}}}}});

  app->refreshQuickActionsItems(*menu);
  EXPECT_FALSE(app->quickActionsItem->hidden);
  EXPECT_EQ(app->quickActionsItem->state, appkit::ControlState::on);
  Strings titles;
  for (const auto& item : menu->items) titles.push_back(item->title);
  // The places are sorted and a repeated one is listed twice: mail.example, com.b, com.a, com.b
  // gives com.a, com.b, com.b, mail.example. They go straight after the quick actions item, ahead
  // of "Quit".
  EXPECT_EQ(titles,
            (Strings{"Every app", "Quick actions", L("settings_quick_actions_site_restore", {"com.a"}),
                     L("settings_quick_actions_site_restore", {"com.b"}),
                     L("settings_quick_actions_site_restore", {"com.b"}),
                     L("settings_quick_actions_site_restore", {"mail.example"}), "Quit"}));
  ASSERT_EQ(app->quickActionsAppItems.size(), 4u);
  EXPECT_EQ(app->quickActionsAppItems[0]->indentationLevel, 1);
  EXPECT_EQ(app->quickActionsAppItems[0]->representedObject, pf::Value("com.a"));

  // Choosing one stores the list without every entry of that place.
  std::size_t before = app->runtime->waiting().size();
  // Index 1 is the first com.b in the sorted menu. The list that is written drops both of them and
  // keeps the stored order, not the menu's.
  app->quickActionsAppItems[1]->performAction();
  ASSERT_EQ(app->runtime->waiting().size(), before + 1);
  EXPECT_EQ(pf::serializeJSON(pf::Value(app->runtime->waiting().back().arguments)),
            R"([{"quickActionsOffHosts":{"newValue":["mail.example","com.a"]}}])");
  EXPECT_EQ(events(), Strings{"app_quick_actions_app_restored {}"});

  // Opening the menu again replaces the entries; with quick actions off there are none.
  change({{"quickActionsEnabled", pf::Object{{"newValue", false}}}});
  app->refreshQuickActionsItems(*menu);
  EXPECT_EQ(app->quickActionsItem->state, appkit::ControlState::off);
  EXPECT_TRUE(app->quickActionsAppItems.empty());
  EXPECT_EQ(menu->items.size(), 3u);
}

TEST_F(EveryAppModeTest, WithoutTheExtensionsFilesTheEngineRuntimeAndCheckerStillRun) {
  TempDir dir;
  auto resources = dir.path() / "Tessaly.app/Contents/Resources";
  std::filesystem::create_directories(resources / "runtime");
  auto script = pf::files::read(std::filesystem::path(TESSALY_TEST_BUNDLE) /
                                "Contents/Resources/runtime/sentence-store.js");
  ASSERT_TRUE(script);
  // The sentence store is the one script the start can't do without, so it is copied in while the
  // extension's files are left out.
  ASSERT_TRUE(pf::files::writeAtomically(resources / "runtime/sentence-store.js", *script));
  pf::Bundle::setMainBundlePath(dir.path() / "Tessaly.app");
  app->startEveryApp();
  EXPECT_TRUE(app->everyApp);
  EXPECT_TRUE(app->runtime);
  EXPECT_TRUE(app->checker);
  EXPECT_FALSE(app->overlays);
  EXPECT_FALSE(app->quickActions);
  EXPECT_TRUE(logged("[every-app] overlays unavailable: the extension's files are missing from the app"));
  EXPECT_TRUE(
      logged("[every-app] quick actions unavailable: the extension's files are missing from the app"));
  EXPECT_TRUE(logged("[runtime] the extension's files aren't in the app"));
  // The same parts can be unavailable for want of a display, so this makes sure that the other
  // reason is not given.
  for (const auto& line : logLines()) EXPECT_EQ(line.find("display"), std::string::npos) << line;
  auto menu = appkit::Menu::make();
  app->quickActionsItem = appkit::MenuItem::make("Quick actions");
  menu->addItem(app->quickActionsItem);
  app->refreshQuickActionsItems(*menu);
  EXPECT_TRUE(app->quickActionsItem->hidden);
  // The mode is stopped here because the temporary bundle is deleted when the test body ends,
  // before TearDown runs. The bundle path is shared by the process and must not go on pointing
  // there.
  app->stopEveryApp();
  pf::Bundle::setMainBundlePath({});
}

TEST_F(EveryAppModeTest, WithoutADisplayTheLogSaysSoRatherThanBlamingTheFiles) {
  webkit.refuse = true;  // what making a web view gives where there is no display
  app->startEveryApp();
  EXPECT_TRUE(app->everyApp);
  EXPECT_TRUE(app->checker);
  EXPECT_FALSE(app->quickActions);
  EXPECT_TRUE(logged("[every-app] overlays unavailable: there is no display to show them on"));
  EXPECT_TRUE(logged("[every-app] quick actions unavailable: there is no display to show them on"));
  // The bundle is complete in this test, so blaming its files would send the reader of the log the
  // wrong way.
  for (const auto& line : logLines()) EXPECT_EQ(line.find("files are missing"), std::string::npos) << line;
  app->stopEveryApp();
}

TEST_F(EveryAppModeTest, LaunchStartsTheModeAndTerminationStopsIt) {
  // Launch also starts the model; its download may only reach a closed port of this machine.
  defaults().set("hubHost", "http://127.0.0.1:9");
  defaults().set("makerDownloadHost", "");
  testing::ScopedEnv port("TESSALY_STATUS_SERVER_PORT", "0");  // any free port, never the user's
  // The delegate is made anew after the hosts and the port are set, so that nothing it reads on
  // creation dates from before them.
  app = std::make_shared<AppDelegate>();
  app->applicationDidFinishLaunching();
  ASSERT_TRUE(app->everyApp);
  ASSERT_TRUE(app->checker);
  auto runtime = app->runtime;
  app->applicationWillTerminate();
  // Termination leaves the engine pointer set, so TearDown still finds the mode and releases it.
  EXPECT_FALSE(runtime->webView());
}

using EveryAppModeDeathTest = EveryAppModeTest;

TEST_F(EveryAppModeDeathTest, ABundleWithoutTheSentenceStoreStops) {
  // In the threadsafe style the test program is started again for the dying statement, which
  // avoids forking a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  auto resources = dir.path() / "Tessaly.app/Contents/Resources";
  std::filesystem::create_directories(resources / "runtime");
  std::filesystem::create_directories(
      dir.path() / "Tessaly.app/Contents/PlugIns/TessalyExtension.appex/Contents/Resources");
  pf::Bundle::setMainBundlePath(dir.path() / "Tessaly.app");
  // The start dies in the child process. In this one it does not run, so TearDown has no mode to
  // stop.
  EXPECT_DEATH(app->startEveryApp(), "runtime/sentence-store.js is missing from the app");
  pf::Bundle::setMainBundlePath({});
}

}  // namespace
}  // namespace tessaly::testing
