/*
 * Asks the X server through XRandR for the primary monitor's top left corner and keeps the answer
 * in function statics, all guarded by one mutex.
 */
#include "platform/atspi/ScreenOrigin.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <glib.h>

#include <mutex>

namespace platform::atspi {

foundation::CGPoint primaryOrigin() {
  static std::mutex m;
  static Display* display = nullptr;
  static bool opened = false;
  static foundation::CGPoint origin{0, 0};
  static std::int64_t readAt = 0;
  std::lock_guard lock(m);
  auto now = g_get_monotonic_time();
  // The clock counts microseconds, so 1000000 is one second; zero means never read.
  if (readAt != 0 && now - readAt < 1000000) return origin;
  readAt = now;
  if (!opened) {
    // Set before the attempt, so a display that cannot be opened is tried only once.
    opened = true;
    // A connection of its own, used only under this lock, so no other X user is disturbed.
    display = XOpenDisplay(nullptr);
  }
  if (!display) return origin;
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  origin = {0, 0};
  if (monitors) {
    // The first monitor is the fallback until a primary one is met: with monitors at x 0 and x
    // 1920, the second primary, the origin ends at 1920.
    for (int i = 0; i < count; ++i)
      if (monitors[i].primary || i == 0) {
        origin = {static_cast<double>(monitors[i].x), static_cast<double>(monitors[i].y)};
        if (monitors[i].primary) break;
      }
    XRRFreeMonitors(monitors);
  }
  return origin;
}

}  // namespace platform::atspi
