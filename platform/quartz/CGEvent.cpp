#include "platform/quartz/CGEvent.h"

#include "platform/sim/Keyboard.h"

namespace platform::quartz {

CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state) {
  if (!sim::eventAccess()) return nullptr;
  return std::make_shared<CGEventSource>(state);
}

CGEventRef CGEventCreateKeyboardEvent(const CGEventSourceRef& source, CGKeyCode virtualKey, bool keyDown) {
  if (!sim::eventAccess()) return nullptr;
  // A source that reflects the session's state starts events with the modifiers held now.
  CGEventFlags held = 0;
  if (!source || source->state() != CGEventSourceStateID::privateState) held = sim::heldModifiers();
  return std::make_shared<CGEvent>(virtualKey, keyDown, held);
}

void CGEventSetFlags(const CGEventRef& event, CGEventFlags flags) {
  if (event) event->setFlags(flags);
}

CGEventFlags CGEventGetFlags(const CGEventRef& event) { return event ? event->flags() : 0; }

void CGEventPostToPid(pid_t pid, const CGEventRef& event) {
  if (!event) return;
  sim::postKeyEvent(pid, sim::KeyEvent{event->key(), event->keyDown(), event->flags()});
}

}  // namespace platform::quartz
