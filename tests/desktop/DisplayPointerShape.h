#pragma once
// Whether an application's window takes the pointer at a point of the screen: the overlays are
// mapped all the time and let the pointer through where they want none of it, so being mapped
// there says nothing; the X server's own answer to where the pointer is does.
#include <sys/types.h>

#include "desktop/DisplayScreen.h"

namespace tessaly::desktop {

// True when the pointer stands at the point and one of the application's windows is under it.
bool takesPointerAt(Screen& screen, pid_t app, int x, int y);

}  // namespace tessaly::desktop
