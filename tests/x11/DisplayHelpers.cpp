/*
 * Gives the display tests a real window to type into and the means to type. A forked child shows
 * one GTK text field and copies its text to a mirror file at each change, so the test reads the
 * result from disk without asking the child. Input goes through a separate X connection as XTest
 * events, each followed by a sync. Waiting is done by polling a condition while the test's own
 * GLib main loop is kept turning.
 */
#include "x11/DisplayHelpers.h"

#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/x11/XDisplay.h"

namespace tessaly::testing {

namespace {

// Written beside the mirror and then renamed over it, so a reader polling the file finds the old
// text or the new one, never half of it. The inner block closes the stream first, as unflushed
// text would otherwise be missing after the rename.
void mirrorText(const std::string& text, const std::filesystem::path& mirror) {
  auto temp = mirror;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(temp, mirror);
}

struct Child {
  std::filesystem::path mirror;
};

// The buffer hands out a copy that must be freed, unlike the entry's text below, which stays owned
// by the widget.
void bufferChanged(GtkTextBuffer* buffer, gpointer data) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  mirrorText(text, static_cast<Child*>(data)->mirror);
  g_free(text);
}

void entryChanged(GtkEditable* editable, gpointer data) {
  mirrorText(gtk_entry_get_text(GTK_ENTRY(editable)), static_cast<Child*>(data)->mirror);
}

// Leaves by _exit on each path, so the forked copy runs none of the test program's exit handlers
// and does not flush its inherited output a second time.
[[noreturn]] void runChild(const std::string& program, const std::string& text,
                           const std::filesystem::path& mirror, bool singleLine, int x, int y) {
  g_set_prgname(program.c_str());
  if (!gtk_init_check(nullptr, nullptr)) _exit(2);
  static Child child{mirror};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), program.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  gtk_window_move(GTK_WINDOW(window), x, y);
  GtkWidget* field;
  if (singleLine) {
    field = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(field), text.c_str());
    g_signal_connect(field, "changed", G_CALLBACK(entryChanged), &child);
  } else {
    field = gtk_text_view_new();
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    gtk_text_buffer_set_text(buffer, text.c_str(), -1);
    GtkTextIter end;
    gtk_text_buffer_get_end_iter(buffer, &end);
    gtk_text_buffer_place_cursor(buffer, &end);
    g_signal_connect(buffer, "changed", G_CALLBACK(bufferChanged), &child);
  }
  gtk_container_add(GTK_CONTAINER(window), field);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(field);
  // Has to follow the focus grab, which by default selects an entry's whole text; typing would
  // then replace it. Position -1 is the end and drops the selection.
  if (singleLine) gtk_editable_set_position(GTK_EDITABLE(field), -1);
  // The handlers see only later changes, so the starting text is written here. The file's
  // appearance is also what the constructor waits for.
  mirrorText(text, mirror);
  gtk_main();
  _exit(0);
}

}  // namespace

// The condition is tested before the deadline, so one that already holds succeeds even with 0
// seconds, and one that comes true during the last sleep still counts. Pending events are drained
// without blocking between tests.
bool runUntil(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TextWindow::TextWindow(std::string program, std::string text, std::filesystem::path mirror, bool singleLine,
                       int x, int y)
    : mirror_(std::move(mirror)) {
  // A mirror left from an earlier window would make the wait below end too soon.
  std::filesystem::remove(mirror_);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // It goes with the test program however that ends: an aborted test must not leave a
    // window (and the test's output pipe, which ctest waits on) behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after it is set. If the parent went between
    // fork and prctl, the parent pid has already changed, and the child ends here.
    if (getppid() != parent) _exit(127);
    runChild(program, text, mirror_, singleLine, x, y);
  }
  runUntil([&] { return std::filesystem::exists(mirror_) && window() != None; });
}

TextWindow::~TextWindow() {
  // A failed fork leaves -1, and kill with -1 would signal every process this user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

Window TextWindow::window() const {
  XInput input;
  return input.windowOf(pid_).value_or(None);
}

// A missing mirror reads as an empty string, the same as an empty field.
std::string TextWindow::text() const {
  std::ifstream in(mirror_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool TextWindow::waitForText(const std::string& expected, double seconds) const {
  return runUntil([&] { return text() == expected; }, seconds);
}

// The raw pointer is taken out of its smart pointer, so the destructor has to call the closer by
// hand.
XInput::XInput() : display_(platform::x11::openDisplay().release()) {}
XInput::~XInput() { platform::x11::DisplayCloser()(display_); }

void XInput::moveTo(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void XInput::click(int button) {
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

// Modifiers are not added: "a" and "A" usually lie on one key, so a capital needs Shift held down
// by a separate press.
void XInput::press(const char* keysym, bool down) {
  XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, XStringToKeysym(keysym)), down, CurrentTime);
  XSync(display_, False);
}

void XInput::tap(const char* keysym) {
  press(keysym, true);
  press(keysym, false);
}

void XInput::focus(Window window) {
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

void XInput::setActiveWindow(Window window) {
  Window root = DefaultRootWindow(display_);
  Atom active = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
  if (window == None) {
    XDeleteProperty(display_, root, active);
  } else {
    // Xlib takes format 32 data as an array of longs, even where a long has 64 bits.
    unsigned long value = window;
    XChangeProperty(display_, root, active, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  }
  XSync(display_, False);
}

std::optional<Window> XInput::windowOf(pid_t pid) {
  for (Window w : platform::x11::clientWindows(display_))
    if (platform::x11::windowPid(display_, w) == pid) return w;
  return std::nullopt;
}

}  // namespace tessaly::testing
