#pragma once
// Whether an application's window takes the pointer at a point of the screen: the overlays are
// mapped all the time and let the pointer through where they want none of it, so being mapped
// there says nothing; the X server's own answer to where the pointer is does.
#include <sys/types.h>

#include <string>
#include <vector>

#include "desktop/DisplayScreen.h"

namespace tessaly::desktop {

// True when the pointer stands at the point and one of the application's windows is under it.
bool takesPointerAt(Screen& screen, pid_t app, int x, int y);
// Where the pointer rests now, and whether one of the application's windows is under it there.
bool takesPointerWhereItRests(Screen& screen, pid_t app, int& x, int& y);

// What the X server shows of a window and where it takes the pointer: the rectangles of its
// bounding shape, and of its input shape within it (the server hands a window the pointer only
// inside both), in root coordinates (a window without a shape has its whole frame as each).
struct WindowShapes {
  MappedWindow window;
  std::vector<Box> bounding, input;
};
std::vector<WindowShapes> shapesOf(Screen& screen, pid_t app);
// The smallest box around rectangles (an empty box for none).
Box extentOf(const std::vector<Box>& boxes);
// "x,y wxh" of each rectangle, for messages.
std::string describe(const std::vector<Box>& boxes);

}  // namespace tessaly::desktop
