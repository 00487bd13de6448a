#pragma once
// Internal to the layer: bringing a window of ours forward on a display.
#include <gtk/gtk.h>

namespace platform::appkit {

// A menu-bar application has no window of its own in front, so the window manager's focus
// stealing prevention would keep a new window behind. Presenting it with the time of the
// user's last action (the event being handled, else the X server's time, which is now) is what
// lets such an application come forward when the user asked for it.
void presentForUser(GtkWindow* window);

}  // namespace platform::appkit
