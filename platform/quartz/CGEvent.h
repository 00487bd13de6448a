#pragma once
// Keyboard events posted to one process (Quartz event services). The event goes to that
// process only: on the real desktop it is typed only while the process's window has the
// keyboard focus, and dropped otherwise.
//
// Backend (KeyEventBackend.h): the simulated desktop (platform/sim/Keyboard.h) in unit tests,
// XTest on the real desktop.
#include <cstdint>
#include <memory>

namespace platform::quartz {

using pid_t = std::int32_t;
using CGKeyCode = std::uint16_t;
using CGEventFlags = std::uint64_t;

inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x20000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x40000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x80000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x100000;

// Virtual key codes used here.
inline constexpr CGKeyCode kVK_ANSI_V = 9;
inline constexpr CGKeyCode kVK_Delete = 51;

enum class CGEventSourceStateID : std::int32_t {
  privateState = -1,
  combinedSessionState = 0,
  hidSystemState = 1,
};

// Where events come from; its state says which modifier keys the user holds.
class CGEventSource {
 public:
  explicit CGEventSource(CGEventSourceStateID state) : state_(state) {}
  CGEventSourceStateID state() const { return state_; }

 private:
  CGEventSourceStateID state_;
};
using CGEventSourceRef = std::shared_ptr<CGEventSource>;

class CGEvent {
 public:
  CGEvent(CGKeyCode key, bool keyDown, CGEventFlags flags) : key_(key), keyDown_(keyDown), flags_(flags) {}
  CGKeyCode key() const { return key_; }
  bool keyDown() const { return keyDown_; }
  CGEventFlags flags() const { return flags_; }
  void setFlags(CGEventFlags flags) { flags_ = flags; }

 private:
  CGKeyCode key_;
  bool keyDown_;
  CGEventFlags flags_;
};
using CGEventRef = std::shared_ptr<CGEvent>;

// Null when this process may not make events (no access to the event system).
CGEventSourceRef CGEventSourceCreate(CGEventSourceStateID state);
// A key-down or key-up event; its flags start as the modifiers held at the source. Null when
// events cannot be made.
CGEventRef CGEventCreateKeyboardEvent(const CGEventSourceRef& source, CGKeyCode virtualKey, bool keyDown);
void CGEventSetFlags(const CGEventRef& event, CGEventFlags flags);
CGEventFlags CGEventGetFlags(const CGEventRef& event);
void CGEventPostToPid(pid_t pid, const CGEventRef& event);

}  // namespace platform::quartz
