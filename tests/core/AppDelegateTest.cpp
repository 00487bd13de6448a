/*
 * Checks what the application delegate leaves behind when it handles links, a finished update, the
 * login item and its log, and how localized texts get their arguments filled in. The delegate is
 * called directly and judged by its traces: usage events, error lines, user defaults and files in
 * a temporary home. Events, the error sink and the system version are shared by the whole process,
 * so the fixture sets the version before and after a test and the helper drains the events as it
 * reads them. The localization cases need none of this and run without the fixture.
 */
#include <gtest/gtest.h>

#include "AppDelegate.h"
#include "core/ErrorReports.h"
#include "core/Localization.h"
#include "core/UsageEvents.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/services/LoginItem.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;

// The home is declared before the delegate, so it exists when the delegate is constructed and is
// removed after the fixture's reference to the delegate is dropped.
class AppDelegateTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
  void SetUp() override {
    resetErrorReports();
    pf::ProcessInfo::processInfo().setOperatingSystemVersion({15, 0, 0});
  }
  // InstalledUpdate installs a sink that captures a local vector by reference. The sink has to go
  // before another test logs an error, or it would write into a vector that no longer exists.
  void TearDown() override {
    setErrorLogSink(nullptr);
    pf::ProcessInfo::processInfo().setOperatingSystemVersion({15, 0, 0});
  }
  // Returns the properties of the events with this name and empties the queue. Events with other
  // names are discarded by the same call, so a test that needs two names must not call this twice.
  std::vector<pf::Object> eventsNamed(const std::string& name) {
    std::vector<pf::Object> out;
    for (auto& e : takeAppEvents())
      if (e["event"] == pf::Value(name)) out.push_back(*e["props"].asObject());
    return out;
  }
};

// The first URL with the exact lower-case scheme counts, wherever it stands in the list. Its first
// "from" is percent-decoded, so saf%61ri reads as safari. Any value in the table other than
// exactly "safari", a missing one included, is recorded as chrome. Without a matching URL there is
// no event.
TEST_F(AppDelegateTest, LumoraURLSources) {
  struct Case {
    std::vector<std::string> urls;
    const char* from;  // nullptr: nothing recorded
  } cases[] = {
      {{"lumora://open?from=safari"}, "safari"},
      {{"lumora://open?from=chrome"}, "chrome"},
      {{"lumora://open?from=Safari"}, "chrome"},
      {{"lumora://open"}, "chrome"},
      {{"lumora://open?from"}, "chrome"},
      {{"lumora://x/y?a=1&from=saf%61ri"}, "safari"},
      {{"lumora://open?from=safari&from=chrome"}, "safari"},
      {{"https://example.com/?from=safari", "lumora://open?from=safari"}, "safari"},
      {{"LUMORA://open?from=safari"}, nullptr},
      {{"https://example.com/?from=safari"}, nullptr},
      {{}, nullptr},
  };
  // One delegate serves all cases. Since eventsNamed drains the queue, a case sees its own event
  // only, and the expected size stays 1.
  for (const auto& c : cases) {
    app->applicationOpenURLs(c.urls);
    auto events = eventsNamed("app_opened_from_link");
    if (!c.from) {
      // The empty list is one of the cases without an event, so urls[0] is read only after the
      // check for emptiness.
      EXPECT_TRUE(events.empty()) << (c.urls.empty() ? "" : c.urls[0]);
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << c.urls.back();
    EXPECT_EQ(events[0]["from"], pf::Value(c.from)) << c.urls.back();
  }
}

// The flag is used up by the first link: that event carries launched as true and the flag drops to
// false, so a second link in the same run counts as opened while running.
TEST_F(AppDelegateTest, OnlyTheFirstURLCountsAsLaunched) {
  app->launchedFromLink = true;
  app->applicationOpenURLs({"lumora://open?from=safari"});
  app->applicationOpenURLs({"lumora://open?from=safari"});
  auto events = eventsNamed("app_opened_from_link");
  ASSERT_EQ(events.size(), 2u);
  // Same millisecond names sort by UUID, so look at both without assuming their order.
  int launched = 0;
  for (auto& e : events) launched += e["launched"] == pf::Value(true);
  EXPECT_EQ(launched, 1);
  EXPECT_FALSE(app->launchedFromLink);
}

// A pending update whose build equals the running one is reported as installed, and one with
// another build as an error. Both ways the entry is removed, so the outcome is told once. An entry
// of the wrong shape causes neither report and stays.
TEST_F(AppDelegateTest, InstalledUpdate) {
  auto& d = pf::UserDefaults::standard();
  // Reading the build from the bundle lets the matching cases hold whatever number it carries. The
  // mismatch case below only needs that number to differ from "1".
  std::string build = *pf::Bundle::main().objectForInfoDictionaryKey("CFBundleVersion")->asString();
  std::vector<std::string> lines;
  setErrorLogSink([&](const std::string& l) { lines.push_back(l); });

  d.set("pendingUpdate", pf::Object{{"from", "0.9"}, {"build", build}});
  app->recordInstalledUpdate();
  auto installed = eventsNamed("app_update_installed");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0]["from"], pf::Value("0.9"));
  EXPECT_EQ(installed[0]["to"], pf::Value(app->appVersion()));
  EXPECT_FALSE(d.object("pendingUpdate"));

  d.set("pendingUpdate", pf::Object{{"build", build}});
  app->recordInstalledUpdate();
  installed = eventsNamed("app_update_installed");
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0]["from"], pf::Value("unknown"));

  d.set("pendingUpdate", pf::Object{{"from", "0.9"}, {"build", "1"}});
  app->recordInstalledUpdate();
  ASSERT_EQ(lines.size(), 1u);
  // The version in the line is the one still running, not the one that was expected.
  EXPECT_EQ(lines[0], "[error] app_update/install not_installed version=" + app->appVersion());
  EXPECT_FALSE(d.object("pendingUpdate"));

  // A single value that is not a text, here the number 3, disqualifies the whole map even though
  // its build matches.
  d.set("pendingUpdate", pf::Object{{"from", 3}, {"build", build}});
  app->recordInstalledUpdate();
  EXPECT_TRUE(d.object("pendingUpdate")) << "a map that is not of texts is left alone";
  d.set("pendingUpdate", "text");
  app->recordInstalledUpdate();
  EXPECT_TRUE(d.object("pendingUpdate"));
  // This one drain covers both malformed entries, and the line count below is still the 1 left by
  // the mismatch.
  EXPECT_TRUE(eventsNamed("app_update_installed").empty());
  EXPECT_EQ(lines.size(), 1u);
}

// The default is applied once and remembered in user defaults, separately from the state of the
// login item itself. That separation is what lets a later choice of the user stand.
TEST_F(AppDelegateTest, LoginItemRegisteredOncePerInstallation) {
  auto service = platform::services::SMAppService::mainApp();
  auto& d = pf::UserDefaults::standard();
  pf::ProcessInfo::processInfo().setOperatingSystemVersion({12, 6, 0});
  app->openAtStartByDefault();
  // On 12.6 the flag must stay unset. Were it set here, the call after the move to 13.0 would
  // register nothing.
  EXPECT_FALSE(d.object("openAtStartDefaultApplied"));
  EXPECT_EQ(service.status(), platform::services::SMAppService::Status::notRegistered);

  pf::ProcessInfo::processInfo().setOperatingSystemVersion({13, 0, 0});
  app->openAtStartByDefault();
  EXPECT_TRUE(d.boolForKey("openAtStartDefaultApplied"));
  EXPECT_EQ(service.status(), platform::services::SMAppService::Status::enabled);
  auto entry = pf::files::read(service.entryPath());
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("TESSALY_LAUNCHED_AT_LOGIN=1"), std::string::npos);

  service.unregisterService();  // the user switched it off
  // The flag from the first registration is still set, so this call leaves the item off.
  app->openAtStartByDefault();
  EXPECT_EQ(service.status(), platform::services::SMAppService::Status::notRegistered);
}

TEST_F(AppDelegateTest, ModelLogLines) {
  app->logURL = home.path() / "model.log";
  app->appLog("before the file exists");  // opening fails: nothing is created
  EXPECT_FALSE(pf::files::exists(*app->logURL));
  pf::files::writeAtomically(*app->logURL, "");
  app->appLog("one");
  // The message is written as it is. If it were used as a format, %s and %n would read arguments
  // that were not passed.
  app->appLog("two %@ %s %n");
  EXPECT_EQ(pf::files::read(*app->logURL), "[app] one\n[app] two %@ %s %n\n");
}

// Numbered placeholders count from one, so %2$@ takes the second argument. A missing argument
// becomes empty text, and directives other than %@ and %% are kept. Inserted text is not scanned
// again: the argument "%@ %% %1$@" comes out unchanged.
TEST(Localization, FormatsObjectPlaceholders) {
  struct Case {
    const char* format;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"plain", {}, "plain"},
      {"100%% sure", {}, "100% sure"},
      {"%@ of %@", {"3", "5"}, "3 of 5"},
      {"%2$@ before %1$@", {"a", "b"}, "b before a"},
      {"%@ and %@", {"only"}, "only and "},
      {"%@", {"%@ %% %1$@"}, "%@ %% %1$@"},
      {"trailing %", {}, "trailing %"},
      {"%d stays", {"x"}, "%d stays"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatObjects(c.format, c.args), c.expected) << c.format;
  // An unknown key serves as its own text, and that text still goes through the formatting, which
  // is why %% shrinks to % in the next check.
  EXPECT_EQ(L("no_such_key_anywhere"), "no_such_key_anywhere");
  EXPECT_EQ(L("no_such_key_%%"), "no_such_key_%");
}

}  // namespace
}  // namespace tessaly
