/*
 * Builds keyboard events as shared objects and hands them to one process-wide, replaceable
 * backend, which grants access, reports held modifiers and delivers. Creation yields null without
 * access, and the flag and post functions accept that null. Flags may change until posting, which
 * passes them by value.
 */
#include "platform/quartz/CGEvent.h"

#include <mutex>

#include "platform/quartz/KeyEventBackend.h"
#include "platform/sim/Keyboard.h"

namespace platform::quartz {

namespace {

// The simulated desktop hands the event to the simulated application with that process id.
class SimKeyEvents : public KeyEventBackend {
 public:
  bool eventAccess() override { return sim::eventAccess(); }
  CGEventFlags heldModifiers() override { return sim::heldModifiers(); }
  void post(pid_t pid, CGKeyCode key, bool keyDown, CGEventFlags flags) override {
    sim::postKeyEvent(pid, sim::KeyEvent{key, keyDown, flags});
  }
};

std::mutex gBackendMutex;

// Callers must hold gBackendMutex while they use the reference, since it is the shared pointer
// itself.
std::shared_ptr<KeyEventBackend>& slot() {
  static std::shared_ptr<KeyEventBackend> backend = std::make_shared<SimKeyEvents>();
  return backend;
}

// Returns a copy, so backend calls run outside the lock and a backend replaced meanwhile lives
// until its call ends.
std::shared_ptr<KeyEventBackend> backend() {
  std::lock_guard lock(gBackendMutex);
  return slot();
}

}  // namespace

void setKeyEventBackend(std::shared_ptr<KeyEventBackend> replacement) {
  std::lock_guard lock(gBackendMutex);
  slot() = replacement ? std::move(replacement) : std::make_shared<SimKeyEvents>();
}

CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state) {
  if (!backend()->eventAccess()) return nullptr;
  return std::make_shared<CGEventSource>(state);
}

CGEventRef CGEventCreateKeyboardEvent(const CGEventSourceRef& source, CGKeyCode virtualKey, bool keyDown) {
  // One copy serves both calls below, so access and modifiers come from the same backend.
  auto events = backend();
  if (!events->eventAccess()) return nullptr;
  // A source that reflects the session's state starts events with the modifiers held now.
  CGEventFlags held = 0;
  // A null source counts as non-private and picks up held modifiers too; privateState starts at 0.
  if (!source || source->state() != CGEventSourceStateID::privateState) held = events->heldModifiers();
  return std::make_shared<CGEvent>(virtualKey, keyDown, held);
}

void CGEventSetFlags(const CGEventRef& event, CGEventFlags flags) {
  if (event) event->setFlags(flags);
}

CGEventFlags CGEventGetFlags(const CGEventRef& event) { return event ? event->flags() : 0; }

void CGEventPostToPid(pid_t pid, const CGEventRef& event) {
  if (!event) return;
  backend()->post(pid, event->key(), event->keyDown(), event->flags());
}

}  // namespace platform::quartz
