#pragma once
// Input events (NSEvent) as plain values, and the pointer's current screen location.
//
// Locations: `locationInWindow` is in the coordinates of the event's window (origin at its
// bottom left); for an event without a window (events of other applications seen by global
// monitors) it is in screen coordinates. Screen coordinates have their origin at the bottom left
// of the first screen, y upwards.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/Geometry.h"

namespace platform::appkit {

class Window;
class TrackingArea;

enum class EventType : int {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  mouseEntered = 8,
  mouseExited = 9,
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  cursorUpdate = 17,
  scrollWheel = 22,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
};

// NSEvent.EventTypeMask: bit 1 << type.
using EventMask = std::uint64_t;
constexpr EventMask eventMask(EventType type) { return EventMask{1} << static_cast<int>(type); }
inline constexpr EventMask anyEventMask = ~EventMask{0};

// NSEvent.ModifierFlags
namespace ModifierFlags {
inline constexpr std::uint64_t capsLock = 1 << 16;
inline constexpr std::uint64_t shift = 1 << 17;
inline constexpr std::uint64_t control = 1 << 18;
inline constexpr std::uint64_t option = 1 << 19;
inline constexpr std::uint64_t command = 1 << 20;
inline constexpr std::uint64_t numericPad = 1 << 21;
inline constexpr std::uint64_t help = 1 << 22;
inline constexpr std::uint64_t function = 1 << 23;
inline constexpr std::uint64_t deviceIndependentFlagsMask = 0xffff0000ULL;
}  // namespace ModifierFlags

struct Event {
  EventType type = EventType::mouseMoved;
  foundation::CGPoint locationInWindow;
  // The window the event is for; empty for events of other applications.
  std::weak_ptr<Window> window;
  std::uint64_t modifierFlags = 0;
  // Key events.
  std::uint16_t keyCode = 0;
  std::string characters;
  std::string charactersIgnoringModifiers;
  bool isARepeat = false;
  // Scroll events: the distance, and whether it came from a device with precise deltas
  // (a trackpad) rather than wheel steps.
  double scrollingDeltaX = 0;
  double scrollingDeltaY = 0;
  bool hasPreciseScrollingDeltas = false;
  // Mouse-button events.
  int clickCount = 0;
  // Seconds of the media clock when the event happened.
  double timestamp = 0;
  // Entered, exited and cursor-update events: the tracking area that produced them.
  std::shared_ptr<TrackingArea> trackingArea;

  // The event's location in screen coordinates (the window's frame origin added, when it has
  // a window that still exists).
  foundation::CGPoint locationOnScreen() const;

  // NSEvent.mouseLocation: where the pointer is now, in screen coordinates. The display
  // backend updates it as the pointer moves over the application's windows; the simulated
  // desktop and tests set it.
  static foundation::CGPoint mouseLocation();
  static void setMouseLocation(foundation::CGPoint location);
  // NSEvent.pressedMouseButtons: bit 0 the left button, bit 1 the right one.
  static std::uint32_t pressedMouseButtons();
  static void setPressedMouseButtons(std::uint32_t buttons);

  // Builders for the common cases. Without a window the location is a screen location.
  static Event mouse(EventType type, foundation::CGPoint location, std::shared_ptr<Window> window = nullptr,
                     int clickCount = 1);
  static Event scroll(foundation::CGPoint location, double deltaX, double deltaY, bool precise,
                      std::shared_ptr<Window> window = nullptr);
  static Event key(EventType type, std::uint16_t keyCode, std::string characters,
                   std::uint64_t modifierFlags = 0, std::shared_ptr<Window> window = nullptr);
};

}  // namespace platform::appkit
