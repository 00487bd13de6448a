// The application as a whole: the built Tessaly started from the build tree, each run with a
// fresh home and a session bus of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "fixtures/Helpers.h"
#include "platform/foundation/Json.h"
#include "support/TempHome.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1) {
  tessaly::testing::HelperOptions options;
  options.standardOutput = stdoutFd;
  return tessaly::testing::startHelper(args, options);
}

// The exit status, or absent when the process is still running after the time-out.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  // A process ended by a signal gives 128 plus its number, so an unhandled SIGTERM (15) reads as
  // 143 and cannot pass for a normal exit. Success also reaps the child, so a pid can be waited
  // for only once; a second call would run into the time-out. On time-out the process is left
  // running.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

using tessaly::testing::eventually;

// A private dbus-daemon for the life of the object. The constructor blocks until the daemon has
// printed its address and then puts it into this process's environment, so it must be made before
// the application is spawned.
class SessionBus {
 public:
  SessionBus() {
    int fds[2];
    if (pipe(fds) != 0) return;
    // With --nofork the spawned pid is the daemon itself, which the destructor's signal has to
    // reach.
    pid_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, fds[1]);
    // Our copy of the write end must go, or the read below would never see the end of the pipe if
    // the daemon died without printing a line.
    close(fds[1]);
    std::string address;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    close(fds[0]);
    if (!address.empty()) setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SessionBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitExit(pid_, 5s);
    }
  }
  bool ok() const { return pid_ > 0; }

 private:
  // Stays -1 when nothing was spawned. The destructor's test for a positive pid matters: kill with
  // -1 would signal every process this user may signal.
  pid_t pid_ = -1;
};

std::vector<platform::foundation::Object> queued(const fs::path& folder) {
  std::vector<platform::foundation::Object> out;
  std::error_code ec;
  // The error code keeps a folder that does not exist yet from throwing; it reads as empty, which
  // the polling tests count on.
  for (auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() != ".json") continue;
    std::ifstream in(e.path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // A file that does not parse, such as one only half written, is skipped; the next poll reads
    // it again.
    if (auto v = platform::foundation::parseJSON(text); v && v->asObject()) out.push_back(*v->asObject());
  }
  return out;
}

// Gives the first match in directory order, which is not the order of events, so a test that
// expects a fresh event must clear the older ones first.
std::optional<platform::foundation::Object> find(const fs::path& folder, const std::string& event) {
  for (auto& e : queued(folder))
    if (e["event"] == platform::foundation::Value(event)) return e;
  return std::nullopt;
}

TEST(Lifecycle, LaunchLinkAndTermination) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  tessaly::testing::TempHome home;
  SessionBus bus;
  ASSERT_TRUE(bus.ok());
  // The pid makes the name this run's own, and both starts below share it.
  setenv("TESSALY_INSTANCE", ("lifecycle" + std::to_string(getpid())).c_str(), 1);
  // Nothing of this run may leave the machine or meet another test's servers.
  setenv("TESSALY_HUB_HOST", "http://127.0.0.1:9", 1);
  // The two ranges cannot meet: this port lies in 20000 to 39999, the model server's in 40000 to
  // 59999. Pid 12345 gives 32345 and 52345.
  setenv("TESSALY_STATUS_SERVER_PORT", std::to_string(20000 + getpid() % 20000).c_str(), 1);
  setenv("TESSALY_MODEL_SERVER_PORT", std::to_string(40000 + getpid() % 20000).c_str(), 1);
  std::string exe = std::string(TESSALY_TEST_BUNDLE) + "/Contents/MacOS/Tessaly";
  fs::path log = home.state() / "Tessaly" / "Tessaly-model.log";
  fs::path events = home.data() / "group.ai.lumora.tessaly" / "Events";

  fs::create_directories(log.parent_path());
  // The temporary stream closes at the end of the statement, so the old line is on disk before the
  // application starts.
  std::ofstream(log) << "left over from the last run\n";
  fs::create_directories(home.state() / "Tessaly");
  // The counterpart to the model log: a file beside it that the launch must leave in place.
  std::ofstream(home.state() / "Tessaly" / "Tessaly-every-app.log") << "kept\n";

  pid_t app = spawn({exe});
  ASSERT_GT(app, 0);
  ASSERT_TRUE(eventually([&] { return find(events, "app_launched").has_value(); }))
      << "no app_launched event";
  auto launched = *find(events, "app_launched");
  EXPECT_EQ(launched["props"].boolean("at_login"), false);
  {
    // Read only after the launch event has appeared. The check is for the old line, not for an
    // empty file, as the new run may already have written to it.
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("left over"), std::string::npos) << "the model log is emptied at launch";
  }
  EXPECT_TRUE(fs::exists(home.state() / "Tessaly" / "Tessaly-every-app.log"));

  pid_t second = spawn({exe, "lumora://open?from=safari"});
  ASSERT_GT(second, 0);
  EXPECT_EQ(waitExit(second, 20s), 0) << "the second start hands its URL over and ends";
  ASSERT_TRUE(eventually([&] { return find(events, "app_opened_from_link").has_value(); }));
  auto link = *find(events, "app_opened_from_link");
  EXPECT_EQ(link["props"].string("from"), "safari");
  // False because the first process was already running when the link came; the next test covers
  // the opposite case.
  EXPECT_EQ(link["props"].boolean("launched"), false);

  ASSERT_EQ(kill(app, SIGTERM), 0);
  EXPECT_EQ(waitExit(app, 20s), 0) << "SIGTERM runs the termination sequence and exits 0";
  unsetenv("TESSALY_INSTANCE");
}

TEST(Lifecycle, StartedByALinkOrAtLogin) {
  if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
  tessaly::testing::TempHome home;
  SessionBus bus;
  ASSERT_TRUE(bus.ok());
  setenv("TESSALY_INSTANCE", ("startedby" + std::to_string(getpid())).c_str(), 1);
  setenv("TESSALY_HUB_HOST", "http://127.0.0.1:9", 1);
  setenv("TESSALY_STATUS_SERVER_PORT", std::to_string(21000 + getpid() % 19000).c_str(), 1);
  setenv("TESSALY_MODEL_SERVER_PORT", std::to_string(41000 + getpid() % 19000).c_str(), 1);
  std::string exe = std::string(TESSALY_TEST_BUNDLE) + "/Contents/MacOS/Tessaly";
  fs::path events = home.data() / "group.ai.lumora.tessaly" / "Events";

  pid_t app = spawn({exe, "lumora://open?from=chrome"});
  ASSERT_GT(app, 0);
  ASSERT_TRUE(eventually([&] { return find(events, "app_opened_from_link").has_value(); }));
  EXPECT_EQ((*find(events, "app_launched"))["props"].boolean("at_login"), false);
  EXPECT_EQ((*find(events, "app_opened_from_link"))["props"].boolean("launched"), true);
  kill(app, SIGTERM);
  // The first run has to be over before the next start, or that one would hand over to it instead
  // of launching.
  EXPECT_EQ(waitExit(app, 20s), 0);

  // Without this, the wait below would be met at once by the first run's app_launched, whose
  // at_login is false.
  fs::remove_all(events);
  // Set only around this one spawn, so nothing started later counts as a login start.
  setenv("TESSALY_LAUNCHED_AT_LOGIN", "1", 1);
  app = spawn({exe});
  unsetenv("TESSALY_LAUNCHED_AT_LOGIN");
  ASSERT_GT(app, 0);
  ASSERT_TRUE(eventually([&] { return find(events, "app_launched").has_value(); }));
  EXPECT_EQ((*find(events, "app_launched"))["props"].boolean("at_login"), true);
  kill(app, SIGTERM);
  EXPECT_EQ(waitExit(app, 20s), 0);
  unsetenv("TESSALY_INSTANCE");
}

}  // namespace
