/*
 * Checks how the app window deals with its page and with the browser, using a recording web view
 * and a fake browser. A test loads the window, drives the view by hand (a finished navigation, a
 * posted message, the end of the page's process), then reads back the scripts the view was given,
 * the calls the browser counted and the queued usage events. A finished navigation leads to a show
 * script, usually after a state query; the page's message leads to the preferences or to the
 * bundled guide. Answers travel through the main queue, so the clock must run before results are
 * checked.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "MenuFixture.h"
#include "core/AppWindow.h"
#include "platform/appkit/WebContentView.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/Bundle.h"
#include "platform/services/SafariServices.h"
#include "platform/sim/Workspace.h"
#include "platform/webkit/RecordingWebView.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;
namespace services = platform::services;
namespace webkit = platform::webkit;

// The browser: the extension's state (or an error) and the preferences it was asked to show.
class FakeBrowser : public services::SafariServicesProvider {
 public:
  std::optional<bool> enabled = true;  // absent: the state cannot be read
  // Atomic because queries can come from another thread while the test polls the count.
  std::atomic<int> queries{0};
  std::atomic<int> shown{0};
  std::string shownIdentifier;
  void stateOfExtension(
      const std::string& identifier,
      std::function<void(std::optional<services::SFSafariExtensionState>, std::optional<pf::Error>)>
          completion) override {
    ++queries;
    // A wrong identifier gets the same error as an unreadable state, so asking for the wrong
    // extension shows up as a missing script.
    if (identifier != "ai.lumora.Tessaly.Extension" || !enabled) {
      completion(std::nullopt,
                 pf::Error{services::SFErrorDomain, services::SFErrorNoExtensionFound, "no", nullptr});
      return;
    }
    completion(services::SFSafariExtensionState{*enabled}, std::nullopt);
  }
  void showPreferencesForExtension(const std::string& identifier,
                                   std::function<void(std::optional<pf::Error>)> completion) override {
    shownIdentifier = identifier;
    ++shown;
    if (completion) completion(std::nullopt);
  }
};

class AppWindowTest : public testing::MenuFixture {
 protected:
  webkit::RecordingWebKit web;
  std::shared_ptr<FakeBrowser> browser = std::make_shared<FakeBrowser>();
  testing::TempDir apps;

  void SetUp() override {
    MenuFixture::SetUp();
    // Set after the base SetUp and removed before the base TearDown, so the fake is in place only
    // while the rest of the fixture is ready.
    services::setSafariServicesProvider(browser);
  }
  void TearDown() override {
    services::setSafariServicesProvider(nullptr);
    MenuFixture::TearDown();
  }
  // Registers a minimal bundle on the desktop passed in, not on the fixture's, because the table
  // test makes a new desktop for each case. The version is part of the folder name, so bundles of
  // different versions can exist side by side in one test.
  void installSafari(platform::sim::Desktop& on, const std::string& version) {
    auto bundle = apps.path() / ("Safari-" + version + ".app");
    std::filesystem::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.apple.Safari</string>"
           "<key>CFBundleShortVersionString</key><string>"
        << version << "</string></dict></plist>\n";
    platform::sim::installApplication(on, "com.apple.Safari", bundle);
  }
  // The newest view, so in a loop this follows the window loaded last.
  std::shared_ptr<webkit::RecordingWebView> view() { return web.last(); }
  // Waits for the browser's answer, which comes from another thread through the main queue.
  void settle(int queries) {
    // The count runs on from the start of the test unless it is reset, so a second navigation is
    // awaited with settle(2), not settle(1).
    clock->runUntil([&] { return browser->queries >= queries; });
    // The browser counts a query before it answers, so the script may still be on its way when the
    // first wait ends. This condition never holds, so the clock runs for the full 0.05; that also
    // gives an unwanted query or script time to show up.
    clock->runUntil([] { return false; }, 0.05);
  }
};

TEST_F(AppWindowTest, TheWindowLoadsThePageFromTheBundle) {
  auto ui = AppWindow::load();
  ASSERT_TRUE(ui && ui->window);
  EXPECT_EQ(ui->window->title(), "Tessaly");
  EXPECT_TRUE(ui->window->isVisible());
  EXPECT_FALSE(ui->window->isReleasedWhenClosed());
  EXPECT_EQ(ui->window->contentView(), ui->content);
  ASSERT_TRUE(view());
  EXPECT_EQ(ui->content->webView(), view());
  EXPECT_EQ(view()->navigationDelegate().get() != nullptr, true);
  ASSERT_TRUE(view()->configuration().userContentController->handler("controller"));
  // Loading the window starts one navigation and no more.
  ASSERT_EQ(view()->loads().size(), 1u);
  auto page = pf::Bundle::main().url("Main", "html");
  ASSERT_TRUE(page);
  EXPECT_EQ(view()->loads()[0].url, "file://" + page->string());
  // Closing the window leaves the application running.
  ui->window->close();
  EXPECT_FALSE(app->applicationShouldTerminateAfterLastWindowClosed());
}

TEST_F(AppWindowTest, WhatThePageIsToldAfterLoading) {
  // No safari means none is installed; no enabled means the state cannot be read, and then no
  // script runs. 18.3 gets the native page without a query. 18.10 must count as newer than 18.4,
  // though as text it sorts before it. The first argument of show is the extension's state; the
  // second is true for systems 13, 14 and 15 and false for 12.7.
  struct Case {
    std::optional<std::string> safari;
    std::optional<bool> enabled;
    pf::OperatingSystemVersion os;
    std::vector<std::string> scripts;
    int queries;
  } cases[] = {
      {"18.3", true, {15, 0, 0}, {"showNative()"}, 0},
      {"18.4", true, {14, 0, 0}, {"show(true, true)"}, 1},
      {"18.10", false, {12, 7, 0}, {"show(false, false)"}, 1},
      {std::nullopt, true, {13, 0, 0}, {"show(true, true)"}, 1},
      {"18.4", std::nullopt, {15, 0, 0}, {}, 1},
  };
  for (const auto& c : cases) {
    // A new desktop for each case, so the case without Safari does not find the one installed by
    // the case before.
    platform::sim::ScopedDesktop scoped;
    if (c.safari) installSafari(*scoped, *c.safari);
    pf::ProcessInfo::processInfo().setOperatingSystemVersion(c.os);
    browser->enabled = c.enabled;
    // Back to zero so that the settle below and the exact count cover this case alone.
    browser->queries = 0;
    auto ui = AppWindow::load();
    view()->finishNavigation();
    settle(c.queries);
    EXPECT_EQ(browser->queries, c.queries) << c.safari.value_or("none");
    EXPECT_EQ(view()->evaluatedScripts(), c.scripts) << c.safari.value_or("none");
  }
}

TEST_F(AppWindowTest, EachFinishedNavigationAsksAgain) {
  auto ui = AppWindow::load();
  view()->finishNavigation();
  settle(1);
  // Changed between the two navigations: the second script can say false only if the state is
  // asked for again and not remembered.
  browser->enabled = false;
  view()->reload();
  view()->finishNavigation();
  settle(2);
  EXPECT_EQ(view()->evaluatedScripts(), (std::vector<std::string>{"show(true, true)", "show(false, true)"}));
}

TEST_F(AppWindowTest, OnlyOpenPreferencesOpensThePreferences) {
  auto ui = AppWindow::load();
  // Only the exact string counts. Another string, a number, an object that merely contains the
  // string and a null value must all do nothing.
  struct Case {
    pf::Value body;
    int shown;
  } cases[] = {{pf::Value("open-preferences"), 1},
               {pf::Value("open-settings"), 0},
               {pf::Value(std::int64_t{1}), 0},
               {pf::Value(pf::Object{{"kind", "open-preferences"}}), 0},
               {pf::Value(), 0}};
  for (const auto& c : cases) {
    browser->shown = 0;
    view()->postMessage("controller", c.body);
    clock->runUntil([&] { return browser->shown >= c.shown; });
    EXPECT_EQ(browser->shown, c.shown);
    // eventsNamed empties the queue, so each round counts only its own events.
    EXPECT_EQ(eventsNamed("app_window_settings_clicked").size(), static_cast<std::size_t>(c.shown));
  }
  EXPECT_EQ(browser->shownIdentifier, "ai.lumora.Tessaly.Extension");
}

// Where no browser shows its extension settings (none does on this system), the button opens
// the bundle's page on checking writing in a browser, and a browser that does show them opens
// nothing else.
TEST_F(AppWindowTest, WithoutABrowserTheButtonOpensTheGuide) {
  auto ui = AppWindow::load();
  view()->postMessage("controller", pf::Value("open-preferences"));
  clock->runUntil([&] { return browser->shown == 1; });
  // Another second in which the guide would open if the preferences alone did not settle the
  // click.
  clock->advance(1);
  EXPECT_TRUE(opened.empty());

  services::setSafariServicesProvider(nullptr);
  view()->postMessage("controller", pf::Value("open-preferences"));
  clock->runUntil([&] { return !opened.empty(); });
  ASSERT_FALSE(opened.empty()) << "the button opened nothing";
  auto guide = pf::Bundle::main().url(ViewController::guidePage, "html");
  ASSERT_TRUE(guide);
  EXPECT_EQ(opened, std::vector<std::string>{"file://" + guide->string()});
  // The queue was not read in between, so this counts both clicks: the event is recorded whether
  // the preferences or the guide opens.
  EXPECT_EQ(eventsNamed("app_window_settings_clicked").size(), 2u);
}

TEST_F(AppWindowTest, OnlyTheWindowPageRunsAndIsHeard) {
  auto ui = AppWindow::load();
  const std::string page = view()->url();
  auto resources = pf::Bundle::main().url("Main", "html")->parent_path();
  // What counts is the file an address leads to, not its spelling: a fragment, or a path through
  // runtime/.. back to Main.html, is still the window's page. The same page in a new window is
  // refused, and so are another file from the same resources, web addresses, other schemes and
  // about:blank.
  struct Case {
    std::string url;
    bool newWindow;
    webkit::WKNavigationActionPolicy policy;
  } cases[] = {
      {page, false, webkit::WKNavigationActionPolicy::allow},
      {page + "#again", false, webkit::WKNavigationActionPolicy::allow},
      {"file://" + (resources / "runtime/../Main.html").string(), false,
       webkit::WKNavigationActionPolicy::allow},
      {page, true, webkit::WKNavigationActionPolicy::cancel},
      {"file://" + (resources / "runtime/runtime.html").string(), false,
       webkit::WKNavigationActionPolicy::cancel},
      {"file:///etc/passwd", false, webkit::WKNavigationActionPolicy::cancel},
      {"http://127.0.0.1:9/evil", false, webkit::WKNavigationActionPolicy::cancel},
      {"qiv-ext://extension/__runtime/runtime.html", false, webkit::WKNavigationActionPolicy::cancel},
      {"about:blank", false, webkit::WKNavigationActionPolicy::cancel},
  };
  for (const auto& c : cases)
    EXPECT_EQ(view()->navigate(c.url, webkit::WKNavigationType::linkActivated, c.newWindow), c.policy)
        << c.url;

  // The body is the one that opens the preferences in the tests above; only the sender's address
  // differs, so it alone can be why nothing happens.
  for (const char* from : {"http://127.0.0.1:9/evil", "file:///etc/passwd", ""})
    view()->postMessageFrom(from, "controller", pf::Value("open-preferences"));
  // Gives a wrongly accepted message time to act; a zero read at once would prove little.
  clock->runUntil([] { return false; }, 0.05);
  EXPECT_EQ(browser->shown, 0);
  EXPECT_TRUE(eventsNamed("app_window_settings_clicked").empty());
}

TEST_F(AppWindowTest, TheEndOfThePagesProcessLoadsItAgain) {
  auto ui = AppWindow::load();
  view()->finishNavigation();
  settle(1);
  view()->terminateWebContentProcess();
  // The reload comes from the window itself, as the test does not call reload. It uses the same
  // view, so the script list below holds both answers.
  EXPECT_EQ(view()->reloadCount(), 1);
  view()->finishNavigation();
  settle(2);
  EXPECT_EQ(view()->evaluatedScripts(), (std::vector<std::string>{"show(true, true)", "show(true, true)"}));
}

TEST_F(AppWindowTest, WithoutAWebViewTheWindowStaysEmpty) {
  // Must be set before load, which is when the window asks for its view.
  web.refuse = true;
  auto ui = AppWindow::load();
  ASSERT_TRUE(ui->window);
  EXPECT_TRUE(ui->window->isVisible());
  EXPECT_FALSE(ui->controller->webView);
  EXPECT_EQ(web.madeCount(), 0u);
}

TEST_F(AppWindowTest, TheControllerGoesWithItsWindow) {
  auto ui = AppWindow::load();
  std::weak_ptr<ViewController> controller = ui->controller;
  // Keeps the view alive beyond its window. The controller must still go, so neither the view nor
  // its message handler may own it.
  auto kept = view();
  ui.reset();
  EXPECT_TRUE(controller.expired());
  kept->finishNavigation();  // a late navigation finds nobody and does nothing
  kept->postMessage("controller", pf::Value("open-preferences"));
  EXPECT_TRUE(kept->evaluatedScripts().empty());
  EXPECT_TRUE(eventsNamed("app_window_settings_clicked").empty());
}

}  // namespace
}  // namespace tessaly
