#pragma once
// Lets the application set the mouse cursor while another application is active, so the arrow
// shows over the overlays. Evaluated once per process, on first use; acts only the first time.
namespace tessaly {

// What the one evaluation found.
enum class CursorInBackground {
  noConnection,  // neither window-server connection function exists here
  noSetter,      // the connection property setter does not exist here
  set,           // the property was set
};

// Looks the window-server functions up by name among the loaded images and sets the
// connection property when they are there; gives what it found (the same every time).
CursorInBackground allowCursorInBackground();

}  // namespace tessaly
