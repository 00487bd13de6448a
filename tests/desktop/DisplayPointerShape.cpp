/*
 * Asks the X server which windows lie under the pointer and which shapes they have, then matches
 * the answer by window id against the windows Screen lists for a process. The questions go over a
 * second connection, which the server does not keep in step with Screen's, so a pointer move has
 * to be synced there first, as Screen::moveTo() does. The rectangles from shapesOf() can go on to
 * extentOf() for one box or to describe() for a message.
 */
#include "desktop/DisplayPointerShape.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <vector>

namespace tessaly::desktop {

namespace {

// A connection of its own: the screen's stays private to it.
Display* connection() {
  // Opened on the first call and kept for the life of the process; a failed open is kept too, so
  // callers test for null.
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
  // The server only answers for where the pointer is now, so a pointer standing elsewhere gives
  // false rather than an answer about the wrong point.
  if (!XQueryPointer(display, root, &r, &child, &px, &py, &wx, &wy, &mask) || px != x || py != y)
    return false;
  // Each query names the direct child under the pointer, so the loop goes down one level at a
  // time. The whole chain is kept because an application's window may sit inside a window
  // manager's frame.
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

bool takesPointerWhereItRests(Screen& screen, pid_t app, int& x, int& y) {
  Display* display = connection();
  if (!display) return false;
  Window r = 0, child = None;
  int wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(display, DefaultRootWindow(display), &r, &child, &x, &y, &wx, &wy, &mask)) return false;
  // The position is queried again in there, so a pointer that moved in between gives false.
  return takesPointerAt(screen, app, x, y);
}

std::vector<WindowShapes> shapesOf(Screen& screen, pid_t app) {
  std::vector<WindowShapes> out;
  Display* display = connection();
  if (!display) return out;
  for (const MappedWindow& window : screen.windowsOf(app)) {
    WindowShapes shapes{window, {}, {}};
    for (int kind : {ShapeBounding, ShapeInput}) {
      int count = 0, ordering = 0;
      XRectangle* rects = XShapeGetRectangles(display, window.id, kind, &count, &ordering);
      auto& into = kind == ShapeBounding ? shapes.bounding : shapes.input;
      // Shape rectangles are relative to the window: one at 5,5 in a window at 100,50 becomes
      // 105,55.
      for (int i = 0; i < count; ++i)
        into.push_back(
            {window.frame.x + rects[i].x, window.frame.y + rects[i].y, rects[i].width, rects[i].height});
      if (rects) XFree(rects);
    }
    // The pointer reaches the window only where both shapes hold.
    std::vector<Box> within;
    // Each pair is intersected: input 0,0 100x100 with bounding 40,10 100x20 leaves 40,10 60x20.
    // Pairs that only touch leave nothing.
    for (const Box& in : shapes.input)
      for (const Box& b : shapes.bounding) {
        int x0 = std::max(in.x, b.x), y0 = std::max(in.y, b.y);
        int x1 = std::min(in.right(), b.right()), y1 = std::min(in.bottom(), b.bottom());
        if (x1 > x0 && y1 > y0) within.push_back({x0, y0, x1 - x0, y1 - y0});
      }
    shapes.input = std::move(within);
    out.push_back(std::move(shapes));
  }
  return out;
}

Box extentOf(const std::vector<Box>& boxes) {
  if (boxes.empty()) return {};
  // Starting from the first box, not from zero, keeps the screen's origin out of the result.
  int x0 = boxes[0].x, y0 = boxes[0].y, x1 = boxes[0].right(), y1 = boxes[0].bottom();
  for (const Box& b : boxes) {
    x0 = std::min(x0, b.x), y0 = std::min(y0, b.y);
    x1 = std::max(x1, b.right()), y1 = std::max(y1, b.bottom());
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

std::string describe(const std::vector<Box>& boxes) {
  std::string out;
  for (const Box& b : boxes)
    out += (out.empty() ? "" : " ") + std::to_string(b.x) + "," + std::to_string(b.y) + " " +
           std::to_string(b.width) + "x" + std::to_string(b.height);
  return out.empty() ? "(none)" : out;
}

}  // namespace tessaly::desktop
