// The workspace's applications: running and frontmost applications of the simulated desktop,
// where installed applications lie, and the activation notification on the main queue.
#include <gtest/gtest.h>

#include "platform/appkit/Workspace.h"
#include "platform/foundation/Clock.h"
#include "platform/sim/Desktop.h"
#include "platform/sim/Workspace.h"

namespace {

namespace ak = platform::appkit;
namespace pf = platform::foundation;
namespace sim = platform::sim;

// Checks workspace queries and activation notifications against a simulated desktop, then a
// notification center on its own. Tests add, activate or terminate applications on the desktop and
// read the outcome through the shared workspace object, which answers for the desktop currently in
// scope. Activations are queued, so pending work on the virtual clock must run before observers
// have heard anything. The clock is declared before the desktop and is therefore destroyed after
// it.
struct Workspace : ::testing::Test {
  pf::ScopedVirtualClock clock;
  sim::ScopedDesktop desktop;
  ak::NSWorkspace& workspace = ak::NSWorkspace::shared();
};

TEST_F(Workspace, RunningApplications) {
  auto notes = desktop->addApplication("com.example.notes", "Notes");
  // An empty identifier is reported as no identifier at all, not as an empty string.
  auto nameless = desktop->addApplication("");
  auto app = ak::NSRunningApplication::withProcessIdentifier(notes->pid());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundleIdentifier(), "com.example.notes");
  EXPECT_EQ(app->localizedName(), "Notes");
  EXPECT_FALSE(app->bundleURL());
  EXPECT_FALSE(ak::NSRunningApplication::withProcessIdentifier(nameless->pid())->bundleIdentifier());
  EXPECT_FALSE(ak::NSRunningApplication::withProcessIdentifier(1));
  EXPECT_EQ(workspace.runningApplications().size(), 2u);
  EXPECT_EQ(workspace.frontmostApplication(), app);  // the first application is frontmost

  // The handle obtained earlier follows the application: it had no bundle URL above and now gives
  // this one.
  sim::setBundleURL(*notes, "/Applications/Notes.app");
  EXPECT_EQ(app->bundleURL(), std::filesystem::path("/Applications/Notes.app"));
  desktop->terminate(notes);
  EXPECT_TRUE(app->isTerminated());
  // A terminated application can no longer be looked up by process id, though a handle already
  // held stays usable and reports the termination.
  EXPECT_FALSE(ak::NSRunningApplication::withProcessIdentifier(notes->pid()));
  EXPECT_EQ(workspace.runningApplications().size(), 1u);
}

TEST_F(Workspace, ApplicationLocations) {
  EXPECT_FALSE(workspace.urlForApplication("com.apple.Safari"));
  sim::installApplication(*desktop, "com.apple.Safari", "/Applications/Safari.app");
  EXPECT_EQ(workspace.urlForApplication("com.apple.Safari"),
            std::filesystem::path("/Applications/Safari.app"));
  // Never installed, yet found: the bundle URL of a running application is enough to locate it.
  auto running = desktop->addApplication("com.example.notes");
  sim::setBundleURL(*running, "/opt/Notes.app");
  EXPECT_EQ(workspace.urlForApplication("com.example.notes"), std::filesystem::path("/opt/Notes.app"));
  {
    sim::ScopedDesktop other;  // installed on another desktop: not here
    EXPECT_FALSE(workspace.urlForApplication("com.apple.Safari"));
  }
}

TEST_F(Workspace, ActivationIsNotifiedOnTheMainQueueWhenTheFrontmostChanges) {
  // Added first, so it is already frontmost, and activating the second application is a real
  // change.
  auto a = desktop->addApplication("com.example.a");
  auto b = desktop->addApplication("com.example.b");
  std::vector<std::int32_t> heard;
  // Only its address matters: it identifies the observer when adding and removing.
  int key = 0;
  workspace.notificationCenter().addObserver(
      &key,
      [&](const ak::NSNotification& n) {
        auto* app = n.value<ak::NSRunningApplication>(ak::NSWorkspaceApplicationKey);
        // The -1 makes a notification without an application show up as a mismatch instead of a
        // null dereference.
        heard.push_back(app ? app->processIdentifier() : -1);
      },
      ak::NSWorkspaceDidActivateApplicationNotification);
  desktop->activate(b);
  EXPECT_TRUE(heard.empty());  // delivered later, on the main queue
  clock->runPending();
  EXPECT_EQ(heard, std::vector<std::int32_t>{b->pid()});
  desktop->activate(b);  // no change: nothing
  clock->runPending();
  EXPECT_EQ(heard.size(), 1u);
  desktop->activate(a);
  clock->runPending();
  EXPECT_EQ(heard, (std::vector<std::int32_t>{b->pid(), a->pid()}));
  // The center belongs to the shared workspace, while the handler refers to locals of this test,
  // so it must not stay registered.
  workspace.notificationCenter().removeObserver(&key);
  desktop->activate(b);
  clock->runPending();
  EXPECT_EQ(heard.size(), 2u);
}

TEST(NotificationCenter, ReplaceRemoveAndRemovalDuringAPost) {
  ak::NSNotificationCenter center;
  int first = 0, second = 0;
  std::vector<std::string> got;
  center.addObserver(
      &first, [&](const ak::NSNotification&) { got.push_back("first, old"); }, "ping");
  // The same observer and name replace the earlier handler, so "first, old" is never heard.
  center.addObserver(
      &first, [&](const ak::NSNotification&) { got.push_back("first"); }, "ping");
  center.addObserver(
      &second, [&](const ak::NSNotification&) { got.push_back("second"); }, "ping");
  center.addObserver(
      &second, [&](const ak::NSNotification&) { got.push_back("other"); }, "pong");
  // Registrations are kept per observer and name: first for "ping", second for "ping" and second
  // for "pong".
  EXPECT_EQ(center.observerCount(), 3u);
  center.post({"ping", {}});
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));

  got.clear();
  // Replacing keeps the observer's place in the order, so this handler still runs before the
  // second one and can remove it mid-post. The removal takes effect within that same post.
  center.addObserver(
      &first,
      [&](const ak::NSNotification&) {
        got.push_back("first");
        center.removeObserver(&second);
      },
      "ping");
  center.post({"ping", {}});
  EXPECT_EQ(got, std::vector<std::string>{"first"});
  // Removal without a name took both of the second observer's registrations, so "pong" below
  // reaches nobody.
  EXPECT_EQ(center.observerCount(), 1u);
  center.post({"pong", {}});
  EXPECT_EQ(got.size(), 1u);
}

}  // namespace
