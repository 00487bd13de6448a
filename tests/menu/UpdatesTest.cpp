/*
 * Runs the app delegate's update handling from the feed to the relaunch, with a fake source in
 * place of the network and the installer. The fixture stores a feed URL and a key in the user
 * defaults, and startUpdater makes an updater only when both are filled. A check goes through the
 * updater's controller to the fake, which records what it was asked for. The result comes back to
 * the delegate and is judged by usage events, error lines and menu rows. Queued work runs when a
 * test moves the clock, so a check is followed by runPending before anything is compared.
 */
#include <gtest/gtest.h>

#include "MenuFixture.h"
#include "core/Localization.h"
#include "core/Updates.h"
#include "platform/services/Updater.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;
namespace services = platform::services;

// A feed and installer played by the test.
class FakeSource : public services::UpdateSource {
 public:
  // Handed over in this order by every fetchFeed, so a test can change it between two checks. It
  // is passed along even when feedError is set.
  std::vector<services::UpdateItem> items;
  std::optional<pf::Error> feedError;
  std::optional<pf::Error> downloadError;
  std::vector<std::string> feeds;
  std::vector<std::string> downloads;
  std::vector<std::string> installs;
  // Calls done before it returns, so the reply arrives inside the check itself and needs no thread
  // or waiting.
  void fetchFeed(
      const std::string& url,
      std::function<void(std::vector<services::UpdateItem>, std::optional<pf::Error>)> done) override {
    feeds.push_back(url);
    done(items, feedError);
  }
  // Notes build and key together, such as "220/public-key", which shows both the build that was
  // picked and that the stored key reached the source.
  void download(const services::UpdateItem& item, const std::string& key,
                std::function<void(std::optional<pf::Error>)> done) override {
    downloads.push_back(item.versionString + "/" + key);
    done(downloadError);
  }
  // Only notes the request: "220+relaunch" when a relaunch was asked for, plain "220" when not.
  void install(const services::UpdateItem& item, bool relaunch) override {
    installs.push_back(item.versionString + (relaunch ? "+relaunch" : ""));
  }
};

class UpdatesTest : public testing::MenuFixture {
 protected:
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::vector<std::string> lines;
  void SetUp() override {
    MenuFixture::SetUp();
    services::setUpdateSource(source);
    services::takeUserDriverRecords();
    setErrorLogSink([this](const std::string& line) { lines.push_back(line); });
    auto& d = pf::UserDefaults::standard();
    d.set("updateFeedURL", std::string("https://127.0.0.1/feed.json"));
    d.set("updatePublicKey", std::string("public-key"));
  }
  // Source and responder are set outside the fixture and would outlive it. A responder may hold
  // references to a test's local variables, so it has to go before the next test.
  void TearDown() override {
    services::setUpdateSource(nullptr);
    services::setUpdateWindowResponder(nullptr);
    MenuFixture::TearDown();
  }
  // The first argument is the build that checks compare, the second the version people see.
  // Address and signature are the same for every item because FakeSource never reads them.
  static services::UpdateItem item(std::string build, std::string display) {
    return services::UpdateItem{std::move(build), std::move(display), "https://127.0.0.1/u.zip", "sig"};
  }
};

// One empty value is enough to leave the updater unset. A new delegate for each case keeps an
// updater made by one from showing up in the next.
TEST_F(UpdatesTest, NoUpdaterWithoutBothFeedAndKey) {
  struct Case {
    const char* feed;
    const char* key;
    bool made;
  } cases[] = {{"", "k", false},
               {"https://127.0.0.1/f", "", false},
               {"", "", false},
               {"https://127.0.0.1/f", "k", true}};
  for (const auto& c : cases) {
    auto& d = pf::UserDefaults::standard();
    d.set("updateFeedURL", std::string(c.feed));
    d.set("updatePublicKey", std::string(c.key));
    auto fresh = std::make_shared<AppDelegate>();
    fresh->startUpdater();
    EXPECT_EQ(static_cast<bool>(fresh->updater), c.made) << c.feed << "|" << c.key;
    if (!c.made) continue;
    // A second start must keep the same updater object instead of replacing one that is already
    // running.
    auto first = fresh->updater;
    fresh->startUpdater();
    EXPECT_EQ(fresh->updater, first);
    // Started at once: the daily background check is scheduled.
    EXPECT_TRUE(fresh->updater->controller().started());
  }
}

// Three finds give two events: build 220 counts once, 221 is new. The last reported build is kept
// in the user defaults, and that is what holds back the repeat.
TEST_F(UpdatesTest, AFoundBuildIsRecordedOnce) {
  app->updaterDidFindValidUpdate(item("220", "1.4"));
  app->updaterDidFindValidUpdate(item("220", "1.4"));
  app->updaterDidFindValidUpdate(item("221", "1.4.1"));
  auto events = eventsNamed("app_update_found");
  ASSERT_EQ(events.size(), 2u);
  int newer = 0;
  for (auto& e : events) {
    EXPECT_EQ(e["from"], pf::Value(app->appVersion()));
    newer += e["to"] == pf::Value("1.4.1");
  }
  EXPECT_EQ(newer, 1);
  EXPECT_EQ(pf::UserDefaults::standard().stringForKey("updateFoundReported"), "221");
}

// Silence can come from the error itself or from the one beneath it: updater code 2 over a lost
// connection reports nothing, while the same code over a timeout gives a line with
// url_error=-1001. An error from outside the updater's and URL domains, such as the POSIX one, is
// written as "unknown".
TEST_F(UpdatesTest, FailuresWorthReporting) {
  auto updaterError = [](std::int64_t code, std::shared_ptr<pf::Error> under = nullptr) {
    return pf::Error{services::UpdaterErrorDomain, code, "failed " + std::to_string(code), std::move(under)};
  };
  auto url = [](std::int64_t code) { return std::make_shared<pf::Error>(pf::Error::url(code, "url")); };
  struct Case {
    pf::Error error;
    const char* line;  // nullptr: nothing reported
  } cases[] = {
      {updaterError(1001), nullptr},
      {updaterError(4007), nullptr},
      {updaterError(4008), nullptr},
      {pf::Error::cocoa(3072, "cancelled"), nullptr},
      {updaterError(2, url(pf::NSURLErrorNotConnectedToInternet)), nullptr},
      {pf::Error::url(pf::NSURLErrorCannotFindHost, "offline"), nullptr},
      {updaterError(2, url(pf::NSURLErrorTimedOut)),
       "[error] app_update/update updater_2 url_error=-1001 version=1.0.0 | failed 2"},
      {updaterError(3001), "[error] app_update/update updater_3001 version=1.0.0 | failed 3001"},
      {pf::Error::posix(28, "No space left on device"),
       "[error] app_update/update unknown version=1.0.0 | No space left on device"},
  };
  for (const auto& c : cases) {
    // Reports and lines of the previous case are dropped so that each case is judged alone.
    resetErrorReports();
    lines.clear();
    app->updaterDidAbortWithError(c.error);
    if (!c.line) {
      EXPECT_TRUE(lines.empty()) << c.error.domain << " " << c.error.code;
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.line);
  }
}

TEST_F(UpdatesTest, VersionsShownWithTheirBuilds) {
  std::string own = "1.0.0";
  // The second argument is changed in place: the call returns the update's text and also adds the
  // running build to own.
  EXPECT_EQ(AppDelegate::formatUpdateDisplayVersion(item("220", "1.4"), own, "100"), "1.4 (220)");
  EXPECT_EQ(own, "1.0.0 (100)");
  EXPECT_EQ(AppDelegate::formatBundleDisplayVersion("1.0.0", "100"), "1.0.0 (100)");
}

// A check from the menu finds a newer build, the user accepts it, the download is staged for
// quit; the restart row installs it and notes the pending update for the next launch.
TEST_F(UpdatesTest, CheckFindInstallOnQuitAndRestart) {
  // Out of order on purpose, with one older build and two newer ones: 220 must win although it is
  // neither first nor last.
  source->items = {item("99", "0.9"), item("220", "1.4"), item("150", "1.2")};
  std::vector<std::string> asked;
  // Returning true stands for the user accepting; the text shown is kept to check that it names
  // version and build.
  services::setUpdateWindowResponder([&](const services::UpdateItem& i, const std::string& shown) {
    asked.push_back(shown);
    return true;
  });
  app->startUpdater();
  ASSERT_TRUE(app->updater);
  app->setUpMainMenu();
  app->setUpMenu();
  app->stateText = "Ready";
  app->modelState = ModelState::ready();
  auto check = rowFor("checkForUpdates:");
  ASSERT_TRUE(check);
  check->performAction();
  clock->runPending();
  clock->runPending();
  EXPECT_EQ(source->feeds, std::vector<std::string>{"https://127.0.0.1/feed.json"});
  EXPECT_EQ(asked, std::vector<std::string>{"1.4 (220)"});
  EXPECT_EQ(source->downloads, std::vector<std::string>{"220/public-key"});
  auto checked = eventsNamed("app_update_check_clicked");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["from"], pf::Value("menu_bar"));
  // Recorded as found, staged for quit: the restart row and the badge.
  ASSERT_TRUE(app->installUpdateNow);
  EXPECT_FALSE(app->restartItem->hidden);
  EXPECT_EQ(app->restartItem->title, L("safari_app_restart_to_update", {"v1.4 (220)"}));
  EXPECT_EQ(app->statusItem->button()->toolTip, "Tessaly: Ready\n" + app->restartItem->title);
  EXPECT_NE(app->statusItem->button()->image, app->menuBarIcon);
  EXPECT_TRUE(source->installs.empty());

  // Only this click installs. The stored note pairs the running version with the build to come,
  // here 1.0.0 and 220.
  app->restartItem->performAction();
  EXPECT_EQ(source->installs, std::vector<std::string>{"220+relaunch"});
  EXPECT_EQ(eventsNamed("app_update_restart_clicked").size(), 1u);
  auto pending = pf::UserDefaults::standard().object("pendingUpdate");
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, pf::Value(pf::Object{{"from", "1.0.0"}, {"build", "220"}}));
}

TEST_F(UpdatesTest, NothingNewOrAFeedThatCannotBeRead) {
  app->startUpdater();
  source->items = {item("100", "1.0.0")};  // the running build
  app->updater->controller().checkForUpdates();
  clock->runPending();
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(eventsNamed("app_update_found").empty());
  source->feedError = pf::Error::url(pf::NSURLErrorTimedOut, "timed out");
  app->updater->controller().checkForUpdates();
  clock->runPending();
  ASSERT_EQ(lines.size(), 1u);
  // A prefix comparison: the feed's timeout arrives wrapped as updater code 2, and the wording
  // after the version is left open.
  EXPECT_EQ(lines[0].rfind("[error] app_update/update updater_2 url_error=-1001 version=1.0.0", 0), 0u);
  EXPECT_FALSE(app->installUpdateNow);
}

TEST_F(UpdatesTest, AutomaticDownloadsToggle) {
  app->toggleAutoUpdate();  // no updater: nothing
  EXPECT_TRUE(eventsNamed("app_auto_update_toggled").empty());
  app->startUpdater();
  app->setUpMenu();
  // Asking for events takes them away, so the second pass again finds exactly one. The row's mark
  // is read after the menu has been opened.
  for (bool expected : {true, false}) {
    app->toggleAutoUpdate();
    auto events = eventsNamed("app_auto_update_toggled");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["enabled"], pf::Value(expected));
    app->statusItem->openMenu();
    EXPECT_EQ(app->autoUpdateItem->state,
              expected ? platform::appkit::ControlState::on : platform::appkit::ControlState::off);
  }
}

// The first interval only reports build 300. After the toggle the next one downloads it and stages
// it, without a second report.
TEST_F(UpdatesTest, BackgroundCheckDownloadsOnlyWhenAutomatic) {
  source->items = {item("300", "2.0")};
  app->startUpdater();
  app->setUpMenu();
  clock->advance(platform::services::Updater::updateCheckInterval);
  clock->runPending();
  EXPECT_TRUE(source->downloads.empty());
  EXPECT_EQ(eventsNamed("app_update_found").size(), 1u);
  app->toggleAutoUpdate();
  clock->advance(platform::services::Updater::updateCheckInterval);
  clock->runPending();
  EXPECT_EQ(source->downloads.size(), 1u);
  EXPECT_TRUE(app->installUpdateNow);
  EXPECT_TRUE(eventsNamed("app_update_found").empty());  // the same build again
}

TEST_F(UpdatesTest, RestartWithoutAWaitingUpdateDoesNothing) {
  app->restartToUpdate();
  EXPECT_TRUE(eventsNamed("app_update_restart_clicked").empty());
}

}  // namespace
}  // namespace tessaly
