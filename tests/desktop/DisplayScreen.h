#pragma once
// The screen and the input devices as a person has them: what the root window shows, which
// windows are mapped where, keys typed and the pointer moved and clicked through XTest, and the
// desktop's clipboard.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/DisplayAccessibility.h"

typedef struct _XDisplay Display;

namespace tessaly::desktop {

struct Color {
  int red = 0, green = 0, blue = 0;
};

// One picture of the whole screen.
class Screenshot {
 public:
  int width() const { return width_; }
  int height() const { return height_; }
  Color at(int x, int y) const;
  // How many pixels inside the box (clipped to the screen) lie within the tolerance of a colour.
  int count(const Box& box, Color color, int tolerance = 40) const;
  // The bounding box of those pixels.
  std::optional<Box> find(const Box& box, Color color, int tolerance = 40) const;
  // Rows of the box, top to bottom, that have such pixels.
  std::vector<int> rows(const Box& box, Color color, int tolerance = 40) const;
  bool save(const std::filesystem::path& png) const;

 private:
  friend class Screen;
  int width_ = 0, height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

struct MappedWindow {
  unsigned long id = 0;
  Box frame;  // in root coordinates
  bool overrideRedirect = false;
  pid_t pid = -1;  // from _NET_WM_PID, -1 when absent
};

class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return display_ != nullptr; }
  bool hasXTest() const { return xtest_; }

  Screenshot grab();
  // Every mapped window of the display, top-level and below (the frames of a window manager
  // and the windows inside them), in stacking order from the bottom.
  std::vector<MappedWindow> windows();
  // The mapped windows that belong to a process.
  std::vector<MappedWindow> windowsOf(pid_t pid);

  // The window that has the keyboard (X input focus), 0 for none.
  unsigned long focusedWindow();

  // ---- XTest ----
  // Types text one key at a time, with shift where the keyboard wants it; characters the
  // keyboard has no key for are put on a spare key first, as an input method would.
  void type(const std::string& utf8, double secondsPerKey = 0.03);
  // A key by its X keysym name ("Return", "ctrl+s", "ctrl+End", "Home").
  void key(const std::string& combination);
  void moveTo(int x, int y);
  void click(int x, int y, int button = 1);
  // Wheel clicks: positive scrolls down.
  void scroll(int clicks);
  // A press at one point, the pointer moved by hand to another and released there, with a key
  // held throughout when one is named ("Alt_L": the window manager moves the window).
  void drag(int fromX, int fromY, int toX, int toY, const std::string& holding = "");
  void sync();

 private:
  void press(unsigned keycode, bool down);
  unsigned keycodeFor(unsigned long keysym, bool& shift);
  Display* display_ = nullptr;
  bool xtest_ = false;
  std::vector<unsigned> borrowed_;  // spare keycodes given keysyms while typing
  std::size_t nextBorrowed_ = 0;
};

// The desktop's CLIPBOARD through GTK in this process (the owner answers while the test waits).
bool gtkReady();
void setClipboardText(const std::string& text);
std::optional<std::string> clipboardText();

}  // namespace tessaly::desktop
