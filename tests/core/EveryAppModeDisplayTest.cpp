// Every-app mode started as launch starts it, on the real WebKit: the runtime's page comes up
// although the checker's script context was made before the page's web view, and a focused
// field's first check goes out to the extension's scripts. The application's web views, made as
// every-app mode and the app window make them (the runtime page, the overlay panels, the
// quick-actions page and the window page), run in one web-content process, and when that
// process ends every one of them is loaded again.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "AppDelegate.h"
#include "core/AppWindow.h"
#include "extension-runtime/ExtensionRuntime.h"
#include "fixtures/SimFixtures.h"
#include "overlays/EveryAppChecker.h"
#include "overlays/OverlayController.h"
#include "overlays/OverlayPanel.h"
#include "platform/foundation/MainLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/sim/Desktop.h"
#include "quick-actions/QuickActionsController.h"
#include "support/TempHome.h"

namespace tessaly::testing {
namespace {

namespace pf = platform::foundation;
namespace pw = platform::webkit;

// Every-app mode on, started as launch starts it, with a plain text field focused.
class EveryAppModeDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pf::UserDefaults::standard().registerDefaults({{"everyApp", true}});
    notes.app->setFocused(notes.field);
    app->logURL = home.state() / "Tessaly" / "Tessaly-model.log";
    app->startEveryApp();
  }
  void TearDown() override { app->stopEveryApp(); }

  TempHome home;
  platform::sim::ScopedDesktop desktop;
  SimField notes = makePlainTextArea(*desktop, u"A line to check.");
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
};

TEST_F(EveryAppModeDisplayTest, TheRuntimeComesUpBehindTheChecker) {
  ASSERT_TRUE(app->runtime);
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return app->runtime->ready(); }, 30));
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return app->checker->field != nullptr; }, 10));
  EXPECT_EQ(app->checker->text, u"A line to check.");
  // Everything the checker queued before the page was ready has been handed to it.
  EXPECT_TRUE(app->runtime->waiting().empty());
  ASSERT_TRUE(app->checker->port);
  EXPECT_TRUE(app->checker->port->open);
}

// The web-content processes this test process started.
std::vector<pid_t> webProcesses() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    std::string name = line.substr(open + 1, close - open - 1);
    pid_t parent = std::stoi(line.substr(close + 4));
    if (parent == getpid() && name.rfind("WebKitWebProces", 0) == 0) out.push_back(std::stoi(line));
  }
  closedir(proc);
  return out;
}

// Runs a script in the page and waits for its value.
std::optional<pf::Value> evaluate(pw::WKWebView& view, const std::string& script) {
  bool done = false;
  std::optional<pf::Value> value;
  view.evaluateJavaScript(script, [&](std::optional<pf::Value> result, std::optional<pf::Error>) {
    value = result;
    done = true;
  });
  pf::MainLoop::runUntil([&] { return done; }, 30);
  return value;
}

TEST_F(EveryAppModeDisplayTest, TheApplicationsPagesShareOneProcessAndAllComeBackAfterItEnds) {
  auto window = AppWindow::load();
  ASSERT_TRUE(app->runtime && app->runtime->webView()) << "no web view (is there a display?)";
  ASSERT_TRUE(app->overlays && app->overlays->badge && app->overlays->popup);
  ASSERT_TRUE(app->quickActions);
  ASSERT_TRUE(window->controller->webView);

  // The runtime makes its page anew after the process ended; the others reload theirs.
  struct Page {
    const char* name;
    std::function<std::shared_ptr<pw::WKWebView>()> view;
    std::function<bool()> loaded;
  };
  std::vector<Page> pages = {
      {"runtime", [&] { return app->runtime->webView(); }, [&] { return app->runtime->ready(); }},
      {"badge", [&] { return app->overlays->badge->webView->webView(); },
       [&] { return app->overlays->badge->loaded; }},
      {"popup", [&] { return app->overlays->popup->webView->webView(); },
       [&] { return app->overlays->popup->loaded; }},
      {"quick actions", [&] { return app->quickActions->webView->webView(); },
       [&] { return app->quickActions->loaded; }},
      {"window", [&] { return window->controller->webView; },
       [&] { return !window->controller->webView->isLoading(); }},
  };
  for (auto& page : pages) {
    ASSERT_TRUE(pf::MainLoop::runUntil(page.loaded, 60)) << page.name;
    // A mark that only this document carries: a page loaded anew has none.
    ASSERT_EQ(evaluate(*page.view(), "window.__before = 1; document.readyState"), pf::Value("complete"))
        << page.name;
  }
  std::vector<pid_t> processes = webProcesses();
  ASSERT_EQ(processes.size(), 1u);

  ASSERT_EQ(kill(processes[0], SIGKILL), 0);
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return !app->runtime->ready(); }, 30));
  for (auto& page : pages) {
    EXPECT_TRUE(pf::MainLoop::runUntil(
        [&] {
          if (!page.loaded()) return false;
          auto state = evaluate(*page.view(), "typeof window.__before + ' ' + document.readyState");
          return state == pf::Value("undefined complete");
        },
        60))
        << page.name;
  }
  // Every view shows its own page again.
  EXPECT_EQ(app->runtime->webView()->url(), "qiv-ext://extension/__runtime/runtime.html");
  EXPECT_EQ(app->quickActions->webView->webView()->url(),
            "qiv-ext://extension/__runtime/native-content.html");
}

}  // namespace
}  // namespace tessaly::testing
