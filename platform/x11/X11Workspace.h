#pragma once
// The real desktop's workspace: applications are processes with windows on the X server, the
// frontmost one is the window manager's active window (_NET_ACTIVE_WINDOW, _NET_WM_PID), its
// identifier the desktop-file id. Where no window manager keeps the active window, the
// accessibility bus's window activations say which application is frontmost.
#include <cstdint>
#include <memory>

#include "platform/appkit/WorkspaceBackend.h"

namespace platform::x11 {

// Without an X server it knows processes only, and the frontmost one from the accessibility
// bus. Starts following activations (call on the main thread).
std::shared_ptr<appkit::WorkspaceBackend> makeX11Workspace();

// A window of the process became active on the accessibility bus (any thread). Used only while
// no window manager publishes the active window.
void accessibilityActivated(std::int32_t pid);

}  // namespace platform::x11
