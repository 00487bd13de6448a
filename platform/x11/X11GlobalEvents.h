#pragma once
// Other applications' input for the global event monitors: XInput2 raw events on the root
// window (buttons, motion, keys), read on the main loop. Each is delivered with the pointer's
// position at that moment in screen coordinates; events over, or typed into, this
// application's own windows are its own and not delivered. Key events carry the key code and
// modifiers; the character only for a shortcut (with Control held), never typed text.
namespace platform::x11 {

// False without an X server or without XInput 2.2. Main thread.
bool startX11GlobalEvents();

}  // namespace platform::x11
