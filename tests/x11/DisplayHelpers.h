#pragma once
// For the tests on a real X server: another application (a GTK window with a text view or an
// entry, in a child process of the test), the main loop run until a condition holds, and
// XTest pointer and key input as a person makes it.
#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tessaly::testing {

// Runs the main loop until `done` holds or the seconds pass (generous: the machine is loaded).
bool runUntil(const std::function<bool()>& done, double seconds = 20);

// A GTK window in a child process, named `program` (its WM_CLASS), holding `text` with the
// caret at its end, at the given root position. Every change of its text is written to
// `mirror`. Ended (by its pid) when the object goes. The child is a fork of the test: make it
// before this process opens connections whose sources the main loop reads.
class TextWindow {
 public:
  TextWindow(std::string program, std::string text, std::filesystem::path mirror, bool singleLine = false,
             int x = 100, int y = 100);
  ~TextWindow();
  TextWindow(const TextWindow&) = delete;
  TextWindow& operator=(const TextWindow&) = delete;

  pid_t pid() const { return pid_; }
  // Its top-level window, once mapped.
  Window window() const;
  // What its text is now, as mirrored.
  std::string text() const;
  bool waitForText(const std::string& expected, double seconds = 20) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path mirror_;
};

// A connection of the test's own, for XTest input and for playing a window manager.
class XInput {
 public:
  XInput();
  ~XInput();
  Display* display() const { return display_; }
  void moveTo(int x, int y);
  void click(int button);
  void press(const char* keysym, bool down);
  void tap(const char* keysym);
  void focus(Window window);
  // The root's _NET_ACTIVE_WINDOW, as a window manager keeps it (None removes it).
  void setActiveWindow(Window window);
  std::optional<Window> windowOf(pid_t pid);

 private:
  Display* display_ = nullptr;
};

}  // namespace tessaly::testing
