#pragma once
// Who makes and delivers posted key events: the simulated desktop (the default, for unit tests)
// or the real one (SystemDesktop.h).
#include <memory>

#include "platform/quartz/CGEvent.h"

namespace platform::quartz {

class KeyEventBackend {
 public:
  virtual ~KeyEventBackend() = default;
  // Whether this process may make events at all.
  virtual bool eventAccess() = 0;
  // The modifier keys the user holds now.
  virtual CGEventFlags heldModifiers() = 0;
  // One key event for the process with the id, with exactly these flags.
  virtual void post(pid_t pid, CGKeyCode key, bool keyDown, CGEventFlags flags) = 0;
};

// Null puts the simulated desktop back.
void setKeyEventBackend(std::shared_ptr<KeyEventBackend> backend);

}  // namespace platform::quartz
