#pragma once
// Virtual key codes and their keys on the X keyboard, both ways, and what a posted key press is
// on this desktop: Command-V is Control+V, Delete is BackSpace, Command-Delete deletes back to
// the start of the line (Shift+Home, then BackSpace).
#include <X11/X.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::x11 {

// One press: the modifier keys held for it (in order) and the key.
struct KeyStroke {
  std::vector<KeySym> modifiers;
  KeySym key = NoSymbol;
  friend bool operator==(const KeyStroke&, const KeyStroke&) = default;
};

// The strokes a key with the flags (kCGEventFlagMask...) makes; absent for a key code without
// a key here.
std::optional<std::vector<KeyStroke>> strokesFor(std::uint16_t virtualKey, std::uint64_t flags);

// The virtual key code of an X key (its unshifted symbol), for events seen on the desktop.
std::optional<std::uint16_t> virtualKeyFor(KeySym symbol);

// Modifier flags of an X modifier state: Shift, Control as Command (the key of this desktop's
// shortcuts, the way posted Command-V is typed as Control+V), Alt as Option.
std::uint64_t flagsOfState(unsigned int state);

}  // namespace platform::x11
