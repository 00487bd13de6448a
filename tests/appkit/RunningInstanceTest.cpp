// Running applications found by the identifier of the bundle their program lies in.
#include "platform/appkit/RunningInstance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "platform/foundation/Process.h"
#include "support/TempHome.h"

namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using tessaly::testing::TempDir;

// Builds the smallest bundle the lookup needs, a property list holding the identifier and a copied
// program, and returns the copy's path, because a process started from the original would lie
// outside the bundle.
fs::path bundleWith(const fs::path& path, const std::string& id, const fs::path& program) {
  fs::create_directories(path / "Contents" / "MacOS");
  std::ofstream(path / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
         "version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"
      << id << "</string></dict></plist>\n";
  fs::copy_file(program, path / "Contents" / "MacOS" / "Program");
  return path / "Contents" / "MacOS" / "Program";
}

TEST(RunningInstance, FoundByBundleIdentifierAndEnded) {
  TempDir dir;
  // The test's own process id keeps parallel runs from finding each other's programs.
  const std::string id = "ai.lumora.running-test." + std::to_string(getpid());
  auto start = [&](const fs::path& exe) {
    auto p = pf::Process::make();
    p->executableURL = exe;
    // Thirty seconds outlasts the lookups, yet the programs end by themselves if an assertion
    // stops the test early.
    p->arguments = {"30"};
    EXPECT_TRUE(p->run());
    return p;
  };
  auto mine = start(bundleWith(dir.path() / "One.app", id, "/bin/sleep"));
  // This identifier begins with the first one, so matching by prefix would wrongly find it.
  auto other = start(bundleWith(dir.path() / "Other.app", id + ".other", "/bin/sleep"));
  // Needs the bundle made for the first start; the identifier now has two processes.
  auto loose = start(dir.path() / "One.app" / "Contents" / "MacOS" / "Program");  // same program

  auto found = appkit::RunningInstance::runningInstances(id);
  std::vector<pid_t> pids;
  for (const auto& app : found) pids.push_back(app.processIdentifier());
  // Both lists are sorted so that the order of discovery doesn't matter.
  std::sort(pids.begin(), pids.end());
  std::vector<pid_t> expected{mine->processIdentifier(), loose->processIdentifier()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(pids, expected);
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].bundleURL(), dir.path() / "One.app");
  EXPECT_TRUE(appkit::RunningInstance::runningInstances("").empty());

  for (const auto& app : found) {
    EXPECT_FALSE(app.isTerminated());
    EXPECT_TRUE(app.terminate());
  }
  // Ending is asynchronous, so both exits are awaited before the state is checked.
  ASSERT_TRUE(mine->waitUntilExit(10));
  ASSERT_TRUE(loose->waitUntilExit(10));
  for (const auto& app : found) {
    EXPECT_TRUE(app.isTerminated());
    EXPECT_FALSE(app.forceTerminate()) << "an ended process is never signalled";
  }
  EXPECT_EQ(mine->terminationStatus(), SIGTERM);
  // Not among those found, so it is ended here.
  other->sendSignal(SIGKILL);
  other->waitUntilExit(10);
}

}  // namespace
