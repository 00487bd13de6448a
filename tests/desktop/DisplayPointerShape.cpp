#include "desktop/DisplayPointerShape.h"

#include <X11/Xlib.h>

#include <vector>

namespace tessaly::desktop {

namespace {

// A connection of its own: the screen's stays private to it.
Display* connection() {
  static Display* display = XOpenDisplay(nullptr);
  return display;
}

}  // namespace

bool takesPointerAt(Screen& screen, pid_t app, int x, int y) {
  Display* display = connection();
  if (!display) return false;
  // The windows under the pointer, outermost first, as the server finds them (input shapes
  // taken into account).
  std::vector<unsigned long> chain;
  Window root = DefaultRootWindow(display), r = 0, child = None, at = root;
  int px = 0, py = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, root, &r, &child, &px, &py, &wx, &wy, &mask) || px != x || py != y)
    return false;
  for (int depth = 0; child && depth < 64; ++depth) {
    chain.push_back(child);
    at = child;
    child = None;
    int rx = 0, ry = 0;
    if (!XQueryPointer(display, at, &r, &child, &rx, &ry, &wx, &wy, &mask)) break;
  }
  for (const MappedWindow& window : screen.windowsOf(app))
    for (unsigned long w : chain)
      if (w == window.id) return true;
  return false;
}

}  // namespace tessaly::desktop
