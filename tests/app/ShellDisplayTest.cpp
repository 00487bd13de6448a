// The built application as a person meets it on a desktop: a panel (a StatusNotifierWatcher
// of the test's own on the private session bus, reading the menu over dbusmenu), a window
// manager, keys and clicks through XTest, and what comes on the screen read back from the X
// server and the accessibility bus.
//  - "About Tessaly" in the tray menu opens a window with the name and the version;
//  - the app window's button opens the page it names (in the default viewer of web pages, a
//    program of the test that writes down what it was given), Ctrl+W closes the window,
//    starting the application again brings it back, and Ctrl+Q quits;
//  - a copy started from a loop-mounted disk image while an installed copy runs offers the
//    move; after "Move" the older copy has quit and the new one runs from the install folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/Processes.h"
#include "desktop/DisplayAccessibility.h"
#include "desktop/DisplayScreen.h"
#include "desktop/DisplaySession.h"
#include "fixtures/PanelBus.h"
#include "platform/foundation/Bundle.h"
#include "support/TempHome.h"

// Last: Xlib's macros would rewrite the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tessaly {
namespace {
namespace fs = std::filesystem;
namespace desk = tessaly::desktop;
namespace pf = platform::foundation;

void writeFile(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// A copy of the built bundle at `to` whose identifier is the test's own: the move asks every
// running copy with the bundle's identifier to quit, and other programs' copies are none of its
// business.
void copyBundle(const fs::path& to, const std::string& identifier) {
  fs::create_directories(to.parent_path());
  fs::copy(TESSALY_TEST_BUNDLE, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  std::string plist = desk::readFile(to / "Contents" / "Info.plist");
  const std::string id = "<string>ai.lumora.Tessaly</string>";
  for (std::size_t at; (at = plist.find(id)) != std::string::npos;)
    plist.replace(at, id.size(), "<string>" + identifier + "</string>");
  writeFile(to / "Contents" / "Info.plist", plist);
}

// The name a window shows in its title bar.
std::string titleOf(unsigned long window) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return {};
  std::string title;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(x, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data)
    title.assign(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  XCloseDisplay(x);
  return title;
}

// The mapped window of the process with that title.
std::optional<desk::MappedWindow> windowTitled(desk::Screen& screen, pid_t pid, const std::string& title) {
  for (const auto& w : screen.windowsOf(pid))
    if (titleOf(w.id) == title && !w.frame.empty()) return w;
  return std::nullopt;
}

// Whether our child process has ended, reaped without ending what it started (the finishing
// script of a move outlives the copy that started it; Child::running ends the whole group).
bool ended(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid) return true;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// An element of the application's accessible tree whose name holds the text.
desk::Element named(pid_t pid, const std::string& part, const std::string& role = {}) {
  desk::Element app = desk::applicationOf(pid);
  if (!app) return {};
  return desk::findElement(app, [&](const desk::Element& e) {
    return (role.empty() || e.roleName() == role) && e.name().find(part) != std::string::npos;
  });
}

class ShellDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(desk::Desktop::shared().problem(), "");
    // Windows of the programs come and go while the test looks at them; a window gone between
    // two requests is no reason to end the test program.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    ASSERT_TRUE(screen.ok());
    ASSERT_TRUE(desk::accessibilityReady());
    // On the desktop's session bus, which exists from the line above on.
    watcherOnBus = std::make_unique<testing::Watcher>();
    ASSERT_TRUE(watcher().connection);
    panel = testing::privateConnection();
    ASSERT_TRUE(panel);
    home = root.path() / "home";
    for (const char* folder : {".config/Tessaly", ".local/share/applications", ".local/state", ".cache"})
      fs::create_directories(home / folder);
    // Every-app mode stays off: this is about the shell, and its welcome must not come between.
    writeFile(home / ".config/Tessaly/preferences.json", "{\"everyApp\": false}");
    const std::string unique = std::to_string(getpid());
    environment = {{"HOME", home.string()},
                   {"XDG_CONFIG_HOME", (home / ".config").string()},
                   {"XDG_DATA_HOME", (home / ".local/share").string()},
                   {"XDG_STATE_HOME", (home / ".local/state").string()},
                   {"XDG_CACHE_HOME", (home / ".cache").string()},
                   {"XDG_CURRENT_DESKTOP", std::nullopt},
                   {"TESSALY_BUNDLE", std::nullopt},
                   {"TESSALY_ALERT_ANSWERS", std::nullopt},
                   {"TESSALY_NO_DISPLAY", std::nullopt},
                   {"TESSALY_INSTANCE", "shell" + unique},
                   {"TESSALY_HUB_HOST", "http://127.0.0.1:9"},
                   {"TESSALY_STATUS_SERVER_PORT", std::to_string(20000 + getpid() % 15000)},
                   {"TESSALY_MODEL_SERVER_PORT", std::to_string(35000 + getpid() % 15000)}};
  }
  void TearDown() override {
    if (panel) {
      g_dbus_connection_close_sync(panel, nullptr, nullptr);
      g_object_unref(panel);
    }
  }

  // Waits until an item registers with the panel after the `before` earlier ones; its name.
  std::string nextItem(std::size_t before) {
    if (!desk::waitUntil([&] { return watcher().registered.size() > before; }, 60)) return {};
    return watcher().registered[before];
  }
  // Chooses the row with that label in the item's menu, as a panel does: it opens the menu,
  // then sends the click.
  bool choose(const std::string& service, const std::string& label) {
    auto row = testing::rowLabelled(testing::menuLayout(panel, service), label);
    if (!row) return false;
    return testing::aboutToShow(panel, service) && testing::clickRow(panel, service, row->id);
  }
  std::string info(const char* key) {
    // The value lives in the bundle's dictionary: the bundle must outlive the read.
    const pf::Bundle bundle(TESSALY_TEST_BUNDLE);
    const pf::Value* v = bundle.objectForInfoDictionaryKey(key);
    return v && v->asString() ? *v->asString() : "";
  }

  desk::Screen screen;
  std::unique_ptr<testing::Watcher> watcherOnBus;
  testing::Watcher& watcher() { return *watcherOnBus; }
  GDBusConnection* panel = nullptr;
  testing::TempDir root;
  fs::path home;
  desk::Environment environment;
};

TEST_F(ShellDisplay, AboutTheWindowsButtonAndASecondStart) {
  // Web pages open in the test's viewer, which writes down what it was given.
  const fs::path viewed = root.path() / "viewer.args";
  writeFile(root.path() / "viewer",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + viewed.string() + ".tmp' && mv '" + viewed.string() +
                ".tmp' '" + viewed.string() + "'\n",
            true);
  writeFile(home / ".config/mimeapps.list",
            "[Default Applications]\ntext/html=tessaly-test-viewer.desktop\n");
  writeFile(home / ".local/share/applications/tessaly-test-viewer.desktop",
            "[Desktop Entry]\nType=Application\nName=Viewer\nExec=" + (root.path() / "viewer").string() +
                " %u\nMimeType=text/html;\n");

  const std::string exe = (fs::path(TESSALY_TEST_BUNDLE) / "Contents" / "MacOS" / "Tessaly").string();
  desk::Child app;
  ASSERT_TRUE(app.start({exe}, environment, root.path() / "app.txt"));
  const std::string service = nextItem(0);
  ASSERT_FALSE(service.empty()) << "the tray item never registered\n" << app.outputText();

  // The app window comes up at launch.
  std::optional<desk::MappedWindow> window;
  ASSERT_TRUE(
      desk::waitUntil([&] { return (window = windowTitled(screen, app.pid(), "Tessaly")).has_value(); }, 60))
      << "no app window";

  // About, from the tray menu: a window with the name and the version.
  ASSERT_TRUE(choose(service, "About Tessaly"));
  EXPECT_TRUE(
      desk::waitUntil([&] { return windowTitled(screen, app.pid(), "About Tessaly").has_value(); }, 30))
      << "no About window";
  const std::string version = info("CFBundleShortVersionString");
  ASSERT_FALSE(version.empty());
  EXPECT_TRUE(desk::waitUntil([&] { return static_cast<bool>(named(app.pid(), version, "label")); }, 30))
      << "the About window does not show the version " << version;
  EXPECT_TRUE(desk::waitUntil([&] { return static_cast<bool>(named(app.pid(), "Tessaly", "label")); }, 30));
  // Escape closes it, as in any dialog.
  screen.key("Escape");
  EXPECT_TRUE(desk::waitUntil([&] { return !windowTitled(screen, app.pid(), "About Tessaly"); }, 30));

  // The window's button, reached as a person does with the keyboard: the page it names opens.
  window = windowTitled(screen, app.pid(), "Tessaly");
  ASSERT_TRUE(window);
  screen.click(window->frame.x + window->frame.width / 2, window->frame.y + 20);
  desk::pump(0.5);
  screen.key("Tab");
  screen.key("Return");
  EXPECT_TRUE(
      desk::waitUntil([&] { return desk::readFile(viewed).find("Browsers.html") != std::string::npos; }, 30))
      << "the button opened nothing";

  // Ctrl+W closes the window; the application runs on.
  window = windowTitled(screen, app.pid(), "Tessaly");
  ASSERT_TRUE(window);
  screen.click(window->frame.x + window->frame.width / 2, window->frame.y + 20);
  desk::pump(0.3);
  screen.key("ctrl+w");
  ASSERT_TRUE(desk::waitUntil([&] { return !windowTitled(screen, app.pid(), "Tessaly"); }, 30))
      << "Ctrl+W left the window open";
  desk::pump(1);
  EXPECT_TRUE(app.running());

  // Started again, the same copy hands over to the running one, which shows its window.
  desk::Child again;
  ASSERT_TRUE(again.start({exe}, environment, root.path() / "again.txt"));
  EXPECT_TRUE(desk::waitUntil([&] { return !again.running(); }, 30)) << "the second start did not hand over";
  EXPECT_TRUE(
      desk::waitUntil([&] { return (window = windowTitled(screen, app.pid(), "Tessaly")).has_value(); }, 30))
      << "starting again did not bring the window back";
  EXPECT_EQ(watcher().registered.size(), 1u) << "the second start ran a launch of its own";

  // Ctrl+Q in the window quits.
  ASSERT_TRUE(window);
  screen.click(window->frame.x + window->frame.width / 2, window->frame.y + 20);
  desk::pump(0.3);
  screen.key("ctrl+q");
  EXPECT_TRUE(desk::waitUntil([&] { return !app.running(); }, 30)) << "Ctrl+Q did not quit";
}

// The disk image is a real one: a file system in a file, mounted through a loop device under the
// volumes folder.
class LoopImage {
 public:
  LoopImage(const fs::path& file, const fs::path& at) : at_(at) {
    fs::create_directories(at);
    const std::string make =
        "truncate -s 400M '" + file.string() + "' && mkfs.ext2 -q -F '" + file.string() + "'";
    if (std::system(make.c_str()) != 0) return;
    const std::string mount = "mount -o loop '" + file.string() + "' '" + at.string() + "'";
    mounted_ = std::system(mount.c_str()) == 0;
  }
  ~LoopImage() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

TEST_F(ShellDisplay, ACopyFromADiskImageOffersTheMoveAndTheOlderCopyQuits) {
  const fs::path volumes = root.path() / "Volumes";
  const fs::path applications = root.path() / "Applications";
  LoopImage image(root.path() / "Tessaly.img", volumes / "Tessaly");
  if (!image.mounted()) GTEST_SKIP() << "no loop device can be mounted here";
  const std::string identifier = "ai.lumora.Tessaly.shell" + std::to_string(getpid());
  copyBundle(applications / "Tessaly.app", identifier);
  copyBundle(volumes / "Tessaly" / "Tessaly.app", identifier);
  writeFile(volumes / "Tessaly" / "Tessaly.app" / "Contents" / "from-the-image.txt", "new");
  environment["TESSALY_VOLUMES_FOLDER"] = volumes.string();
  environment["TESSALY_APPLICATIONS_FOLDER"] = applications.string();
  environment["TESSALY_QUARANTINE_TOOL"] = "/bin/true";
  const fs::path installedExe = applications / "Tessaly.app" / "Contents" / "MacOS" / "Tessaly";

  desk::Child installed;
  ASSERT_TRUE(installed.start({installedExe.string()}, environment, root.path() / "installed.txt"));
  ASSERT_FALSE(nextItem(0).empty()) << "the installed copy never came up\n" << installed.outputText();

  desk::Child fromImage;
  ASSERT_TRUE(
      fromImage.start({(volumes / "Tessaly" / "Tessaly.app" / "Contents" / "MacOS" / "Tessaly").string()},
                      environment, root.path() / "image.txt"));
  std::optional<desk::MappedWindow> offer;
  ASSERT_TRUE(desk::waitUntil(
      [&] { return (offer = windowTitled(screen, fromImage.pid(), "Move to Applications?")).has_value(); },
      60))
      << "no move offer; the copy " << (ended(fromImage.pid()) ? "ended" : "runs") << "\n"
      << fromImage.outputText();

  desk::Element move;
  ASSERT_TRUE(desk::waitUntil(
      [&] { return static_cast<bool>(move = named(fromImage.pid(), "Move to Applications", "push button")); },
      30));
  auto box = move.extents();
  ASSERT_TRUE(box);
  screen.click(box->x + box->width / 2, box->y + box->height / 2);

  EXPECT_TRUE(desk::waitUntil([&] { return !installed.running(); }, 60)) << "the older copy did not quit";
  EXPECT_TRUE(desk::waitUntil([&] { return ended(fromImage.pid()); }, 60))
      << "the copy on the image did not end";
  std::vector<pid_t> moved;
  EXPECT_TRUE(desk::waitUntil([&] { return !(moved = testing::processesRunning(installedExe)).empty(); }, 60))
      << "nothing runs from the install folder\n"
      << fromImage.outputText();
  EXPECT_EQ(desk::readFile(applications / "Tessaly.app" / "Contents" / "from-the-image.txt"), "new");
  // The new copy launched (its tray item came), and only one copy is in the install folder.
  EXPECT_FALSE(nextItem(1).empty());
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(applications)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"Tessaly.app"});
  // The moved copy was started by what this test started: it is ours to end.
  for (pid_t pid : moved) kill(pid, SIGTERM);
  desk::waitUntil([&] { return testing::processesRunning(installedExe).empty(); }, 20);
  for (pid_t pid : testing::processesRunning(installedExe)) kill(pid, SIGKILL);
}

}  // namespace
}  // namespace tessaly
