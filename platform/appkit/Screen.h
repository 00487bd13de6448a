#pragma once
// The system's screen list. Frames are in the window system's coordinates: origin at the bottom
// left of the first screen (the one with the menu bar), y upwards. Any thread.
#include <vector>

#include "platform/foundation/Geometry.h"

namespace platform::appkit {

struct Screen {
  foundation::CGRect frame;
  foundation::CGRect visibleFrame;

  // The first screen first; one 1440 x 900 screen until the list is set.
  static std::vector<Screen> screens();
  // Replaces the list (the display backend at start, tests for their layouts).
  static void setScreens(std::vector<Screen> screens);
};

}  // namespace platform::appkit
