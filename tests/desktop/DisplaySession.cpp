/*
 * Brings up what a desktop test needs around it and takes it down again. Child forks a program
 * into its own process group and ends the whole group; Desktop uses three of them, for a session
 * bus, an accessibility bus and, where the display has none yet, a window manager. The order
 * matters: each bus address goes into this process's environment as soon as it is known, and
 * children started later copy it from there. Readiness is found by polling through waitUntil,
 * which also turns the GLib main context.
 */
#include "desktop/DisplaySession.h"

// Before Xlib, whose None would clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace tessaly::desktop {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Ends any child still held, then builds the environment, arguments and program path before
// forking. True means only that the fork worked: when execve fails the child exits with 127, which
// shows up later through running() or stop().
bool Child::start(const std::vector<std::string>& argv, const Environment& changes, const fs::path& output) {
  stop();
  output_ = output;
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Split at the first equals sign only, so A=b=c gives the name A and the value b=c.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers reach into the strings of entries, so that vector must be complete by now and
  // stay untouched until execve.
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  // The program is looked up first: between fork and exec only plain system calls are made.
  std::string program = args[0];
  if (program.find('/') == std::string::npos) {
    // The child's own PATH decides, after the changes were applied. With /usr/bin:/bin the first
    // colon is at 8, so the second round starts at 9 and, finding no further colon, is the last. A
    // name found nowhere stays as it is and is left for execve to refuse.
    std::string path = vars.count("PATH") ? vars["PATH"] : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= path.size();) {
      auto colon = path.find(':', start);
      fs::path candidate = fs::path(path.substr(start, colon - start)) / program;
      if (access(candidate.c_str(), X_OK) == 0) {
        program = candidate.string();
        break;
      }
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Taken before the fork so the child can compare it with getppid().
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own, so that it ends with whatever it started; and it ends when the test
    // program ends, however that ends.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl; one that died before it shows
    // here as a changed parent id.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives exec, so a SIGTERM blocked in the forking thread would stay blocked
    // in the program and stop() would have to wait out its grace time.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int input = ::open("/dev/null", O_RDONLY);
    dup2(input, 0);
    // The copies made by dup2 don't carry the close-on-exec flag of fd, so they stay open in the
    // program.
    dup2(fd, 1);
    dup2(fd, 2);
    // None of the test's other descriptors (its pipes, its X connection) goes with it.
    syscall(SYS_close_range, 3u, ~0u, 0u);
    execve(program.c_str(), argp.data(), envp.data());
    _exit(127);
  }
  ::close(fd);
  if (pid < 0) return false;
  // Set on both sides of the fork, since either process may run first; a stop() right after
  // start() already finds the group. If the child has done it already, a failure here changes
  // nothing.
  setpgid(pid, pid);
  pid_ = pid;
  return true;
}

// Also reaps the child once it has ended. After that stop() has nothing to do, so exitCode() does
// not learn of an exit noticed here.
bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    // Whatever the group leader left behind goes with it.
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::stop(double grace) {
  // Guards the negated id below: kill with 0 would signal the test's own group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  auto end = Clock::now() + std::chrono::duration<double>(grace);
  exitCode_.reset();
  bool ended = false;
  while (Clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      ended = true;
      // Death by a signal leaves the code empty, as does outlasting the grace time.
      if (WIFEXITED(status)) exitCode_ = WEXITSTATUS(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  // Blocks until the killed leader is reaped, so no zombie remains.
  if (!ended) waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Child::outputText() const { return readFile(output_); }

bool waitUntil(const std::function<bool()>& condition, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    // At most 100 events a round and none waited for, so a steady stream of events can't keep the
    // condition from being checked.
    for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    // Tested before the clock, so it runs at least once even with a limit of 0, and once more
    // after the last sleep. A slow condition can overrun the limit.
    if (condition()) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void pump(double seconds) {
  // A condition that never holds makes the wait last its full time.
  waitUntil([] { return false; }, seconds);
}

fs::path runFolder() {
  static const fs::path folder = [] {
    // mkdtemp writes the chosen name over the X's in this very string, so it must be a writable
    // copy.
    std::string pattern = (fs::temp_directory_path() / "tessaly-desktop-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    return made ? fs::path(made) : fs::temp_directory_path();
  }();
  return folder;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> filesContaining(const fs::path& folder, const std::string& needle) {
  std::string wide;
  for (char c : needle) {
    wide += c;
    // A zero after each byte is UTF-16LE for ASCII text: "ab" becomes 61 00 62 00.
    wide += '\0';
  }
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string bytes = readFile(it->path());
    if (bytes.find(needle) != std::string::npos || bytes.find(wide) != std::string::npos)
      found.push_back(it->path());
  }
  return found;
}

bool savedAs(const fs::path& file, const std::string& text) {
  std::string saved = readFile(file);
  return saved == text || saved == text + "\n";
}

// ---- The desktop ------------------------------------------------------------------------------

Desktop& Desktop::shared() {
  static Desktop* desktop = new Desktop();  // lives as long as the program; children end with it
  return *desktop;
}

Desktop::Desktop() {
  if (!getenv("DISPLAY")) {
    problem_ = "no DISPLAY";
    return;
  }
  // Settings of every program here stay in memory, never in a shared dconf database.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  if (!startSessionBus()) return;
  if (!startAccessibilityBus()) return;
  startWindowManager();
  // Registered after runFolder() was first called, so its static path is destroyed only after this
  // handler has run. The children stop in the reverse order of their start.
  std::atexit([] {
    auto& d = Desktop::shared();
    d.windowManager_.stop(10);
    d.accessibilityBus_.stop(10);
    d.sessionBus_.stop(10);
    // What a failed case left (logs, screenshots, homes) stays for a look; a passed run's goes.
    if (::testing::UnitTest::GetInstance()->Passed()) {
      std::error_code ec;
      fs::remove_all(runFolder(), ec);
    }
  });
}

bool Desktop::startSessionBus() {
  fs::path out = runFolder() / "session-bus.txt";
  if (!sessionBus_.start({"dbus-daemon", "--session", "--nofork", "--print-address"}, {}, out)) {
    problem_ = "dbus-daemon could not be started";
    return false;
  }
  std::string address;
  waitUntil(
      [&] {
        std::string text = readFile(out);
        auto line = text.find('\n');
        // The file may be read while the daemon is still writing; only the line feed proves that
        // the address is whole.
        if (text.rfind("unix:", 0) != 0 || line == std::string::npos) return false;
        address = text.substr(0, line);
        return true;
      },
      30);
  if (address.empty()) {
    problem_ = "the session bus printed no address: " + readFile(out);
    return false;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  // An inherited value would point children at the accessibility bus of another session.
  unsetenv("AT_SPI_BUS_ADDRESS");
  return true;
}

namespace {

// A call on the session bus; the answer, or null.
GVariant* callBus(const char* name, const char* path, const char* interface, const char* method,
                  GVariant* parameters) {
  // Opened by the first call and kept, so DBUS_SESSION_BUS_ADDRESS must be set before then. A
  // failed connection leaves it null and the next call tries again.
  static GDBusConnection* bus = nullptr;
  if (!bus) {
    GError* error = nullptr;
    const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
    bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!bus) return nullptr;
  }
  GError* error = nullptr;
  // Without auto-start, a name nobody owns yet gives an error instead of launching a service. The
  // caller must unref an answer that isn't null.
  GVariant* answer = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  if (error) g_error_free(error);
  return answer;
}

}  // namespace

bool Desktop::startAccessibilityBus() {
  const char* launcher = "/usr/libexec/at-spi-bus-launcher";
  if (access(launcher, X_OK) != 0) {
    problem_ = "at-spi2-core is not installed";
    return false;
  }
  if (!accessibilityBus_.start({launcher, "--launch-immediately"}, {},
                               runFolder() / "accessibility-bus.txt")) {
    problem_ = "at-spi-bus-launcher could not be started";
    return false;
  }
  std::string address;
  // The launcher needs a moment to claim its name; until then callBus gives null and the wait goes
  // on.
  waitUntil(
      [&] {
        GVariant* answer = callBus("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr);
        if (!answer) return false;
        const char* text = nullptr;
        g_variant_get(answer, "(&s)", &text);
        // The &s format lends a pointer into the answer, so the text is copied before the unref.
        if (text) address = text;
        g_variant_unref(answer);
        return !address.empty();
      },
      60);
  if (address.empty()) {
    problem_ = "the accessibility bus never answered: " + readFile(runFolder() / "accessibility-bus.txt");
    return false;
  }
  setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
  // What a user does once: turn assistive technologies on for the session. Never the screen
  // reader's switch, which would start one on a real desktop.
  GVariant* set =
      callBus("org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
              g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)));
  if (set) g_variant_unref(set);
  return true;
}

// True once a live window manager is confirmed, whether it was found running or started here.
bool Desktop::startWindowManager() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  // EWMH: the root names a window that names itself. A window manager that has ended may
  // leave the root's property behind, naming a window that is gone.
  auto checkWindow = [&](Window on) -> std::optional<Window> {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<Window> named;
    if (XGetWindowProperty(display, on, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                           &data) == Success &&
        data && count == 1)
      named = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return named;
  };
  auto managed = [&] {
    auto named = checkWindow(DefaultRootWindow(display));
    if (!named) return false;
    // Reading a property of a vanished window raises BadWindow, and Xlib's default handler would
    // end the test program.
    auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    auto self = checkWindow(*named);
    // Makes any pending error arrive while the quiet handler is still in place.
    XSync(display, False);
    XSetErrorHandler(previous);
    // A stale root property fails here: the second read comes back empty, which never equals a
    // window that was named.
    return self == named;
  };
  bool ok = managed();
  // One already runs on this display (a real desktop): it stays in charge.
  if (!ok && windowManager_.start({"openbox", "--sm-disable"}, {}, runFolder() / "window-manager.txt"))
    ok = waitUntil(managed, 60);
  XCloseDisplay(display);
  return ok;
}

}  // namespace tessaly::desktop
