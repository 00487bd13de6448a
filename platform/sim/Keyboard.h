#pragma once
// Keyboard input and pasting of the simulated applications: key events posted to a process
// (the backend of platform/quartz), the Paste item of an application's Edit menu, and what the
// application then does with the focused element's text. Applications may take input late or
// not at all, so every wait and fallback of the callers can be reached.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/Application.h"
#include "platform/sim/Element.h"

namespace platform::sim {

struct KeyEvent {
  std::uint16_t key = 0;
  bool keyDown = true;
  std::uint64_t flags = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// How an application takes input. Command-V pastes the general pasteboard's plain text over
// the focused element's selection; Delete removes the selection (or the character before the
// caret; with Command held, back to the line's start).
struct InputHandling {
  // False: posted key events reach the application but do nothing.
  bool takesKeys = true;
  // Seconds (of the clock in use) before a key press or menu paste takes effect.
  double delay = 0;
};
void setInputHandling(const std::shared_ptr<Application>& app, InputHandling handling);

// Every key event posted to the application, in order.
std::vector<KeyEvent> receivedKeys(const std::shared_ptr<Application>& app);

// A paste the application took: the plain text and the HTML it found on the pasteboard.
struct Paste {
  std::u16string text;
  std::optional<std::string> html;
};
std::vector<Paste> pastes(const std::shared_ptr<Application>& app);

// An Edit menu in the application's menu bar (the application element's "AXMenuBar"): Copy
// (Command-C), Paste and Match Style (Option-Shift-Command-V) and Paste (Command-V). Pressing
// Paste pastes into the focused element like Command-V. Returns the Paste item.
std::shared_ptr<Element> addEditMenu(const std::shared_ptr<Application>& app, bool pasteEnabled = true);

// Of the current desktop: whether this process may make events at all, and the modifier keys
// the user holds (they start every new event's flags).
void setEventAccess(bool allowed);
bool eventAccess();
void setHeldModifiers(std::uint64_t flags);
std::uint64_t heldModifiers();

// The backend's entries: a key event for the application with the process id, and the
// delivery of input that has fallen due (the desktop calls it before answering a request).
void postKeyEvent(std::int32_t pid, KeyEvent event);
void deliverDueInput(std::int32_t pid);

}  // namespace platform::sim
