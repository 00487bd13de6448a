// The workspace on a real X server: the frontmost application follows the window manager's
// active window (our own stand-in for one, and openbox), or the accessibility bus where none
// runs; identifiers come from .desktop files.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "fixtures/Helpers.h"
#include "platform/appkit/SystemDesktop.h"
#include "platform/appkit/Workspace.h"
#include "platform/appkit/WorkspaceBackend.h"
#include "platform/x11/Processes.h"
#include "platform/x11/X11Workspace.h"
#include "platform/x11/XDisplay.h"
#include "support/TempHome.h"
#include "x11/DisplayHelpers.h"

namespace {

namespace ak = platform::appkit;
using tessaly::testing::runUntil;
using tessaly::testing::TempDir;
using tessaly::testing::TempHome;
using tessaly::testing::TextWindow;
using tessaly::testing::XInput;

class RealWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    XInput().setActiveWindow(None);
    auto apps = home.data() / "applications";
    std::filesystem::create_directories(apps);
    std::ofstream(apps / "org.example.TestEditor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test Editor\n"
           "Exec=tessaly-test-editor %F\n"
           "StartupWMClass=tessaly-test-editor\n";
    editor.emplace("tessaly-test-editor", "text", dir.path() / "editor.txt");
    other.emplace("tessaly-test-other", "other", dir.path() / "other.txt", false, 600, 100);
    ak::setWorkspaceBackend(platform::x11::makeX11Workspace());
    ak::NSWorkspace::shared().notificationCenter().addObserver(
        this,
        [this](const ak::NSNotification& n) {
          if (auto* app = n.value<ak::NSRunningApplication>(ak::NSWorkspaceApplicationKey))
            activated.push_back(app->processIdentifier());
        },
        ak::NSWorkspaceDidActivateApplicationNotification);
  }
  void TearDown() override {
    ak::NSWorkspace::shared().notificationCenter().removeObserver(this);
    ak::setWorkspaceBackend(nullptr);
    XInput().setActiveWindow(None);
  }
  bool activatedLast(pid_t pid) {
    return runUntil([&] { return !activated.empty() && activated.back() == pid; });
  }
  std::optional<std::int32_t> frontPid() {
    auto front = ak::NSWorkspace::shared().frontmostApplication();
    return front ? std::optional(front->processIdentifier()) : std::nullopt;
  }

  TempHome home;
  TempDir dir;
  std::optional<TextWindow> editor, other;
  std::vector<std::int32_t> activated;
};

TEST_F(RealWorkspace, FrontmostFollowsTheActiveWindowWithItsDesktopIdentity) {
  XInput wm;
  wm.setActiveWindow(editor->window());
  ASSERT_TRUE(activatedLast(editor->pid()));
  auto front = ak::NSWorkspace::shared().frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->processIdentifier(), editor->pid());
  EXPECT_EQ(front->bundleIdentifier(), "org.example.TestEditor");
  EXPECT_EQ(front->localizedName(), "Test Editor");
  EXPECT_EQ(ak::NSWorkspace::shared().urlForApplication("org.example.TestEditor"), std::nullopt)
      << "its program is nowhere on PATH";

  wm.setActiveWindow(other->window());
  ASSERT_TRUE(activatedLast(other->pid()));
  EXPECT_EQ(frontPid(), other->pid());
  // No desktop file: the program's name.
  EXPECT_EQ(ak::NSRunningApplication::withProcessIdentifier(other->pid())->bundleIdentifier(),
            std::filesystem::path(platform::x11::processExecutable(getpid())->filename()).string());

  std::vector<std::int32_t> running;
  for (auto& app : ak::NSWorkspace::shared().runningApplications())
    running.push_back(app.processIdentifier());
  EXPECT_NE(std::find(running.begin(), running.end(), editor->pid()), running.end());
  EXPECT_NE(std::find(running.begin(), running.end(), other->pid()), running.end());

  // The same window again is no new activation.
  auto count = activated.size();
  wm.setActiveWindow(other->window());
  runUntil([] { return false; }, 0.5);
  EXPECT_EQ(activated.size(), count);

  pid_t gone = editor->pid();
  editor.reset();
  EXPECT_FALSE(ak::NSRunningApplication::withProcessIdentifier(gone));
}

TEST_F(RealWorkspace, WithoutAWindowManagerTheAccessibilityBusSaysWhoIsFrontmost) {
  XInput input;
  input.focus(PointerRoot);
  EXPECT_FALSE(frontPid());
  // Asked before the bus said anything: the application with the keyboard focus.
  input.focus(other->window());
  EXPECT_EQ(frontPid(), other->pid());
  input.focus(PointerRoot);
  ak::windowActivatedByAccessibility(other->pid());
  ASSERT_TRUE(activatedLast(other->pid()));
  EXPECT_EQ(frontPid(), other->pid());
  ak::windowActivatedByAccessibility(editor->pid());
  ASSERT_TRUE(activatedLast(editor->pid()));
  EXPECT_EQ(frontPid(), editor->pid());
}

TEST_F(RealWorkspace, AnApplicationWithoutAnXWindowIsFrontmostByTheAccessibilityBus) {
  XInput wm;
  wm.setActiveWindow(editor->window());
  ASSERT_TRUE(activatedLast(editor->pid()));
  // While an X window is active, the window manager speaks for it.
  ak::windowActivatedByAccessibility(other->pid());
  runUntil([] { return false; }, 0.3);
  EXPECT_EQ(activated.back(), editor->pid());
  EXPECT_EQ(frontPid(), editor->pid());
  // A Wayland application became active: the X server's active window is none.
  Display* d = wm.display();
  unsigned long none = None;
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&none), 1);
  XSync(d, False);
  // The bus's last word was the other application's.
  ASSERT_TRUE(runUntil([&] { return frontPid() == other->pid(); }));
  ak::windowActivatedByAccessibility(editor->pid());
  ASSERT_TRUE(activatedLast(editor->pid()));
  EXPECT_EQ(frontPid(), editor->pid());
}

// A sandboxed application's _NET_WM_PID counts in its own namespace; the server knows the
// process that really made the window.
TEST_F(RealWorkspace, TheServerSaysWhoseWindowItIsWhateverItsPidPropertySays) {
  XInput wm;
  Display* d = wm.display();
  Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 50, 50, 100, 100, 0, 0, 0);
  XClassHint hint{const_cast<char*>("sandboxed"), const_cast<char*>("Sandboxed")};
  XSetClassHint(d, window, &hint);
  unsigned long namespaced = 2;
  XChangeProperty(d, window, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&namespaced), 1);
  XMapWindow(d, window);
  XSync(d, False);
  EXPECT_EQ(platform::x11::clientPid(d, editor->window()), editor->pid());
  wm.setActiveWindow(window);
  ASSERT_TRUE(activatedLast(getpid()));
  EXPECT_EQ(frontPid(), getpid());
  XDestroyWindow(d, window);
  XSync(d, False);
}

TEST_F(RealWorkspace, OpenboxActivationsReachTheWorkspace) {
  pid_t openbox = tessaly::testing::startHelper({"openbox", "--sm-disable"});
  ASSERT_GT(openbox, 0);
  // Ended however the test leaves this body, a failed assertion included.
  struct Ender {
    pid_t& pid;
    ~Ender() { tessaly::testing::endHelper(std::exchange(pid, -1)); }
  } ender{openbox};
  XInput wm;
  Display* d = wm.display();
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  ASSERT_TRUE(
      runUntil([&] { return platform::x11::longs(d, DefaultRootWindow(d), check, XA_WINDOW).has_value(); }));

  // Asks the window manager to activate a window, as a pager does.
  auto activate = [&](Window window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(d, False);
  };
  // Openbox takes over windows mapped before it; a request may come before it is ready.
  auto bringToFront = [&](const TextWindow& window) {
    return runUntil(
        [&] {
          activate(window.window());
          return !activated.empty() && activated.back() == window.pid();
        },
        30);
  };
  EXPECT_TRUE(bringToFront(*editor));
  EXPECT_EQ(frontPid(), editor->pid());
  EXPECT_EQ(ak::NSWorkspace::shared().frontmostApplication()->bundleIdentifier(), "org.example.TestEditor");
  EXPECT_TRUE(bringToFront(*other));
  EXPECT_EQ(frontPid(), other->pid());

  tessaly::testing::endHelper(std::exchange(openbox, -1));
  // The display tests after this one share the server: no word of a manager may stay behind.
  for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_CLIENT_LIST", "_NET_CLIENT_LIST_STACKING",
                           "_NET_ACTIVE_WINDOW", "_NET_SUPPORTED"})
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False));
  XSync(d, False);
}

}  // namespace
