#pragma once
// Where the first screen (the primary monitor) lies in the X root window. The accessibility bus
// reports screen coordinates in root coordinates; Accessibility coordinates start at the top
// left of the first screen, so every point and box is moved by this origin.
#include "platform/foundation/Geometry.h"

namespace platform::atspi {

// Read again at most once a second, so monitor changes reach it; (0, 0) without an X display.
// Any thread.
foundation::CGPoint primaryOrigin();

}  // namespace platform::atspi
