// The app window on the real WebKit: the page from the bundle, told the extension's state,
// posting its one message when its button is clicked.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "core/AppWindow.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Window.h"
#include "platform/foundation/MainLoop.h"
#include "platform/services/SafariServices.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/Workspace.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;
namespace services = platform::services;

// Answers the state query before returning, on the calling thread and for whatever identifier it
// gets, so a test sets enabled before it loads the window.
class Browser : public services::SafariServicesProvider {
 public:
  bool enabled = false;
  std::atomic<int> shown{0};
  void stateOfExtension(
      const std::string&,
      std::function<void(std::optional<services::SFSafariExtensionState>, std::optional<pf::Error>)>
          completion) override {
    completion(services::SFSafariExtensionState{enabled}, std::nullopt);
  }
  void showPreferencesForExtension(const std::string&,
                                   std::function<void(std::optional<pf::Error>)> completion) override {
    ++shown;
  }
};

// The page's body classes, once the page has settled on one of the states.
std::string bodyClassOnceShown(const std::shared_ptr<platform::webkit::WKWebView>& view) {
  std::string classes;
  // Each round asks the page for its classes and waits up to 5 seconds for the answer; rounds
  // repeat for up to 30. If the page never settles, the last classes seen are returned, and the
  // callers print them when an expectation fails.
  pf::MainLoop::runUntil(
      [&] {
        bool answered = false;
        // A document without a body yet answers with an empty string, which counts as not settled
        // and leads to another round.
        view->evaluateJavaScript("document.body ? document.body.className : ''",
                                 [&](std::optional<pf::Value> result, std::optional<pf::Error>) {
                                   if (result && result->asString()) classes = *result->asString();
                                   answered = true;
                                 });
        // The answer arrives through the main loop, so the loop has to be run again from inside
        // the outer condition.
        pf::MainLoop::runUntil([&] { return answered; }, 5);
        return classes.find("unknown") == std::string::npos && !classes.empty();
      },
      30);
  return classes;
}

class AppWindowDisplay : public ::testing::Test {
 protected:
  testing::TempHome home;
  platform::sim::ScopedDesktop desktop;
  std::shared_ptr<Browser> browser = std::make_shared<Browser>();
  void SetUp() override { services::setSafariServicesProvider(browser); }
  // The provider is set for the whole process, so it is taken back before the next test.
  void TearDown() override { services::setSafariServicesProvider(nullptr); }
};

TEST_F(AppWindowDisplay, ThePageShowsTheStateAndOpensThePreferences) {
  browser->enabled = true;
  auto ui = AppWindow::load();
  ASSERT_TRUE(ui->controller->webView) << "no display";
  EXPECT_TRUE(ui->window->isVisible());
  auto view = ui->controller->webView;
  std::string classes = bodyClassOnceShown(view);
  EXPECT_NE(classes.find("on"), std::string::npos) << classes;
  EXPECT_EQ(classes.find("preferences"), std::string::npos) << classes;  // System Settings wording
  // Drops the events recorded while loading, so that the single event counted below belongs to the
  // click.
  takeAppEvents();
  // The trailing 0 gives the script a plain number as its result instead of the undefined that
  // click() returns.
  view->evaluateJavaScript("document.getElementById('open').click(); 0");
  // The click reaches the provider by way of the page's message, so the count changes only while
  // the loop runs.
  ASSERT_TRUE(pf::MainLoop::runUntil([&] { return browser->shown == 1; }, 20));
  auto events = takeAppEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], pf::Value("app_window_settings_clicked"));
}

TEST_F(AppWindowDisplay, AnOldBrowserGetsTheNativeAlternative) {
  testing::TempDir apps;
  auto bundle = apps.path() / "Safari.app";
  std::filesystem::create_directories(bundle / "Contents");
  // The temporary stream is closed at the end of this statement, so the plist is complete before
  // the application is registered.
  std::ofstream(bundle / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleShortVersionString</key><string>18.3</string></dict></plist>\n";
  // Has to come before load, so that version 18.3 is in place when the window decides what to tell
  // its page.
  platform::sim::installApplication(*desktop, "com.apple.Safari", bundle);
  auto ui = AppWindow::load();
  ASSERT_TRUE(ui->controller->webView) << "no display";
  std::string classes = bodyClassOnceShown(ui->controller->webView);
  EXPECT_NE(classes.find("native"), std::string::npos) << classes;
}

}  // namespace
}  // namespace tessaly
