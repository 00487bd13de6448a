#pragma once
// Internal to the layer: the display's monitors as the screen list.

namespace platform::appkit {

// Brings the display up once and, when there is one, reads its monitors into the screen list
// (the primary monitor first) and reads them again whenever monitors, the root's size or the
// work area change; windows on screen are placed again after each change. Gives whether a
// display is there. Main thread.
bool watchDisplayScreens();

}  // namespace platform::appkit
