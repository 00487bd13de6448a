#pragma once
// Chooses the real desktop for the workspace, the general pasteboard, posted key events and the
// global event monitors, in place of the simulated one that unit tests use. Call once on the
// main thread before the application runs. What the X server cannot give (no server, or
// one without the XTest or XInput extension) is left out: no event access, no global events,
// a pasteboard private to this process.
#include <cstdint>

namespace platform::appkit {

void useSystemDesktop();

// Where no X window is active (no window manager runs, or a Wayland application is active),
// the accessibility bus's window activations say which application is frontmost: it tells this
// function the process id. Any thread.
void windowActivatedByAccessibility(std::int32_t pid);

}  // namespace platform::appkit
