/*
 * Tells which application is in front, which are running, and what a process id or bundle
 * identifier belongs to, from X window properties, process data and desktop entries. Questions go
 * over the workspace's own display connection under its mutex, while change notices arrive on the
 * shared event connection and lead back to the same lookup. A front process reported over the
 * accessibility bus is kept beside the X one and fills in when X names none. Without a display the
 * process and desktop entry lookups still work, and the front comes from the bus alone.
 */
#include "platform/x11/X11Workspace.h"

#include <X11/Xatom.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/foundation/Bundle.h"
#include "platform/x11/DesktopEntries.h"
#include "platform/x11/EventConnection.h"
#include "platform/x11/Processes.h"
#include "platform/x11/XDisplay.h"

namespace platform::x11 {

namespace fs = std::filesystem;

namespace {

// The last positive pid given to accessibilityActivated. It is not cleared when that process ends,
// so readers check that it is alive.
std::atomic<std::int32_t> gAccessibilityFront{0};
// The process of the X server's active window; 0 while none is (no window manager, or the
// active window is not an X one: an application of a Wayland session).
std::atomic<std::int32_t> gXFront{0};

class X11Workspace : public appkit::WorkspaceBackend, public std::enable_shared_from_this<X11Workspace> {
 public:
  explicit X11Workspace(DisplayPtr display) : display_(std::move(display)) {}

  // Needs a shared_ptr to own the object already, because of shared_from_this, so it cannot run
  // from the constructor.
  void follow() {
    if (!display_) return;
    auto* events = EventConnection::shared();
    if (!events) return;
    Display* d = events->display();
    Window root = DefaultRootWindow(d);
    XSelectInput(d, root, PropertyChangeMask);
    Atom active = atom(d, "_NET_ACTIVE_WINDOW");
    std::weak_ptr<X11Workspace> weak = shared_from_this();
    // The handler holds a weak pointer, so the event connection does not keep the workspace alive;
    // after its end a notice does nothing.
    events->addHandler([weak, active, root](XEvent& event) {
      if (event.type != PropertyNotify || event.xproperty.window != root || event.xproperty.atom != active)
        return;
      if (auto self = weak.lock()) self->activeWindowChanged();
    });
    // No reply is awaited here, so without the flush the event selection could stay in Xlib's
    // buffer and no notices would come.
    XFlush(d);
    std::lock_guard lock(mutex_);
    // The starting value keeps a first notice about the application already in front from being
    // announced as a change.
    lastFront_ = activePidLocked().value_or(0);
  }

  bool isRunning(std::int32_t pid) override { return processAlive(pid); }

  std::optional<std::string> bundleIdentifier(std::int32_t pid) override {
    if (pid == getpid()) return foundation::Bundle::main().bundleIdentifier();
    if (!processAlive(pid)) return std::nullopt;
    return desktopIdFor(clues(pid), installedEntries());
  }

  std::optional<fs::path> bundleURL(std::int32_t pid) override {
    if (pid == getpid()) return foundation::Bundle::main().bundlePath();
    // The folder the program lies in: an application's own folder where it has one (/opt/...).
    auto exe = processExecutable(pid);
    if (!exe) return std::nullopt;
    return exe->parent_path();
  }

  std::string localizedName(std::int32_t pid) override {
    if (!processAlive(pid)) return {};
    auto c = clues(pid);
    auto entries = installedEntries();
    if (auto* e = matchEntry(c, entries); e && !e->name.empty()) return e->name;
    if (!c.windowClass.empty()) return c.windowClass;
    return processShortName(pid).value_or("");
  }

  // The order matters: the active X window first, then the bus, then the keyboard focus, which
  // counts only without a window manager.
  std::optional<std::int32_t> frontmost() override {
    std::lock_guard lock(mutex_);
    if (!display_) return accessibilityFront();
    if (auto pid = activePidLocked()) return pid;
    if (auto pid = accessibilityFront()) return pid;
    return focusPidLocked();
  }

  std::vector<std::int32_t> running() override {
    // A set, since one process may own several windows and also be the one the bus named.
    std::set<std::int32_t> pids;
    {
      std::lock_guard lock(mutex_);
      if (display_)
        for (Window w : clientWindows(display_.get()))
          if (auto pid = owningPid(display_.get(), w)) pids.insert(*pid);
    }
    if (std::int32_t pid = gAccessibilityFront.load(); pid > 0) pids.insert(pid);
    std::vector<std::int32_t> out;
    for (auto pid : pids)
      if (processAlive(pid)) out.push_back(pid);
    return out;
  }

  std::optional<fs::path> installed(std::string_view bundleIdentifier) override {
    // The first entry with this identifier decides: if its program is not found the answer is
    // empty, and running processes are not tried.
    for (auto& e : installedEntries())
      if (e.id == bundleIdentifier) {
        // Where its program lies, as for a running one.
        std::string program = e.tryExec.empty() ? e.program : e.tryExec;
        if (program.empty()) return std::nullopt;
        gchar* found = g_find_program_in_path(program.c_str());
        if (!found) return std::nullopt;
        std::error_code ec;
        // Links are resolved before the folder is taken: /usr/bin/foo linked to /opt/foo/foo gives
        // /opt/foo, not /usr/bin.
        fs::path real = fs::canonical(found, ec);
        g_free(found);
        if (ec) return std::nullopt;
        return real.parent_path();
      }
    for (auto pid : running())
      if (bundleIdentifier == this->bundleIdentifier(pid)) return bundleURL(pid);
    return std::nullopt;
  }

 private:
  DisplayPtr display_;
  // Guards lastFront_ and the use of display_. It is not recursive, so clues, running and
  // frontmost must not be called with it held.
  std::mutex mutex_;
  std::int32_t lastFront_ = 0;

  static std::optional<std::int32_t> accessibilityFront() {
    std::int32_t pid = gAccessibilityFront.load();
    if (pid > 0 && processAlive(pid)) return pid;
    return std::nullopt;
  }

  void activeWindowChanged() {
    std::int32_t pid = 0;
    {
      std::lock_guard lock(mutex_);
      pid = activePidLocked().value_or(0);
      // Moving between two windows of one process announces nothing. Losing the active window
      // stores 0, so pids 500, 0, 500 announce 500 twice.
      bool same = pid == lastFront_;
      lastFront_ = pid;
      if (pid == 0 || same) return;
    }
    // Announced after the lock is released, so that a listener can ask frontmost() without a
    // deadlock.
    appkit::announceActivation(pid);
  }

  // The caller holds mutex_ and has checked display_. Each call also refreshes gXFront, which
  // accessibilityActivated reads without the lock.
  std::optional<std::int32_t> activePidLocked() {
    Display* d = display_.get();
    auto active = longs(d, DefaultRootWindow(d), atom(d, "_NET_ACTIVE_WINDOW"), XA_WINDOW);
    std::optional<std::int32_t> pid;
    if (active && !active->empty() && (*active)[0] != None) pid = owningPid(d, (*active)[0]);
    gXFront = pid.value_or(0);
    return pid;
  }

  // Without a window manager: the application whose window has the keyboard focus, when the
  // focus is set to one (not left to follow the pointer).
  std::optional<std::int32_t> focusPidLocked() {
    Display* d = display_.get();
    // A window manager that sets this property is believed when it names no active window, so the
    // focus is not consulted.
    if (longs(d, DefaultRootWindow(d), atom(d, "_NET_SUPPORTING_WM_CHECK"), XA_WINDOW)) return std::nullopt;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    if (focus == None || focus == PointerRoot) return std::nullopt;
    return owningPid(d, focus);
  }

  // Takes mutex_ itself for the window search, and leaves a clue empty where its source gives
  // nothing.
  ApplicationClues clues(std::int32_t pid) {
    ApplicationClues c;
    c.flatpakID = processEnvironment(pid, "FLATPAK_ID").value_or("");
    // Children inherit the launcher's variable; it names this process only with its own pid.
    if (processEnvironment(pid, "GIO_LAUNCHED_DESKTOP_FILE_PID") == std::to_string(pid))
      c.launchedDesktopFile = processEnvironment(pid, "GIO_LAUNCHED_DESKTOP_FILE").value_or("");
    {
      std::lock_guard lock(mutex_);
      if (display_)
        for (Window w : clientWindows(display_.get()))
          if (owningPid(display_.get(), w) == pid)
            if (auto wc = windowClass(display_.get(), w)) {
              c.windowInstance = wc->instance;
              c.windowClass = wc->className;
              // The first window of the process with a readable class wins; one without a class is
              // passed over.
              break;
            }
    }
    if (auto exe = processExecutable(pid)) c.programs.push_back(exe->filename().string());
    if (auto arg0 = processArgument0(pid)) {
      auto name = fs::path(*arg0).filename().string();
      // The executable's name stays first and argument 0 is added only if different: python3.11
      // started as python3 gives both names.
      if (!name.empty() && (c.programs.empty() || c.programs.front() != name)) c.programs.push_back(name);
    }
    return c;
  }
};

}  // namespace

std::shared_ptr<appkit::WorkspaceBackend> makeX11Workspace() {
  auto workspace = std::make_shared<X11Workspace>(openDisplay());
  workspace->follow();
  return workspace;
}

void accessibilityActivated(std::int32_t pid) {
  if (pid <= 0) return;
  // The exchange stores the pid even while an X window is active, so frontmost can use it later,
  // and a repeated report is not announced again.
  std::int32_t previous = gAccessibilityFront.exchange(pid);
  // The window manager's notices speak for X windows; the bus fills in where no X window is
  // active.
  if (previous != pid && gXFront.load() == 0) appkit::announceActivation(pid);
}

}  // namespace platform::x11
