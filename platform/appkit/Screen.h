#pragma once
// The system's screen list. Frames are in the window system's coordinates: origin at the bottom
// left of the first screen (the one with the menu bar), y upwards. Any thread.
//
// The display's own space (the X root window: origin at its top left, y down) meets the
// screen space here and nowhere else. The first screen need not lie at the root's origin: a
// primary monitor to the right of another has its top left at some root position, and every
// conversion goes through that position.
#include <vector>

#include "platform/foundation/Geometry.h"

namespace platform::appkit {

struct Screen {
  foundation::CGRect frame;
  foundation::CGRect visibleFrame;

  // The first screen first; one 1440 x 900 screen until the list is set. On the main thread
  // the first call reads the display's monitors, unless a list was set by hand before.
  static std::vector<Screen> screens();
  // Replaces the list (the display backend at start and at every monitor change, tests for
  // their layouts). `firstRootOrigin` is where the first screen's top left lies in the root.
  static void setScreens(std::vector<Screen> screens, foundation::CGPoint firstRootOrigin = {0, 0});
  static foundation::CGPoint firstRootOrigin();
  // A monitor of the display in root space: its whole area and the part left to windows.
  struct RootMonitor {
    foundation::CGRect geometry;
    foundation::CGRect workarea;
  };
  // Sets the list from the display's monitors, the first screen's first; its top left becomes
  // the origin of the screen space.
  static void setScreensFromRoot(const std::vector<RootMonitor>& monitors);

  // Root space <-> screen space (y flipped about the first screen's height, shifted by its
  // root origin). Rectangles keep their size.
  static foundation::CGPoint pointFromRoot(foundation::CGPoint root);
  static foundation::CGPoint pointToRoot(foundation::CGPoint screen);
  static foundation::CGRect rectFromRoot(foundation::CGRect root);
  static foundation::CGRect rectToRoot(foundation::CGRect screen);
  // Root space <-> Accessibility space (origin at the top left of the first screen, y down):
  // a shift by the first screen's root origin.
  static foundation::CGRect accessibilityFromRoot(foundation::CGRect root);
  static foundation::CGPoint accessibilityPointToRoot(foundation::CGPoint accessibility);
};

}  // namespace platform::appkit
