#pragma once
// The real desktop's workspace: applications are processes with windows on the X server, the
// frontmost one is the window manager's active window (_NET_ACTIVE_WINDOW, _NET_WM_PID), its
// identifier the desktop-file id. Where no X window is active (no window manager runs, or the
// active application is a Wayland one), the accessibility bus's window activations say which
// application is frontmost.
#include <cstdint>
#include <memory>

#include "platform/appkit/WorkspaceBackend.h"

namespace platform::x11 {

// Without an X server it knows processes only, and the frontmost one from the accessibility
// bus. Starts following activations (call on the main thread).
std::shared_ptr<appkit::WorkspaceBackend> makeX11Workspace();

// A window of the process became active on the accessibility bus (any thread). Used only while
// no X window is active.
void accessibilityActivated(std::int32_t pid);

}  // namespace platform::x11
