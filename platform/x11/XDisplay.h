#pragma once
// Connections to the X server and the few property reads the desktop backends share.
//
// Each backend keeps its own connection (libX11 is thread-safe here; a connection is still
// used under its owner's lock), so a slow reply for one never holds up another. X errors on our
// connections (a window that closed between two requests) are ignored: the reads then give
// nothing, as for a window without the property.
#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::x11 {

struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A new connection to $DISPLAY; null when there is no X server.
DisplayPtr openDisplay();

Atom atom(Display* display, const char* name);

// A property of 32-bit items (CARDINAL, WINDOW, ATOM); absent when missing or of another type.
std::optional<std::vector<unsigned long>> longs(Display* display, Window window, Atom property, Atom type);
// A property's bytes, of any 8-bit type.
std::optional<std::string> bytes(Display* display, Window window, Atom property);

// _NET_WM_PID of the window.
std::optional<std::int32_t> windowPid(Display* display, Window window);
// WM_CLASS: instance and class names.
struct WindowClass {
  std::string instance;
  std::string className;
};
std::optional<WindowClass> windowClass(Display* display, Window window);

// The top-level client windows: the window manager's list, else the root's mapped children
// (and their children, where a manager without the list framed them).
std::vector<Window> clientWindows(Display* display);

// The window and its ancestors up to (not including) the root.
std::vector<Window> ancestry(Display* display, Window window);

// The process of the client that made the window, as the server knows it (X-Resource 1.2);
// absent for a client on another machine.
std::optional<std::int32_t> clientPid(Display* display, Window window);

// The process owning the window, or the nearest ancestor that is an application's window (one
// with WM_CLASS or _NET_WM_PID): the server's word where it gives one, else _NET_WM_PID.
std::optional<std::int32_t> owningPid(Display* display, Window window);

}  // namespace platform::x11
