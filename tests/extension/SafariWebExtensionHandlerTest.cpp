#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "SafariWebExtensionHandler.h"
#include "core/UsageEvents.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/Log.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace pf = platform::foundation;
namespace ps = platform::services;
namespace fs = std::filesystem;

pf::Value request(const pf::Value& message) {
  return pf::Object{{"userInfo", pf::Object{{ps::SFExtensionMessageKey, message}}}};
}

pf::Value answer(std::vector<pf::Value> items) {
  ps::NSExtensionContext context(std::move(items));
  SafariWebExtensionHandler().beginRequest(context);
  EXPECT_EQ(context.completions(), 1);
  EXPECT_EQ(context.returnedItems().size(), 1u);
  if (context.returnedItems().empty() || !context.returnedItems()[0].userInfo) return {};
  return context.returnedItems()[0].userInfo->at(ps::SFExtensionMessageKey);
}

class HandlerTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  void TearDown() override { pf::Bundle::setMainBundlePath({}); }
};

TEST_F(HandlerTest, MessagesAndReplies) {
  EXPECT_EQ(answer({request(pf::Object{{"type", "take-app-events"}})}),
            pf::Value(pf::Object{{"events", pf::Array{}}}));
  record("app_launched", {{"at_login", false}});
  auto reply = answer({request(pf::Object{{"type", "take-app-events"}})});
  ASSERT_TRUE(reply.find("events"));
  ASSERT_EQ(reply.find("events")->asArray()->size(), 1u);
  EXPECT_EQ((*reply.find("events")->asArray())[0].string("event"), "app_launched");

  const pf::Value empty = pf::Object{};
  EXPECT_EQ(answer({request(pf::Object{{"type", 5}})}), empty);
  EXPECT_EQ(answer({request(pf::Object{{"type", "other"}})}), empty);
  EXPECT_EQ(answer({request(pf::Object{})}), empty);
  EXPECT_EQ(answer({request("text")}), empty);
  EXPECT_EQ(answer({pf::Object{}}), empty);
  EXPECT_EQ(answer({}), empty);
}

TEST_F(HandlerTest, OpenAppOutsideAnAppBundleLaunchesNothing) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "Loose.appex/Contents");
  pf::Bundle::setMainBundlePath(dir.path() / "Loose.appex");
  EXPECT_EQ(answer({request(pf::Object{{"type", "open-app"}})}), pf::Value(pf::Object{{"opened", false}}));
}

TEST_F(HandlerTest, OpenAppStartsTheContainingApplicationWithTheLink) {
  testing::TempDir dir;
  fs::path app = dir.path() / "Fake.app";
  fs::path appex = app / "Contents/PlugIns/TessalyExtension.appex";
  fs::create_directories(appex / "Contents");
  fs::create_directories(app / "Contents/MacOS");
  fs::path marker = dir.path() / "args.txt";
  std::ofstream(app / "Contents/Info.plist")
      << "<?xml version=\"1.0\"?><plist "
         "version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Fake</string>"
         "</dict></plist>";
  std::ofstream(app / "Contents/MacOS/Fake")
      << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker.string() << ".tmp' && mv '" << marker.string()
      << ".tmp' '" << marker.string() << "'\n";
  fs::permissions(app / "Contents/MacOS/Fake", fs::perms::owner_all);
  pf::Bundle::setMainBundlePath(appex);
  EXPECT_EQ(answer({request(pf::Object{{"type", "open-app"}})}), pf::Value(pf::Object{{"opened", true}}));
  for (int i = 0; i < 200 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(pf::files::read(marker), "lumora://open?from=safari");
}

TEST_F(HandlerTest, LaunchFailureIsLoggedLiterally) {
  testing::TempDir dir;
  fs::path appex = dir.path() / "100% Broken.app/Contents/PlugIns/X.appex";
  fs::create_directories(appex);
  std::vector<std::string> logged;
  std::mutex lock;
  pf::setSystemLogSink([&](const std::string& line) {
    std::lock_guard g(lock);
    logged.push_back(line);
  });
  pf::Bundle::setMainBundlePath(appex);
  EXPECT_EQ(answer({request(pf::Object{{"type", "open-app"}})}), pf::Value(pf::Object{{"opened", true}}));
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard g(lock);
      if (!logged.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  pf::setSystemLogSink(nullptr);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("[vrel] opening the app failed: ", 0), 0u);
  EXPECT_NE(logged[0].find("100% Broken.app"), std::string::npos);
}

// The deliverable itself, spoken to as a browser speaks to a native-messaging host.
TEST_F(HandlerTest, NativeMessagingHost) {
  record("app_launched", {});
  std::string exe = std::string(TESSALY_TEST_BUNDLE) +
                    "/Contents/PlugIns/TessalyExtension.appex/Contents/MacOS/TessalyExtension";
  testing::TempDir dir;
  std::ostringstream frames;
  ps::writeNativeMessage(frames, "{\"type\":\"take-app-events\"}");
  ps::writeNativeMessage(frames, "not json");
  ps::writeNativeMessage(frames, "{\"type\":\"take-app-events\"}");
  std::ofstream(dir.path() / "in") << frames.str();
  std::string cmd =
      "'" + exe + "' < '" + (dir.path() / "in").string() + "' > '" + (dir.path() / "out").string() + "'";
  unsetenv("TESSALY_BUNDLE");  // the extension finds its own bundle, and its own Info.plist
  int rc = std::system(cmd.c_str());
  setenv("TESSALY_BUNDLE", TESSALY_TEST_BUNDLE, 1);
  ASSERT_EQ(rc, 0);
  std::ifstream out(dir.path() / "out");
  std::vector<std::string> replies;
  while (auto m = ps::readNativeMessage(out)) replies.push_back(*m);
  ASSERT_EQ(replies.size(), 3u);
  auto first = pf::parseJSON(replies[0]);
  ASSERT_TRUE(first && first->find("events"));
  EXPECT_EQ(first->find("events")->asArray()->size(), 1u);
  EXPECT_EQ(replies[1], "{}");
  EXPECT_EQ(replies[2], "{\"events\":[]}");
}

}  // namespace
}  // namespace tessaly
