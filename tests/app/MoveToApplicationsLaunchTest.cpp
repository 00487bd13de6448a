// The move to Applications as a person meets it: the built application started from a copy of
// its bundle on a "disk image" (a folder under the volumes folder of the test's own, which a
// fixture mount table puts on a loop device backed by a file) offers the move. Answered "move"
// (a scripted answer), it copies itself into the install folder, ends, and its finishing
// script detaches the image (through a stand-in gio) and starts the copy, which launches
// normally. Where no one can answer, it moves nothing.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/Processes.h"
#include "platform/foundation/Json.h"
#include "support/TempHome.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  std::optional<int> result;
  eventually(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      timeout);
  return result;
}

bool gone(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

std::optional<platform::foundation::Object> findEvent(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  for (auto& entry : fs::directory_iterator(folder, ec)) {
    auto value = platform::foundation::parseJSON(readFile(entry.path()));
    if (value && value->asObject() && value->string("event") == name) return *value->asObject();
  }
  return std::nullopt;
}

void launchFromTheDiskImage(bool answered) {
  tessaly::testing::TempHome home;
  tessaly::testing::TempDir root;
  const fs::path volume = root.path() / "Volumes" / "Tessaly Disk";
  const fs::path applications = root.path() / "Applications";
  const fs::path image = volume / "Tessaly.app";
  fs::create_directories(volume);
  fs::copy(TESSALY_TEST_BUNDLE, image, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // An identifier of its own: the move asks every running copy with the bundle's identifier to
  // quit, and other tests' instances of the application are none of its business.
  {
    std::string plist = readFile(image / "Contents" / "Info.plist");
    const std::string id = "<string>ai.lumora.Tessaly</string>";
    for (std::size_t at; (at = plist.find(id)) != std::string::npos;)
      plist.replace(at, id.size(),
                    "<string>ai.lumora.Tessaly.movetest" + std::to_string(getpid()) + "</string>");
    std::ofstream(image / "Contents" / "Info.plist", std::ios::trunc) << plist;
  }
  // The system's mounts as the application reads them: the image's volume on a loop device.
  const fs::path sys = root.path() / "sys";
  fs::create_directories(sys / "block" / "loop7" / "loop");
  std::ofstream(sys / "block" / "loop7" / "loop" / "backing_file")
      << (root.path() / "Tessaly.img").string() << "\n";
  std::string at;
  for (char c : volume.string()) at += c == ' ' ? std::string("\\040") : std::string(1, c);
  std::ofstream(root.path() / "mountinfo") << "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                           << "30 21 7:7 / " << at << " rw,nosuid - ext4 /dev/loop7 rw\n";
  const fs::path bin = root.path() / "bin";
  fs::create_directories(bin);
  for (const char* tool : {"gio", "xattr"}) {
    std::ofstream(bin / tool) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$0.args\"\n";
    fs::permissions(bin / tool, fs::perms::owner_all);
  }

  // The child's environment: this one's, without the test bundle, with folders and ports of
  // the test's own, and the stand-in tools first on the path.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (entry.rfind("TESSALY_BUNDLE=", 0) == 0 || entry.rfind("PATH=", 0) == 0 ||
        entry.rfind("TESSALY_ALERT_ANSWERS=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  const std::string unique = std::to_string(getpid());
  env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
  env.push_back("TESSALY_INSTANCE=move" + unique);
  env.push_back("TESSALY_VOLUMES_FOLDER=" + (root.path() / "Volumes").string());
  env.push_back("TESSALY_APPLICATIONS_FOLDER=" + applications.string());
  env.push_back("TESSALY_QUARANTINE_TOOL=" + (bin / "xattr").string());
  env.push_back("TESSALY_HUB_HOST=http://127.0.0.1:9");
  env.push_back("TESSALY_MOUNT_TABLE=" + (root.path() / "mountinfo").string());
  env.push_back("TESSALY_SYS_ROOT=" + sys.string());
  env.push_back("TESSALY_NO_DISPLAY=1");
  if (answered) env.push_back("TESSALY_ALERT_ANSWERS=1");
  env.push_back("TESSALY_STATUS_SERVER_PORT=" + std::to_string(22000 + getpid() % 18000));
  env.push_back("TESSALY_MODEL_SERVER_PORT=" + std::to_string(42000 + getpid() % 18000));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string exe = (image / "Contents" / "MacOS" / "Tessaly").string();
  char* argv[] = {exe.data(), nullptr};
  pid_t app = -1;
  ASSERT_EQ(posix_spawn(&app, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  auto status = waitExit(app, 30s);
  if (!status) {
    kill(app, SIGKILL);  // ours, and stuck
    waitExit(app, 10s);
  }
  ASSERT_EQ(status, 0) << "the offer ends the process normally, and it never ends itself";

  const fs::path events = home.data() / "group.ai.lumora.tessaly" / "Events";
  auto answer = findEvent(events, "app_move_prompt_answered");
  ASSERT_TRUE(answer);
  const fs::path copy = applications / "Tessaly.app";
  if (!answered) {
    EXPECT_EQ((*answer)["props"].string("choice"), "quit");
    EXPECT_FALSE(fs::exists(applications));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(fs::exists(bin / "gio.args"));
    return;
  }
  EXPECT_EQ((*answer)["props"].string("choice"), "move");
  EXPECT_EQ((*answer)["props"].boolean("ok"), true);
  EXPECT_TRUE(fs::exists(copy / "Contents" / "Resources"));
  EXPECT_EQ(readFile(bin / "xattr.args"), "-dr\ncom.apple.quarantine\n" + copy.string() + "\n");

  // The script detaches the image once the process has ended, then the copy launches.
  EXPECT_TRUE(eventually([&] { return fs::exists(bin / "gio.args"); }));
  EXPECT_EQ(readFile(bin / "gio.args"), "mount\n-u\n" + volume.string() + "\n");
  ASSERT_TRUE(eventually([&] { return findEvent(events, "app_launched").has_value(); }))
      << "the moved copy did not start";
  auto moved = tessaly::testing::processesRunning(copy / "Contents" / "MacOS" / "Tessaly");
  ASSERT_EQ(moved.size(), 1u);
  ASSERT_EQ(kill(moved[0], SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return gone(moved[0]); }));
}

TEST(MoveToApplicationsLaunch, FromTheDiskImageIntoApplications) { launchFromTheDiskImage(true); }

TEST(MoveToApplicationsLaunch, WithoutADisplayNothingMoves) { launchFromTheDiskImage(false); }

}  // namespace
