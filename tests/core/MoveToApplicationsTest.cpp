// The move to Applications: when the offer applies, the offer and its answers, the copy with
// its trash and quarantine steps, older running copies, and the finishing script, on bundles
// in folders of the test's own (a volumes folder and an install folder as settings).
#include "core/MoveToApplications.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "AppDelegate.h"
#include "core/Localization.h"
#include "core/UsageEvents.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/RunningInstance.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Clock.h"
#include "platform/foundation/FileHandle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Process.h"
#include "support/TempHome.h"

namespace tessaly {
namespace {
namespace fs = std::filesystem;
namespace pf = platform::foundation;
namespace appkit = platform::appkit;
using namespace std::chrono_literals;

// Files of /proc vanish with their process, even in the middle of a read.
std::string readFile(const fs::path& path) { return pf::files::read(path).value_or(""); }

void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable)
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The argument vector of a process, from /proc.
std::vector<std::string> commandLine(pid_t pid) {
  std::string raw = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    out.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Children of this process running `program` (the finishing shell started by the move).
std::vector<pid_t> childrenRunning(const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(entry.path().filename().c_str());
    if (pid <= 0) continue;
    std::string stat = readFile(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    pid_t parent = std::atoi(stat.c_str() + close + 4);
    auto args = commandLine(pid);
    if (parent == getpid() && !args.empty() && args[0] == program) out.push_back(pid);
  }
  return out;
}

// A process the test started is ended by it, whatever the test found.
struct EndAtTheEnd {
  std::shared_ptr<pf::Process> process;
  ~EndAtTheEnd() {
    if (process->isRunning()) process->sendSignal(SIGKILL);
    process->waitUntilExit(5);
  }
};

class MoveToApplicationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    volumes = root.path() / "Volumes";
    applications = root.path() / "Applications";
    fs::create_directories(volumes);
    identifier = "ai.lumora.Tessaly.test" + std::to_string(getpid());
    setenv("TESSALY_VOLUMES_FOLDER", volumes.c_str(), 1);
    setenv("TESSALY_APPLICATIONS_FOLDER", applications.c_str(), 1);
    // The quarantine tool writes down what it was asked.
    writeFile(root.path() / "bin" / "xattr", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n", true);
    setenv("TESSALY_QUARANTINE_TOOL", (root.path() / "bin" / "xattr").c_str(), 1);
    mountTable({});
    appkit::setAlertResponder([this](appkit::Alert& alert) {
      shown.push_back(alert);
      return answer;
    });
    appkit::takeShownAlerts();
    pf::setSystemLogSink([this](const std::string& line) { logLines.push_back(line); });
    takeAppEvents();
  }
  void TearDown() override {
    // Finishing shells that were started wait for this process; they are ours to end.
    for (pid_t pid : childrenRunning("/bin/sh")) kill(pid, SIGTERM);
    pf::setSystemLogSink(nullptr);
    appkit::setAlertResponder(nullptr);
    pf::files::setMountTableForTesting({}, {});
    pf::Bundle::setMainBundlePath({});
    unsetenv("TESSALY_VOLUMES_FOLDER");
    unsetenv("TESSALY_APPLICATIONS_FOLDER");
    unsetenv("TESSALY_QUARANTINE_TOOL");
  }

  // A bundle at `path` with the identifier (none when empty), the real string table, and a
  // copy of `program` as its executable.
  fs::path makeBundle(const fs::path& path, const std::string& id, const fs::path& program = "/bin/true") {
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
    if (!id.empty()) plist += "<key>CFBundleIdentifier</key><string>" + id + "</string>";
    // The app group too, so usage events have their folder.
    plist +=
        "<key>CFBundleExecutable</key><string>Tessaly</string>"
        "<key>VRELAppGroup</key><string>group.ai.lumora.tessaly</string></dict></plist>\n";
    writeFile(path / "Contents" / "Info.plist", plist);
    fs::create_directories(path / "Contents" / "MacOS");
    fs::copy_file(program, path / "Contents" / "MacOS" / "Tessaly");
    fs::create_directory_symlink(fs::path(TESSALY_TEST_BUNDLE) / "Contents" / "Resources",
                                 path / "Contents" / "Resources");
    return path;
  }
  struct Mount {
    fs::path at;
    bool image;  // a disk image: a loop device backed by a file; else a disk's partition
  };
  // The system's mounts: the root file system, then these, in this order.
  void mountTable(const std::vector<Mount>& mounts) {
    std::string table = "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    const fs::path sys = root.path() / "sys";
    fs::remove_all(sys);
    int n = 0;
    for (const auto& m : mounts) {
      std::string at;
      for (char c : m.at.string()) at += c == ' ' ? std::string("\\040") : std::string(1, c);
      std::string source = m.image ? "/dev/loop" + std::to_string(n) : "/dev/sdb" + std::to_string(n + 1);
      if (m.image)
        writeFile(sys / "block" / ("loop" + std::to_string(n)) / "loop" / "backing_file",
                  (root.path() / "Downloads" / ("Tessaly " + std::to_string(n) + ".img")).string() + "\n");
      table += std::to_string(30 + n) + " 21 7:" + std::to_string(n) + " / " + at + " rw,nosuid - ext4 " +
               source + " rw\n";
      ++n;
    }
    writeFile(root.path() / "mountinfo", table);
    pf::files::setMountTableForTesting(root.path() / "mountinfo", sys);
  }
  fs::path runFrom(const fs::path& path) {
    makeBundle(path, identifier);
    pf::Bundle::setMainBundlePath(path);
    return path;
  }
  std::vector<pf::Object> eventsNamed(const std::string& name) {
    std::vector<pf::Object> out;
    for (auto& e : takeAppEvents())
      if (e["event"] == pf::Value(name)) out.push_back(*e["props"].asObject());
    return out;
  }

  testing::TempHome home;
  testing::TempDir root;
  fs::path volumes;
  fs::path applications;
  std::string identifier;
  appkit::ModalResponse answer = appkit::NSAlertFirstButtonReturn;
  std::vector<appkit::Alert> shown;
  std::vector<std::string> logLines;
  std::shared_ptr<AppDelegate> app = std::make_shared<AppDelegate>();
};

// First in the file: the application terminates only once per process.
TEST_F(MoveToApplicationsTest, QuitEndsTheApplicationAndLeavesApplicationsAlone) {
  mountTable({{volumes / "Tessaly", true}});
  runFrom(volumes / "Tessaly" / "Tessaly.app");
  appkit::Application::shared().setDelegate(app);
  answer = appkit::NSAlertSecondButtonReturn;
  ASSERT_TRUE(app->runsFromDiskImage());
  app->offerMove();
  appkit::Application::shared().setDelegate(nullptr);

  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].messageText, L("safari_app_move_title"));
  EXPECT_EQ(shown[0].informativeText, L("safari_app_move_text", {"Tessaly"}));
  EXPECT_NE(shown[0].informativeText.find("Tessaly"), std::string::npos);
  EXPECT_EQ(shown[0].buttons,
            (std::vector<std::string>{L("safari_app_move_button"), L("safari_app_move_quit")}));
  EXPECT_EQ(eventsNamed("app_move_prompt_answered"), (std::vector<pf::Object>{{{"choice", "quit"}}}));
  EXPECT_FALSE(fs::exists(applications));
  EXPECT_TRUE(app->stopping);  // the termination sequence ran
}

TEST_F(MoveToApplicationsTest, WhenTheOfferApplies) {
  fs::path translocated = root.path() / "private/var/folders/T/AppTranslocation/1A2B/d/Tessaly.app";
  const struct {
    const char* name;
    fs::path running;
    std::vector<Mount> mounted;                               // what the system has mounted
    std::vector<std::pair<fs::path, std::string>> onVolumes;  // bundles on them, with identifiers
    bool applies;
  } cases[] = {
      {"on a disk image",
       volumes / "Tessaly 1.0" / "Tessaly.app",
       {{volumes / "Tessaly 1.0", true}},
       {},
       true},
      {"deep inside a disk image",
       volumes / "Img" / "Apps" / "Tessaly.app",
       {{volumes / "Img", true}},
       {},
       true},
      {"on a USB stick under the volumes folder",
       volumes / "STICK" / "Tessaly.app",
       {{volumes / "STICK", false}},
       {},
       false},
      {"in a folder on a data partition that holds an image's mount point",
       volumes / "Data" / "Tessaly.app",
       {{volumes / "Data", false}, {volumes / "Data" / "Image", true}},
       {},
       false},
      {"under the volumes folder, nothing mounted there", volumes / "Loose" / "Tessaly.app", {}, {}, false},
      {"in the downloads folder", home.path() / "Downloads" / "Tessaly.app", {}, {}, false},
      {"already installed", applications / "Tessaly.app", {}, {}, false},
      {"volumes folder's name without its slash",
       root.path() / "VolumesX" / "Tessaly.app",
       {{root.path() / "VolumesX", true}},
       {},
       false},
      {"translocated from a mounted image",
       translocated,
       {{volumes / "Tessaly", true}},
       {{volumes / "Tessaly" / "Tessaly.app", "same"}},
       true},
      {"translocated, the same application on a USB stick",
       translocated,
       {{volumes / "Tessaly", false}},
       {{volumes / "Tessaly" / "Tessaly.app", "same"}},
       false},
      {"translocated from an archive", translocated, {}, {}, false},
      {"translocated, image holds another application",
       translocated,
       {{volumes / "Other", true}},
       {{volumes / "Other" / "Tessaly.app", "com.example.other"}},
       false},
      {"translocated, same name on an image outside the volumes folder",
       translocated,
       {{root.path() / "mnt" / "Tessaly", true}},
       {{root.path() / "mnt" / "Tessaly" / "Tessaly.app", "same"}},
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(volumes);
    fs::remove_all(translocated.parent_path());
    fs::remove_all(root.path() / "mnt");
    fs::create_directories(volumes);
    for (const auto& [path, id] : c.onVolumes) makeBundle(path, id == "same" ? identifier : id);
    mountTable(c.mounted);
    fs::remove_all(c.running);
    runFrom(c.running);
    EXPECT_EQ(app->runsFromDiskImage(), c.applies) << c.name;
  }
}

TEST_F(MoveToApplicationsTest, DiskImageVolume) {
  runFrom(root.path() / "AppTranslocation" / "x" / "Tessaly.app");
  makeBundle(volumes / "Other" / "Tessaly.app", "com.example.other");
  makeBundle(volumes / ".Hidden" / "Tessaly.app", identifier);
  makeBundle(volumes / "Stick" / "Tessaly.app", identifier);
  makeBundle(volumes / "Tessaly Installer" / "Tessaly.app", identifier);
  makeBundle(volumes / "Second" / "Tessaly.app", identifier);
  mountTable({{volumes / "Other", true},
              {volumes / ".Hidden", true},
              {volumes / "Stick", false},
              {volumes / "Empty", true},
              {volumes / "Tessaly Installer", true},
              {volumes / "Second", true}});
  EXPECT_EQ(app->diskImageVolume(), volumes / "Tessaly Installer");  // the first image that matches

  // Two bundles without identifiers count as the same.
  testing::TempDir other;
  makeBundle(other.path() / "AppTranslocation" / "Tessaly.app", "");
  pf::Bundle::setMainBundlePath(other.path() / "AppTranslocation" / "Tessaly.app");
  makeBundle(volumes / "Plain" / "Tessaly.app", "");
  mountTable({{volumes / "Tessaly Installer", true}, {volumes / "Plain", true}});
  EXPECT_EQ(app->diskImageVolume(), volumes / "Plain");

  // Deep inside an image: the image's own mount point, never the folder that holds the bundle.
  runFrom(volumes / "Img" / "Apps" / "Tessaly.app");
  mountTable({{volumes / "Img", true}});
  EXPECT_EQ(app->diskImageVolume(), volumes / "Img");
  // On a disk's partition, or under the volumes folder with nothing mounted: none.
  mountTable({{volumes / "Img", false}});
  EXPECT_EQ(app->diskImageVolume(), std::nullopt);
  mountTable({});
  EXPECT_EQ(app->diskImageVolume(), std::nullopt);
  // Elsewhere, none.
  runFrom(home.path() / "Downloads" / "Tessaly.app");
  EXPECT_EQ(app->diskImageVolume(), std::nullopt);
}

// A real disk image on a real loop device, where this machine lets the test make one.
TEST_F(MoveToApplicationsTest, RealLoopMountedImage) {
  pf::files::setMountTableForTesting({}, {});
  fs::path image = root.path() / "Tessaly.img";
  fs::path mountPoint = volumes / "Tessaly Disk";
  fs::create_directories(mountPoint);
  auto run = [](std::vector<std::string> arguments) {
    auto p = pf::Process::make();
    p->executableURL = arguments[0];
    p->arguments.assign(arguments.begin() + 1, arguments.end());
    p->standardOutput = pf::StandardIO::nullDevice();
    p->standardError = pf::StandardIO::nullDevice();
    return p->run() && p->waitUntilExit(60) && p->terminationStatus() == 0;
  };
  if (getuid() != 0 || !run({"/usr/bin/truncate", "-s", "8M", image.string()}) ||
      !run({"/usr/sbin/mkfs.ext4", "-q", image.string()}) ||
      !run({"/usr/bin/mount", "-o", "loop", image.string(), mountPoint.string()}))
    GTEST_SKIP() << "no loop device can be made here";
  struct Unmount {
    fs::path at;
    std::function<bool(std::vector<std::string>)> run;
    ~Unmount() { run({"/usr/bin/umount", at.string()}); }
  } unmount{mountPoint, run};
  runFrom(mountPoint / "Apps" / "Tessaly.app");
  EXPECT_TRUE(app->runsFromDiskImage());
  EXPECT_EQ(app->diskImageVolume(), mountPoint);
  auto volume = pf::files::volumeHolding(mountPoint / "Apps");
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->backingFile, fs::weakly_canonical(image));
}

TEST_F(MoveToApplicationsTest, MoveReplacesAnOlderCopyAndStartsTheFinishingScript) {
  mountTable({{volumes / "Tessaly Disk", true}});
  fs::path running = runFrom(volumes / "Tessaly Disk" / "Apps" / "Tessaly.app");
  writeFile(running / "Contents" / "Resources-extra" / "model note.txt", "new");
  fs::path old = makeBundle(applications / "Tessaly.app", identifier);
  writeFile(old / "Contents" / "old.txt", "old");

  ASSERT_TRUE(app->moveToApplications());

  fs::path copy = applications / "Tessaly.app";
  EXPECT_EQ(readFile(copy / "Contents" / "Resources-extra" / "model note.txt"), "new");
  EXPECT_FALSE(fs::exists(copy / "Contents" / "old.txt"));
  EXPECT_TRUE(fs::is_symlink(copy / "Contents" / "Resources"));
  EXPECT_EQ(fs::status(copy / "Contents" / "MacOS" / "Tessaly").permissions() & fs::perms::owner_exec,
            fs::perms::owner_exec);
  EXPECT_TRUE(fs::exists(running)) << "the image's own bundle stays";
  // The older copy went to the Trash, with a record of where it was.
  fs::path trash = home.data() / "Trash";
  EXPECT_EQ(readFile(trash / "files" / "Tessaly.app" / "Contents" / "old.txt"), "old");
  std::string info = readFile(trash / "info" / "Tessaly.app.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);
  // The quarantine is cleared on the copy and everything inside it.
  EXPECT_EQ(readFile(root.path() / "bin" / "xattr.args"),
            "-dr\ncom.apple.quarantine\n" + copy.string() + "\n");
  // The finishing shell waits for this process, with the volume and the copy as parameters.
  // Only the image's own mount point is handed on to be detached.
  auto shells = childrenRunning("/bin/sh");
  ASSERT_EQ(shells.size(), 1u);
  EXPECT_EQ(commandLine(shells[0]),
            (std::vector<std::string>{"/bin/sh", "-c", moveFinishingScript(getpid()), "sh",
                                      (volumes / "Tessaly Disk").string(), copy.string()}));
  EXPECT_TRUE(logLines.empty());
}

// The new copy is complete before the older one leaves: a copy that fails midway leaves the
// older copy where it was, out of the Trash, and nothing half-copied beside it.
TEST_F(MoveToApplicationsTest, CopyFailingMidwayKeepsTheOlderCopy) {
  mountTable({{volumes / "Tessaly Disk", true}});
  fs::path running = runFrom(volumes / "Tessaly Disk" / "Tessaly.app");
  writeFile(running / "Contents" / "A first.txt", "new");
  // A pipe cannot be copied, wherever the walk meets it.
  ASSERT_EQ(::mkfifo((running / "Contents" / "pipe").c_str(), 0600), 0);
  fs::path old = makeBundle(applications / "Tessaly.app", identifier);
  writeFile(old / "Contents" / "old.txt", "old");

  app->offerMove();

  EXPECT_EQ(readFile(old / "Contents" / "old.txt"), "old");
  EXPECT_FALSE(fs::exists(old / "Contents" / "A first.txt"));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(applications)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"Tessaly.app"});
  EXPECT_FALSE(fs::exists(home.data() / "Trash" / "files" / "Tessaly.app"));
  EXPECT_EQ(eventsNamed("app_move_prompt_answered"),
            (std::vector<pf::Object>{{{"choice", "move"}, {"ok", false}}}));
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_EQ(logLines[0].rfind("Couldn't move to Applications: ", 0), 0u) << logLines[0];
  EXPECT_TRUE(childrenRunning("/bin/sh").empty());
}

// Whatever ends a move midway (here the process is killed at each step of it), a whole copy
// lies at the install folder's place: the older one until the new one is complete, the new
// one from then on. What the killed move left behind is cleared by the next move.
TEST_F(MoveToApplicationsTest, AKilledMoveLeavesAWholeCopyAndTheNextMoveClearsItsLeftovers) {
  mountTable({{volumes / "Tessaly Disk", true}});
  fs::path running = runFrom(volumes / "Tessaly Disk" / "Tessaly.app");
  writeFile(running / "Contents" / "version.txt", "new");
  const struct {
    const char* step;
    const char* inPlace;  // the copy found at the install folder's place afterwards
  } cases[] = {{"copied", "old"}, {"swapped", "new"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    fs::remove_all(applications);
    fs::remove_all(home.data() / "Trash");
    fs::path old = makeBundle(applications / "Tessaly.app", identifier);
    writeFile(old / "Contents" / "version.txt", "old");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const std::string step = c.step;
      setMoveStepObserver([step](std::string_view now) {
        if (now == step) ::raise(SIGKILL);
      });
      app->moveToApplications();
      _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 20s));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the move was not ended at " << c.step;

    fs::path copy = applications / "Tessaly.app";
    EXPECT_EQ(readFile(copy / "Contents" / "version.txt"), c.inPlace);
    EXPECT_TRUE(fs::exists(copy / "Contents" / "Info.plist"));
    EXPECT_EQ(fs::status(copy / "Contents" / "MacOS" / "Tessaly").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    const fs::path leftover = moveWorkFolder(applications, "Tessaly.app", child);
    EXPECT_TRUE(fs::exists(leftover));

    // The next move, by another process, clears what the killed one left.
    ASSERT_TRUE(app->moveToApplications());
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(applications)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{"Tessaly.app"});
    EXPECT_EQ(readFile(copy / "Contents" / "version.txt"), "new");
    for (pid_t pid : childrenRunning("/bin/sh")) kill(pid, SIGTERM);
  }
}

// A working folder whose move is still under way is left to it.
TEST_F(MoveToApplicationsTest, ALiveMovesWorkingFolderIsLeftAlone) {
  fs::create_directories(applications);
  const fs::path mine = moveWorkFolder(applications, "Tessaly.app", getpid());
  const fs::path notOurs = applications / ".Tessaly.app.moving-abc";
  fs::create_directories(mine / "Tessaly.app");
  fs::create_directories(notOurs);
  clearEarlierMoves(applications, "Tessaly.app");
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(notOurs));
}

// Where no one can answer, nothing moves.
TEST_F(MoveToApplicationsTest, WithoutADisplayTheOfferMovesNothing) {
  mountTable({{volumes / "Tessaly Disk", true}});
  runFrom(volumes / "Tessaly Disk" / "Tessaly.app");
  appkit::setAlertResponder(nullptr);
  setenv("TESSALY_NO_DISPLAY", "1", 1);
  app->offerMove();
  unsetenv("TESSALY_NO_DISPLAY");
  EXPECT_EQ(eventsNamed("app_move_prompt_answered"), (std::vector<pf::Object>{{{"choice", "quit"}}}));
  EXPECT_FALSE(fs::exists(applications));
}

TEST_F(MoveToApplicationsTest, MoveWithoutAQuarantineToolGoesOn) {
  mountTable({{volumes / "Tessaly Disk", true}});
  runFrom(volumes / "Tessaly Disk" / "Tessaly.app");
  setenv("TESSALY_QUARANTINE_TOOL", (root.path() / "no such tool").c_str(), 1);
  EXPECT_TRUE(app->moveToApplications());
  EXPECT_TRUE(fs::exists(applications / "Tessaly.app" / "Contents" / "Info.plist"));
}

TEST_F(MoveToApplicationsTest, FailedMoveIsLoggedAndTold) {
  mountTable({{volumes / "Tessaly Disk", true}});
  runFrom(volumes / "Tessaly Disk" / "Tessaly.app");
  writeFile(applications, "a file where the folder should be");
  app->offerMove();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].messageText, L("safari_app_move_failed", {"Tessaly"}));
  EXPECT_EQ(shown[1].alertStyle, appkit::AlertStyle::warning);
  EXPECT_EQ(shown[1].buttons, (std::vector<std::string>{L("safari_app_move_quit")}));
  EXPECT_EQ(eventsNamed("app_move_prompt_answered"),
            (std::vector<pf::Object>{{{"choice", "move"}, {"ok", false}}}));
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_EQ(logLines[0].rfind("Couldn't move to Applications: ", 0), 0u) << logLines[0];
  EXPECT_TRUE(childrenRunning("/bin/sh").empty());
}

TEST_F(MoveToApplicationsTest, SuccessfulOfferRecordsTheMove) {
  mountTable({{volumes / "Tessaly Disk", true}});
  runFrom(volumes / "Tessaly Disk" / "Tessaly.app");
  app->offerMove();
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_EQ(eventsNamed("app_move_prompt_answered"),
            (std::vector<pf::Object>{{{"choice", "move"}, {"ok", true}}}));
}

// An older copy that runs is asked to quit; this process, which has the same identifier, is
// never among those asked.
TEST_F(MoveToApplicationsTest, RunningOlderCopyIsAskedToQuit) {
  mountTable({{volumes / "Tessaly Disk", true}});
  runFrom(volumes / "Tessaly Disk" / "Tessaly.app");
  makeBundle(applications / "Tessaly.app", identifier, "/bin/sleep");
  auto older = pf::Process::make();
  older->executableURL = applications / "Tessaly.app" / "Contents" / "MacOS" / "Tessaly";
  older->arguments = {"30"};
  ASSERT_TRUE(older->run());
  ASSERT_TRUE(eventually([&] { return appkit::RunningInstance::runningInstances(identifier).size() == 1; }));

  ASSERT_TRUE(app->moveToApplications());
  ASSERT_TRUE(older->waitUntilExit(10));
  EXPECT_EQ(older->terminationReason(), pf::Process::TerminationReason::uncaughtSignal);
  EXPECT_EQ(older->terminationStatus(), SIGTERM);
}

// One that does not quit within 5 s (of virtual time here) is made to.
TEST_F(MoveToApplicationsTest, OlderCopyThatDoesNotQuitIsForced) {
  pf::ScopedVirtualClock clock;
  mountTable({{volumes / "Tessaly Disk", true}});
  runFrom(volumes / "Tessaly Disk" / "Tessaly.app");
  makeBundle(applications / "Tessaly.app", identifier, "/bin/sh");
  fs::path ready = root.path() / "ready";
  auto older = pf::Process::make();
  older->executableURL = applications / "Tessaly.app" / "Contents" / "MacOS" / "Tessaly";
  // Nothing but built-ins: a forked child would run the copy's program too for a moment and be
  // taken for a second older copy.
  older->arguments = {"-c", "trap '' TERM; : > \"$0\"; while :; do :; done", ready.string()};
  ASSERT_TRUE(older->run());
  EndAtTheEnd guard{older};
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));

  const double before = clock->uptime();
  ASSERT_TRUE(app->moveToApplications());
  EXPECT_NEAR(clock->uptime() - before, 5.0, 0.01);
  ASSERT_TRUE(older->waitUntilExit(10));
  EXPECT_EQ(older->terminationReason(), pf::Process::TerminationReason::uncaughtSignal);
  EXPECT_EQ(older->terminationStatus(), SIGKILL);
}

// The script itself, run for real: it waits for the process, detaches the volume through gio
// (a stand-in here) and starts the copy, with paths that hold spaces and quotation marks.
TEST_F(MoveToApplicationsTest, FinishingScript) {
  EXPECT_EQ(moveFinishingScript(4242),
            "while kill -0 4242 2>/dev/null; do sleep 0.2; done\n"
            "[ -n \"$1\" ] && gio mount -u \"$1\" >/dev/null 2>&1 || true\n"
            "exec \"$2/Contents/MacOS/Tessaly\"");

  fs::path bin = root.path() / "fake bin";
  writeFile(bin / "gio", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/gio.args\"\n", true);
  fs::path copy = root.path() / "It's \"my\" $HOME `copy`" / "Tessaly.app";
  writeFile(copy / "Contents" / "MacOS" / "Tessaly", "#!/bin/sh\nprintf '%s' \"$0\" > \"$OPENED\"\n", true);
  fs::path volume = root.path() / "Vol 'one' \"two\" $(x)";

  for (bool withVolume : {true, false}) {
    fs::remove(bin / "gio.args");
    fs::path opened = root.path() / (withVolume ? "opened-1" : "opened-2");
    auto waited = pf::Process::make();
    waited->executableURL = "/bin/sleep";
    waited->arguments = {"0.3"};
    ASSERT_TRUE(waited->run());
    auto shell = pf::Process::make();
    shell->executableURL = "/bin/sh";
    shell->arguments = {"-c", moveFinishingScript(waited->processIdentifier()), "sh",
                        withVolume ? volume.string() : "", copy.string()};
    shell->environment =
        pf::Process::Environment{{"PATH", bin.string() + ":/usr/bin:/bin"}, {"OPENED", opened.string()}};
    ASSERT_TRUE(shell->run());
    ASSERT_TRUE(shell->waitUntilExit(10));
    EXPECT_EQ(shell->terminationStatus(), 0);
    EXPECT_TRUE(waited->waitUntilExit(5));
    EXPECT_EQ(readFile(opened), (copy / "Contents" / "MacOS" / "Tessaly").string());
    if (withVolume)
      EXPECT_EQ(readFile(bin / "gio.args"), "mount\n-u\n" + volume.string() + "\n");
    else
      EXPECT_FALSE(fs::exists(bin / "gio.args"));
  }
}

}  // namespace
}  // namespace tessaly
